// The session layer's own command handlers: the handshake words, the
// keep-alive probe, the server's violation report, and the catch-all that
// passes every other command up once the session is ready.
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "kern/codepage.h"
#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/gost.h"
#include "kern/gost_sign.h"
#include "kern/logger.h"
#include "kern/md5.h"
#include "kern/textutil.h"
#include "kern/timestamp.h"
#include "kern/uuid.h"
#include "net2/detail/log.h"
#include "net2/proto/cmd_parser.h"
#include "net2/proto/session_layer.h"
#include "platform/host.h"
#include "platform/ascii.h"

namespace net2 {
namespace proto {
namespace a2s {

// When non-zero, this replaces platform::platform_code in the LOGIN answer to CHALLENGE. Zero
// selects the built-in code. Either value still goes through platform_code_for_server.
int cmd_challenge_platform = 0;

namespace {

typedef session_layer::machine_fe_t fsm_t;

// A decimal int, with an optional sign and nothing else.
bool to_int(const std::string& text, int& value) {
  // The sign is skipped here and applied after the loop. An empty text or a lone sign leaves i
  // equal to the size and is refused.
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
    // The limit is one above INT_MAX so that "-2147483648" gets through the loop. "2147483648"
    // gets through as well and is refused by the range check below. Testing after each digit also
    // keeps v from overflowing on a long run of digits.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (text[0] == '-') v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  // The caller's value is written only on success.
  value = static_cast<int>(v);
  return true;
}

bool equals_nocase(const std::string& a, const char* b) {
  return platform::ascii_iequals(a, b);
}

// One reply without a body: word and parameters, each already in the form
// it takes on the line (quoted text or decimal number).
class reply_t {
 public:
  // Only the pointer is kept, so the word must outlive the reply; the handlers pass string
  // literals.
  explicit reply_t(const char* word) : word_(word) {}
  reply_t& text(const std::string& s) {
    params_.push_back(std::make_pair(s, quote_mode::quoted));
    return *this;
  }
  reply_t& number(const std::string& digits) {
    params_.push_back(std::make_pair(digits, quote_mode::raw));
    return *this;
  }
  void send(session_layer* layer) {
    cmd_builder b(word_, false);
    std::size_t room = 2;
    // Each parameter takes its size on the line plus one for the space before it: sizes 5 and 3
    // give 2 + 6 + 4 = 12. Reserving the sum up front lets the appends below share one buffer.
    for (const auto& p : params_) room += 1 + cmd_builder::param_size(p.first, p.second);
    b.reserve(room);
    for (const auto& p : params_) {
      b.append(' ');
      b.append(p.first, p.second);
    }
    layer->send_raw(b.finish());
  }

 private:
  const char* word_;
  std::vector<std::pair<std::string, quote_mode> > params_;
};

// The line carries the code as a signed number, so 4294967295 is written as "-1".
std::string signed_text(d_uint32_t code) { return std::to_string(static_cast<std::int32_t>(code)); }

// The host name of the handshake: the configured one, else the machine's.
std::string handshake_host(const session_layer::connect_opts& opts) {
  if (!opts.host_name.empty()) return opts.host_name;
  std::string out;
  local_to_utf8(out, get_host_name());
  return out;
}

// Thrown out of the handler, this ends the handling of the command, so a check needs no return
// after it. The text goes through "%s" so that a percent sign in it is not taken as a format.
[[noreturn]] void protocol_error(const char* text) { KERN_THROW(text_protocol_error_shell_t, "%s", text); }

template <class Cmd, bool IsUnknown = false>
class session_cmd : public cmd_handler_base<Cmd, session_layer, IsUnknown> {
 protected:
  typedef cmd_handler_base<Cmd, session_layer, IsUnknown> base_t;
  session_layer* session() const { return this->layer(); }
  fsm_t& fsm() const { return session()->get_fsm(); }
  // Splits the stored parameters anew on each call, so handlers call it once and keep the result.
  std::vector<std::string> params() const { return split_params(this->params_); }
  std::string raw_params() const { return std::string(this->params_.begin(), this->params_.end()); }

  // NEWBIE: host name, platform code and, from 2.15 on, the newbie id;
  // after AUTHORIZE newbie the old agent id serves as the newbie id.
  void send_newbie(bool agent_id_fallback) {
    session_layer* s = session();
    const session_layer::connect_opts opts = s->get_connect_opts();
    reply_t r("NEWBIE");
    r.text(handshake_host(opts)).number(signed_text(s->platform_code_for_server(platform::platform_code)));
    if (s->server_proto_ge(2, 15)) {
      std::string id = opts.newbie_id;
      // A configured newbie id is used as it stands. Otherwise the id is the old agent id, if the
      // fallback is allowed, or a fresh UUID, and the session is told of it. An agent id of
      // "GOAWAY" is the mark cmd_gotit hands out on a refusal, so it leads to a UUID too.
      if (id.empty()) {
        if (agent_id_fallback && !opts.agent_id.empty() && opts.agent_id != "GOAWAY")
          id = opts.agent_id;
        else
          id = create_uuid();
        s->set_newbie_id_and_emit_event(this->access_tag(), id);
      }
      r.text(id);
    }
    // The old id and password are dropped before the request goes out. The old id has already been
    // read from the local copy of the options.
    if (agent_id_fallback) s->set_credentials(std::string(), std::string());
    r.send(s);
  }
};

// Opens the handshake: takes the server's version and capability list, settles compression and
// crypting, and answers with this side's version and the capabilities in use.
class cmd_protocol : public session_cmd<cmd_protocol> {
 public:
  static constexpr const char* command_word = "PROTOCOL";
  void execute() {
    session_layer* s = session();
    fsm().process_event(fsm_t::ev_protocol());
    const std::vector<std::string> p = params();
    // Major, minor and the capability list are required; further words are ignored.
    if (p.size() < 3) protocol_error("invalid parameters in PROTOCOL command");
    int major = 0, minor = 0;
    if (!to_int(p[0], major) || !to_int(p[1], minor)) protocol_error("error during processing protocol version");
    // This has to come before the server_proto_ge test at the end, which chooses when compression
    // starts.
    s->set_server_proto(major, minor);
    ci_string_set caps;
    fill_word_set(caps, p[2]);
    s->set_capabilities(access_tag(), caps);
    KERN_LOG(LL_TRACE3, "[Layer/A2SSession] Server capabilities is %s", log_escaped(p[2]).c_str());
    s->set_crypting(access_tag(), caps.count("CRYPT") != 0);
    s->set_compression(access_tag(), caps.count("COMP") != 0);
    if (!caps.count("AGENT")) protocol_error("this server does not support \"AGENT\" protocol");
    s->check_proto(access_tag());
    // The answer is built from what the session reports as switched on after the setters above,
    // not from the server's list. With both on it is "AGENT,COMP,CRYPT".
    std::string answer = "AGENT";
    if (s->compression_on()) answer += ",COMP";
    if (s->crypting_on()) answer += ",CRYPT";
    reply_t("PROTOCOL")
        .number(std::to_string(session_layer::IMPL_PROTO_MAJOR))
        .number(std::to_string(session_layer::IMPL_PROTO_MINOR))
        .text(answer)
        .send(s);
    // For servers before 2.2 compression starts here, after the PROTOCOL reply has been handed
    // over. For 2.2 and later it waits for AUTHORIZE OK, so a connection starts it in one place or
    // the other.
    if (!s->server_proto_ge(2, 2) && s->compression_on()) s->start_compression(access_tag());
  }
};

// Checks the server's signature when a key is set, then chooses between logging in with a known
// agent id (START) and asking for registration (NEWBIE).
class cmd_signature : public session_cmd<cmd_signature> {
 public:
  static constexpr const char* command_word = "SIGNATURE";
  void execute() {
    session_layer* s = session();
    fsm().process_event(fsm_t::ev_signature_arrived());
    const std::vector<std::string> p = params();
    // Three groups of eight hex words: 0 to 7, 8 to 15 and 16 to 23. load_8hex indexes without
    // checking, so the count must be settled first.
    if (p.size() != 24) protocol_error("need 24 words in signature");
    unsigned int value[8], first[8], second[8];
    load_8hex(p, 0, value);
    load_8hex(p, 8, first);
    load_8hex(p, 16, second);
    const session_layer::connect_opts opts = s->get_connect_opts();
    if (opts.server_key) {
      // Zero from check means the signature matches. The reason code is set before the throw, so
      // the failed attempt carries it.
      if (opts.server_key->check(value, first, second) != 0) {
        KERN_LOG(LL_TRACE3, "[Layer/A2SSession] Invalid server signature, rejecting it");
        fsm().reason_code = connection_errors::invalid_signature;
        protocol_error("invalid server signature");
      }
    } else {
      KERN_LOG(LL_WARNING,
               "[Layer/A2SSession] No public key of the server is set: the server is not verified");
    }
    if (!opts.agent_id.empty()) {
      fsm().process_event(fsm_t::ev_signature());
      reply_t("START").send(s);
    } else {
      // The move to st_wait_gotit comes before the request, so the machine is ready for the GOTIT
      // that answers it.
      fsm().process_event(fsm_t::ev_goto_newbie());
      // There is no old agent id in this branch, so the fallback is off and the stored credentials
      // are left alone.
      send_newbie(false);
      s->emit_on_connection_progress_event_and_catch_all(access_tag(), connection_event::registration_requested);
    }
  }

 private:
  static void load_8hex(const std::vector<std::string>& p, std::size_t from, unsigned int out[8]) {
    for (std::size_t i = 0; i < 8; ++i) out[i] = hex_string_to_num(p[from + i]);
  }
};

// Takes the server's answer to NEWBIE: "wait", "goaway", or "OK" with an id and an enciphered
// password. After "wait" another GOTIT brings the decision, which is why the machine also accepts
// the word in st_wait_approval.
class cmd_gotit : public session_cmd<cmd_gotit> {
 public:
  static constexpr const char* command_word = "GOTIT";
  void execute() {
    session_layer* s = session();
    fsm().process_event(fsm_t::ev_gotit_arrived());
    // An own copy of the parameters, taken before any branch disconnects, since on_handshake_reply
    // gets it only afterwards.
    const std::string raw = raw_params();
    const std::vector<std::string> p = params();
    if (p.size() == 1 && equals_nocase(p[0], "wait")) {
      fsm().process_event(fsm_t::ev_approving());
      KERN_LOG(LL_INFO, "[Layer/A2SSession] Waiting for approval");
      // An administrator's decision has no time limit, so the idle timeout is lifted. The OK
      // branch sets a finite one again.
      s->set_idle_timeout(access_tag(), boost::posix_time::pos_infin);
      s->on_handshake_reply(raw);
    } else if (p.size() == 1 && equals_nocase(p[0], "goaway")) {
      KERN_LOG(LL_NOTICE, fsm().is_flag_active<fsm_t::fl_waiting_for_approval>()
                              ? "[Layer/A2SSession] Administrator rejected us"
                              : "[Layer/A2SSession] Server do not accept unknown agents");
      // Text and code are set before the disconnect below, so they are in place when the attempt
      // ends.
      fsm().reason_text = "newbie request has been rejected";
      fsm().reason_code = connection_errors::newbie_rejected;
      // Listeners take the id GOAWAY as a refusal; the password is a filler.
      s->on_new_credentials("GOAWAY", "REJECTED");
      s->disconnect();
      s->on_handshake_reply(raw);
    } else if (p.size() == 3 && equals_nocase(p[0], "OK") && p[1].find('\0') == std::string::npos) {
      // An id holding a NUL (raw or %00) is refused with the other bad
      // forms: the new credentials reach their listeners as C strings, so
      // such an id would be kept and sent cut at the NUL while the password
      // was deciphered with all of it as the key.
      fsm().process_event(fsm_t::ev_gotit());
      const std::string& id = p[1];
      // A copy, because it is deciphered in place; the id can stay a reference into p.
      std::string password = p[2];
      gost_crypto_t cipher;
      // The bytes of the granted id are the key, so the id must be used exactly as received.
      cipher.set_key(id.data(), id.size());
      const unsigned int zero[2] = {0, 0};
      cipher.set_sync(zero);
      if (!password.empty()) {
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&password[0]);
        // CFB keeps the length, so the same buffer serves as input and output and no padding has
        // to be removed.
        cipher.cfb_b_decrypt(bytes, bytes, password.size());
      }
      // The password and its enciphered form never reach the log, nor
      // anything joined to the id.
      KERN_LOG(LL_DEBUG3, "[Layer/A2SSession] Registered newbie [%s]", loggable_id(id).c_str());
      // The credentials are set before START goes out: the machine now waits for CHALLENGE, whose
      // answer is computed from the password.
      s->set_credentials(id, password);
      s->on_new_credentials(id.c_str(), password.c_str());
      reply_t("START").send(s);
      s->set_idle_timeout(access_tag(), boost::posix_time::seconds(60));
      s->on_handshake_reply(raw);
    } else {
      protocol_error("unknown parameters in GOTIT command");
    }
  }
};

// Proves knowledge of the password without sending it: LOGIN carries the hex HMAC-MD5 of the
// server's challenge, keyed with the password.
class cmd_challenge : public session_cmd<cmd_challenge> {
 public:
  static constexpr const char* command_word = "CHALLENGE";
  void execute() {
    session_layer* s = session();
    fsm().process_event(fsm_t::ev_challenge());
    const std::vector<std::string> p = params();
    if (p.size() != 1) protocol_error("unknown parameters in CHALLENGE command");
    const session_layer::connect_opts opts = s->get_connect_opts();
    hmac_md5_t mac;
    mac.set_key(opts.agent_password.data(), static_cast<long>(opts.agent_password.size()));
    const std::string answer = mac.calc(p[0].data(), static_cast<long>(p[0].size())).hex_digest();
    const d_uint32_t code = cmd_challenge_platform ? static_cast<d_uint32_t>(cmd_challenge_platform)
                                                   : platform::platform_code;
    reply_t r("LOGIN");
    r.number(signed_text(s->platform_code_for_server(code))).text(opts.agent_id).text(answer);
    // LOGIN grows with the server's version: three parameters before 2.1, the host name from 2.1,
    // and one more text each from 2.10 and 2.14. A 2.12 server thus gets five. The order is fixed,
    // so a new parameter belongs at the end.
    if (s->server_proto_ge(2, 1)) r.text(handshake_host(opts));
    if (s->server_proto_ge(2, 10)) r.text(std::string());
    if (s->server_proto_ge(2, 14)) r.text(std::string());
    r.send(s);
  }
};

// Takes the server's verdict on LOGIN. Unlike in GOTIT, the first word is compared with its case,
// so "ok" is refused.
class cmd_authorize : public session_cmd<cmd_authorize> {
 public:
  static constexpr const char* command_word = "AUTHORIZE";
  void execute() {
    session_layer* s = session();
    fsm().process_event(fsm_t::ev_authorize_arrived());
    const std::string raw = raw_params();
    const std::vector<std::string> p = params();
    if (p.empty()) protocol_error("expected authorization response code");
    if (p[0] == "goaway") {
      if (p.size() < 2) protocol_error("not enough params for AUTHORIZE goaway");
      // The reason may come as one quoted text or as several words, so the words are joined with
      // single spaces before the comparison: Blocked, from, x becomes "Blocked from x".
      std::string text = p[1];
      for (std::size_t i = 2; i < p.size(); ++i) text += " " + p[i];
      // Only this reason is matched by its first 12 characters, since details may follow; the
      // others must match in full. "Expired today" matches none and leaves reason_code as it was,
      // though its text is still kept.
      if (text.compare(0, 12, "Blocked from") == 0 && text.size() >= 12)
        fsm().reason_code = connection_errors::blocked;
      else if (text == "Expired")
        fsm().reason_code = connection_errors::expired;
      else if (text == "Already logged in")
        fsm().reason_code = connection_errors::already_logged_in;
      else if (text == "Authorization failed")
        fsm().reason_code = connection_errors::authorization_failed;
      // The server's words become the attempt's result text, which the
      // connector logs.
      fsm().reason_text = log_escaped(text);
      s->disconnect();
      s->on_handshake_reply(raw);
    } else if (p[0] == "newbie") {
      // The login was turned down in favour of registration, so the machine goes from
      // st_wait_authorize back to st_wait_gotit. Passing true below offers the old agent id as the
      // newbie id and clears the credentials.
      fsm().process_event(fsm_t::ev_goto_newbie());
      send_newbie(true);
      s->emit_on_connection_progress_event_and_catch_all(access_tag(), connection_event::registration_requested);
      s->on_handshake_reply(raw);
    } else if (p[0] == "OK") {
      fsm().process_event(fsm_t::ev_ready());
      if (p.size() != 3) protocol_error("AUTHORIZE: OK requires 2 parameters");
      // Read before anything is switched: synchro words that do not decode
      // are refused on the channel as it was, not on a half switched one.
      d_uint32_t sync[2] = {0, 0};
      if (s->crypting_on()) {
        sync[0] = hex_string_to_num(p[1]);
        sync[1] = hex_string_to_num(p[2]);
      }
      // Compression and crypting are started before the application channel is opened and the
      // listeners are told, so what they send in response already uses the switched link.
      if (s->server_proto_ge(2, 2) && s->compression_on()) s->start_compression(access_tag());
      if (s->crypting_on()) s->start_crypting(access_tag(), sync);
      s->open_application_channel(access_tag());
      s->emit_on_connection_progress_event_and_catch_all(access_tag(), connection_event::authorized);
      s->on_connection_result(connection_errors::connected, "connected successfully");
      s->on_handshake_reply(raw);
      s->set_idle_timeout(access_tag(), boost::posix_time::seconds(120));
    } else {
      protocol_error("invalid server response, expected OK, newbie or goaway");
    }
  }
};

// Echoes the first word of the probe in PONG and, from 2.4 on, adds the local time in ticks. No
// event is given to the state machine, so the answer does not depend on how far the handshake has
// come.
class cmd_ping : public session_cmd<cmd_ping> {
 public:
  static constexpr const char* command_word = "PING";
  void execute() {
    session_layer* s = session();
    const std::vector<std::string> p = params();
    if (p.empty()) protocol_error("invalid parameters in PING command");
    reply_t r("PONG");
    r.text(p[0]);
    if (s->server_proto_ge(2, 4))
      r.number(std::to_string(static_cast<unsigned long long>(timestamp_t().ticks())));
    r.send(s);
  }
};

// Accepted and ignored. Having a handler of its own keeps the word away from cmd_unknown_t, which
// would refuse it before the session is ready and pass it up afterwards.
class cmd_stop : public session_cmd<cmd_stop> {
 public:
  static constexpr const char* command_word = "STOP";
  void execute() {}
};

class cmd_violation : public session_cmd<cmd_violation> {
 public:
  static constexpr const char* command_word = "VIOLATION";
  void execute() {
    session_layer* s = session();
    const std::string raw = raw_params();
    // Read before the disconnect, which may change the state. The flag decides whether the report
    // goes to the violation listeners or becomes the attempt's result text.
    const bool ready = fsm().is_flag_active<fsm_t::fl_ready>();
    s->disconnect();
    if (ready)
      s->on_protocol_violation(raw.c_str());
    else
      fsm().reason_text = log_escaped(raw);  // logged as the attempt's result
  }
};

// Every word outside the handshake: passed up once the session is ready,
// refused by the state machine before.
class cmd_unknown_t : public session_cmd<cmd_unknown_t, true> {
 public:
  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                 const boost::iterator_range<char*>& params) override {
    // The header is stored first because on_all_arrived passes the same fields up again once the
    // body is complete.
    store_header(seq, word, body_size, params);
    fsm().process_event(fsm_t::ev_unknown_cmd());
    // The ready flag is tested again at each of the three stages, as the session can stop being
    // ready between the header and the end of the body.
    if (fsm().is_flag_active<fsm_t::fl_ready>()) session()->header_arrived(seq_, word_, body_size_, params_);
  }
  void on_body_piece(unsigned long announced_size, unsigned long received) override {
    const unsigned long rate = rate_of(received);
    if (fsm().is_flag_active<fsm_t::fl_ready>()) session()->body_piece_arrived(announced_size, received);
    notify_watchers(received, rate);
  }
  void on_all_arrived(std::vector<char>& body) override {
    // The body is taken over by a swap, so a large one is not copied.
    body_.swap(body);
    if (fsm().is_flag_active<fsm_t::fl_ready>()) session()->all_arrived(seq_, word_, body_size_, params_, body_);
    // Swapping with a temporary releases the memory; clear() would keep the capacity until the
    // next command.
    std::vector<char>().swap(body_);
  }
  void execute() {}
};

}  // namespace

// The handler types are local to this file, so they are registered through this function. A new
// handler needs a line here, or its word falls to cmd_unknown_t.
void register_session_handlers() {
  cmd_protocol::register_handler();
  cmd_signature::register_handler();
  cmd_gotit::register_handler();
  cmd_challenge::register_handler();
  cmd_authorize::register_handler();
  cmd_ping::register_handler();
  cmd_stop::register_handler();
  cmd_violation::register_handler();
  cmd_unknown_t::register_handler();
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
