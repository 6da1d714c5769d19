// The contract every agent subsystem fulfils, and the abstract agent through
// which subsystems reach one another.
#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "agent/core/ref_counted.h"

// Declared only: most users of this header never touch the io_service, and
// Asio's headers are heavy.
namespace boost {
namespace asio {
class io_context;
typedef io_context io_service;
}  // namespace asio
}  // namespace boost

class config_t;

class subsystem_t : public ref_counted_t, private boost::noncopyable {
 public:
  subsystem_t() : started(false) {}

  virtual const char* name() const = 0;
  // Once, after every subsystem of the run mode exists.
  virtual void init() {}
  // Only while started; in reverse creation order.
  virtual void stop() {}
  // At start and after every reconfiguration; a bad setting throws.
  virtual void configure(config_t& config) = 0;

  // Written by the agent only: set after a successful configure, cleared
  // after stop. Lets configure tell the first start from a reconfiguration.
  bool started;
};

template <const char* Name>
class subsystem_base_t : public subsystem_t {
 public:
  const char* name() const override { return Name; }
};

// Name constants: those of the core's own subsystems are defined by their
// units, those of the subsystems made by factories in subsystem_names.cpp.
extern const char lm_name[];
extern const char pf_name[];
extern const char amc_data_name[];
extern const char cache_name[];
extern const char dh_name[];
extern const char fr_name[];
extern const char mc_name[];
extern const char pm_name[];
extern const char hsm_name[];
extern const char msgq_name[];
extern const char backend_name[];
extern const char conn_name[];
extern const char sm_name[];
extern const char upd_name[];
extern const char bm_name[];
extern const char ck_name[];
extern const char sch_name[];
extern const char server_name[];
extern const char rozad_name[];
extern const char q_mgr_name[];
extern const char ccmgr_name[];

class log_mgr_t;
class pid_file_t;
class amc_data_t;
class cache_t;
class data_holder_t;
class file_reader_t;
class monitor_client_t;
class process_mgr_t;
class http_stat_mgr_t;
class msg_queue_t;
class backend_t;
class connector_t;
class status_monitor_t;
class updater_t;
class bases_mgr_t;
class client_keeper_t;
class scheduler_t;
class server_t;
class scanner_t;
class q_mgr_t;
class common_config_mgr_t;

// Typed slot of one subsystem; null when the run mode does not create it.
// Does not own the subsystem.
template <class X>
class subsys_holder {
 public:
  subsys_holder() : ptr_(nullptr) {}
  X* get() const { return ptr_; }
  void set(X* p) { ptr_ = p; }

 private:
  X* ptr_;
};

// Run modes given to the agent at creation.
enum agent_mode_t {
  AGENT_MODE_DAEMON = 0,
  AGENT_MODE_EXPORT = 1,
  AGENT_MODE_CHECK = 2,
  AGENT_MODE_UPDATE = 3,
  AGENT_MODE_CREDENTIALS = 4
};

class agent_t : public subsys_holder<log_mgr_t>,
                public subsys_holder<pid_file_t>,
                public subsys_holder<amc_data_t>,
                public subsys_holder<cache_t>,
                public subsys_holder<data_holder_t>,
                public subsys_holder<file_reader_t>,
                public subsys_holder<monitor_client_t>,
                public subsys_holder<process_mgr_t>,
                public subsys_holder<http_stat_mgr_t>,
                public subsys_holder<msg_queue_t>,
                public subsys_holder<backend_t>,
                public subsys_holder<connector_t>,
                public subsys_holder<status_monitor_t>,
                public subsys_holder<updater_t>,
                public subsys_holder<bases_mgr_t>,
                public subsys_holder<client_keeper_t>,
                public subsys_holder<scheduler_t>,
                public subsys_holder<server_t>,
                public subsys_holder<scanner_t>,
                public subsys_holder<q_mgr_t>,
                public subsys_holder<common_config_mgr_t> {
 public:
  virtual boost::asio::io_service& get_io_service() = 0;
  virtual void run() = 0;
  virtual void drop_credentials() = 0;
  virtual void set_credentials(const std::string& id, const std::string& password) = 0;
  virtual void force_update_all() = 0;
  virtual void force_update_failed() = 0;
  virtual void export_config(const std::string& application) = 0;
  virtual int agent_mode() = 0;
  virtual bool enterprise_mode() = 0;
  virtual ~agent_t() {}

  // The holder of one interface, e.g. agent.holder<cache_t>().get().
  template <class X>
  subsys_holder<X>& holder() { return *this; }
};
