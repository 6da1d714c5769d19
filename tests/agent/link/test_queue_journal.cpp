// The changes of a stored queue as its journal's records: each applies in
// order on top of the entry, and one that does not read or does not match
// the queue is refused without touching it and ends the replay.
#include "agent/link/queue_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace queue_journal_test {

// The constructor stamps a report with its creation time, so the stamp is overwritten with a fixed
// one that a test can compare after replay.
stat_cmd_ptr qj_stat(const std::string& text, const char* stamp = "20240102030405006") {
  stat_cmd_ptr r(new statistics_cmd_t(text));
  r->timestamp = stamp;
  return r;
}

// One pair under the fixed key makes the stored text predictable: value "x" becomes the line "Key
// x", which qj_show prints after the id.
conf_cmd_ptr qj_conf(unsigned id, const std::string& value) {
  app_config_t c;
  c["Key"] = value;
  conf_cmd_ptr r(new conf_cmd_t(id, c));
  r->timestamp = "20240102030405006";
  return r;
}

// Two calls with the same task and stamp give distinct objects with equal contents. The tests use
// this to tell matching by contents from matching by address.
jobx_cmd_ptr qj_jobx(const std::string& task, const char* stamp = "20240102030405006") {
  jobx_cmd_ptr r(new jobx_cmd_t(true, task, "done"));
  r->timestamp = stamp;
  return r;
}

// The cast is unchecked, so the queue may hold only reports made by qj_stat, with no null pointer
// and no other report class.
std::string qj_show(const stat_queue_t& q) {
  std::string out;
  for (const stat_cmd_ptr& s : q) out += static_cast<const statistics_cmd_t&>(*s).text + ";";
  return out;
}
std::string qj_show(const conf_queue_t& q) {
  std::string out;
  for (const auto& c : q) out += std::to_string(c.first) + "=" + c.second->config_text + ";";
  return out;
}
// The set iterates in the order of the reports' addresses, which varies between runs. Sorting the
// tasks makes the text stable, and duplicates stay visible.
std::string qj_show(const jobx_queue_t& q) {
  std::vector<std::string> tasks;
  for (const jobx_cmd_ptr& j : q) tasks.push_back(j->task_id);
  std::sort(tasks.begin(), tasks.end());
  std::string out;
  for (const std::string& t : tasks) out += t + ";";
  return out;
}

TEST(QueueJournal, ChangesReplayInOrderOnTheEntry) {
  // Stat: reports join at the back and leave at the head, in runs.
  stat_queue_t stat;
  // The steps give a;b;c;d, then d after three leave, then d;e, then e.
  const stored_queue_t s = replay_stored_queue(
      queue_archive(stat_queue_t{qj_stat("a"), qj_stat("b")}),
      {journal_added(stat_queue_t{qj_stat("c"), qj_stat("d")}), journal_left_head(3), journal_added(stat_queue_t{qj_stat("e")}),
       journal_left_head(1)},
      stat);
  EXPECT_EQ("e;", qj_show(stat));
  // Only journal records are counted; the entry they build on is not.
  EXPECT_EQ(4u, s.records);
  EXPECT_EQ(0u, s.refused);
  EXPECT_EQ("20240102030405006", stat.front()->timestamp);

  // Conf: a newer report replaces the one under its id; a removal takes
  // what the id holds.
  conf_queue_t conf;
  // Id 1 goes from x to y and is then removed, id 2 joins with z, and id 0 is an ordinary id. The
  // map lists them in ascending order.
  replay_stored_queue(queue_archive(conf_queue_t{{1, qj_conf(1, "x")}}),
                      {journal_added(conf_queue_t{{1, qj_conf(1, "y")}, {2, qj_conf(2, "z")}}), journal_left_id(1),
                       journal_added(conf_queue_t{{0, qj_conf(0, "w")}})},
                      conf);
  EXPECT_EQ("0=Key w;2=Key z;", qj_show(conf));

  // Jobx: a report leaves by its contents, not its address; of two alike,
  // one.
  jobx_queue_t jobx;
  // The removal record is made from new objects, so no address can match those loaded from the
  // entry. One j2 goes and its twin stays.
  replay_stored_queue(queue_archive(jobx_queue_t{qj_jobx("j1"), qj_jobx("j2"), qj_jobx("j2")}),
                      {journal_left(jobx_queue_t{qj_jobx("j1"), qj_jobx("j2")}),
                       journal_added(jobx_queue_t{qj_jobx("j3")})},
                      jobx);
  EXPECT_EQ("j2;j3;", qj_show(jobx));
}

TEST(QueueJournal, ARecordThatDoesNotMatchItsQueueChangesNothing) {
  const stat_queue_t stat_base = {qj_stat("a"), qj_stat("b")};
  const conf_queue_t conf_base = {{1, qj_conf(1, "x")}};
  const jobx_queue_t jobx_base = {qj_jobx("j1")};
  // Each is a valid record for its own kind of queue, and serves below as a wrong one for the
  // others.
  const std::string stat_added = journal_added(stat_queue_t{qj_stat("c")});
  const std::string conf_added = journal_added(conf_queue_t{{2, qj_conf(2, "y")}});
  const std::string jobx_added = journal_added(jobx_queue_t{qj_jobx("j2")});
  // "R 3" asks for one report more than the base's two. The archive cases alter a valid record by
  // one byte at its end, or use one of another kind.
  const struct {
    const char* why;
    std::string record;
  } stat_bad[] = {
      {"empty", ""},
      {"no blank", "R"},
      {"unknown word", "X 1"},
      {"nothing left", "R 0"},
      {"more than it holds", "R 3"},
      {"leading zero", "R 01"},
      {"sign", "R +1"},
      {"trailing blank", "R 1 "},
      {"past size_t", "R 99999999999999999999"},
      {"a conf archive", conf_added},
      {"cut short", stat_added.substr(0, stat_added.size() - 1)},
      {"one byte more", stat_added + " "},
  };
  for (const auto& b : stat_bad) {
    // Each record gets its own copy of the queue, so a change made by one case cannot affect the
    // next.
    stat_queue_t q = stat_base;
    EXPECT_THROW(apply_journal_record(b.record, q), std::exception) << b.why;
    EXPECT_EQ("a;b;", qj_show(q)) << b.why;
  }
  // "R 2" is well formed but the base holds only id 1. 4294967296 is 2^32, one past the largest
  // 32-bit id.
  const struct {
    const char* why;
    std::string record;
  } conf_bad[] = {
      {"an id it has not", "R 2"},
      {"past the id's range", "R 4294967296"},
      {"a jobx archive", jobx_added},
      {"a stat archive", stat_added},
  };
  for (const auto& b : conf_bad) {
    conf_queue_t q = conf_base;
    EXPECT_THROW(apply_journal_record(b.record, q), std::exception) << b.why;
    EXPECT_EQ("1=Key x;", qj_show(q)) << b.why;
  }
  // The first case differs from the held j1 only in the stamp's last digit, so the stamp is part
  // of the match. In the next two a first j1 would match, yet it must stay because the record
  // fails as a whole.
  const struct {
    const char* why;
    std::string record;
  } jobx_bad[] = {
      {"a report it lacks", journal_left(jobx_queue_t{qj_jobx("j1", "20240102030405007")})},
      {"one it has and one it lacks", journal_left(jobx_queue_t{qj_jobx("j1"), qj_jobx("j9")})},
      {"one it has, twice", journal_left(jobx_queue_t{qj_jobx("j1"), qj_jobx("j1")})},
      {"a count", "R 1"},
      {"a conf archive", conf_added},
  };
  for (const auto& b : jobx_bad) {
    jobx_queue_t q = jobx_base;
    EXPECT_THROW(apply_journal_record(b.record, q), std::exception) << b.why;
    EXPECT_EQ("j1;", qj_show(q)) << b.why;
  }
}

TEST(QueueJournal, ReplayEndsAtTheFirstRecordThatDoesNotApply) {
  stat_queue_t stat;
  // The queue holds two reports when the second record asks for five to leave. The third would
  // apply by itself, but is refused with it, hence one applied and two refused.
  const stored_queue_t s =
      replay_stored_queue(queue_archive(stat_queue_t{qj_stat("a")}),
                          {journal_added(stat_queue_t{qj_stat("b")}), journal_left_head(5),
                           journal_added(stat_queue_t{qj_stat("c")})},
                          stat);
  EXPECT_EQ("a;b;", qj_show(stat));
  EXPECT_EQ(1u, s.records);
  EXPECT_EQ(2u, s.refused);
  // An entry that does not read refuses the whole queue.
  stat_queue_t kept = {qj_stat("k")};
  // The queue passed in already holds a report, which shows that a failed load does not clear it
  // first.
  EXPECT_THROW(replay_stored_queue("junk", {}, kept), std::exception);
  EXPECT_EQ("k;", qj_show(kept));
}

}  // namespace queue_journal_test
