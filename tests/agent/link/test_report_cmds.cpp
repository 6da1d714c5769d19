// The queued report objects: what each makes of its arguments, the command
// it becomes, and the stored form of the three queues.
#include "agent/link/report_cmds.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/archive/archive_exception.hpp>

#include "kern/codepage.h"
#include "kern/runnable.h"
#include "net2/proto/async_cmd.h"
#include "net2/request_queue.h"
#include "tests/support/support.h"

// Offered by the address sanitizer's runtime (absent without it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace report_cmds_test {

// The largest single allocation while a hook is installed.
std::atomic<std::size_t> report_cmds_largest{0};
void report_cmds_malloc_hook(const volatile void*, std::size_t size) {
  std::size_t seen = report_cmds_largest.load();
  while (size > seen && !report_cmds_largest.compare_exchange_weak(seen, size)) {
  }
}
void report_cmds_free_hook(const volatile void*) {}

// The command's line without its end.
std::string rc_line(const cmd_t& report) {
  const cmd_t::command_ptr c = report.make_command(cmd_t::callback_t());
  const net2::request_queue q = c->build();
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const std::size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? s : s.substr(start);
}

TEST(ReportCmds, EachClassRoundTripsFieldByField) {
  stat_queue_t stat;
  begin_cmd_t* b = new begin_cmd_t("u-1", 44, "root", 700, 12);
  end_cmd_t* e = new end_cmd_t("u-2", 45, 3);
  statistics_cmd_t* s = new statistics_cmd_t("");
  virus_cmd_t* v = new virus_cmd_t("u-3", 46, 1, 2, 4, "EICAR", "/tmp/a b", "in archive", "joe");
  b->timestamp = "20240102030405001";
  e->timestamp = "20240102030405002";
  s->timestamp = "20240102030405003";
  v->timestamp = "20240102030405004";
  stat.push_back(stat_cmd_ptr(b));
  stat.push_back(stat_cmd_ptr(e));
  stat.push_back(stat_cmd_ptr(s));
  stat.push_back(stat_cmd_ptr(v));
  b->sent = true;
  conf_queue_t conf;
  app_config_t config;
  config["Key"] = "a value";
  conf[9] = new conf_cmd_t(9, config);
  conf[9]->timestamp = "20240102030405005";
  conf[2] = new conf_cmd_t(2, app_config_t());
  jobx_queue_t jobx;
  jobx_cmd_t* j = new jobx_cmd_t(true, "task 1", "done");
  j->timestamp = "20240102030405006";
  jobx.insert(jobx_cmd_ptr(j));
  jobx.insert(jobx_cmd_ptr(new jobx_cmd_t(false, "task 2", "")));

  stat_queue_t stat2;
  queue_from_archive(queue_archive(stat), stat2);
  ASSERT_EQ(4u, stat2.size());
  const begin_cmd_t* b2 = dynamic_cast<const begin_cmd_t*>(stat2[0].get());
  const end_cmd_t* e2 = dynamic_cast<const end_cmd_t*>(stat2[1].get());
  const statistics_cmd_t* s2 = dynamic_cast<const statistics_cmd_t*>(stat2[2].get());
  const virus_cmd_t* v2 = dynamic_cast<const virus_cmd_t*>(stat2[3].get());
  ASSERT_TRUE(b2 && e2 && s2 && v2);
  EXPECT_EQ(b->timestamp, b2->timestamp);
  EXPECT_FALSE(b2->sent);
  EXPECT_EQ(std::make_tuple(b->uuid, b->app_id, b->user, b->engine_version, b->virus_records),
            std::make_tuple(b2->uuid, b2->app_id, b2->user, b2->engine_version, b2->virus_records));
  EXPECT_EQ(std::make_tuple(e->timestamp, e->uuid, e->app_id, e->end_code),
            std::make_tuple(e2->timestamp, e2->uuid, e2->app_id, e2->end_code));
  EXPECT_EQ(std::make_tuple(s->timestamp, s->text), std::make_tuple(s2->timestamp, s2->text));
  EXPECT_EQ(std::make_tuple(v->timestamp, v->uuid, v->app_id, v->object_code, v->infection_type, v->result_flags,
                            v->infection, v->object, v->object_info, v->user),
            std::make_tuple(v2->timestamp, v2->uuid, v2->app_id, v2->object_code, v2->infection_type,
                            v2->result_flags, v2->infection, v2->object, v2->object_info, v2->user));
  // A loaded report makes the same command as the original.
  for (std::size_t i = 0; i < stat.size(); ++i) EXPECT_EQ(rc_line(*stat[i]), rc_line(*stat2[i]));

  conf_queue_t conf2;
  queue_from_archive(queue_archive(conf), conf2);
  ASSERT_EQ(2u, conf2.size());
  for (const auto& c : conf) {
    ASSERT_EQ(1u, conf2.count(c.first));
    const conf_cmd_t& a = *c.second;
    const conf_cmd_t& r = *conf2[c.first];
    EXPECT_EQ(std::make_tuple(a.timestamp, a.config_id, a.config_text),
              std::make_tuple(r.timestamp, r.config_id, r.config_text));
  }

  jobx_queue_t jobx2;
  queue_from_archive(queue_archive(jobx), jobx2);
  ASSERT_EQ(2u, jobx2.size());
  std::set<std::string> before, after;
  for (const jobx_cmd_ptr& x : jobx) before.insert(rc_line(*x));
  for (const jobx_cmd_ptr& x : jobx2) after.insert(rc_line(*x));
  EXPECT_EQ(before, after);
  EXPECT_EQ(1u, before.count("JOBEXECUTED 1 task%S1 20240102030405006 done"));

  // A damaged archive throws and leaves the queue as it was.
  for (const std::string& bad : {std::string(), std::string("22 serialization::archive 18 0 0 2"),
                                 queue_archive(stat).substr(0, 60), std::string("junk")}) {
    stat_queue_t kept(stat2);
    EXPECT_ANY_THROW(queue_from_archive(bad, kept)) << bad;
    EXPECT_EQ(4u, kept.size());
  }
}

TEST(ReportCmds, ConfigurationIsOneLineOfQuotedPairs) {
  app_config_t config;
  config["A b"] = "x%y";
  config["k"] = "";
  EXPECT_EQ("A%Sb x%Py k %Z", config_line(config));
  EXPECT_EQ("", config_line(app_config_t()));
  conf_cmd_t c(7, config);
  EXPECT_EQ("SAVECONFIG 7 A%Sb x%Py k %Z", rc_line(c));
  EXPECT_EQ("SAVECONFIG 3", rc_line(conf_cmd_t(3, app_config_t())).substr(0, 12));
}

TEST(ReportCmds, CommandsCarryTheCreationStampAndTheirFields) {
  begin_cmd_t b("u-1", 44, "r\xe9", 700, 12);
  EXPECT_EQ(17u, b.timestamp.size());
  EXPECT_EQ(std::string::npos, b.timestamp.find_first_not_of("0123456789"));
  b.timestamp = "20240102030405006";
  EXPECT_EQ("BEGIN 20240102030405006 u-1 44 r%E9 700 12", rc_line(b));
  end_cmd_t e("u-1", 44, 0);
  e.timestamp = "20240102030405007";
  EXPECT_EQ("END 20240102030405007 u-1 44 0", rc_line(e));
  statistics_cmd_t s("u-1 44 0 0");
  s.timestamp = "20240102030405008";
  EXPECT_EQ("STATISTICS 20240102030405008 u-1 44 0 0", rc_line(s));
  statistics_cmd_t empty("");
  empty.timestamp = "20240102030405009";
  EXPECT_EQ("STATISTICS 20240102030405009 ", rc_line(empty));
  jobx_cmd_t failed(false, "t", "no");
  failed.timestamp = "20240102030405010";
  EXPECT_EQ("JOBEXECUTED 0 t 20240102030405010 no", rc_line(failed));
  // A run identifier with a blank or a line end stays one parameter.
  for (const char* uuid : {"a b", "a\nb", "a\r\nEND x"}) {
    begin_cmd_t odd(uuid, 1, "u", 0, 0);
    end_cmd_t odd_end(uuid, 1, 0);
    virus_cmd_t odd_virus(uuid, 1, 0, 0, 0, "I", "o", "i", "u");
    for (const cmd_t* c : std::initializer_list<const cmd_t*>{&odd, &odd_end, &odd_virus}) {
      const std::string line = rc_line(*c);
      EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << line;
      EXPECT_EQ(std::string::npos, line.find(" b ")) << line;
    }
  }
}

// The stored form is fixed: stored queues of earlier runs must still load.
TEST(ReportCmds, StoredFormOfTheStatQueue) {
  stat_queue_t stat;
  begin_cmd_t* b = new begin_cmd_t("u-1", 44, "root", 700, 12);
  b->timestamp = "20240102030405006";
  statistics_cmd_t* s = new statistics_cmd_t("u-1 44 0 0");
  s->timestamp = "20240102030405007";
  stat.push_back(stat_cmd_ptr(b));
  stat.push_back(stat_cmd_ptr(s));
  const std::string stored =
      "22 serialization::archive 18 0 0 2 0 0 0 3 11 begin_cmd_t 1 0\n"
      "0 1 0\n"
      "1 0 0 17 20240102030405006 3 u-1 44 4 root 700 12 5 16 statistics_cmd_t 1 0\n"
      "2\n"
      "3 17 20240102030405007 10 u-1 44 0 0\n";
  EXPECT_EQ(stored, queue_archive(stat));
  stat_queue_t back;
  queue_from_archive(stored, back);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ("BEGIN 20240102030405006 u-1 44 root 700 12", rc_line(*back[0]));
  EXPECT_EQ("STATISTICS 20240102030405007 u-1 44 0 0", rc_line(*back[1]));
}

// Object, object record and user are converted from the local code page;
// the run identifier and the infection name are not.
TEST(ReportCmds, VirusConvertsItsTextsFromTheLocalCodePage) {
  const char* const vars[] = {"LC_MESSAGES", "LC_ALL", "LANG"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = getenv(vars[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
    unsetenv(vars[i]);
  }
  setenv("LANG", "de_DE.ISO-8859-1", 1);
  init_local_codepage();
  const std::string latin = "caf\xe9 \xfc\xdf";
  // Python's own codec says what the UTF-8 text is.
  std::string expected, err;
  EXPECT_EQ(0, vx_test::run_program({"/usr/bin/python3", "-c",
                                     "import sys; sys.stdout.buffer.write(bytes([99,97,102,0xe9,32,0xfc,0xdf])"
                                     ".decode('latin-1').encode('utf-8'))"},
                                    expected, err))
      << err;
  std::thread t([&] {
    virus_cmd_t v("u\xe9", 3, 1, 2, 4, "Inf\xe9", latin, latin + "!", latin + "?");
    EXPECT_EQ("u\xe9", v.uuid);
    EXPECT_EQ("Inf\xe9", v.infection);
    EXPECT_EQ(expected, v.object);
    EXPECT_EQ(expected + "!", v.object_info);
    EXPECT_EQ(expected + "?", v.user);
    // The begin report keeps its user as given.
    EXPECT_EQ(latin, begin_cmd_t("u", 1, latin, 0, 0).user);
    kern_n::runnable_t::cleanup_tls();
  });
  t.join();
  EXPECT_EQ("caf\xc3\xa9 \xc3\xbc\xc3\x9f", expected);
  for (int i = 0; i < 3; ++i) {
    if (had[i])
      setenv(vars[i], saved[i].c_str(), 1);
    else
      unsetenv(vars[i]);
  }
  init_local_codepage();
}

// What a damaged archive can hold and no report of this agent does is
// dropped after loading; every report kept makes a command the builder
// accepts.
TEST(ReportCmds, LoadedQueuesKeepOnlySendableReports) {
  stat_queue_t stat;
  stat.push_back(stat_cmd_ptr(new begin_cmd_t("u-1", 44, "root", 700, 12)));
  stat.push_back(stat_cmd_ptr());
  stat.push_back(stat_cmd_ptr(new statistics_cmd_t("u-1 44\n0 0")));
  stat.push_back(stat_cmd_ptr(new statistics_cmd_t(std::string("u-1 44 0\0 0", 12))));
  stat.push_back(stat_cmd_ptr(new statistics_cmd_t("u-1 44 0 0")));
  // A stamp a damaged disk changed: the raw line cannot be built.
  stat_cmd_ptr line_bad_stamp(new statistics_cmd_t("u-2 44 0 0"));
  line_bad_stamp->timestamp = "20240102030\r05006";
  stat.push_back(line_bad_stamp);
  // Through the stored form, as a damaged entry would come.
  stat_queue_t loaded;
  queue_from_archive(queue_archive(stat), loaded);
  std::size_t bad_lines = 0;
  EXPECT_EQ(4u, keep_sendable(loaded, bad_lines));
  EXPECT_EQ(3u, bad_lines);
  ASSERT_EQ(2u, loaded.size());
  EXPECT_TRUE(dynamic_cast<const begin_cmd_t*>(loaded[0].get()));
  const statistics_cmd_t* line = dynamic_cast<const statistics_cmd_t*>(loaded[1].get());
  ASSERT_TRUE(line);
  EXPECT_EQ("u-1 44 0 0", line->text);
  for (const stat_cmd_ptr& s : loaded) EXPECT_NO_THROW(rc_line(*s));

  conf_queue_t conf;
  conf[5] = conf_cmd_ptr(new conf_cmd_t(5, app_config_t()));
  conf[6] = conf_cmd_ptr(new conf_cmd_t(7, app_config_t()));  // filed under another id
  conf[8] = conf_cmd_ptr();
  conf[9] = conf_cmd_ptr(new conf_cmd_t(9, app_config_t()));
  conf[9]->config_text = "Key value\nGETRIGHTS";
  conf_queue_t conf_loaded;
  queue_from_archive(queue_archive(conf), conf_loaded);
  EXPECT_EQ(3u, keep_sendable(conf_loaded));
  ASSERT_EQ(1u, conf_loaded.size());
  EXPECT_EQ(5u, conf_loaded.at(5)->config_id);
  EXPECT_NO_THROW(rc_line(*conf_loaded.at(5)));

  jobx_queue_t jobx;
  jobx.insert(jobx_cmd_ptr());
  jobx.insert(jobx_cmd_ptr(new jobx_cmd_t(true, "t", "done")));
  jobx_queue_t jobx_loaded;
  queue_from_archive(queue_archive(jobx), jobx_loaded);
  EXPECT_EQ(1u, keep_sendable(jobx_loaded));
  EXPECT_EQ(1u, jobx_loaded.size());
}

// Every queue the writer can make loads back to a queue that the writer
// turns into the very same bytes: each class, in any order, null pointers,
// one report held twice, empty and odd texts, the largest numbers.
TEST(ReportCmds, StoredQueuesLoadBackToTheWritersBytes) {
  const std::string odd("a b\nc\r\n\0d %", 12);
  const stat_cmd_ptr b(new begin_cmd_t(odd, 0xFFFFFFFFu, "", 0, 1));
  const stat_cmd_ptr e(new end_cmd_t("", 0, 0xFFFFFFFFu));
  const stat_cmd_ptr s(new statistics_cmd_t("u-1 44\n0 0 "));
  const stat_cmd_ptr s_empty(new statistics_cmd_t(""));
  const stat_cmd_ptr v(new virus_cmd_t("u-3", 46, 1, 0xFFFFFFFFu, 4, "EICAR", odd, "", "joe"));
  s->timestamp = odd;
  const std::vector<stat_queue_t> stats = {
      {}, {nullptr}, {b, e, s, v}, {v, s, e, b}, {s, s_empty, nullptr, v, b, s}, {nullptr, e, nullptr, e, e, v, v},
  };
  for (const stat_queue_t& queue : stats) {
    const std::string stored = queue_archive(queue);
    SCOPED_TRACE(stored);
    stat_queue_t back;
    ASSERT_NO_THROW(queue_from_archive(stored, back));
    EXPECT_EQ(stored, queue_archive(back));
    ASSERT_EQ(queue.size(), back.size());
    for (std::size_t i = 0; i < queue.size(); ++i)
      for (std::size_t j = 0; j < queue.size(); ++j)
        EXPECT_EQ(queue[i] == queue[j], back[i] == back[j]) << i << ' ' << j;
  }

  const conf_cmd_ptr c(new conf_cmd_t(0, app_config_t()));
  app_config_t config;
  config["Main/Key"] = "two words";
  config["k"] = "";
  const conf_cmd_ptr c_full(new conf_cmd_t(0xFFFFFFFFu, config));
  const conf_cmd_ptr c_odd(new conf_cmd_t(7, app_config_t()));
  c_odd->config_text = odd;
  const std::vector<conf_queue_t> confs = {
      {}, {{3, nullptr}}, {{0, c}, {7, c_odd}, {0xFFFFFFFFu, c_full}}, {{1, nullptr}, {2, c}, {3, c}, {4, c_odd}},
  };
  for (const conf_queue_t& queue : confs) {
    const std::string stored = queue_archive(queue);
    SCOPED_TRACE(stored);
    conf_queue_t back;
    ASSERT_NO_THROW(queue_from_archive(stored, back));
    EXPECT_EQ(stored, queue_archive(back));
  }

  // A set's order follows the reports' addresses: each report is compared
  // through an archive of its own.
  const jobx_cmd_ptr j_ok(new jobx_cmd_t(true, "task 1", "done"));
  const jobx_cmd_ptr j_failed(new jobx_cmd_t(false, odd, odd));
  const jobx_cmd_ptr j_empty(new jobx_cmd_t(false, "", ""));
  const std::vector<jobx_queue_t> jobxs = {{}, {nullptr}, {j_ok}, {j_ok, j_failed, j_empty}, {nullptr, j_failed}};
  for (const jobx_queue_t& queue : jobxs) {
    const std::string stored = queue_archive(queue);
    SCOPED_TRACE(stored);
    jobx_queue_t back;
    ASSERT_NO_THROW(queue_from_archive(stored, back));
    std::vector<std::string> before, after;
    for (const jobx_cmd_ptr& j : queue) before.push_back(queue_archive(jobx_queue_t{j}));
    for (const jobx_cmd_ptr& j : back) after.push_back(queue_archive(jobx_queue_t{j}));
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
    if (queue.size() == 1) {
      EXPECT_EQ(stored, queue_archive(back));
    }
  }
}

// The archive's error for a text, or -1 when it loaded; a refused text
// leaves the queue as it was.
template <class Queue>
int rc_refusal(const std::string& text) {
  Queue queue;
  try {
    queue_from_archive(text, queue);
    return -1;
  } catch (const boost::archive::archive_exception& e) {
    EXPECT_TRUE(queue.empty());
    return e.code;
  }
}

// The text with one change that the writer could not have made.
std::string rc_edit(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
}

// Ids, flags and separators are taken only where the writer puts them:
// a forged class or object id, another library version or a tracked
// container once made the library's reader crash or hand out an object
// that is not a report.
TEST(ReportCmds, ForgedArchivesAreRefused) {
  using boost::archive::archive_exception;
  const int signature = archive_exception::invalid_signature;
  const int version = archive_exception::unsupported_version;
  const int unknown = archive_exception::unregistered_class;
  const int damaged = archive_exception::input_stream_error;
  const std::string stat =
      "22 serialization::archive 18 0 0 2 0 0 0 3 11 begin_cmd_t 1 0\n"
      "0 1 0\n"
      "1 0 0 17 20240102030405006 3 u-1 44 4 root 700 12 5 16 statistics_cmd_t 1 0\n"
      "2\n"
      "3 17 20240102030405007 10 u-1 44 0 0\n";
  // The stat queue's second element.
  const std::string second = "5 16 statistics_cmd_t 1 0\n2\n3 17 20240102030405007 10 u-1 44 0 0\n";
  const std::string conf =
      "22 serialization::archive 18 0 0 2 0 0 0 5 0 0 3 1 0\n"
      "0 0 0 17 20261215005741601 5 1 k 12 3\n"
      "1 17 20261215005741611 12 0 \n";
  const std::string jobx =
      "22 serialization::archive 18 0 0 2 0 0 0 2 1 0\n"
      "0 0 0 17 20240102030405006 1 6 task-1 4 done 2\n"
      "1 17 20240102030405006 0 6 task-2 0 \n";
  ASSERT_EQ(-1, rc_refusal<stat_queue_t>(stat));
  ASSERT_EQ(-1, rc_refusal<conf_queue_t>(conf));
  ASSERT_EQ(-1, rc_refusal<jobx_queue_t>(jobx));

  struct case_t {
    std::string text;
    int code;
  };
  const case_t stat_cases[] = {
      // Library version 8 written against the signature: the library's
      // reader went on with class id 6 and crashed.
      {"22 serialization::archive8 0 0 2 0 0 0 6 11 begin_cmd_t", signature},
      {rc_edit(stat, "22 serialization::archive 18", "22 serialization::archive 8"), version},
      {rc_edit(stat, " 18 ", " 17 "), version},
      {rc_edit(stat, " 18 ", " 19 "), version},
      {rc_edit(stat, " 18 ", " 018 "), version},
      {rc_edit(stat, "22 serialization::archive", "21 serialization::archiv"), signature},
      {rc_edit(stat, "22 ", "22  "), signature},
      {" " + stat, signature},
      // A class id ahead of the ones handed out, or one of a class that is
      // no report: the container's, the wrapper's, the stat part's alone.
      {rc_edit(stat, "3 11 begin_cmd_t", "6 11 begin_cmd_t"), unknown},
      {rc_edit(stat, "5 16 statistics_cmd_t 1 0\n2\n", "0 1 0\n2\n"), unknown},
      {rc_edit(stat, "5 16 statistics_cmd_t 1 0\n2\n", "1 1 0\n2\n"), unknown},
      {"22 serialization::archive 18 0 0 1 0 0 0 2 1 0\n0 1 0\n1 0 0 17 20240102030405006\n", unknown},
      {rc_edit(stat, "11 begin_cmd_t", "11 begin_cmd_x"), unknown},
      {rc_edit(stat, "11 begin_cmd_t", "10 conf_cmd_t"), unknown},
      {rc_edit(stat, "16 statistics_cmd_t", "11 begin_cmd_t"), unknown},
      // A tracked container: its object id 0 then stood for the queue
      // itself, and a report pointer to it touched the queue as a report.
      {"22 serialization::archive 18 1 0\n0 1 0 0 0 3 11 begin_cmd_t 1 0 0\n", damaged},
      {rc_edit(stat, "18 0 0 2 0 0 0 3", "18 0 0 2 0 1 0 3"), damaged},
      {rc_edit(stat, "begin_cmd_t 1 0", "begin_cmd_t 0 0"), damaged},
      {rc_edit(stat, "begin_cmd_t 1 0", "begin_cmd_t 1 1"), damaged},
      {rc_edit(stat, "0 1 0\n1 0 0", "0 1 0\n1 1 0"), damaged},
      {rc_edit(stat, "18 0 0 2 0 0", "18 0 0 2 1 0"), damaged},
      // The same report twice is the writer's reference; a reference to the
      // stat part of a report, to a report of another class or to an object
      // not read yet is not; nor a new object out of turn.
      {rc_edit(stat, second, "3 0\n"), -1},
      {rc_edit(stat, second, "3 1\n"), damaged},
      {rc_edit(stat, second, "5 16 statistics_cmd_t 1 0 0\n"), damaged},
      {rc_edit(stat, second, "3 2\n"), damaged},
      {rc_edit(stat, "1 0\n2\n3 17", "1 0\n4\n5 17"), damaged},
      {rc_edit(stat, "1 0\n2\n3 17", "1 0\n2\n2 17"), damaged},
      // Separators, numbers and lengths.
      {rc_edit(stat, "1 0\n0 1 0", "1 0 0 1 0"), damaged},
      {rc_edit(stat, " 700 ", "  700 "), damaged},
      {rc_edit(stat, " 700 ", "\t700 "), damaged},
      {rc_edit(stat, "1 0\n0 1 0", "1 0\r\n0 1 0"), damaged},
      {rc_edit(stat, " 700 ", " 0700 "), damaged},
      {rc_edit(stat, " 700 ", " +700 "), damaged},
      {rc_edit(stat, " 44 4 root", " 4294967296 4 root"), damaged},
      {rc_edit(stat, "18 0 0 2 ", "18 0 0 -1 "), damaged},
      {rc_edit(stat, "18 0 0 2 ", "18 0 0 3 "), damaged},
      {rc_edit(stat, "18 0 0 2 ", "18 0 0 1 "), damaged},
      {rc_edit(stat, "10 u-1 44 0 0\n", "11 u-1 44 0 0\n"), damaged},
      {stat.substr(0, stat.size() - 1), damaged},
      {stat + "\n", damaged},
      {stat + std::string(1, '\0'), damaged},
      {stat.substr(0, stat.size() - 1) + " ", damaged},
  };
  for (const case_t& c : stat_cases) EXPECT_EQ(c.code, rc_refusal<stat_queue_t>(c.text)) << c.text;

  const case_t conf_cases[] = {
      // Another class than the one the map holds, by id or by name.
      {rc_edit(conf, "0 0 3 1 0\n", "0 0 4 11 begin_cmd_t 1 0\n"), unknown},
      {rc_edit(conf, "0 0 3 1 0\n", "0 0 4 10 conf_cmd_t 1 0\n"), unknown},
      {rc_edit(conf, "12 3\n1", "12 4\n1"), unknown},
      // The ids in the writer's ascending order, each once.
      {rc_edit(conf, "0 0 0 5 0 0 3", "0 0 0 13 0 0 3"), damaged},
      {rc_edit(conf, "0 0 0 5 0 0 3", "0 0 0 12 0 0 3"), damaged},
      {rc_edit(conf, "k 12 3\n", "k 4294967296 3\n"), damaged},
      // The same report under two ids is the writer's reference ...
      {rc_edit(conf, "12 3\n1 17 20261215005741611 12 0 \n", "12 3 0\n"), -1},
      // ... but not to an object that is not there.
      {rc_edit(conf, "12 3\n1 17 20261215005741611 12 0 \n", "12 3 1\n"), damaged},
  };
  for (const case_t& c : conf_cases) EXPECT_EQ(c.code, rc_refusal<conf_queue_t>(c.text)) << c.text;

  const case_t jobx_cases[] = {
      // A set holds each report once; a flag is 0 or 1.
      {rc_edit(jobx, "done 2\n1 17 20240102030405006 0 6 task-2 0 \n", "done 2 0\n"), damaged},
      {rc_edit(jobx, "20240102030405006 1 6 task-1", "20240102030405006 2 6 task-1"), damaged},
      {rc_edit(jobx, "0 0 2 1 0\n", "0 0 3 11 begin_cmd_t 1 0\n"), unknown},
  };
  for (const case_t& c : jobx_cases) EXPECT_EQ(c.code, rc_refusal<jobx_queue_t>(c.text)) << c.text;
}

// A string length or an element count beyond what the whole stored text
// can hold is refused before anything is allocated for it (a damaged digit
// must not cost gigabytes), and a string cut short by the end of the text is
// refused too.
TEST(ReportCmds, DamagedLengthsAreRefusedBeforeAllocation) {
  const std::string good =
      "22 serialization::archive 18 0 0 2 0 0 0 3 11 begin_cmd_t 1 0\n"
      "0 1 0\n"
      "1 0 0 17 20240102030405006 3 u-1 44 4 root 700 12 5 16 statistics_cmd_t 1 0\n"
      "2\n"
      "3 17 20240102030405007 10 u-1 44 0 0\n";
  for (const char* length : {"99999999999", "18446744073709551615", "1000", "190"}) {
    for (const std::string where : {"22 serialization", "10 u-1 44"}) {
      std::string bad = good;
      bad.replace(bad.find(where), where.find(' '), length);
      stat_queue_t kept;
      EXPECT_ANY_THROW(queue_from_archive(bad, kept)) << bad;
      EXPECT_TRUE(kept.empty());
    }
  }
  // The queue's element count: more elements than the text has room for.
  // Only one hook can be installed per process: the check runs where the
  // runtime offers it and no other test holds one.
  const bool measured = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                        __sanitizer_install_malloc_and_free_hooks(report_cmds_malloc_hook, report_cmds_free_hook);
  for (const char* count : {"430405007", "18446744073709551615", "200"}) {
    std::string bad = good;
    bad.replace(bad.find("18 0 0 2 ") + 7, 1, count);
    stat_queue_t kept;
    report_cmds_largest = 0;
    EXPECT_ANY_THROW(queue_from_archive(bad, kept)) << bad;
    EXPECT_TRUE(kept.empty());
    if (measured) {
      EXPECT_LT(report_cmds_largest.load(), 1u << 20) << count;
    }
  }
  stat_queue_t back;
  queue_from_archive(good, back);
  EXPECT_EQ(2u, back.size());
}

}  // namespace report_cmds_test
