#include "agent/interfaces/client_keeper.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/signals2/connection.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/utils.h"
#include "agent/interfaces/scanner.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/data_holder.h"
#include "agent/interfaces/backend.h"
#include "agent/interfaces/monitor_client.h"
#include "agent/interfaces/status_monitor.h"
#include "agent/services/subscription.h"
#include "agent/interfaces/updater.h"
#include "kern/logger.h"
#include "kern/textutil.h"
#include "platform/peer.h"
#include "platform/ascii.h"

namespace {

const int scanner_app = 62;
const int file_monitor_app = 61;
const int scan_state_ordered = 2;

bool is_icapd_app(int app_id) { return app_id == 49 || app_id == 50 || app_id == 51; }
bool is_samba_app(int app_id) { return app_id >= 110 && app_id <= 112; }
bool is_monitor_component(const ci_string& c) { return c == "vexil-monitor"; }

// One run of an application.
struct identity_t {
  int app_id = 0;
  int pid = 0;
  std::string user;
  std::string cmdline;
  std::string uuid;
  int kind = 0;
  // Whether the queue took the run's BEGIN: only such a run's end is
  // queued for the server, which would otherwise hear of a run it never
  // saw begin (one for each IAm a component repeats after a refusal).
  bool begin_taken = false;
};

// Reports the end of the run when its last holder lets it go. Holds the
// backend so that it outlives every run.
struct client_deleter_t {
  boost::intrusive_ptr<backend_t> backend;
  void operator()(identity_t* id) const {
    if (backend) {
      try {
        backend->client_stopped(id->pid, id->uuid, id->app_id, 0, id->begin_taken);
      } catch (const std::exception& e) {
        KERN_LOG(LL_ERROR, "[Client keeper] Cannot report the end of a run: %s", e.what());
      }
    }
    delete id;
  }
};

typedef std::shared_ptr<identity_t> identity_ptr_t;
typedef std::shared_ptr<subscription_t> subscription_ptr_t;

// A Config answer on the wire: its header and count, then a length word and
// the bytes of each key and value. The slack covers the header and the ICAP
// daemon's text form, which spends no more per entry than that.
const std::uint64_t kAnswerSlack = 4096;
const std::uint64_t kEntryWords = 8;

std::uint64_t answer_bytes(const app_config_t& config) {
  std::uint64_t bytes = 0;
  for (const auto& entry : config) bytes += kEntryWords + entry.first.size() + entry.second.size();
  return bytes;
}

// What a differences answer spends on the keys of a configuration it lists
// as gone: each with an empty value.
std::uint64_t gone_bytes(const app_config_t& config) {
  std::uint64_t bytes = 0;
  for (const auto& entry : config) bytes += kEntryWords + entry.first.size();
  return bytes;
}

// A configuration a connection was told, and what its keys would take in a
// differences answer that lists them all as gone.
struct sent_config_t {
  boost::shared_ptr<app_config_t> config;
  std::uint64_t gone = 0;
};

struct client_record_t {
  identity_ptr_t identity;
  std::map<app_comp_id_t, sent_config_t> sent_configs;
  std::map<app_comp_id_t, int> requested_pids;
  std::optional<std::map<d_uint64_t, d_uint64_t>> asked_rights;
  subscription_ptr_t subscription;
};

app_comp_id_t make_key(int app_id, const std::string& component) {
  app_comp_id_t k;
  k.app_id = static_cast<d_uint32_t>(app_id);
  k.component = component.c_str();
  return k;
}

bool starts_with_ci(const std::string& text, const char* prefix) {
  return platform::ascii_istarts_with(text, prefix);
}

class client_keeper_impl_t : public client_keeper_t {
 public:
  explicit client_keeper_impl_t(agent_t& agent) : agent_(agent) {}

  void configure(config_t&) override {}

  void init() override {
    if (data_holder_t* dh = agent_.holder<data_holder_t>().get()) {
      connections_.emplace_back(
          dh->on_configs_changed.connect([this](const std::set<app_comp_id_t>& c) { on_config_change(c); }));
      connections_.emplace_back(dh->on_rights_changed.connect([this] { on_rights_change(); }));
    }
    if (status_monitor_t* sm = agent_.holder<status_monitor_t>().get())
      connections_.emplace_back(sm->on_status_changed.connect(
          [this] { notify_all_subscribers(subscription_t::EV_STATUS_CHANGED); }));
    if (updater_t* up = agent_.holder<updater_t>().get())
      connections_.emplace_back(up->update_finished.connect([this](bool a, bool b) {
        if (a && b) notify_all_subscribers(subscription_t::EV_UPDATE_FINISHED);
      }));
    if (connector_t* conn = agent_.holder<connector_t>().get())
      connections_.emplace_back(conn->on_connected.connect([this] { report_running_apps(); }));
  }

  void stop() override {
    if (!agent_.enterprise_mode()) return;
    // The runs are reported ended while the message queue still exists.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : clients_) forget_sent(c.second);
    clients_.clear();
    running_apps_.clear();
  }

  ~client_keeper_impl_t() override {
    for (auto& c : connections_) c.disconnect();
  }

  void client_connected(int fd) override {
    KERN_LOG(LL_DEBUG, "[Client keeper] Client connected at socket %d", fd);
    std::lock_guard<std::mutex> lock(mutex_);
    clients_[fd];
  }

  void client_disconnected(int fd) override {
    KERN_LOG(LL_DEBUG, "[Server] Client disconnected at socket %d", fd);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    forget_sent(it->second);
    clients_.erase(it);
  }

  bool client_identified(int fd, int app_id, int pid, const std::string& user,
                         const std::string& cmdline) override {
    check_claimed_identity(fd, pid, user);
    std::lock_guard<std::mutex> lock(mutex_);
    client_record_t& record = find_client(fd);
    if (is_icapd_app(app_id)) {
      auto running = running_apps_.find(app_id);
      if (running == running_apps_.end()) {
        KERN_LOG(LL_DEBUG2, "[Client keeper] seems that ICAPD main process connected");
        record.requested_pids[make_key(app_id, std::string())] = 0;
      } else {
        KERN_LOG(LL_DEBUG2, "[Client keeper] seems that ICAPD child process connected");
        record.identity = running->second;
      }
      return true;
    }
    if (app_id == file_monitor_app || is_samba_app(app_id)) {
      const bool samba = is_samba_app(app_id);
      for (auto& other : clients_) {
        const identity_ptr_t& id = other.second.identity;
        // A run whose start was refused is not joined: the IAm that comes
        // again after the refusal starts one anew.
        if (!id || !id->begin_taken || id->app_id != app_id || (!samba && id->user != user)) continue;
        if (samba)
          KERN_LOG(LL_DEBUG2, "[Client keeper] Samba instance merged to existing running app record");
        else
          KERN_LOG(LL_DEBUG2, "[Client keeper] Skitter instance for user %s merged to existing running app record",
                   log_field(user).c_str());
        record.identity = id;
        break;
      }
      if (record.identity && record.identity->begin_taken) return true;
      if (samba)
        KERN_LOG(LL_DEBUG2, "[Client keeper] First samba instance, creating new running app record");
      else
        KERN_LOG(LL_DEBUG2, "[Client keeper] First skitter instance for user %s, creating new running app record",
                 log_field(user).c_str());
      bool taken = true;
      record.identity = make_identity(app_id, pid, user, cmdline, 2, taken);
      return taken;
    }
    int kind = 0;
    if (app_id == scanner_app) {
      scanner_t* scanner = agent_.holder<scanner_t>().get();
      kind = scanner && scanner->state() == scan_state_ordered ? 1 : 3;
    }
    // A run whose start the server will not hear of is still this
    // connection's run: its reports carry its identifier.
    bool taken = true;
    record.identity = make_identity(app_id, pid, user, cmdline, kind, taken);
    return taken;
  }

  boost::shared_ptr<app_config_t> get_config(int fd, int app_id, const std::string& component, bool diff,
                                             int pid) override {
    KERN_LOG(LL_DEBUG, "[Client keeper] Config requested: app_id=%d, comp_id=%s, diff=%d", app_id,
             log_field(component).c_str(), diff ? 1 : 0);
    const app_comp_id_t key = config_key(app_id, component);
    // The pid is later named to the monitor for a reload.
    if (pid != 0) check_claimed_pid(fd, pid);
    boost::shared_ptr<app_config_t> current = data_holder().get_config(key.app_id, key.component);
    std::lock_guard<std::mutex> lock(mutex_);
    client_record_t& record = find_client(fd);
    if (pid != 0 && !is_monitor_component(key.component) && !record.identity) {
      auto running = running_apps_.find(app_id);
      if (running != running_apps_.end()) {
        KERN_LOG(LL_DEBUG2,
                 "[Client keeper] Application %d seems to be restarted by monitor, will be bound to existing "
                 "running app record.",
                 app_id);
        record.identity = running->second;
      }
    }
    record.requested_pids[key] = pid;
    boost::shared_ptr<app_config_t> result = current;
    auto sent = record.sent_configs.find(key);
    if (diff && sent != record.sent_configs.end())
      result = boost::make_shared<app_config_t>(app_config_t::diff(*sent->second.config, *current));
    remember_sent(record, key, current);
    if (is_icapd_app(app_id) && key.component == "vexil-icapd") result = icapd_config(*result);
    return result;
  }

  std::uint64_t config_answer_bound(int app_id, const std::string& component, bool diff,
                                    std::uint64_t* parameters) override {
    if (parameters) *parameters = 0;
    app_comp_id_t key;
    boost::shared_ptr<app_config_t> current;
    try {
      key = config_key(app_id, component);
      current = data_holder().get_config(key.app_id, key.component);
    } catch (const std::exception&) {
      // Refused, or none stored: the answer is a failure with no parameters.
      return kAnswerSlack;
    }
    std::uint64_t bound = kAnswerSlack + answer_bytes(*current);
    std::uint64_t count = current->size();
    // Differences list what changed and every key the asking connection was
    // told before and that is gone now. Which connection asks is not known
    // here: the largest configuration any connection holds stands for it.
    // Each key listed as gone takes kEntryWords bytes at least.
    if (diff) {
      std::lock_guard<std::mutex> lock(sent_mutex_);
      const auto held = sent_gone_.find(key);
      if (held != sent_gone_.end() && !held->second.empty()) {
        bound += *held->second.rbegin();
        count += *held->second.rbegin() / kEntryWords;
      }
    }
    // The differences are a configuration of their own, copied once more
    // into the answer.
    if (parameters) *parameters = diff ? 2 * count : count;
    return bound;
  }

  void set_config(int fd, int app_id, const std::string& component, const app_config_t& config) override {
    KERN_LOG(LL_DEBUG, "[Client keeper] Client set config: app_id=%d, comp_id=%s, ", app_id,
             log_field(component).c_str());
    const app_comp_id_t key = config_key(app_id, component);
    std::lock_guard<std::mutex> lock(mutex_);
    client_record_t& record = find_client(fd);
    data_holder().set_config(key.app_id, key.component, config);
    // The storing connection is up to date with its own change.
    remember_sent(record, key, data_holder().get_config(key.app_id, key.component));
  }

  void get_rights(int fd, const std::vector<unsigned>& ids, rights_t& out) override {
    boost::shared_ptr<rights_t> rights = data_holder().rights();
    for (unsigned id : ids) {
      auto it = rights->find(id);
      if (it != rights->end()) static_cast<std::map<unsigned long, unsigned long>&>(out)[id] = it->second;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    client_record_t& record = find_client(fd);
    if (!record.asked_rights) record.asked_rights.emplace();
    for (const auto& r : out) (*record.asked_rights)[r.first] = r.second;
  }

  void subscribe(int fd, const std::string& path) override {
    KERN_LOG(LL_DEBUG, "[Client keeper] Subscribe: sock=%s", log_field(path).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    client_record_t& record = find_client(fd);
    if (record.subscription && record.subscription->is_open() && record.subscription->path() == path) {
      KERN_LOG(LL_DEBUG2, "[Client keeper] Requested subscription on the sameaddress: \"%s\", ignoring",
               log_field(path).c_str());
      return;
    }
    // The credential check needs the subscriber's user: the connection's.
    record.subscription = std::make_shared<subscription_t>(path, peer_uid(fd));
  }

  void app_started(int app_id, int pid, const std::string& user, const std::string& cmdline) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The monitor's request has no answer; a refused start is logged by the
    // queue.
    bool taken = true;
    identity_ptr_t identity = make_identity(app_id, pid, user, cmdline, 2, taken);
    for (auto& c : clients_) {
      client_record_t& record = c.second;
      if (record.identity) continue;
      for (const auto& p : record.requested_pids) {
        if (static_cast<int>(p.first.app_id) != app_id || is_monitor_component(p.first.component)) continue;
        KERN_LOG(LL_DEBUG2, "[Client keeper] Component %s with pid %d assumed as started by monitor",
                 p.first.component.c_str(), p.second);
        record.identity = identity;
      }
    }
    running_apps_[app_id] = identity;
  }

  void app_stopped(int app_id, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_apps_.erase(app_id) == 0)
      KERN_LOG(LL_WARNING, "[Client keeper] Monitor reported application stop but no previous run was reported");
  }

  void stat_source(int fd, stat_source_t& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    client_record_t& record = find_client(fd);
    if (record.identity) {
      out.app_id = record.identity->app_id;
      out.uuid = record.identity->uuid;
      out.user = record.identity->user;
      return;
    }
    if (!record.sent_configs.empty()) {
      out.app_id = static_cast<int>(record.sent_configs.begin()->first.app_id);
      KERN_LOG(LL_DEBUG2, "No sure information about statistis source, assuming app=%d based on requested configs",
               out.app_id);
    } else {
      KERN_LOG(LL_WARNING, "No information about statistics source.");
      out.app_id = 0;
    }
    out.user = "Unknown";
    out.uuid = "0";
  }

  // The ICAP daemon reads its whole configuration as one ini text.
  static boost::shared_ptr<app_config_t> icapd_config(const app_config_t& source) {
    std::string logs, others;
    for (const auto& e : source) {
      std::string key(e.first.c_str(), e.first.size());
      if (!key.empty() && key[0] == '_') continue;
      ci_string ck(key.c_str(), key.size());
      std::size_t at = ck.find("Icapd/");
      if (at != ci_string::npos) key.erase(at, 6);
      std::string line = key + " = " + e.second + "\n";
      if (starts_with_ci(key, "SysLog") || starts_with_ci(key, "Log"))
        logs += line;
      else
        others += line;
    }
    std::string text = "[Icapd]\n" + logs + others;
    for (const char* k : {"_MIME_RULES", "_defs", "_matches"})
      if (std::optional<std::string> v = source.find(k)) text += *v + "\n";
    boost::shared_ptr<app_config_t> out = boost::make_shared<app_config_t>();
    (*out)["_I"] = text;
    return out;
  }

 private:
  typedef std::vector<subscription_ptr_t> kept_links_t;

  client_record_t& find_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) {
      KERN_LOG(LL_ERROR, "Internal error: invalid client ID");
      throw std::logic_error("Invalid client ID requested");
    }
    return it->second;
  }

  // The one reading of a component's name in a request, for its answer and
  // for the bound told before the answer is made alike. The registry and
  // the stored configurations end a name at a NUL byte: a name holding one
  // would be looked up as another, and is refused.
  app_comp_id_t config_key(int app_id, const std::string& component) {
    if (component.find('\0') != std::string::npos)
      throw std::runtime_error("Component name \"" + log_field(component) + "\" holds a NUL byte");
    check_app_component(app_id, component);
    return make_key(app_id, component);
  }

  // Keeps what the connection was told, under mutex_.
  void remember_sent(client_record_t& record, const app_comp_id_t& key,
                     const boost::shared_ptr<app_config_t>& config) {
    const std::uint64_t gone = gone_bytes(*config);
    sent_config_t& sent = record.sent_configs[key];
    std::lock_guard<std::mutex> lock(sent_mutex_);
    if (sent.config) drop_gone(key, sent.gone);
    sent.config = config;
    sent.gone = gone;
    sent_gone_[key].insert(gone);
  }

  // The connection's record goes, under mutex_.
  void forget_sent(const client_record_t& record) {
    std::lock_guard<std::mutex> lock(sent_mutex_);
    for (const auto& sent : record.sent_configs) drop_gone(sent.first, sent.second.gone);
  }

  void drop_gone(const app_comp_id_t& key, std::uint64_t gone) {
    const auto held = sent_gone_.find(key);
    if (held == sent_gone_.end()) return;
    const auto one = held->second.find(gone);
    if (one != held->second.end()) held->second.erase(one);
    if (held->second.empty()) sent_gone_.erase(held);
  }

  void check_app_component(int app_id, const std::string& component) {
    amc_data_t* amc = agent_.holder<amc_data_t>().get();
    if (!amc || !amc->has_component(static_cast<d_uint32_t>(app_id), component.c_str()))
      throw std::runtime_error("Unknown application " + std::to_string(app_id) + " or component \"" +
                               log_field(component) + "\"");
  }

  data_holder_t& data_holder() {
    data_holder_t* dh = agent_.holder<data_holder_t>().get();
    if (!dh) throw std::runtime_error("No configuration data in this run mode");
    return *dh;
  }

  // The user of a subscriber: only a local socket tells it, and without it
  // the agent would write to any socket a peer names.
  static uid_t peer_uid(int fd) {
    platform::socket_peer_t peer = platform::socket_peer(fd);
    if (!peer.local) throw std::runtime_error("Subscriptions are taken over local sockets only");
    return peer.uid;
  }

  // The pid and user a component gives are taken as they are; a mismatch
  // with its connection's credentials is worth a line in the log.
  static void check_claimed_identity(int fd, int pid, const std::string& user) {
    ucred cred;
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return;
    std::string real_user = std::to_string(cred.uid);
    passwd pw;
    passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(cred.uid, &pw, buf, sizeof(buf), &found) == 0 && found) real_user = found->pw_name;
    if (pid != cred.pid || user != real_user)
      KERN_LOG(LL_WARNING,
               "[Client keeper] Component on socket %d names pid %d and user %s, its connection belongs to pid %d "
               "and user %s",
               fd, pid, log_field(user).c_str(), static_cast<int>(cred.pid), log_field(real_user).c_str());
  }

  static void check_claimed_pid(int fd, int pid) {
    ucred cred;
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return;
    if (pid != cred.pid)
      KERN_LOG(LL_WARNING, "[Client keeper] Component on socket %d names pid %d, its connection belongs to pid %d", fd,
               pid, static_cast<int>(cred.pid));
  }

  // begin_taken: whether the server will hear of the run's start.
  identity_ptr_t make_identity(int app_id, int pid, const std::string& user, const std::string& cmdline, int kind,
                               bool& begin_taken) {
    client_deleter_t deleter;
    deleter.backend = agent_.holder<backend_t>().get();
    identity_ptr_t id(new identity_t, deleter);
    id->app_id = app_id;
    id->pid = pid;
    id->user = user;
    id->cmdline = cmdline;
    id->uuid = new_uuid_string();
    id->kind = kind;
    begin_taken = true;
    if (deleter.backend)
      begin_taken = deleter.backend->client_started(pid, id->uuid, app_id, user, cmdline, true, kind);
    id->begin_taken = begin_taken;
    return id;
  }

  // Queues code on the record's open link and keeps it for the flush; a
  // link closed by a failed write leaves its record.
  static void queue_event(client_record_t& record, subscription_t::event_type_t code, kept_links_t& kept) {
    if (!record.subscription) return;
    if (record.subscription->is_open()) {
      record.subscription->add_event(code);
      kept.push_back(record.subscription);
    } else {
      record.subscription.reset();
    }
  }

  static void flush_kept(const kept_links_t& kept) {
    KERN_LOG(LL_DEBUG2, "[Client keeper] Have %u subscriptions to notify", static_cast<unsigned>(kept.size()));
    for (const auto& link : kept) link->flush();
  }

  void notify_all_subscribers(subscription_t::event_type_t code) {
    KERN_LOG(LL_DEBUG, "[Client keeper] Common handler (%d)", static_cast<int>(code));
    kept_links_t kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& c : clients_) queue_event(c.second, code, kept);
    }
    flush_kept(kept);
  }

  void on_rights_change() {
    KERN_LOG(LL_DEBUG, "[Client keeper] Rights change notification");
    boost::shared_ptr<rights_t> rights;
    try {
      rights = data_holder().rights();
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Client keeper] %s", e.what());
      return;
    }
    kept_links_t kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& c : clients_) {
        client_record_t& record = c.second;
        if (!record.subscription || !record.asked_rights) continue;
        for (const auto& asked : *record.asked_rights) {
          auto now = rights->find(asked.first);
          if (now == rights->end() || now->second == asked.second) continue;
          queue_event(record, subscription_t::EV_RIGHTS_CHANGED, kept);
          break;
        }
      }
    }
    flush_kept(kept);
  }

  void on_config_change(const std::set<app_comp_id_t>& changed) {
    KERN_LOG(LL_DEBUG, "[Client keeper] Config change notification");
    std::set<int> pids;
    kept_links_t kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& c : clients_) {
        client_record_t& record = c.second;
        bool queued = false;
        for (const app_comp_id_t& key : changed) {
          auto sent = record.sent_configs.find(key);
          if (sent == record.sent_configs.end()) continue;
          boost::shared_ptr<app_config_t> current;
          try {
            current = data_holder().get_config(key.app_id, key.component);
          } catch (const std::exception& e) {
            KERN_LOG(LL_ERROR, "[Client keeper] %s", e.what());
          }
          // Same entries: keys equal ignoring case, values byte for byte.
          if (current && *sent->second.config == *current) continue;
          auto rp = record.requested_pids.find(key);
          const int pid = rp == record.requested_pids.end() ? 0 : rp->second;
          KERN_LOG(LL_DEBUG2, "[Client keeper] Client %d (%d %s) has outdated config", c.first,
                   static_cast<int>(key.app_id), key.component.c_str());
          if (!queued && record.subscription) {
            kept_links_t one;
            queue_event(record, subscription_t::EV_CONFIG_CHANGED, one);
            if (!one.empty()) {
              KERN_LOG(LL_DEBUG2, "[Client keeper] Will be notified via subscription");
              kept.push_back(one.front());
              queued = true;
            }
          } else if (queued) {
            KERN_LOG(LL_DEBUG2, "[Client keeper] Will be notified via subscription");
          }
          if (pid > 0) {
            pids.insert(pid);
            KERN_LOG(LL_DEBUG2, "[Client keeper] Will be notified via monitor (if present)");
          }
        }
      }
    }
    if (!pids.empty()) {
      if (monitor_client_t* mc = agent_.holder<monitor_client_t>().get()) {
        try {
          mc->reload_components(pids);
        } catch (const std::exception& e) {
          KERN_LOG(LL_ERROR, "[Client keeper] %s", e.what());
        }
      }
    }
    flush_kept(kept);
  }

  void report_running_apps() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<identity_t*> seen;
    std::vector<identity_ptr_t> runs;
    for (const auto& c : clients_)
      if (c.second.identity && seen.insert(c.second.identity.get()).second) runs.push_back(c.second.identity);
    for (const auto& r : running_apps_)
      if (seen.insert(r.second.get()).second) runs.push_back(r.second);
    backend_t* backend = agent_.holder<backend_t>().get();
    if (!backend) return;
    for (const auto& id : runs) {
      try {
        backend->client_started(id->pid, id->uuid, id->app_id, id->user, id->cmdline, false, id->kind);
      } catch (const std::exception& e) {
        KERN_LOG(LL_ERROR, "[Client keeper] Cannot report a running application: %s", e.what());
      }
    }
  }

  agent_t& agent_;
  std::mutex mutex_;
  std::map<int, client_record_t> clients_;
  std::map<int, identity_ptr_t> running_apps_;
  // For each component, what the keys of every configuration a connection
  // holds as told would take in a differences answer (see
  // config_answer_bound): changed under mutex_ and this one, read under this
  // one alone, so that a bound never waits for a differences being made.
  std::mutex sent_mutex_;
  std::map<app_comp_id_t, std::multiset<std::uint64_t>> sent_gone_;
  std::vector<boost::signals2::connection> connections_;
};

}  // namespace

client_keeper_t* create_client_keeper(agent_t& agent) { return new client_keeper_impl_t(agent); }
