// The KS connector: the agent's one protocol client, the connection cycle
// with its statuses and delays, the account's expiration, the server's data
// commands turned into agent events, and the status reports.
#include "agent/interfaces/connector.h"

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/iter_find.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/app_config_serialization.h"
#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "agent/core/utils.h"
#include "agent/link/cache_archive.h"
#include "kern/conv.h"
#include "kern/gost_sign.h"
#include "kern/logger.h"
#include "kern/rights_serialization.h"
#include "kern/shown_text.h"
#include "kern/textutil.h"
#include "kern/uuid.h"
#include "net2/proto/a2s_commands.h"
#include "net2/endpoints.h"
#include "net2/proto/client.h"
#include "net2/proto/cmd_parser.h"
#include "net2/spec_parser.h"
#include "platform/ascii.h"

namespace {

namespace a2s = net2::proto::a2s;
typedef a2s::session_layer::connect_opts connect_opts_t;

const char* const key_crypt = "EnterpriseMode/CryptTraffic";
const char* const key_compress = "EnterpriseMode/CompressTraffic";
const char* const key_public_key = "EnterpriseMode/PublicKeyFile";
const char* const key_computer = "EnterpriseMode/ComputerName";
const char* const key_host = "EnterpriseMode/ServerHost";
const char* const key_port = "EnterpriseMode/ServerPort";
const char* const key_send_queue_limit = "EnterpriseMode/SendQueueLimit";
const d_uint32_t default_port = 2193;
// What may wait to be sent to the server on one connection, in bytes: far
// above a login's replies and the largest report a component can hand over
// (a few MiB once quoted); a server that lets more pile up is not reading.
const d_uint32_t default_send_queue_limit = 32u << 20;
const d_uint32_t least_send_queue_limit = 8u << 20;
// Past this a bound protects nothing on a host of ordinary memory.
const d_uint32_t most_send_queue_limit = 1u << 30;
const d_int64_t ticks_per_ms = 100000;
const d_int64_t ticks_per_second = 100000000;

// The connection statuses the connector reports (connector_t::status_code).
enum link_status_t : int {
  status_none = 0,  // before the first result
  status_lost = 1,  // the connection was lost
  status_connected = 2,
  status_awaiting_approval = 3,  // a new agent waits for the server's approval
  status_failed = 4,             // a failed attempt, or an outcome not known
  status_no_server_key = 5,
  status_authorization_failed = 6,
  status_already_logged_in = 7,
  status_registration_rejected = 9,
  status_invalid_signature = 10,
  status_expired = 12,
  status_blocked = 13,
};

// Listeners of one status change, called in order by one posted handler.
typedef std::vector<boost::function<void()> > functor_sequence;

// The tokens of a server spec list as the discovery layer splits it: single
// spaces between them.
std::vector<std::string> spec_tokens(const std::string& spec) {
  std::string text = boost::algorithm::trim_copy(spec);
  std::vector<std::string> tokens;
  if (!text.empty()) boost::algorithm::iter_split(tokens, text, boost::algorithm::first_finder(" "));
  return tokens;
}

// The stream endpoints one token names, as the transport names them, each
// with a spec text that names that endpoint alone. Empty for a datagram
// token (its servers are found at run time) and for one that does not parse.
std::vector<std::pair<std::string, std::string> > stream_endpoints_of(const std::string& token) {
  std::vector<std::pair<std::string, std::string> > out;
  const std::string::size_type at = token.find('@');
  const std::string spec = at == std::string::npos ? token : token.substr(at + 1);
  std::vector<net2::endpoint_variant> endpoints;
  try {
    endpoints = net2::parse_endpoint_spec(spec);
  } catch (...) {
    return out;
  }
  for (const net2::endpoint_variant& e : endpoints) {
    if (const boost::asio::ip::tcp::endpoint* tcp = boost::get<boost::asio::ip::tcp::endpoint>(&e)) {
      const boost::asio::ip::address a = tcp->address();
      const std::string port = std::to_string(tcp->port());
      out.emplace_back(net2::endpoint_text(e),
                       a.is_v6() ? "tcp/[" + a.to_string() + "]:" + port : "tcp/" + a.to_string() + ":" + port);
    } else if (e.which() == 1) {
      out.emplace_back(net2::endpoint_text(e), token);
    }
  }
  return out;
}

// What is left of spec after the endpoint that failed its handshake: the
// token's later endpoints, then the later tokens. Empty when nothing is
// left or the endpoint is not among those spec names (one found by a
// datagram exploration).
std::string spec_after(const std::string& spec, const std::string& endpoint) {
  const std::vector<std::string> tokens = spec_tokens(spec);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::vector<std::pair<std::string, std::string> > named = stream_endpoints_of(tokens[i]);
    for (std::size_t j = 0; j < named.size(); ++j) {
      if (named[j].first != endpoint) continue;
      std::string rest;
      for (std::size_t k = j + 1; k < named.size(); ++k) rest += (rest.empty() ? "" : " ") + named[k].second;
      for (std::size_t k = i + 1; k < tokens.size(); ++k)
        if (!tokens[k].empty()) rest += (rest.empty() ? "" : " ") + tokens[k];
      return rest;
    }
  }
  return std::string();
}

class impl_t : public connector_t {
 public:
  impl_t(agent_t& agent, const connector_delays_t& delays)
      : agent_(&agent),
        delays_(delays),
        life_(std::make_shared<char>(0)),
        client_(a2s::client::create(agent.get_io_service())),
        strand_(client_->lower()->get_strand()),
        reconnect_timer_(agent.get_io_service()),
        expiration_timer_(agent.get_io_service()) {
    const boost::shared_ptr<a2s::session_layer>& session = client_->lower();
    // The client may outlive the connector (posted handlers, queued
    // commands): every hook is disconnected in the destructor.
    hooks_.push_back(client_->on_connection_result.connect(
        1, [this](a2s::connection_errors code, const char* text) { connection_result_hook(code, text); }));
    hooks_.push_back(session->on_connection_progress_event.connect(
        [this](a2s::connection_event event) { connection_progress_hook(event); }));
    hooks_.push_back(client_->on_config.connect(
        [this](unsigned first, unsigned app, const std::vector<std::string>& strings) {
          config_hook(first, app, strings);
        }));
    hooks_.push_back(client_->on_rights.connect([this](const rights_t& rights) { rights_hook(rights); }));
    hooks_.push_back(client_->on_schedule.connect([this](const std::string& text) { schedule_hook(text); }));
    hooks_.push_back(session->on_connection_lost.connect([this] { connection_lost_hook(); }));
    hooks_.push_back(session->on_new_credentials.connect(
        [this](const char* id, const char* password) { new_credentials_hook(id, password); }));
    hooks_.push_back(client_->on_expiration.connect([this](unsigned long value) { expiration_hook(value); }));
    hooks_.push_back(
        client_->on_interrupt_scan.connect([this](unsigned int pid) { interrupt_scan_hook(pid); }));
    hooks_.push_back(
        client_->on_unix_rozad.connect([this](const std::string& text) { unix_rozad_hook(text); }));
  }

  ~impl_t() override {
    life_.reset();
    for (boost::signals2::connection& c : hooks_) c.disconnect();
    std::lock_guard<std::mutex> lock(timer_mutex_);
    boost::system::error_code ignored;
    reconnect_timer_.cancel(ignored);
    expiration_timer_.cancel(ignored);
  }

  void init() override {}

  void stop() override { client_->smart_disconnect(); }

  void configure(config_t& config) override;

  void request_config(unsigned app_id) override {
    client_->process_async_cmd(a2s::commands::get_config(app_id));
  }
  boost::shared_ptr<a2s::client_iface> client() override { return client_; }
  status_code status() override { return static_cast<status_code>(status_.load()); }
  void deactivate() override {
    active_ = false;
    std::lock_guard<std::mutex> lock(timer_mutex_);
    boost::system::error_code ignored;
    reconnect_timer_.cancel(ignored);
    expiration_timer_.cancel(ignored);
  }
  void send_installed(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::installed(text));
  }
  void send_virus_bases(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::virus_bases(text));
  }
  void send_base_status(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::base_status(text));
  }
  void send_agent_status(const std::string& text) override {
    client_->process_async_cmd(a2s::commands::agent_status(text));
  }

 private:
  timestamp_t now() const { return delays_.clock ? delays_.clock() : timestamp_t(); }
  boost::posix_time::time_duration in_seconds(int seconds) const {
    return boost::posix_time::milliseconds(static_cast<long long>(seconds) * delays_.second.count());
  }

  // Runs the sequence later on a worker of the agent's io_service, unless
  // the connector is gone by then.
  void post(functor_sequence sequence) {
    std::weak_ptr<char> life = life_;
    agent_->get_io_service().post([life, sequence] {
      if (life.expired()) return;
      for (const boost::function<void()>& f : sequence) f();
    });
  }
  boost::function<void()> status_call(int status) {
    return [this, status] { on_status_changed(static_cast<status_code>(status)); };
  }
  boost::function<void()> invalidated_call() {
    return [this] { on_account_invalidated(); };
  }

  // A timer's hook: runs on the connection's strand; a cancelled wait (also
  // the one ended by the connector's destruction) touches nothing.
  void start_wait(boost::asio::deadline_timer& timer, const boost::posix_time::time_duration& after,
                  const std::function<void()>& hook) {
    std::weak_ptr<char> life = life_;
    timer.expires_from_now(after);
    timer.async_wait(strand_->wrap([life, hook](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (life.expired()) return;
      hook();
    }));
  }
  void start_wait(boost::asio::deadline_timer& timer, const boost::posix_time::time_duration& after,
                  void (impl_t::*hook)()) {
    start_wait(timer, after, [this, hook] { (this->*hook)(); });
  }
  // The attempt's limit. A wait that fired just before its attempt ended
  // may still be queued on the strand: the attempt's number tells.
  void start_attempt_limit() {
    const unsigned attempt = attempt_;
    start_wait(reconnect_timer_, in_seconds(delays_.attempt_limit), [this, attempt] {
      if (attempt == attempt_) connect_timeout_hook();
    });
  }

  void schedule_reconnect(int seconds) {
    if (!active_) return;
    if (seconds != 0) KERN_LOG(LL_DEBUG2, "[Connector] Will reconnect in %d seconds.", seconds);
    std::lock_guard<std::mutex> lock(timer_mutex_);
    start_wait(reconnect_timer_, in_seconds(seconds), &impl_t::reconnect_timer_hook);
  }

  void reconnect_timer_hook() {
    // A result reported before the first configure has nowhere to go yet.
    if (!connect_opts_) return;
    KERN_LOG(LL_DEBUG, "[Connector] Connecting...");
    ++attempt_;
    handshake_with_.clear();
    if (attempt_spec_.empty()) attempt_spec_ = server_spec_;
    try {
      client_->async_connect(attempt_spec_, *connect_opts_);
      std::lock_guard<std::mutex> lock(timer_mutex_);
      start_attempt_limit();
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Connector] Connect attempt failed: %s", e.what());
      const std::string text = e.what();
      std::weak_ptr<char> life = life_;
      strand_->post([this, life, text] {
        if (life.expired()) return;
        connection_result_hook(a2s::connection_errors::transport_failed, text.c_str());
      });
    }
  }

  void connect_timeout_hook() {
    KERN_LOG(LL_ERROR, "[Connector] Connection attempt timed out");
    // While the attempt goes on with a server listed after this one, it has
    // no outcome yet and the status stays as it was: a failure shown now
    // would make a first start report an error to the monitor although the
    // next server may log us in a moment later.
    //
    // A server that never answers the connect is given up: the next one
    // listed gets a limit of its own; with none left the attempt ends as a
    // refused connect, whose result schedules the next attempt.
    if (client_->lower()->give_up_connect()) {
      std::lock_guard<std::mutex> lock(timer_mutex_);
      start_attempt_limit();
      return;
    }
    // A server that accepted but has not logged us in by now (silent, or
    // trickling its lines so that no idle limit ever ends the connection)
    // would keep the servers listed after it from ever being tried: the
    // connection is dropped, and its result passes the server over. The
    // last server of the round keeps its connection, as a slow server
    // deserves when there is no other to go to: its own end (the idle
    // limit, the server's close) brings the next round.
    if (handshake_with_.empty() || spec_after(attempt_spec_, handshake_with_).empty()) {
      on_connection_status(static_cast<int>(a2s::connection_errors::transport_failed));
      return;
    }
    KERN_LOG(LL_WARNING, "[Connector] No login from <%s> within the attempt's limit: connection dropped",
             handshake_with_.c_str());
    client_->lower()->disconnect();
  }

  static link_status_t status_of(int code) {
    typedef a2s::connection_errors result_t;
    switch (static_cast<result_t>(code)) {
      case result_t::connected: return status_connected;
      case result_t::transport_failed:
      case result_t::negotiation_error: return status_failed;
      case result_t::invalid_signature: return status_invalid_signature;
      case result_t::newbie_rejected: return status_registration_rejected;
      case result_t::expired: return status_expired;
      case result_t::blocked: return status_blocked;
      case result_t::already_logged_in: return status_already_logged_in;
      case result_t::authorization_failed: return status_authorization_failed;
    }
    KERN_LOG(LL_ERROR, "[Connector] Unknown connection status");
    return status_failed;
  }

  void on_connection_status(int code) { set_status(status_of(code)); }

  void set_status(int status) {
    const int previous = status_.exchange(status);
    if (status == previous || !active_) return;
    functor_sequence sequence;
    if (status == status_authorization_failed || status == status_registration_rejected ||
        status == status_expired || status == status_blocked)
      sequence.push_back(invalidated_call());
    if (status == status_failed && first_failure_) {
      sequence.push_back([this] { on_connection_failed(); });
      first_failure_ = false;
    }
    sequence.push_back(status_call(status));
    post(std::move(sequence));
  }

  void connection_result_hook(a2s::connection_errors code, const char* text) {
    const int value = static_cast<int>(code);
    KERN_LOG(LL_DEBUG2, "[Connector] on_conneced signal occured with code %d", value);
    {
      std::lock_guard<std::mutex> lock(timer_mutex_);
      boost::system::error_code ignored;
      reconnect_timer_.cancel(ignored);
    }
    ++attempt_;
    const std::string failed_with = handshake_with_;
    handshake_with_.clear();
    // Unless a server is passed over below, the next attempt starts a new
    // round from the first server listed.
    std::string rest;
    attempt_spec_.swap(rest);
    if (!active_) return;
    // A server that took the connection and then failed the handshake (or
    // was dropped at the attempt's limit) is passed over: the next one
    // listed is tried at once, within the same attempt, so the status is
    // left as it was. The server's verdicts on the account are not the
    // server's fault and keep their delays.
    const int outcome = status_of(value);
    if (!failed_with.empty() && (outcome == status_failed || outcome == status_invalid_signature))
      rest = spec_after(rest, failed_with);
    else rest.clear();
    if (!rest.empty()) {
      KERN_LOG(LL_ERROR, "[Connector]: Connect error: %s.", log_escaped(text ? text : "").c_str());
      KERN_LOG(LL_WARNING, "[Connector] Server <%s> passed over, trying <%s>", failed_with.c_str(), rest.c_str());
      attempt_spec_ = rest;
      schedule_reconnect(0);
      return;
    }
    set_status(outcome);
    if (outcome == status_connected) {
      post({[this] { on_connected(); }});
      KERN_LOG(LL_DEBUG2, "[Connector]: Connection established.");
      return;
    }
    schedule_reconnect(outcome == status_failed || outcome == status_already_logged_in ? delays_.after_failure
                                                                                     : delays_.after_refusal);
    KERN_LOG(LL_ERROR, "[Connector]: Connect error: %s.", log_escaped(text ? text : "").c_str());
  }

  void connection_progress_hook(a2s::connection_event event) {
    KERN_LOG(LL_DEBUG2, "[Connector] on_connection_progress_event signal occured with code %d",
             static_cast<int>(event));
    // The server whose handshake now runs, to pass it over if that fails.
    if (event == a2s::connection_event::transport_connected) handshake_with_ = client_->lower()->lower()->name();
    if (event != a2s::connection_event::registration_requested) return;
    if (status_.exchange(status_awaiting_approval) == status_awaiting_approval) return;
    post({status_call(status_awaiting_approval)});
    post({invalidated_call()});
    // No time limit while the server decides.
    ++attempt_;
    std::lock_guard<std::mutex> lock(timer_mutex_);
    boost::system::error_code ignored;
    reconnect_timer_.cancel(ignored);
  }

  void connection_lost_hook() {
    KERN_LOG(LL_DEBUG2, "[Connector] Disconnected.");
    status_ = status_lost;
    if (!active_) return;
    post({status_call(status_lost)});
    schedule_reconnect(delays_.after_loss);
  }

  void arm_expiration_timer(d_int64_t milliseconds) {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(timer_mutex_);
    start_wait(expiration_timer_, boost::posix_time::milliseconds(milliseconds), &impl_t::expiration_timer_hook);
  }

  void expiration_timer_hook() {
    const int status = status_.load();
    if (status != status_none && status != status_lost && status != status_failed) return;
    KERN_LOG(LL_DEBUG2, "[Connector] Account expired.");
    status_ = status_expired;
    on_account_invalidated();
    on_status_changed(status_expired);
  }

  void new_credentials_hook(const char* id, const char* password) {
    const std::string agent_id = id ? id : "";
    if (platform::ascii_iequals(agent_id, "GOAWAY")) return;
    KERN_LOG(LL_DEBUG2, "[Connector] Got new credentials from KS server, id: %s",
             net2::proto::loggable_id(agent_id).c_str());
    if (connect_opts_) {
      connect_opts_->agent_id = agent_id;
      connect_opts_->agent_password = password ? password : "";
    }
    if (agent_->agent_mode() != AGENT_MODE_DAEMON) return;
    try {
      std::ostringstream out;
      {
        boost::archive::text_oarchive archive(out);
        archive << std::make_pair(agent_id, std::string(password ? password : ""));
      }
      cache().store("pwd", out.str());
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Connector] Failed to store new credentials in cache: %s", e.what());
    }
  }


  cache_t& cache() {
    cache_t* c = agent_->holder<cache_t>().get();
    if (!c) throw std::runtime_error("no cache");
    return *c;
  }

  void expiration_hook(unsigned long value);
  void config_hook(unsigned first, unsigned app, const std::vector<std::string>& strings);

  // The steps of configure.
  void cancel_timers();
  static std::string computer_name(const config_t& config);
  boost::shared_ptr<gost_signature_t> load_server_key(const std::string& key_path);
  bool server_unchanged(const std::string& key_path);
  std::string read_endpoint(const config_t& config);
  bool expiration_still_valid();
  bool read_credentials(std::pair<std::string, std::string>& credentials);
  std::string read_newbie_id();

  void rights_hook(const rights_t& rights) {
    if (!active_) return;
    KERN_LOG(LL_DEBUG2, "[Connector] Got new rights.");
    on_new_rights(rights);
  }
  void schedule_hook(const std::string& text) {
    if (!active_) return;
    KERN_LOG(LL_DEBUG2, "[Connector] Got new schedule.");
    on_new_schedule(text);
  }
  // Scan requests go on also after deactivate: the scan manager decides.
  void unix_rozad_hook(const std::string& text) {
    KERN_LOG(LL_DEBUG2, "[Connector] Unix Enterprise Scan request.");
    on_unix_rozad(text);
  }
  void interrupt_scan_hook(unsigned int pid) {
    KERN_LOG(LL_DEBUG2, "[Connector] Interrupt Scan request (pid %u).", pid);
    on_interrupt_scan(pid);
  }

  agent_t* agent_;
  const connector_delays_t delays_;
  // Expires with the connector: posted and timer handlers test it first.
  std::shared_ptr<char> life_;
  std::atomic<bool> active_{true};
  bool first_failure_ = true;
  boost::shared_ptr<a2s::client> client_;
  net2::transport_layer::strand_ptr strand_;
  // The timers are used from the strand, from configure and from
  // deactivate: one lock keeps their operations apart.
  std::mutex timer_mutex_;
  boost::asio::deadline_timer reconnect_timer_;
  boost::asio::deadline_timer expiration_timer_;
  std::string server_spec_;
  // What the next attempt connects to: the whole list at the start of a
  // round, the servers after the one passed over within it. Empty: the
  // whole list. The attempt's number ends the limit of an attempt that has
  // ended, and handshake_with_ names the server that accepted its
  // connection. All three on the strand.
  std::string attempt_spec_;
  unsigned attempt_ = 0;
  std::string handshake_with_;
  boost::optional<connect_opts_t> connect_opts_;
  std::atomic<int> status_{status_none};
  std::vector<boost::signals2::connection> hooks_;
};

// A new configuration: the settings and what the cache keeps of the
// account are read afresh, and the link connects with them (a logged-in
// client first ends its session, whose loss brings the reconnect).
void impl_t::configure(config_t& config) {
  cancel_timers();
  const boost::tribool crypting = config_t::get_tribool(config, key_crypt, boost::indeterminate);
  const boost::tribool compression = config_t::get_tribool(config, key_compress, boost::indeterminate);
  const std::string key_path = get_single(config, key_public_key);
  const std::string host_name = computer_name(config);

  const boost::shared_ptr<gost_signature_t> key = load_server_key(key_path);
  if (!key) return;
  bool drop_server_data = !server_unchanged(key_path);
  const std::string spec = read_endpoint(config);
  if (!expiration_still_valid()) drop_server_data = true;

  std::pair<std::string, std::string> credentials;
  const bool have_credentials = read_credentials(credentials);
  if (!have_credentials || drop_server_data) on_account_invalidated();

  connect_opts_t opts;
  opts.server_key = key;
  opts.agent_id = credentials.first;
  opts.agent_password = credentials.second;
  opts.newbie_id = read_newbie_id();
  opts.compression = compression;
  opts.crypting = crypting;
  opts.host_name = host_name;
  // Taken up on the strand, where an attempt reads them: before the
  // attempt that the reconnect below posts there.
  std::weak_ptr<char> life = life_;
  strand_->post([this, life, spec, opts] {
    if (life.expired()) return;
    server_spec_ = spec;
    attempt_spec_.clear();
    connect_opts_ = opts;
  });

  if (client_->is_ready())
    client_->smart_disconnect();
  else
    schedule_reconnect(0);
}

void impl_t::cancel_timers() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  boost::system::error_code ignored;
  reconnect_timer_.cancel(ignored);
  expiration_timer_.cancel(ignored);
}

// The name the handshake gives: the configured one, else the host's.
std::string impl_t::computer_name(const config_t& config) {
  try {
    return get_single(config, key_computer);
  } catch (const std::exception&) {
    return get_host_name();
  }
}

// The server's public key; empty when it does not load and the agent goes
// on without the link (status reported, nothing scheduled). An agent that
// runs only for the link stops here instead.
boost::shared_ptr<gost_signature_t> impl_t::load_server_key(const std::string& key_path) {
  boost::shared_ptr<gost_signature_t> key = boost::make_shared<gost_signature_t>();
  try {
    key->load_pub(key_path.c_str());
  } catch (const std::exception& e) {
    const std::string text = "Failed to load public key (" + key_path + "): " + e.what();
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    const bool has_apps = amc && amc->has_any_app_7_101_109();
    if (!has_apps && agent_->agent_mode() == AGENT_MODE_DAEMON) throw std::runtime_error(text);
    KERN_LOG(LL_ERROR, "[Connector] %s", text.c_str());
    status_ = status_no_server_key;
    post({status_call(status_no_server_key)});
    return boost::shared_ptr<gost_signature_t>();
  }
  return key;
}

// Whether the key is the one the cached server data came from. The new
// key's digest is kept for the next start whenever it is not.
bool impl_t::server_unchanged(const std::string& key_path) {
  const std::string digest = file_md5_hex(key_path);
  try {
    std::string stored;
    cache_load_archived(cache(), "servers", stored);
    if (stored == digest) return true;
  } catch (const std::exception& e) {
    KERN_LOG(LL_WARNING, "[Connector] Was unable to verify if server changed: %s", e.what());
  }
  try {
    cache_store_string(cache(), "servers", digest);
  } catch (const std::exception& e) {
    KERN_LOG(LL_WARNING, "[Connector] Failed to save server data: %s", e.what());
  }
  return false;
}

// The server's endpoint spec ("host:port"), with the send bound of its
// connections set on the client.
std::string impl_t::read_endpoint(const config_t& config) {
  const std::string host = get_single(config, key_host);
  const d_uint32_t port = get_bounded_uint(config, key_port, default_port, 1, 65535, absent_key_t::warn);
  // Rarely set: only a value that is there and wrong is warned about.
  const d_uint32_t send_queue_limit = get_bounded_uint(config, key_send_queue_limit, default_send_queue_limit,
                                                       least_send_queue_limit, most_send_queue_limit,
                                                       absent_key_t::quiet);
  client_->set_send_queue_limit(send_queue_limit);
  const std::string spec = host + ":" + std::to_string(port);

  // Only a hint for the log: the attempt is made whatever the answer.
  try {
    boost::asio::ip::tcp::resolver resolver(agent_->get_io_service());
    boost::asio::ip::tcp::resolver::query query(host, std::to_string(port),
                                                boost::asio::ip::resolver_query_base::address_configured);
    resolver.resolve(query);
  } catch (const boost::system::system_error& e) {
    KERN_LOG(LL_ERROR, "Cannot resolve address <%s>: %s", shown_url(spec).c_str(), e.code().message().c_str());
  }
  return spec;
}

// False when the account's stored expiration time has passed (reported as
// the expired status) or cannot be read: the server's data then goes. A
// time still ahead arms its timer; none stored (0) means no limit.
bool impl_t::expiration_still_valid() {
  try {
    std::string text;
    cache().load("expiration", text);
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    d_uint64_t stored = 0;
    archive >> stored;
    const d_int64_t current = now().ticks();
    const d_int64_t left = static_cast<d_int64_t>(stored) - current;
    KERN_LOG(LL_DEBUG2, "[Connector] Expires in %llu seconds",
             static_cast<unsigned long long>(left > 0 ? left / ticks_per_second : 0));
    if (stored == 0) return true;
    if (current >= static_cast<d_int64_t>(stored)) {
      status_ = status_expired;
      post({status_call(status_expired)});
      return false;
    }
    arm_expiration_timer(left / ticks_per_ms);
    return true;
  } catch (const std::exception&) {
    KERN_LOG(LL_WARNING, "[Connector] Failed to check expiration date, caches will be flushed");
    return false;
  }
}

// The account's id and password from the cache; false (both empty) when
// there are none, and the agent registers as a new one. Exporting the
// configuration needs an account.
bool impl_t::read_credentials(std::pair<std::string, std::string>& credentials) {
  try {
    std::string text;
    cache().load("pwd", text);
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    archive >> credentials;
    return true;
  } catch (const std::exception& e) {
    if (agent_->agent_mode() == AGENT_MODE_EXPORT)
      throw std::runtime_error("Cannot read id and password, config export is impossible in newbie mode");
    KERN_LOG(LL_INFO, "[Connector] Cannot read id and password (%s). Agent starting in newbie mode", e.what());
    credentials = std::pair<std::string, std::string>();
    return false;
  }
}

// The id this agent registers with; made and kept once.
std::string impl_t::read_newbie_id() {
  std::string newbie_id;
  try {
    cache_load_archived(cache(), "newbie-id", newbie_id);
  } catch (const std::exception&) {
    newbie_id = create_uuid();
    KERN_LOG(LL_DEBUG2, "[Connector] Cannot read newbie_id, new was generated: %s", newbie_id.c_str());
    cache_store_string(cache(), "newbie-id", newbie_id);
  }
  return newbie_id;
}

void impl_t::config_hook(unsigned, unsigned app, const std::vector<std::string>& strings) {
  KERN_LOG(LL_DEBUG2, "[Connector] Got new config for app %d.", static_cast<int>(app));
  // Application 30 is the agent's own; the server's answer to it needs no
  // listener here.
  if (app == 30 || !active_) return;
  if (strings.size() % 2 != 0) {
    KERN_LOG(LL_ERROR, "[Connector] Invalid number of strings int config.");
    return;
  }
  app_config_t config;
  for (std::size_t i = 0; i < strings.size(); i += 2) config[ci_string(strings[i].c_str())] = strings[i + 1];
  try {
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    if (!amc) throw std::runtime_error("no metaconfig");
    std::set<app_comp_id_t> targets;
    for (const ci_string& component : amc->components_of_app(app)) targets.insert(app_comp_id_t{app, component});
    on_new_config(targets, config);
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Connector] Failed to apply new config: %s", e.what());
  }
}

void impl_t::expiration_hook(unsigned long value) {
  if (!active_) return;
  try {
    KERN_LOG(LL_DEBUG2, "[Connector] Got expiration time: %s",
             timegap_t::from_ticks(static_cast<d_int64_t>(value)).str().c_str());
    std::ostringstream out;
    {
      boost::archive::text_oarchive archive(out);
      const d_uint64_t stored = value;
      archive << stored;
    }
    cache().store("expiration", out.str());
    if (value != 0) {
      const d_int64_t left = static_cast<d_int64_t>(value) - now().ticks();
      arm_expiration_timer(left > 0 ? left / ticks_per_ms : 0);
      KERN_LOG(LL_DEBUG2, "[Connector] Expires %lld seconds", static_cast<long long>(left / ticks_per_second));
    }
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Connector] Failed to store expiration data in cache: %s", e.what());
  }
}

}  // namespace

connector_t* connector_t::create(agent_t& agent) { return new impl_t(agent, connector_delays_t()); }

connector_t* connector_t::create(agent_t& agent, const connector_delays_t& delays) {
  return new impl_t(agent, delays);
}
