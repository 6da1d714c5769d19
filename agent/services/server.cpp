// The agent's local IPC server: one server session on every address of
// "Server/Address", one request class per request kind, a fixed set of
// worker threads that serve them, and the pid file's address lines through
// which components find the agent.
#include "agent/interfaces/server.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/app_config.h"
#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "agent/core/log_mgr.h"
#include "agent/core/pid_file.h"
#include "agent/core/utils.h"
#include "agent/interfaces/backend.h"
#include "agent/interfaces/client_keeper.h"
#include "agent/interfaces/stat_counters.h"
#include "agent/services/answer_bound.h"
#include "agent/services/server_session.h"
#include "agent/interfaces/status_monitor.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_req_subscribe.h"
#include "kern/logger.h"
#include "kern/textutil.h"
#include "kern/runnable.h"
#include "platform/paths.h"
#include "platform/peer.h"
#include "platform/ascii.h"

namespace {

using namespace vexil::postd;

const unsigned kDefaultThreads = 2;
const unsigned kDefaultTimeout = 15;

// Bounds on what components may send, each a setting of "Server" with its
// range and default. A request's size counts what it decodes into (its
// texts' bytes and a small charge per text and list element); the largest
// thing a component sends is its whole configuration (ConfigStore), with
// MIME rules of tens of MiB in one value, and 64 MiB, the data unit's own
// limit, lets them through. A name is any other text: the longest one a
// component sends is its command line (IAm, StartApp), which the system
// caps at 2 MiB of arguments. The longest list is the infected objects a
// scanner reports at once, which 100,000 leaves room for. All requests in
// flight and the answers waiting for their peers together may hold 256 MiB:
// a request takes, while it arrives, what its length fields announce (its
// bytes, what they decode into and the copy its handler is given: 192 MiB
// at the size bound), and one within the usual 8 KiB nothing.
struct request_bound_t {
  const char* key;
  unsigned min;
  unsigned max;
  unsigned default_value;
};
const request_bound_t kMaxRequestSize = {"Server/MaxRequestSize", 8u << 10, 64u << 20, 64u << 20};
const request_bound_t kMaxTextSize = {"Server/MaxTextSize", 256, 64u << 20, 2u << 20};
const request_bound_t kMaxRecords = {"Server/MaxRecords", 64, 1u << 20, 100000};
// At most 1 GiB: five requests at the size bound, and past that a bound
// that no longer protects a host of ordinary memory.
const request_bound_t kMaxRequestMemory = {"Server/MaxRequestMemory", 1u << 20, 1u << 30, 256u << 20};
// What the peers of one local account other than root may hold, in percent:
// of the descriptors the connections may have, and of the memory above
// (requests being read and answers waiting for their peers). Half leaves
// root's components the other half whatever another user does.
const request_bound_t kAccountConnectionShare = {"Server/AccountConnectionShare", 1, 100, 50};
const request_bound_t kAccountMemoryShare = {"Server/AccountMemoryShare", 1, 100, 50};

// The bounds are rarely set: an absent one takes its default without a word.
unsigned request_bound(const config_t& config, const request_bound_t& bound) {
  return get_bounded_uint(config, bound.key, bound.default_value, bound.min, bound.max, absent_key_t::quiet);
}

std::string default_address() { return std::string("local:") + paths::ipc_dir + "/.agent"; }

std::vector<std::string> get_string_list(const config_t& config, const std::string& key,
                                         const std::string& default_value) {
  try {
    const config_t::param_t& param = config.get(key);
    return std::vector<std::string>(param.values.begin(), param.values.end());
  } catch (const std::exception& e) {
    config.warn(std::string(e.what()) + ". Default value (" + default_value + ") used.");
    return std::vector<std::string>(1, default_value);
  }
}

std::string lower_protocol(const std::string& address) {
  const std::size_t colon = address.find(':');
  return platform::ascii_lower_copy(address.substr(0, colon)) + address.substr(colon);
}

bool is_local_protocol(const std::string& address) {
  return platform::ascii_istarts_with(address, "local:") || platform::ascii_istarts_with(address, "unix:");
}

class impl_t : public server_t {
 public:
  explicit impl_t(agent_t& agent) : agent_(agent), session_(std::make_shared<server_session_t>()), thread_count_(0) {
    // Requests that store or subscribe are checked for their sender before
    // their handler runs; a refused one is answered with a failure.
    protocols_.emplace_back(new VxConfigServer([this](const VxConfigServer::args_t& a) { return on_config_request(a); }));
    config_id_ = static_cast<std::uint32_t>(protocols_.back()->GetId());
    protocols_.emplace_back(new VxConfigStoreServer([this](VxConfigStoreServer::args_t& a) {
      return sender_allowed(a.get<0>(), "ConfigStore", true) && on_config_store_request(a);
    }));
    protocols_.emplace_back(new VxRightsServer([this](const VxRightsServer::args_t& a) { return on_rights_request(a); }));
    protocols_.emplace_back(
        new VxVirstatServer([this](const VxVirstatServer::args_t& a) { return on_virstat_request(a); }));
    protocols_.emplace_back(
        new VxVirstatExServer([this](const VxVirstatExServer::args_t& a) { return on_virstat_ex_request(a); }));
    protocols_.emplace_back(
        new VxGlobalstatServer([this](const VxGlobalstatServer::args_t& a) { return on_globalstat_request(a); }));
    protocols_.emplace_back(new VxStartAppServer([this](const VxStartAppServer::args_t& a) {
      if (sender_allowed(a.get<5>(), "StartApp", true)) on_start_app_request(a);
    }));
    protocols_.emplace_back(new VxStopAppServer([this](const VxStopAppServer::args_t& a) {
      if (sender_allowed(a.get<3>(), "StopApp", true)) on_stop_app_request(a);
    }));
    protocols_.emplace_back(new VxSubscribeServer([this](const VxSubscribeServer::args_t& a) {
      return sender_allowed(a.get<0>(), "Subscribe", false) && on_subscribe_request(a);
    }));
    protocols_.emplace_back(new VxAgentStatusServer([this] { return on_agent_status_request(); }));
    protocols_.emplace_back(new VxIAmServer([this](const VxIAmServer::args_t& a) { return on_iam_request(a); }));
    for (const auto& protocol : protocols_) session_->Register(protocol.get());
    if (const auto pool =
            std::dynamic_pointer_cast<vexil::ipc::VxPersistentServerPoolManager>(session_->GetPoolManager())) {
      pool->SetAnswerBound([this](const char* data, std::size_t size, std::uint64_t* parameters) {
        return answer_bound(data, size, parameters);
      });
      // Every user's components connect to the local socket. Its file is
      // bound with its mode: a mode set later through its name would land
      // on whatever another account placed there meanwhile.
      pool->SetListenerMode([this](const std::string& path) { return listener_mode(path); });
    }
    session_->on_open.connect([this](int fd) { on_connection_opened(fd); });
    session_->on_close.connect([this](int fd) { on_connection_closed(fd); });
  }

  ~impl_t() override {
    // Workers left running would serve on a session that is going away.
    if (!threads_.empty()) stop();
    if (const auto pool =
            std::dynamic_pointer_cast<vexil::ipc::VxPersistentServerPoolManager>(session_->GetPoolManager()))
      pool->SetAnswerBound(nullptr);
  }

  void configure(config_t& config) override {
    const unsigned threads = get_bounded_uint(config, "Server/Threads", kDefaultThreads, 1, 256, absent_key_t::warn);
    const unsigned timeout = get_bounded_uint(config, "Server/Timeout", kDefaultTimeout, 1, 3600, absent_key_t::warn);
    const std::vector<std::string> addresses = get_string_list(config, "Server/Address", default_address());
    thread_count_ = threads;

    std::string chosen;
    std::string content = std::to_string(::getpid()) + "\n";
    for (const std::string& a : addresses) {
      try {
        content += pid_file_line(a) + "\n";
      } catch (const std::exception& e) {
        config.throw_error(e.what(), "Server/Address");
      }
      if (is_local_protocol(a) || chosen.empty()) chosen = a;
    }
    set_address(chosen);
    if (pid_file_t* pid_file = agent_.holder<pid_file_t>().get()) pid_file->set_content(content);
    session_->SetTimeout(vexil::base::VxTimeout(static_cast<std::int32_t>(timeout), vexil::base::VxTimeout::kSeconds));
    vexil::ipc::VxRequestLimits limits;
    limits.request_size = request_bound(config, kMaxRequestSize);
    limits.text_size = request_bound(config, kMaxTextSize);
    limits.records = request_bound(config, kMaxRecords);
    session_->SetRequestBounds(limits, request_bound(config, kMaxRequestMemory));
    session_->SetAccountShares(request_bound(config, kAccountConnectionShare),
                               request_bound(config, kAccountMemoryShare));

    const int mode = agent_.agent_mode();
    if (mode != AGENT_MODE_CHECK) {
      for (const std::string& a : addresses) KERN_LOG(LL_DEBUG2, "[Server] Address: %s", shown_value(a, 256).c_str());
      vexil::ipc::ConnSettings settings;
      settings.Check();
      // The library reads protocol words in lower case only; which words
      // are accepted was settled above, in any case.
      vexil::ipc::VxAddressList list;
      for (const std::string& a : addresses) list.push_back(lower_protocol(a));
      {
        // Only a socket named with the exact word is opened to every user.
        std::set<std::string> open_to_all;
        for (const std::string& a : addresses)
          if (a.compare(0, 6, "local:") == 0) open_to_all.insert(a.substr(6));
        boost::lock_guard<boost::mutex> lock(address_mutex_);
        open_to_all_.swap(open_to_all);
      }
      session_->Open(list, settings);
    }
    if (!started && mode == AGENT_MODE_DAEMON) {
      KERN_LOG(LL_DEBUG, "[Server] Starting threads");
      for (unsigned n = 0; n < thread_count_; ++n)
        threads_.push_back(std::make_shared<boost::thread>([this, n] { server_worker(n); }));
    }
  }

  void stop() override {
    session_->close_gate();
    KERN_LOG(LL_DEBUG, "[Server] Stopping threads");
    for (const auto& thread : threads_) {
      try {
        session_->CancelThread(thread->native_handle());
      } catch (const std::exception& e) {
        KERN_LOG(LL_ERROR, "[Server] Failed to cancel a worker thread: %s", e.what());
      }
      thread->join();
    }
    threads_.clear();
    KERN_LOG(LL_DEBUG, "[Server] Stopped all threads");
    session_->Close();
  }

  std::string address() override {
    boost::lock_guard<boost::mutex> lock(address_mutex_);
    return address_;
  }

  // The agent reconfigures between the two and relies on neither throwing.
  void pause() override {
    try {
      session_->Suspend();
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] Failed to pause the server session: %s", e.what());
    } catch (...) {
      KERN_LOG(LL_ERROR, "[Server] Failed to pause the server session");
    }
  }

  void resume() override {
    try {
      session_->Resume();
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] Failed to resume the server session: %s", e.what());
    } catch (...) {
      KERN_LOG(LL_ERROR, "[Server] Failed to resume the server session");
    }
  }

 private:
  void set_address(const std::string& address) {
    boost::lock_guard<boost::mutex> lock(address_mutex_);
    address_ = address;
  }

  // The line of the pid file through which a client finds this address.
  std::string pid_file_line(const std::string& address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string::npos)
      throw std::runtime_error("Cannot resolve address <" + shown_value(address, 256) + "> - no protocol specified");
    const std::string protocol = address.substr(0, colon);
    const std::string rest = address.substr(colon + 1);
    if (platform::ascii_iequals(protocol, "local") || platform::ascii_iequals(protocol, "unix")) return rest;
    if (!platform::ascii_iequals(protocol, "inet")) throw std::runtime_error("Unknown protocol: " + shown_value(protocol));
    const std::size_t at = rest.find('@');
    if (at == std::string::npos)
      throw std::runtime_error("Cannot find port delimited by '@' in server address <" + shown_value(rest, 256) + ">");
    const std::string port = rest.substr(0, at);
    const std::string host = rest.substr(at + 1);
    boost::asio::ip::tcp::resolver resolver(agent_.get_io_service());
    boost::system::error_code ec;
    const boost::asio::ip::tcp::resolver::results_type results =
        resolver.resolve(host, port, boost::asio::ip::tcp::resolver::address_configured, ec);
    if (ec) throw std::runtime_error("Cannot resolve address <" + shown_value(rest, 256) + ">: " + ec.message());
    if (results.empty()) throw std::runtime_error("Cannot resolve address <" + shown_value(rest, 256) + ">: no address");
    // Over TCP no user of the peer can be told: the requests that change
    // the agent's state are then served to this host only, and an address
    // that other hosts reach is worth a warning.
    for (const auto& entry : results) {
      if (!entry.endpoint().address().is_loopback() &&
          !platform::is_loopback_address(entry.endpoint().address().to_string())) {
        KERN_LOG(LL_WARNING, "[Server] Address %s is reachable from other hosts (%s)", shown_value(address, 256).c_str(),
                 entry.endpoint().address().to_string().c_str());
        break;
      }
    }
    const boost::asio::ip::tcp::endpoint first = results.begin()->endpoint();
    return first.address().to_string() + ":" + std::to_string(first.port());
  }

  void server_worker(unsigned n) {
    // What the requests' handlers keep per thread (text converters, the
    // log name) goes with the thread: these threads are not the kernel's own,
    // which clean up by themselves.
    struct tls_cleanup_t {
      ~tls_cleanup_t() { kern_n::runnable_t::cleanup_tls(); }
    } tls_cleanup;
    set_thread_log_name("server-" + std::to_string(n));
    KERN_LOG(LL_DEBUG2, "[Server] Thread started.");
    for (;;) {
      try {
        session_->Execute(nullptr, vexil::base::kDeadlineInfinite);
      } catch (const vexil::base::VxThreadCanceled&) {
        KERN_LOG(LL_DEBUG2, "[Server] Thread stopped");
        return;
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (const vexil::base::VxTimedOut& e) {
        // Clients that begin requests and stall time out by the hundred:
        // a line a second at most, with the count of those held back.
        std::string held;
        if (timeout_log_.Allow(held)) KERN_LOG(LL_ERROR, "[Server] Exception in worker thread: %s%s", e.what(), held.c_str());
      } catch (const std::exception& e) {
        KERN_LOG(LL_ERROR, "[Server] Exception in worker thread: %s", e.what());
      } catch (...) {
        // One bad request must not end the agent.
        KERN_LOG(LL_ERROR, "[Server] Exception in worker thread: %s", "unknown exception");
      }
    }
  }

  // Requests that change what the agent holds or records come from root,
  // from the agent's own user, or, over TCP where no user can be told, from
  // a loopback address only. Other senders are named in the log and refused.
  bool sender_allowed(int fd, const char* request, bool needs_user) {
    platform::socket_peer_t peer;
    try {
      peer = platform::socket_peer(fd);
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] %s request refused: its sender cannot be told (%s)", request, e.what());
      return false;
    }
    if (peer.local) {
      if (!needs_user || peer.uid == 0 || peer.uid == ::geteuid()) return true;
      KERN_LOG(LL_ERROR, "[Server] %s request refused: sender uid %u is neither root nor the agent's user", request,
               static_cast<unsigned>(peer.uid));
      return false;
    }
    if (peer.loopback) return true;
    KERN_LOG(LL_ERROR, "[Server] %s request refused: sender %s is not a loopback address", request,
             peer.address.c_str());
    return false;
  }

  void on_connection_opened(int fd) {
    if (client_keeper_t* keeper = agent_.holder<client_keeper_t>().get()) keeper->client_connected(fd);
  }

  void on_connection_closed(int fd) {
    if (client_keeper_t* keeper = agent_.holder<client_keeper_t>().get()) keeper->client_disconnected(fd);
  }

  // ---- request handlers ----

  VxAgentStatusServer::result_t on_agent_status_request() {
    KERN_LOG(LL_DEBUG, "[Server] Status request");
    status_monitor_t* monitor = agent_.holder<status_monitor_t>().get();
    if (!monitor) throw std::runtime_error("no status monitor");
    unsigned state = 0, code = 0;
    monitor->get_status(state, code);
    KERN_LOG(LL_DEBUG2, "Status for client: %d %d", static_cast<int>(state), static_cast<int>(code));
    return VxAgentStatusServer::result_t(state, code);
  }

  client_keeper_t& keeper() {
    client_keeper_t* keeper = agent_.holder<client_keeper_t>().get();
    if (!keeper) throw std::runtime_error("No client keeper in this run mode");
    return *keeper;
  }

  backend_t& backend() {
    backend_t* backend = agent_.holder<backend_t>().get();
    if (!backend) throw std::runtime_error("No reporting backend in this run mode");
    return *backend;
  }

  amc_data_t& amc() {
    amc_data_t* amc = agent_.holder<amc_data_t>().get();
    if (!amc) throw std::runtime_error("No metaconfig in this run mode");
    return *amc;
  }

  // The host a request came from. The library names a TCP peer
  // "inet:ADDRESS:PORT", without the '@' of configured addresses, which the
  // generic host part would read as a local peer.
  static std::string peer_host(const std::string& peer) {
    if (peer.find('@') == std::string::npos && peer.compare(0, 5, "inet:") == 0) {
      const std::size_t colon = peer.rfind(':');
      std::string host = peer.substr(5, colon > 5 ? colon - 5 : std::string::npos);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      return host;
    }
    return host_part(peer);
  }

  // Names the system of the applications built for one, in the failure
  // lines of the configuration requests.
  static std::string os_suffix(unsigned app) {
    switch (app) {
      case 9:
      case 40:
      case 108:
        return " for Linux";
      case 10:
      case 44:
        return " for FreeBSD";
      case 12:
      case 43:
        return " for SunOS";
      default:
        return " for ";
    }
  }

  bool on_iam_request(const VxIAmServer::args_t& a) {
    KERN_LOG(LL_DEBUG, "[Server] \"i'am\" request");
    KERN_LOG(LL_DEBUG2, "[Server] sock %d, app %d, comp %s, pid %d, user %s, cmdline %s", a.get<0>(),
             static_cast<int>(a.get<1>()), log_field(a.get<2>()).c_str(), static_cast<int>(a.get<3>()),
             log_field(a.get<4>()).c_str(), log_field(a.get<5>()).c_str());
    // A run whose start was not taken for the server is answered with a
    // failure.
    return keeper().client_identified(a.get<0>(), static_cast<int>(a.get<1>()), static_cast<int>(a.get<3>()),
                                      a.get<4>(), a.get<5>());
  }

  // How large the answer to a whole request can be at most, and of how
  // many parameters: a Config answer holds what the agent stores for the
  // component, or its differences; the other answers are small.
  std::uint16_t listener_mode(const std::string& path) {
    boost::lock_guard<boost::mutex> lock(address_mutex_);
    return open_to_all_.count(path) != 0 ? 0666 : 0770;
  }

  std::uint64_t answer_bound(const char* data, std::size_t size, std::uint64_t* parameters) {
    return request_answer_bound(agent_.holder<client_keeper_t>().get(), config_id_, data, size, parameters);
  }

  VxConfigServer::result_t on_config_request(const VxConfigServer::args_t& a) {
    KERN_LOG(LL_DEBUG, "[Server] Config request");
    const int fd = a.get<0>();
    const unsigned app = a.get<1>();
    const std::string& component = a.get<2>();
    const int pid = static_cast<int>(a.get<3>());
    const bool diff = a.get<4>();
    // One answer, filled in place: a large configuration is not copied once
    // more on its way out.
    VxConfigServer::result_t result(false, VxParamMap());
    try {
      const std::string host = peer_host(a.get<5>());
      const std::string name = amc().app_name(app);
      KERN_LOG(LL_DEBUG2, "[Server] connect config client, app=\"%s\" comp=\"%s\" ID=%d pid=%d%s, Addr=%s",
               name.c_str(), log_field(component).c_str(), static_cast<int>(app), pid, diff ? "" : ", method=GET_ALL",
               host.c_str());
      boost::shared_ptr<app_config_t> config = keeper().get_config(fd, static_cast<int>(app), component, diff, pid);
      KERN_LOG(LL_DEBUG2, "[Server] Config for client:");
      // The dump masks the values of secret-looking keys.
      config->dump();
      config->copy_to(result.get<1>());
      result.get<0>() = true;
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] cannot read config for comp=\"%s\"%s (ID=%d), pid=%d: %s", log_field(component).c_str(),
               os_suffix(app).c_str(), static_cast<int>(app), pid, e.what());
      result.get<1>().clear();
    }
    return result;
  }

  bool on_config_store_request(VxConfigStoreServer::args_t& a) {
    KERN_LOG(LL_DEBUG, "[Server] Config store request");
    const unsigned app = a.get<1>();
    const std::string& component = a.get<2>();
    const int pid = static_cast<int>(a.get<3>());
    try {
      const std::string host = peer_host(a.get<4>());
      const std::string name = amc().app_name(app);
      KERN_LOG(LL_DEBUG2, "[Server] connect config store client, app=\"%s\" comp=\"%s\" ID=%d pid=%d, Addr=%s",
               name.c_str(), log_field(component).c_str(), static_cast<int>(app), pid, host.c_str());
      // Keys that differ only in case are one setting: the first spelling
      // stays, the last value wins. The values are moved, not copied: one
      // may be as large as the request.
      app_config_t config;
      for (auto& entry : a.get<5>())
        config[ci_string(entry.first.data(), entry.first.size())] = std::move(entry.second);
      KERN_LOG(LL_DEBUG2, "[Server] Config from client:");
      config.dump();
      keeper().set_config(a.get<0>(), static_cast<int>(app), component, config);
      return true;
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] cannot read config for comp=\"%s\"%s (ID=%d), pid=%d: %s", log_field(component).c_str(),
               os_suffix(app).c_str(), static_cast<int>(app), pid, e.what());
      return false;
    }
  }

  VxRightsServer::result_t on_rights_request(const VxRightsServer::args_t& a) {
    KERN_LOG(LL_DEBUG, "[Server] Rights request");
    try {
      const std::vector<unsigned> ids(a.get<5>().begin(), a.get<5>().end());
      rights_t rights;
      keeper().get_rights(a.get<0>(), ids, rights);
      VxRightValues result;
      for (const auto& right : rights) result[static_cast<unsigned>(right.first)] = right.second != 0;
      return VxRightsServer::result_t(true, result);
    } catch (const std::exception&) {
      return VxRightsServer::result_t(false, VxRightValues());
    }
  }

  void log_objects(const ObjectInfoExList& objects) {
    if (!root_log_enabled(LL_DEBUG2)) return;
    for (const ObjectInfoEx& o : objects)
      KERN_LOG(LL_DEBUG2, "[Server] Object: %s; infection: %s; type: %u; treatment: %u", log_field(o.object).c_str(),
               log_field(o.infection).c_str(), static_cast<unsigned>(o.type), static_cast<unsigned>(o.treatment));
  }

  // Whether every object was taken for the server: the component is told
  // only then that its report arrived.
  bool report_infections(int fd, const ObjectInfoExList& objects) {
    log_objects(objects);
    stat_source_t source;
    keeper().stat_source(fd, source);
    return backend().report_infections(objects, source);
  }

  bool on_virstat_request(const VxVirstatServer::args_t& a) {
    KERN_LOG(LL_DEBUG, "[Server] Got virstat");
    try {
      // The older report names only what was found; the rest stays empty.
      ObjectInfoExList objects;
      for (const ObjectInfo& o : a.get<2>()) {
        ObjectInfoEx ex;
        ex.infection = o.infection;
        ex.type = o.type;
        objects.push_back(ex);
      }
      return report_infections(a.get<0>(), objects);
    } catch (const std::exception& e) {
      KERN_LOG(LL_WARNING, "[Server] Failed to get virstat: %s", e.what());
      return false;
    }
  }

  bool on_virstat_ex_request(const VxVirstatExServer::args_t& a) {
    KERN_LOG(LL_DEBUG, "[Server] Got extended virstat (%u objects)", static_cast<unsigned>(a.get<1>().size()));
    try {
      return report_infections(a.get<0>(), a.get<1>());
    } catch (const std::exception& e) {
      KERN_LOG(LL_WARNING, "Failed to get virstat: %s", e.what());
      return false;
    }
  }

  bool on_globalstat_request(const VxGlobalstatServer::args_t& a) {
    KERN_LOG(LL_DEBUG2, "[Server] Got global statistics");
    stat_counters_t counters;
    for (const StatInfo& s : a.get<1>())
      counters[static_cast<std::uint32_t>(s.key)] = static_cast<std::uint32_t>(s.value);
    KERN_LOG(LL_DEBUG2, "[Server] Statistics data: %s", counters.text().c_str());
    // A report that was not taken is answered 0: the component may keep
    // its counters and send them again.
    try {
      stat_source_t source;
      keeper().stat_source(a.get<0>(), source);
      return backend().report_statistics(counters, source);
    } catch (const std::exception& e) {
      KERN_LOG(LL_WARNING, "[Server] Failed to get globalstat: %s", e.what());
      return false;
    }
  }

  bool on_subscribe_request(const VxSubscribeServer::args_t& a) {
    KERN_LOG(LL_DEBUG, "[Server] Subscribe request");
    KERN_LOG(LL_DEBUG2,
             "[Server] app: %d, comp %s, pid %d subscribed to config and rights changes; listens on socket %s",
             static_cast<int>(a.get<1>()), a.get<2>().c_str(), static_cast<int>(a.get<3>()), a.get<5>().c_str());
    try {
      keeper().subscribe(a.get<0>(), a.get<5>());
      return true;
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] Subscribe failed (%s)", e.what());
      return false;
    }
  }

  // The agent never records itself, and only the monitor on this host
  // starts and stops applications.
  static bool recorded_app(const std::string& host, const std::string& name, std::int32_t pid) {
    return is_local(host) && name != "AGENT" && pid > 0;
  }

  void on_start_app_request(const VxStartAppServer::args_t& a) {
    const std::string host = peer_host(a.get<0>());
    KERN_LOG(LL_DEBUG2, "[Server] Start app request: %s %s %d user=%s, argv= %s", host.c_str(),
             log_field(a.get<1>()).c_str(), a.get<2>(), log_field(a.get<3>()).c_str(), log_field(a.get<4>()).c_str());
    if (!recorded_app(host, a.get<1>(), a.get<2>())) return;
    d_uint32_t app = 0;
    try {
      app = amc().app_id(a.get<1>());
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] Failed to server start app: %s", e.what());
      return;
    }
    keeper().app_started(static_cast<int>(app), a.get<2>(), a.get<3>(), a.get<4>());
  }

  void on_stop_app_request(const VxStopAppServer::args_t& a) {
    const std::string host = peer_host(a.get<0>());
    KERN_LOG(LL_DEBUG2, "[Server] stop app request: %s %s %d", host.c_str(), log_field(a.get<1>()).c_str(),
             a.get<2>());
    if (!recorded_app(host, a.get<1>(), a.get<2>())) return;
    d_uint32_t app = 0;
    try {
      app = amc().app_id(a.get<1>());
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Server] Failed to server stop app: %s", e.what());
      return;
    }
    keeper().app_stopped(static_cast<int>(app), a.get<2>());
  }

  agent_t& agent_;
  vexil::base::VxLogThrottle timeout_log_;
  std::shared_ptr<server_session_t> session_;
  std::vector<std::unique_ptr<vexil::ipc::VxServerProtocol>> protocols_;
  // The command id of a Config request (see answer_bound).
  std::uint32_t config_id_ = 0;
  std::vector<std::shared_ptr<boost::thread>> threads_;
  unsigned thread_count_;
  boost::mutex address_mutex_;
  // The paths of local sockets opened to every user (under address_mutex_).
  std::set<std::string> open_to_all_;
  std::string address_;
};

}  // namespace

server_t* create_server(agent_t& agent) { return new impl_t(agent); }
