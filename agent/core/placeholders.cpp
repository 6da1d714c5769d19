// Stand-ins for the subsystems that are not part of this build yet. Each one
// says so once, at WARNING, when it is first configured, and does nothing
// else; none of them pretends to work. The monitor client is real: it is
// one byte on standard output.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "agent/core/file_reader.h"
#include "agent/link/connector.h"
#include "agent/link/data_holder.h"
#include "agent/link/http_stat_mgr.h"
#include "agent/link/msg_queue.h"
#include "agent/services/backend.h"
#include "agent/services/bases_mgr.h"
#include "agent/services/client_keeper.h"
#include "agent/services/monitor_client.h"
#include "agent/services/server.h"
#include "agent/services/status_monitor.h"
#include "agent/updater/updater.h"
#include "kern/logger.h"

const char dh_name[] = "Data holder";
const char fr_name[] = "Config file reader";
const char mc_name[] = "Monitor client";
const char hsm_name[] = "HTTP stat manager";
const char msgq_name[] = "Message queue";
const char backend_name[] = "Backend manager";
const char conn_name[] = "KS connector";
const char sm_name[] = "Status monitor";
const char upd_name[] = "Updater";
const char bm_name[] = "Virus bases manager";
const char ck_name[] = "Client keeper";
const char server_name[] = "Server";

namespace {

// Inherits the interface X, so a factory can return it wherever an X is expected. It supplies
// configure only: an interface with further pure virtual methods needs a class derived from this
// one that overrides them, or the new in its factory does not compile.
template <class X>
class placeholder_t : public X {
 public:
  explicit placeholder_t(agent_t& agent) : agent_(&agent), warned_(false) {}
  void configure(config_t&) override {
    // exchange sets the flag and returns its old value in one step, so when several threads
    // configure at once exactly one reads false and goes on; every later call returns here.
    if (warned_.exchange(true)) return;
    // The pointer is tested first because there may be no root logger yet. name() is called
    // through this-> because its base class depends on X, where an unqualified name would not be
    // looked up.
    if (if_logger_t::Log && if_logger_t::Log->is_enabled(LL_WARNING))
      if_logger_t::Log->warning("[Agent] %s is not part of this build yet", this->name());
  }

 protected:
  // Protected rather than private because the status monitor below reads the agent's mode through
  // it.
  agent_t* agent_;

 private:
  std::atomic<bool> warned_;
};

// The using line inherits the constructor taking the agent. Inside the class, placeholder_t
// already means this very base, so its template argument is not repeated.
class data_holder_placeholder_t : public placeholder_t<data_holder_t> {
 public:
  using placeholder_t::placeholder_t;
  // The method returns nothing, so a plain return would look like a successful check. For id 7 the
  // text starts "app 7 cannot be exported".
  void check_export(unsigned app_id) override {
    throw std::runtime_error("app " + std::to_string(app_id) +
                             " cannot be exported: the data holder is not part of this build yet");
  }
};

class msg_queue_placeholder_t : public placeholder_t<msg_queue_t> {
 public:
  using placeholder_t::placeholder_t;
  // Consistent with job_executed, which drops its arguments: nothing is ever queued here.
  bool empty() override { return true; }
  void job_executed(bool, const std::string&, const std::string&) override {}
};

class connector_placeholder_t : public placeholder_t<connector_t> {
 public:
  using placeholder_t::placeholder_t;
  void deactivate() override {}
  // Never connects: the status of a failed attempt.
  int status() override { return 3; }
  void send_installed(const std::string&) override {}
};

// Standalone mode needs nothing to be ready. In KS mode readiness depends on
// the server link and the bases, which this build does not have: it fails.
class status_monitor_placeholder_t : public placeholder_t<status_monitor_t> {
 public:
  using placeholder_t::placeholder_t;
  // The argument has no influence; the agent's mode alone picks the result, and it is asked anew
  // on each call.
  int check_bases(bool) override { return agent_->enterprise_mode() ? FAILED : READY; }
};

class updater_placeholder_t : public placeholder_t<updater_t> {
 public:
  using placeholder_t::placeholder_t;
  // Throws for every argument, so a caller cannot take the request for an update that has begun.
  void force_update(int) override {
    throw std::runtime_error("the updater is not part of this build yet");
  }
};

class server_placeholder_t : public placeholder_t<server_t> {
 public:
  using placeholder_t::placeholder_t;
  void pause() override {}
  void resume() override {}
  std::string address() override { return std::string(); }
};

// Derives from the interface directly, not from placeholder_t, so configuring it logs no notice.
// It ignores the agent and holds no state.
class monitor_client_impl_t : public monitor_client_t {
 public:
  explicit monitor_client_impl_t(agent_t&) {}
  void configure(config_t&) override {}
  void report_started() override { report(0x20); }
  void report_error() override { report(0x45); }

 private:
  // Returns only after the byte is written. A full non-blocking pipe (EAGAIN) or a signal (EINTR)
  // leads to another attempt at once, without a pause; any other failure leaves as an exception
  // through report_started or report_error.
  static void report(char byte) {
    for (;;) {
      ssize_t n = ::write(1, &byte, 1);
      if (n == 1) return;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A write that returns 0 does not set errno, so EIO stands in for a stale value.
      throw std::domain_error(std::string("error incommunicate with monitor: ") +
                              ::strerror(n < 0 ? errno : EIO));
    }
  }
};

}  // namespace

// Each factory returns a new object on every call and keeps no pointer to it. The bare template
// serves where configure is all the interface leaves open.
data_holder_t* data_holder_t::create(agent_t& a) { return new data_holder_placeholder_t(a); }
file_reader_t* create_file_reader(agent_t& a) { return new placeholder_t<file_reader_t>(a); }
monitor_client_t* create_monitor_client(agent_t& a) { return new monitor_client_impl_t(a); }
http_stat_mgr_t* http_stat_mgr_t::create(agent_t& a) { return new placeholder_t<http_stat_mgr_t>(a); }
msg_queue_t* msg_queue_t::create(agent_t& a) { return new msg_queue_placeholder_t(a); }
backend_t* create_backend(agent_t& a) { return new placeholder_t<backend_t>(a); }
connector_t* connector_t::create(agent_t& a) { return new connector_placeholder_t(a); }
status_monitor_t* create_status_monitor(agent_t& a) { return new status_monitor_placeholder_t(a); }
updater_t* updater_t::create(agent_t& a) { return new updater_placeholder_t(a); }
bases_mgr_t* create_bases_mgr(agent_t& a) { return new placeholder_t<bases_mgr_t>(a); }
client_keeper_t* create_client_keeper(agent_t& a) { return new placeholder_t<client_keeper_t>(a); }
server_t* create_server(agent_t& a) { return new server_placeholder_t(a); }
