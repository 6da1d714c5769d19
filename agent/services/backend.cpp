/*
 * Passes what local components report on to the server through the message queue and the server
 * link, or into the local HTTP statistics. create_backend picks the variant from the agent's mode,
 * and both variants keep a reference to the agent and nothing else. They look up the subsystem
 * they need during each call, so one that is absent shows as an exception at that call, not at
 * construction. In the server variant the queue's answer goes back to the caller as the result,
 * which tells a component whether its report was taken.
 */
#include "agent/interfaces/backend.h"

#include <sstream>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/core/app_config_serialization.h"
#include "agent/core/cache.h"
#include "agent/core/file_reader.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/http_stat_mgr.h"
#include "agent/interfaces/msg_queue.h"
#include "agent/interfaces/bases_mgr.h"
#include "kern/logger.h"
#include "kern/quoting.h"
#include "net2/proto/a2s_client.h"

namespace {

// Looks the subsystem up afresh and turns a null holder into an exception naming it, so callers
// can use the result unchecked. The reference carries no ownership: use it within the call and do
// not store it.
template <class X>
X& need(agent_t& agent, const char* what) {
  X* x = agent.holder<X>().get();
  if (!x) throw std::runtime_error(std::string("No ") + what + " in this run mode");
  return *x;
}

class backend_base : public backend_t {
 public:
  explicit backend_base(agent_t& agent) : agent_(agent) {}
  void init() override {}
  void configure(config_t&) override {}

 protected:
  // Held by reference, so the agent has to outlive the backend.
  agent_t& agent_;
};

class ks_backend_t : public backend_base {
 public:
  using backend_base::backend_base;

  // Configurations come from the server.
  void check_config(int, const std::string&) override {}

  bool save_config(int app_id, const app_config_t& config) override {
    // The queue is asked first because its answer decides whether the stored copy may change at
    // all.
    const bool taken =
        need<msg_queue_t>(agent_, "message queue").save_config(static_cast<d_uint32_t>(app_id), config);
    // Refused (past the queue's bounds, or the queue stops): the caller
    // does not put it in force, so the stored copy stays as it is.
    if (!taken) return false;
    std::ostringstream stream;
    {
      // The inner scope destroys the archive before the stream is read, as an archive may still
      // write when it is closed. Application 40 ends up stored as "40.conf".
      boost::archive::text_oarchive archive(stream);
      archive << config;
    }
    // The stored copy follows the configuration in force.
    need<cache_t>(agent_, "cache").store(std::to_string(app_id) + ".conf", stream.str());
    return taken;
  }

  // Translates each object into one queue record, in the same order, and hands them over in a
  // single call. Objects with an odd type are logged and still reported under a substitute code,
  // so the record count equals the object count.
  bool report_infections(const std::vector<vexil::postd::ObjectInfoEx>& objects,
                         const stat_source_t& source) override {
    msg_queue_t& queue = need<msg_queue_t>(agent_, "message queue");
    std::vector<virus_record_t> records;
    records.reserve(objects.size());
    for (const auto& o : objects) {
      // Kinds 0 to 3 pass unchanged; any other value, negative ones included, becomes 0xFFFFFFFF.
      const d_uint32_t kind = o.kind >= 0 && o.kind <= 3 ? static_cast<d_uint32_t>(o.kind) : 0xFFFFFFFFu;
      // Going unsigned sends a negative type to the last branch below, together with those above
      // 9.
      const d_uint32_t type = static_cast<d_uint32_t>(o.type);
      const d_uint32_t treatment = static_cast<d_uint32_t>(o.treatment);
      d_uint32_t type_code, treatment_code;
      if (type == 0) {
        type_code = 0;
        // Type 0 is the one case that adds no bits to the treatment.
        treatment_code = treatment;
      } else if (type == 1 || type == 2 || type == 4) {
        type_code = type;
        // These types are single bits and are merged into the flags: type 2 with treatment 8 gives
        // 10.
        treatment_code = treatment | type;
      } else if (type == 3) {
        KERN_LOG(LL_ERROR, "Invalid infection type %u", type);
        // Type 3 is reported as 4, but its own two bits go into the flags: treatment 8 gives 11.
        type_code = 4;
        treatment_code = treatment | 3;
      } else if (type >= 5 && type <= 9) {
        type_code = type;
        // The type code is kept while the flags gain only bit 1: type 6 with treatment 8 gives
        // code 6 and flags 9.
        treatment_code = treatment | 1;
      } else {
        KERN_LOG(LL_ERROR, "Invalid infection type %u", type);
        type_code = 4;
        treatment_code = treatment | 1;
      }
      virus_record_t r;
      r.object_code = kind;
      r.infection_type = type_code;
      r.result_flags = treatment_code;
      r.infection = o.infection;
      r.object = o.object;
      r.object_info = o.extra;
      records.push_back(r);
    }
    // All or none, and taken only once stored, so that a report the
    // component was answered for survives a crash: a component told "not
    // taken" (a bound, or the cache could not store them) sends the whole
    // request again.
    return queue.viruses(source.uuid, static_cast<d_uint32_t>(source.app_id), source.user, records);
  }

  bool report_statistics(const stat_counters_t& counters, const stat_source_t& source) override {
    return need<msg_queue_t>(agent_, "message queue").statistics(statistics_line(counters, source));
  }

  // The result speaks only for the queued BEGIN and stays true when none was asked for. The start
  // command goes to the server link even if the queue refused the BEGIN, and a link without a
  // client throws after the BEGIN was already queued.
  bool client_started(int pid, const std::string& uuid, int app_id, const std::string& user,
                      const std::string& cmdline, bool send_begin, int kind) override {
    bool taken = true;
    if (send_begin) {
      // The check-only run has no bases manager: no engine, no records.
      unsigned engine = 0, records = 0;
      // Looked up without need(), since a missing manager is allowed here and leaves both numbers
      // at 0.
      if (bases_mgr_t* bases = agent_.holder<bases_mgr_t>().get()) bases->bases_info(engine, records);
      taken = need<msg_queue_t>(agent_, "message queue").begin(uuid, static_cast<d_uint32_t>(app_id), user, engine,
                                                                records);
    }
    // Indexed by start kind: 0 gives 4, 1 gives 1, 2 gives 8 and 3 gives 2. The range check on the
    // next line guards the index, and other kinds fall back to 8.
    static const unsigned child_types[] = {4, 1, 8, 2};
    const unsigned child = kind >= 0 && kind <= 3 ? child_types[kind] : 8;
    send(net2::proto::a2s::commands::c_start(static_cast<unsigned>(pid),
                                             static_cast<net2::proto::a2s::child_type_t>(child),
                                             static_cast<unsigned>(app_id), user, cmdline));
    return taken;
  }

  // Nobody waits for an answer here; a refused END is logged by the queue.
  void client_stopped(int pid, const std::string& uuid, int app_id, int number, bool send_end) override {
    if (send_end)
      need<msg_queue_t>(agent_, "message queue")
          .end(uuid, static_cast<d_uint32_t>(app_id), static_cast<d_uint32_t>(number));
    send(net2::proto::a2s::commands::c_end(static_cast<unsigned>(pid)));
  }

 private:
  // Fetches the client for every command instead of caching it; the local shared pointer keeps it
  // alive until the command has been handed over.
  void send(const net2::proto::a2s::async_cmd_ptr& cmd) {
    boost::shared_ptr<net2::proto::a2s::client_iface> client = need<connector_t>(agent_, "connector").client();
    if (!client) throw std::runtime_error("No protocol client of the server link");
    client->process_async_cmd(cmd);
  }
};

class sa_backend_t : public backend_base {
 public:
  using backend_base::backend_base;

  void check_config(int app_id, const std::string& component) override {
    // The lookup sits inside the try as well, so a missing reader is logged like a failed reread
    // and neither reaches the caller.
    try {
      need<file_reader_t>(agent_, "configuration file reader").reread(static_cast<unsigned>(app_id), component);
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "Cannot check component's config: %s", e.what());
    }
  }

  bool save_config(int, const app_config_t&) override {
    KERN_LOG(LL_ERROR, "Cannot save config in standalone mode, information will be lost");
    // False tells the caller that the configuration was not taken.
    return false;
  }

  bool report_infections(const std::vector<vexil::postd::ObjectInfoEx>& objects,
                         const stat_source_t& source) override {
    need<http_stat_mgr_t>(agent_, "HTTP statistics").add_infections(objects, source);
    // True here means that the call did not throw; there is no refusal to pass on.
    return true;
  }

  bool report_statistics(const stat_counters_t& counters, const stat_source_t& source) override {
    need<http_stat_mgr_t>(agent_, "HTTP statistics").add_scanned(counters, source);
    return true;
  }

  bool client_started(int, const std::string&, int, const std::string&, const std::string&, bool, int) override {
    return true;
  }
  void client_stopped(int, const std::string&, int, int, bool) override {}
};

}  // namespace

// Writes 16 fields separated by blanks. Their order is the format, and the numbers in f4, f11, f14
// and f15 are positions in the line counted from 1, so adding or moving a field shifts the meaning
// of those after it.
std::string statistics_line(const stat_counters_t& counters, const stat_source_t& source) {
  const auto& all = counters.counters();
  // A counter the component did not send reads as 0, and looking it up does not add it to the map.
  auto c = [&all](std::uint32_t k) -> std::uint32_t {
    auto it = all.find(k);
    return it == all.end() ? 0 : it->second;
  };
  const int app = source.app_id;
  const std::uint32_t f4 = c(1) + c(12) + c(13) + c(14) + c(15) + c(16);
  // Only applications 40, 43 and 44 fill this field; for others it is 0 even if the counters are
  // present.
  const std::uint32_t f11 = app == 40 || app == 43 || app == 44 ? c(19) + c(20) + c(25) : 0;
  // Joins two 32-bit halves, counter 44 being the high one: 5 in counter 17 and 1 in counter 44
  // give 4294967301. Widening before the shift keeps the high half from being lost.
  const std::uint64_t f14 = static_cast<std::uint64_t>(c(17)) + (static_cast<std::uint64_t>(c(44)) << 32);
  const std::uint32_t ms = c(33);
  // Whole seconds rounded down, except that a nonzero time below one second counts as 1: 0 gives
  // 0, 400 gives 1, 2500 gives 2.
  const std::uint32_t f15 = ms == 0 ? 0 : ms < 1000 ? 1 : ms / 1000;
  std::string user;
  quote_string(reinterpret_cast<const unsigned char*>(source.user.data()), source.user.size(), user);
  // The uuid is the component's own text and the line goes out raw: quoted,
  // it cannot split the line or add one (a well-formed uuid is unchanged).
  std::string uuid;
  quote_string(reinterpret_cast<const unsigned char*>(source.uuid.data()), source.uuid.size(), uuid);
  std::ostringstream line;
  line << uuid << ' ' << static_cast<std::uint32_t>(app) << ' ' << c(0) << ' ' << f4 << ' ' << c(2) << ' '
       << c(3) << ' ' << c(4) << ' ' << c(5) << ' ' << c(34) << ' ' << c(21) << ' ' << f11 << ' ' << 0 << ' '
       << c(9) << ' ' << f14 << ' ' << f15 << ' ' << user;
  return line.str();
}

backend_t* create_backend(agent_t& agent) {
  if (agent.enterprise_mode()) return new ks_backend_t(agent);
  return new sa_backend_t(agent);
}
