// Reports waiting to be sent to the KS server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/app_config.h"
#include "agent/core/subsystem.h"
#include "agent/core/utils.h"
#include "kern/amtypes.h"

namespace net2 {
namespace proto {
namespace a2s {
class client_iface;
}
}  // namespace proto
}  // namespace net2

// What tests change of a queue; the agent runs with the defaults.
struct msg_queue_options_t {
  // The longest stop waits for the server's answers to reports that are
  // with the client, and then for a write that stores END and JOBEXECUTED
  // reports kept unstored (the same limit, counted from the stop's start).
  std::chrono::milliseconds stop_limit{30000};
  // Whether the client's session is established and logged in; empty: the
  // protocol client's own word (false for any other client).
  std::function<bool(net2::proto::a2s::client_iface&)> ready;
  // The most reports the stat queue holds; more are refused.
  std::size_t stat_limit = 100000;
  // The longest command line of a report any queue takes; 0: the
  // protocol's longest header (a peer's parser refuses a longer one, so
  // such a report could never be delivered). And the most bytes of reports
  // one queue holds, as report_cmds' stored_size counts them.
  std::size_t report_limit = 0;
  std::size_t queue_limit = max_queue_size;
  // The pause after a failed store before the next one is tried (reports
  // are refused meanwhile); it doubles with each failure in a row, up to
  // 16 times this.
  std::chrono::milliseconds store_backoff{250};
  // Run on the remover's thread each time it holds its reference to the
  // queue, before it writes; empty in the agent.
  std::function<void()> remover_holds;
  // Run on the remover's thread, without the queue's lock, each time it
  // looks whether anything waits for it (as it starts and after each
  // wake); empty in the agent.
  std::function<void()> remover_looks;
};

// One infected object of a component's request, as virus() takes it.
struct virus_record_t {
  d_uint32_t object_code = 0;
  d_uint32_t infection_type = 0;
  d_uint32_t result_flags = 0;
  std::string infection;
  std::string object;
  std::string object_info;
};

class msg_queue_t : public subsystem_base_t<msgq_name> {
 public:
  // Each report operation returns whether the queue took the report, and
  // takes it only once it is stored (in the cache, or in memory where
  // nothing is kept): a taken report is kept until the server accepts it,
  // across restarts, kill -9 and account changes; a refused one (a stopped
  // queue, a report or a queue past its bound in bytes, the stat queue
  // full, a line that cannot be sent, a store that failed or is put off
  // after one that failed) is logged and must not be answered as taken.
  // END and JOBEXECUTED, whose callers tell nobody and would never send
  // them again, are the exception to the store: one whose store failed or
  // was put off is taken all the same and kept in its place in the queue,
  // not handed over, until a write works (the queue tries again after the
  // pause, when no other write comes first). A stop whose write fails
  // while such reports wait tries again after each pause within its limit;
  // only a fault that outlasts it loses them, and the log counts them.

  // True when no configuration report waits to be sent.
  virtual bool empty() = 0;
  // Queues a JOBEXECUTED report, stored before it returns unless stores
  // fail (see above); may be called from any thread.
  virtual bool job_executed(bool ok, const std::string& job, const std::string& result) = 0;
  // A run of an application began (BEGIN), stamped with the current time.
  virtual bool begin(const std::string& uuid, d_uint32_t app_id, const std::string& user,
                     d_uint32_t engine_version, d_uint32_t virus_records) = 0;
  // The run ended (END), stamped with the current time.
  virtual bool end(const std::string& uuid, d_uint32_t app_id, d_uint32_t code) = 0;
  // A configuration a component stored (SAVECONFIG); stored before it
  // returns.
  virtual bool save_config(d_uint32_t config_id, const app_config_t& config) = 0;
  // One infected object (VIRUS), stamped with the current time; the texts
  // are in the local code page.
  virtual bool virus(const std::string& uuid, d_uint32_t app_id, d_uint32_t object_code,
                     d_uint32_t infection_type, d_uint32_t result_flags, const std::string& infection,
                     const std::string& object, const std::string& object_info,
                     const std::string& user) = 0;
  // The VIRUS reports of one request of a component, taken all or none: a
  // request whose records do not all fit under the stat queue's bound is
  // refused whole, so that a component that sends it again sends nothing
  // twice. A request of no records is taken. The default takes each record
  // through virus(), for a queue that has no bound.
  virtual bool viruses(const std::string& uuid, d_uint32_t app_id, const std::string& user,
                       const std::vector<virus_record_t>& records);
  // A STATISTICS report carrying the statistics line, taken until the queue
  // has stopped (also while it stops); a line holding CR, LF or NUL is
  // refused.
  virtual bool statistics(const std::string& text) = 0;
  // Writes every queue changed since the last write to the cache (the
  // report operations store their own reports before they return). A
  // queue that keeps nothing has nothing to write.
  virtual void flush() {}
  // New, not yet configured; the caller takes the first reference.
  static msg_queue_t* create(agent_t& agent);
  static msg_queue_t* create(agent_t& agent, const msg_queue_options_t& options);
};
