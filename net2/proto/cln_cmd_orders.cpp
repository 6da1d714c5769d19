// The server's orders: scans and their stop, update announcements and
// forced updates, uninstall and reboot, the account's expiration, an
// administrator message and a change of the agent's primary group. Each one
// checks and converts its parameters and raises one signal of the client;
// none looks at a pending request or answers on the wire.
//
// Malformed input takes one of two roads: a wrong parameter count is
// logged and the command dropped (the connection stays); anything else the
// server got wrong makes the session send VIOLATION and disconnect: the
// texts thrown here as text_protocol_error_shell_t, and a number, %-quoting
// or settings text that does not decode, which the command framework turns
// into "invalid parameters in WORD command". A listener's failure is the
// agent's own, not the server's: it leaves the handler as it is and the
// transport closes the connection without VIOLATION.
#include "net2/proto/cln_cmd_orders.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "kern/exceptions.h"
#include "kern/lstr.h"
#include "kern/quoting.h"
#include "kern/rozad_settings.h"
#include "kern/timestamp.h"
#include "net2/detail/log.h"
#include "net2/proto/client.h"
#include "net2/proto/client_cmd_handlers.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {

namespace {

void log_wrong_count(const char* word) {
  KERN_LOG(LL_ERROR, "[A2SClient] Wrong params number in command %s", word);
}

// The parameter text as received, still %-quoted.
std::string raw_text(const boost::iterator_range<char*>& params) { return std::string(params.begin(), params.end()); }

// The whole parameter text decoded as one piece: blanks stay.
std::string decoded_text(const boost::iterator_range<char*>& params) {
  std::string out;
  dequote_string(lstr_t(params.size(), params.begin()), out);
  return out;
}

// Cuts a body into its tokens one at a time; past the end every token is
// empty.
class body_tokens_t {
 public:
  body_tokens_t(const char* begin, const char* end) : p_(begin), end_(end), more_(begin != end) {}
  bool more() const { return more_; }
  std::string next() {
    if (!more_) return std::string();
    const char* stop = p_;
    while (stop != end_ && *stop != ' ' && *stop != '\n') ++stop;
    std::string token(p_, stop);
    if (stop == end_) {
      more_ = false;
    } else {
      // The separator ends this token; a separator at the very end leaves
      // one empty token after it.
      p_ = stop + 1;
    }
    return token;
  }

 private:
  const char* p_;
  const char* end_;
  bool more_;
};

}  // namespace

#define VX_ORDER_CMD(NAME, WORD)                                                   \
  class NAME : public cmd_handler_base<NAME, client> {                             \
   public:                                                                          \
    static constexpr const char* command_word = WORD;                              \
    void execute();                                                                \
  };

namespace cln_cmd {
VX_ORDER_CMD(cmd_admin_message, "ADMINMESSAGE")
VX_ORDER_CMD(cmd_expiration, "EXPIRATION")
VX_ORDER_CMD(cmd_scan, "SCAN")
VX_ORDER_CMD(cmd_rozad, "ROZAD")
VX_ORDER_CMD(cmd_unixescan, "UNIXESCAN")
VX_ORDER_CMD(cmd_macescan, "MACESCAN")
VX_ORDER_CMD(cmd_break_scan, "BREAKSCAN")
VX_ORDER_CMD(cmd_interrupt_scan, "INTERRUPTSCAN")
VX_ORDER_CMD(cmd_uninstall, "UNINSTALL")
VX_ORDER_CMD(cmd_primary_group_changed, "PGROUPCHANGED")
VX_ORDER_CMD(cmd_on_snf_update, "SNF_UPDATE")
VX_ORDER_CMD(cmd_force_update, "FORCEUPDATE")
VX_ORDER_CMD(cmd_wrong_bases, "WRONGBASES")
VX_ORDER_CMD(cmd_reboot_system, "REBOOTSYSTEM")
#undef VX_ORDER_CMD

// Not split and not decoded: the receiver gets the server's text.
void cmd_admin_message::execute() { layer()->on_admin_message(raw_text(params_)); }

void cmd_expiration::execute() {
  const std::vector<std::string> p = split_params(params_);
  if (p.size() != 1) {
    log_wrong_count("EXPIRATION");
    return;
  }
  try {
    const timestamp_t when(p[0]);
    layer()->on_expiration(static_cast<unsigned long>(when.ticks()));
  } catch (...) {
    CLN_CMD_VIOLATION("error during processing expiration time");
  }
}

void cmd_scan::execute() { layer()->on_scan(decoded_text(params_)); }

void cmd_rozad::execute() {
  const std::vector<std::string> p = split_params(params_);
  if (p.size() != 2) {
    // The order began as SCAN and its message kept the name.
    log_wrong_count("SCAN");
    return;
  }
  const boost::shared_ptr<rozad_settings_t> settings = boost::make_shared<rozad_settings_t>(p[0]);
  layer()->on_rozad(settings);
}

void cmd_unixescan::execute() { layer()->on_unix_rozad(decoded_text(params_)); }

void cmd_macescan::execute() { layer()->on_mac_rozad(decoded_text(params_)); }

void cmd_break_scan::execute() {
  const std::vector<std::string> p = split_params(params_);
  if (p.size() != 1) {
    log_wrong_count("BREAKSCAN");
    return;
  }
  try {
    layer()->on_break_scan(static_cast<child_type_t>(boost::lexical_cast<unsigned int>(p[0])));
  } catch (const boost::bad_lexical_cast&) {
    CLN_CMD_VIOLATION("error during processing breakscan type");
  }
}

// "-1" names 4294967295: the receiver signals only its own child, so a
// wrapped number harms nothing.
void cmd_interrupt_scan::execute() {
  const std::vector<std::string> p = split_params(params_);
  if (p.size() != 1) {
    log_wrong_count("INTERRUPTSCAN");
    return;
  }
  try {
    layer()->on_interrupt_scan(boost::lexical_cast<unsigned int>(p[0]));
  } catch (const boost::bad_lexical_cast&) {
    CLN_CMD_VIOLATION("error during processing interrupt scan pid");
  }
}

void cmd_uninstall::execute() {
  const std::vector<std::string> p = split_params(params_);
  if (p.size() != 1) {
    log_wrong_count("UNINSTALL");
    return;
  }
  layer()->on_uninstall(p[0]);
}

// The group's configuration may differ: everything is asked for again, in
// the order of a new connection, behind whatever is awaited now.
void cmd_primary_group_changed::execute() {
  layer()->reread_all_agent_configurations(access_tag());
  layer()->on_primary_group_changed();
}

void cmd_on_snf_update::execute() {
  const std::vector<std::string> p = split_params(params_);
  // Without the product id there is nothing to announce.
  if (p.empty()) CLN_CMD_VIOLATION("invalid number of parameters in SNF_UPDATE command");
  snf_update_body_t b = parse_snf_update_body(body_);
  layer()->on_snf_update(p[0], b.revision, b.number, b.files);
}

void cmd_force_update::execute() {
  const std::vector<std::string> p = split_params(params_);
  if (p.size() != 1) {
    log_wrong_count("FORCEUPDATE");
    return;
  }
  update_mode_ mode = update_none;
  if (p[0] == "A")
    mode = update_all_products;
  else if (p[0] == "F")
    mode = update_failed_products;
  layer()->on_force_update(mode);
}

void cmd_wrong_bases::execute() { layer()->on_force_update(update_virus_bases); }

void cmd_reboot_system::execute() {
  const std::vector<std::string> p = split_params(params_);
  if (p.size() != 2) {
    log_wrong_count("REBOOTSYSTEM");
    return;
  }
  const int n = boost::lexical_cast<int>(p[1]);
  layer()->on_reboot_system(p[0], n);
}

}  // namespace cln_cmd

snf_update_body_t parse_snf_update_body(const std::vector<char>& body) {
  const char* begin = body.data();
  const char* end = begin + body.size();
  if (begin != end && end[-1] == '\n') --end;
  body_tokens_t tokens(begin, end);
  snf_update_body_t out;
  out.revision = boost::lexical_cast<unsigned long>(tokens.next());
  out.number = boost::lexical_cast<int>(tokens.next());
  out.files.reserve(128);
  while (tokens.more()) {
    if (out.files.size() == max_snf_update_files) CLN_CMD_VIOLATION("too many files in SNF_UPDATE command");
    file_state_t f;
    f.size = boost::lexical_cast<std::uint64_t>(tokens.next());
    f.digest = tokens.next();
    f.name = tokens.next();
    out.files.push_back(std::move(f));
  }
  return out;
}

void register_order_cmd_handlers() {
  using namespace cln_cmd;
  cmd_admin_message::register_handler();
  cmd_expiration::register_handler();
  cmd_scan::register_handler();
  cmd_rozad::register_handler();
  cmd_unixescan::register_handler();
  cmd_macescan::register_handler();
  cmd_break_scan::register_handler();
  cmd_interrupt_scan::register_handler();
  cmd_uninstall::register_handler();
  cmd_primary_group_changed::register_handler();
  cmd_on_snf_update::register_handler();
  cmd_force_update::register_handler();
  cmd_wrong_bases::register_handler();
  cmd_reboot_system::register_handler();
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
