// Kills the queue over the real cache (msgq_crash_harness) with SIGKILL at
// seeded random moments, some during the store of 20,000 reports, others as
// an append to a queue's journal begins, as the whole entry is written (the
// journal then compacted into it), and right after either has ended, and
// reads the stored queues back: every report whose call returned is there,
// in order, with the stamp it was made with; every entry and journal
// loads; no temporary is left.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace msgq_crash_test {

const std::string harness = VEXIL_BINARY_DIR "/tests/agent/link/msgq_crash_harness";

struct crash_ack_t {
  std::string op;  // the input line
  std::string before, after;
};

std::vector<std::string> crash_split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

std::vector<std::string> crash_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// What the rounds so far got acknowledged: statistics texts in order with
// the stamps taken around their calls, the newest value per configuration
// id, the job results' tasks.
struct crash_state_t {
  std::vector<crash_ack_t> stats;
  std::map<std::string, crash_ack_t> confs;
  std::set<std::string> tasks;
  int unacked_found = 0;
  // How each round's kill was triggered.
  std::map<std::string, int> kills;
};

// Checks a listing against what was acknowledged.
void crash_verify(const std::vector<std::string>& listing, crash_state_t& st) {
  std::vector<std::pair<std::string, std::string>> stored_stats;  // text, stamp
  std::map<std::string, std::string> stored_confs;                // id, stamp
  std::set<std::string> stored_tasks;
  for (const std::string& l : listing) {
    ASSERT_NE(0u, l.compare(0, 8, "damaged ")) << l;
    std::istringstream in(l);
    std::string kind, stamp, text;
    in >> kind;
    if (kind == "stat") {
      in >> stamp;
      std::getline(in, text);
      stored_stats.emplace_back(text.substr(1), stamp);
    } else if (kind == "conf") {
      std::string id;
      in >> id >> stamp;
      stored_confs[id] = stamp;
    } else if (kind == "jobx") {
      in >> stamp >> text;
      stored_tasks.insert(text);
    }
  }
  // In order, each with a stamp taken during its call; others may sit
  // between them (stored, then killed before the acknowledgement).
  std::size_t at = 0;
  for (const crash_ack_t& a : st.stats) {
    const std::string text = a.op.substr(2);
    while (at < stored_stats.size() && stored_stats[at].first != text) {
      if (stored_stats[at].first.compare(0, 5, "bulk ") != 0) ++st.unacked_found;
      ++at;
    }
    ASSERT_LT(at, stored_stats.size()) << text << " lost";
    EXPECT_LE(a.before, stored_stats[at].second) << text;
    EXPECT_GE(a.after, stored_stats[at].second) << text;
    ++at;
  }
  // The acknowledged configuration or a newer one.
  for (const auto& c : st.confs) {
    ASSERT_EQ(1u, stored_confs.count(c.first)) << c.first;
    EXPECT_LE(c.second.before, stored_confs[c.first]);
  }
  for (const std::string& t : st.tasks) EXPECT_EQ(1u, stored_tasks.count(t)) << t;
}

// Ten rounds on one cache directory; a run of the harness starts each, and
// the next one's listing checks it.
void crash_rounds(unsigned seed) {
  vx_test::temp_dir_t dir("vexil_msgq_crash_");
  const std::string cache = dir / "cache";
  ::mkdir(cache.c_str(), 0700);
  std::mt19937 rng(seed);
  crash_state_t st;
  bool fresh = false;
  for (int round = 0; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool last = round == 10;
    const bool bulk = round % 5 == 3;
    std::vector<std::string> ops;
    for (int i = 0; i < 16 && !last; ++i) {
      const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(i);
      switch (i % 4) {
        case 0:
        case 1: ops.push_back("S " + tag); break;
        case 2: ops.push_back("C " + std::to_string(i % 3) + " " + tag); break;
        default: ops.push_back("J " + tag); break;
      }
      if (bulk && i == 2) ops.push_back("BULK 20000");
    }
    std::string input;
    for (const std::string& o : ops) input += o + "\n";

    std::vector<std::string> args = {harness, last ? "list" : "run", cache};
    if (fresh && !last) args.push_back("fresh");
    vx_test::child_process_t child = vx_test::child_process_t::start(args);
    ASSERT_GT(child.pid, 0);
    // A fresh run lists the queues the last one left.
    std::vector<std::string> listing;
    for (;;) {
      const std::string l = child.read_line();
      if (l.empty() || l == "listed\n") break;
      listing.push_back(l.substr(0, l.size() - 1));
    }
    crash_verify(listing, st);
    // Reading the cache removed what a killed store left.
    for (const std::string& name : crash_names(cache))
      EXPECT_TRUE(name == "lock" || name == "stat-queue" || name == "conf-queue" || name == "jobx-queue" ||
                  name == "stat-queue.journal" || name == "conf-queue.journal" || name == "jobx-queue.journal")
          << name;
    if (last) {
      child.finish();
      break;
    }
    if (fresh) st = crash_state_t{{}, {}, {}, st.unacked_found, st.kills};
    child.write_input(input);
    // The kill falls at a random moment (in the second bulk round: mostly
    // while the 20,000 reports are stored), or when the harness says that
    // the Nth write of a kind begins ("> append", "> store") or has ended
    // ("< "); in the first bulk round, as the 20,000 reports are compacted
    // into the entry. Should the input end first, the kill comes then.
    static const char* const triggers[] = {"", "> append ", "> store ", "< "};
    const std::string trigger = round == 3 ? "> store stat-queue" : triggers[round % 4];
    const int nth = std::uniform_int_distribution<int>(1, 3)(rng);
    const bool by_time = trigger.empty();
    std::vector<std::string> out;
    bool after_bulk = round != 3;
    std::thread reader([&] {
      int seen = 0;
      std::size_t acked = 0;
      bool killed = false;
      for (;;) {
        const std::string l = child.read_line();
        if (l.empty()) return;
        out.push_back(l);
        if (by_time || killed) continue;
        if (l == "storing\n") after_bulk = true;
        if (l.compare(0, 4, "ack ") == 0) ++acked;
        if (after_bulk && l.compare(0, trigger.size(), trigger) == 0 && ++seen == (round == 3 ? 1 : nth)) {
          ::kill(child.pid, SIGKILL);
          ++st.kills[trigger];
          killed = true;
        } else if (acked == ops.size()) {
          ::kill(child.pid, SIGKILL);
          ++st.kills["input ended"];
          killed = true;
        }
      }
    });
    if (by_time) {
      std::uniform_int_distribution<int> delay(0, bulk ? 400 : 60);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      ::kill(child.pid, SIGKILL);
      ++st.kills["time"];
    }
    reader.join();
    child.finish();
    for (const std::string& l : out) {
      std::istringstream in(l);
      std::string word;
      unsigned long n = 0;
      crash_ack_t a;
      in >> word;
      if (word != "ack") continue;
      in >> n >> a.before >> a.after;
      ASSERT_LE(n, ops.size());
      a.op = ops[n - 1];
      if (a.op.compare(0, 2, "S ") == 0) st.stats.push_back(a);
      if (a.op.compare(0, 2, "C ") == 0) st.confs[a.op.substr(2, 1)] = a;
      if (a.op.compare(0, 2, "J ") == 0) st.tasks.insert(a.op.substr(2));
    }
    // 20,000 reports a round would fill the queue within a few rounds: the
    // next run starts on empty queues (once it has listed these).
    fresh = bulk;
  }
  std::cout << "[ crash ] reports stored but not acknowledged: " << st.unacked_found << "; kills:";
  for (const auto& k : st.kills) std::cout << " '" << k.first << "' " << k.second;
  std::cout << "\n";
  // Each kind of moment was hit at least once.
  for (const char* kind : {"> append ", "> store ", "< ", "> store stat-queue"})
    EXPECT_LT(0, st.kills[kind]) << kind;
}

// Thirty rounds in three tests of ten, each within a test's time limit.
TEST(MsgQueueCrash, AcknowledgedReportsSurviveSigkillSeed1) { crash_rounds(20241214); }
TEST(MsgQueueCrash, AcknowledgedReportsSurviveSigkillSeed2) { crash_rounds(20241215); }
TEST(MsgQueueCrash, AcknowledgedReportsSurviveSigkillSeed3) { crash_rounds(20241216); }

}  // namespace msgq_crash_test
