// The message queue over the real cache, for the crash test:
//   msgq_crash_harness run CACHE_DIR [fresh]   lists the stored queues as
//   list does, then "listed", then (on empty queues when fresh) reads
//   reports on standard input:
//     S text | C id value | J task message | BULK n
//   and prints "ack N BEFORE AFTER" (the time stamps around the call) once the
//   report (or the n infections of BULK, one request, listed by their
//   names) is stored; at the end of its
//   input it waits to be killed. Around every write of a queue it prints
//   "> append ENTRY" / "< append ENTRY" (changes added to the entry's
//   journal) or "> store ENTRY" / "< store ENTRY" (the entry written whole,
//   its journal dropped), so that the test can kill inside or between them.
//   msgq_crash_harness list CACHE_DIR   prints the stored queues:
//     "stat STAMP TEXT", "conf ID STAMP TEXT", "jobx STAMP TASK", and
//     "damaged ENTRY" for an entry that does not load.
#include <unistd.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/interfaces/msg_queue.h"
#include "agent/link/queue_journal.h"
#include "agent/link/report_cmds.h"
#include "kern/timestamp.h"
#include "tests/agent/core/core_fakes.h"

namespace {

typedef core_test::fake_agent_t harness_agent_t;

template <class Queue>
bool load(cache_t& cache, const char* entry, Queue& queue) {
  try {
    const stored_queue_t stored = load_stored_queue(cache, entry, queue);
    if (stored.refused) std::printf("damaged %s journal\n", entry);
    return true;
  } catch (const boost::archive::archive_exception&) {
    std::printf("damaged %s\n", entry);
    return false;
  } catch (const std::exception&) {
    return true;  // absent
  }
}

// The real cache, telling on standard output when a write of a queue begins
// and when it has ended.
class marking_cache_t : public core_test::forwarding_cache_t {
 public:
  explicit marking_cache_t(cache_t& real) : core_test::forwarding_cache_t(real) {}
  void store(const std::string& name, const std::string& text) override {
    mark("> store", name);
    core_test::forwarding_cache_t::store(name, text);
    mark("< store", name);
  }
  bool append(const std::string& name, const std::vector<std::string>& records, std::size_t& size,
              bool sync = true) override {
    mark("> append", name);
    const bool done = core_test::forwarding_cache_t::append(name, records, size, sync);
    mark("< append", name);
    return done;
  }

 private:
  static void mark(const char* what, const std::string& name) {
    std::printf("%s %s\n", what, name.c_str());
    std::fflush(stdout);
  }
};

int list(cache_t& cache) {
  stat_queue_t stat;
  conf_queue_t conf;
  jobx_queue_t jobx;
  load(cache, "stat-queue", stat);
  load(cache, "conf-queue", conf);
  load(cache, "jobx-queue", jobx);
  for (const stat_cmd_ptr& s : stat) {
    // A BULK report is an infection named by its line.
    const statistics_cmd_t* line = dynamic_cast<const statistics_cmd_t*>(s.get());
    const virus_cmd_t* virus = dynamic_cast<const virus_cmd_t*>(s.get());
    std::printf("stat %s %s\n", s->timestamp.c_str(), line ? line->text.c_str() : virus ? virus->object.c_str() : "?");
  }
  for (const auto& c : conf)
    std::printf("conf %u %s %s\n", c.first, c.second->timestamp.c_str(), c.second->config_text.c_str());
  for (const jobx_cmd_ptr& j : jobx) std::printf("jobx %s %s\n", j->timestamp.c_str(), j->task_id.c_str());
  return 0;
}

int run(msg_queue_t& queue) {
  std::string line;
  unsigned long n = 0;
  while (std::getline(std::cin, line)) {
    const std::string before = timestamp_t().str17();
    const std::size_t sp = line.find(' ');
    const std::string op = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (op == "S") {
      queue.statistics(rest);
      queue.flush();
    } else if (op == "C") {
      const std::size_t sp2 = rest.find(' ');
      app_config_t config;
      config["Value"] = rest.substr(sp2 + 1);
      queue.save_config(static_cast<d_uint32_t>(std::stoul(rest.substr(0, sp2))), config);
    } else if (op == "J") {
      queue.job_executed(true, rest, "done");
    } else if (op == "BULK") {
      // One large request, stored in one write.
      const unsigned long count = std::stoul(rest);
      std::vector<virus_record_t> records(count);
      for (unsigned long i = 0; i < count; ++i) records[i].object = "bulk " + std::to_string(i);
      std::printf("storing\n");
      std::fflush(stdout);
      queue.viruses("bulk", 3, "u", records);
    } else {
      continue;
    }
    std::printf("ack %lu %s %s\n", ++n, before.c_str(), timestamp_t().str17().c_str());
    std::fflush(stdout);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: msgq_crash_harness run|list CACHE_DIR [fresh]\n");
    return 64;
  }
  const std::string mode = argv[1];
  harness_agent_t agent;
  boost::intrusive_ptr<cache_t> cache(cache_t::create(agent, argv[2], false));
  config_t empty;
  cache->configure(empty);
  agent.holder<cache_t>().set(cache.get());
  if (mode == "list") return list(*cache);
  // A run first lists what it finds, as list does, then starts the queue on
  // it (on empty queues when fresh).
  list(*cache);
  std::printf("listed\n");
  std::fflush(stdout);
  // The queue stores what it loaded as it starts: it starts once the test,
  // which looks at the folder after the listing, sends the round's input.
  std::cin.peek();
  if (argc == 4)
    for (const char* entry : {"stat-queue", "conf-queue", "jobx-queue"}) cache->drop(entry);
  boost::intrusive_ptr<cache_t> marking(new marking_cache_t(*cache));
  agent.holder<cache_t>().set(marking.get());
  boost::intrusive_ptr<msg_queue_t> queue(msg_queue_t::create(agent));
  agent.holder<msg_queue_t>().set(queue.get());
  queue->init();
  queue->configure(empty);
  return run(*queue);
}
