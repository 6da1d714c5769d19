// An entry's journal: appended records read back in order by this reader
// and by an independent one, a cut-off or damaged tail costs only what
// follows the last whole record, a journal of earlier content or of another
// writer is never extended or replayed, and files planted in its place are
// neither followed nor read.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/core/cache.h"
#include "agent/core/cache_file.h"
#include "agent/core/cache_journal.h"
#include "agent/core/config.h"
#include "agent/core/utils.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace cache_journal_test {

namespace fs = boost::filesystem;

struct cj_fixture_t {
  explicit cj_fixture_t(int mode = AGENT_MODE_DAEMON, bool as_root = false)
      : agent(mode), cache(cache_t::create(agent, "/nonexistent/default", as_root)) {
    cfg.set("EnterpriseMode/CacheDir", "test", dir.path());
    cache->configure(cfg);
  }
  // Another agent process on the same directory.
  boost::intrusive_ptr<cache_t> other() {
    boost::intrusive_ptr<cache_t> c(cache_t::create(agent, "/nonexistent/default", false));
    c->configure(cfg);
    return c;
  }
  std::string path(const std::string& name) const { return dir / name; }
  std::string key() const { return std::to_string(path_inode(dir.path())); }
  std::vector<std::string> records(const std::string& name = "q") {
    std::string text;
    std::vector<std::string> out;
    cache->load_journaled(name, text, out);
    return out;
  }
  bool append(const std::vector<std::string>& records, std::size_t* size = nullptr, const std::string& name = "q",
              bool sync = true) {
    std::size_t s = 0;
    const bool done = cache->append(name, records, s, sync);
    if (size) *size = s;
    return done;
  }

  vx_test::started_root_capture_t capture;
  vx_test::temp_dir_t dir;
  core_test::fake_agent_t agent;
  config_t cfg;
  boost::intrusive_ptr<cache_t> cache;
};

std::string cj_hex(const std::string& bytes) { return vx_test::to_hex(bytes); }

// The independent reader of tests/agent/core/gost_cache_ref.py.
std::string cj_reference_records(const std::string& key, const std::string& path) {
  std::string out, err;
  const int rc = vx_test::run_program(
      {"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/agent/core/gost_cache_ref.py", "journal", key, path}, out, err);
  return rc == 0 ? out : "reference failed: " + out + err;
}

// Whether an append gives the journal up: a synced one looks at once, and
// of unsynced ones right after another, one looks within
// append_check_appends.
bool next_append_stops(cj_fixture_t& f, bool synced_next) {
  if (synced_next) return !f.append({"late"});
  for (unsigned i = 0; i <= append_check_appends; ++i)
    if (!f.append({"late"}, nullptr, "q", false)) return true;
  return false;
}

TEST(CacheJournal, AppendsContinueOneStreamThatAnIndependentReaderReads) {
  cj_fixture_t f;
  f.cache->store("q", "entry text");
  // Partial cipher blocks, NUL bytes and an empty record; a group of one
  // and a group of three; appends that are not synced (the first creates
  // the journal; a run of them is written into room set aside in the
  // file) continue the same stream.
  const std::vector<std::string> first = {"one"};
  const std::vector<std::string> second = {"", "two two", std::string(13, '\0') + "x"};
  std::size_t size = 0;
  ASSERT_TRUE(f.append(first, &size, "q", false));
  ASSERT_TRUE(f.append(second, &size));
  std::vector<std::string> run;
  for (int i = 0; i < 12; ++i) {
    run.push_back("three " + std::to_string(i));
    ASSERT_TRUE(f.append({run.back()}, &size, "q", false));
  }
  // The file is the journal, then the zeros of the room the run set aside,
  // which both readers take for its end.
  const std::string journal = f.path("q.journal");
  const std::string bytes = read_whole_file(journal);
  ASSERT_LT(size, bytes.size());
  EXPECT_EQ(std::string::npos, bytes.find_first_not_of('\0', size));
  struct stat st;
  ASSERT_EQ(0, ::lstat(journal.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  std::string text;
  std::vector<std::string> records;
  f.cache->load_journaled("q", text, records);
  EXPECT_EQ("entry text", text);
  std::vector<std::string> all = {"one", "", "two two", std::string(13, '\0') + "x"};
  all.insert(all.end(), run.begin(), run.end());
  EXPECT_EQ(all, records);
  // The header names the entry's content by the digest its file carries.
  std::string expected = cj_hex(journal_header(md5_hex("entry text"))) + "\n";
  for (const std::string& r : records) expected += cj_hex(r) + "\n";
  EXPECT_EQ(expected, cj_reference_records(f.key(), journal));
  // A plain load is the entry alone.
  f.cache->load("q", text);
  EXPECT_EQ("entry text", text);
  // A synced append leaves the journal alone in the file.
  std::size_t synced = 0;
  ASSERT_TRUE(f.append({}, &synced));
  EXPECT_EQ(size, synced);
  EXPECT_EQ(fs::file_size(journal), synced);
  EXPECT_FALSE(f.capture->any_contains("damaged or cut-off"));
}

// Unsynced appends outlive the process that made them: a writer killed at
// a random moment, its journal reads back every append that returned, in
// order, and at most the one under way besides. The records cross many
// windows of the file's set-aside room, some are larger than one, and a
// synced append now and then cuts the room off.
TEST(CacheJournal, UnsyncedAppendsOutliveAKilledWriter) {
  const auto record_of = [](unsigned i) {
    return i % 1000 == 999 ? std::string(70000, static_cast<char>('a' + i % 26))
                           : "R " + std::to_string(i) + std::string(i % 50, 'x');
  };
  for (const unsigned seed : {1u, 2u, 3u}) {
    cj_fixture_t f;
    f.cache->store("q", "base");
    const unsigned kill_at = 2500 + seed * 1013 % 2000;
    int acks[2];
    ASSERT_EQ(0, ::pipe(acks));
    const pid_t pid = ::fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
      ::close(acks[0]);
      for (unsigned i = 0;; ++i) {
        std::size_t size = 0;
        if (!f.cache->append("q", {record_of(i)}, size, i % 97 == 50)) ::_exit(3);
        if (::write(acks[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(4);
      }
    }
    ::close(acks[1]);
    unsigned acked = 0, i = 0;
    while (::read(acks[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i)) {
      if (++acked == kill_at) ::kill(pid, SIGKILL);
    }
    ::close(acks[0]);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended " << status;
    const std::vector<std::string> records = f.records();
    EXPECT_LE(acked, records.size()) << seed;
    EXPECT_GE(acked + 1, records.size()) << seed;
    for (std::size_t n = 0; n < records.size(); ++n) ASSERT_EQ(record_of(static_cast<unsigned>(n)), records[n]) << n;
  }
}

// Where the room for a run of unsynced appends cannot be set aside (here
// the file size limit stands in for a full disk), they are written instead,
// and a synced append leaves the journal alone in the file. Run in a child,
// as the limit is the process's.
TEST(CacheJournal, AppendsWithoutRoomForAWindowAreWritten) {
  cj_fixture_t f;
  f.cache->store("q", "base");
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) all.push_back("R " + std::to_string(i));
  const pid_t pid = ::fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {32 << 10, 32 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    std::size_t size = 0;
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
      if (!f.cache->append("q", {all[i]}, size, false)) ::_exit(3);
    if (!f.cache->append("q", {all.back()}, size, true)) ::_exit(4);
    ::_exit(fs::file_size(f.path("q.journal")) == size ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(all, f.records());
}

// A journal cut from outside (an administrator's "truncate") under a run
// of appends, before or after room was set aside for it: no append ends
// the process, and the next one that looks gives the journal up, so that
// its writer writes the entry whole from what it holds (what the journal
// held is then at most sent again); the cache goes on. The appends run in
// a child, so that a signal is reported as a failure.
TEST(CacheJournal, AJournalCutFromOutsideEndsNoAppend) {
  for (const int run : {2, 12})
    for (const off_t cut_to : {0, 100})
      for (const bool synced_next : {false, true}) {
        const std::string row = std::to_string(run) + " unsynced, cut to " + std::to_string(cut_to) +
                                (synced_next ? ", synced next" : ", unsynced next");
        cj_fixture_t f;
        f.cache->store("q", "base");
        ASSERT_TRUE(f.append({"taken"}));
        for (int i = 0; i < run; ++i) ASSERT_TRUE(f.append({"removal " + std::to_string(i)}, nullptr, "q", false));
        ASSERT_EQ(0, ::truncate(f.path("q.journal").c_str(), cut_to));
        const pid_t pid = ::fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
          const bool stopped = next_append_stops(f, synced_next);
          if (!stopped) ::_exit(3);
          f.cache->store("q", "whole again");
          ::_exit(f.append({"next"}) ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        // A child that died mid-append still holds the lock file it shares
        // with this process: nothing more can be looked at.
        ASSERT_TRUE(WIFEXITED(status)) << row << ": ended by signal " << WTERMSIG(status);
        ASSERT_EQ(0, WEXITSTATUS(status)) << row;
        std::string text;
        std::vector<std::string> records;
        f.cache->load_journaled("q", text, records);
        EXPECT_EQ("whole again", text) << row;
        EXPECT_EQ(std::vector<std::string>({"next"}), records) << row;
      }
}

// The entry itself cut or lengthened in place (same file, other size) by
// another process: the journal follows content that no longer loads, so
// the next append that looks gives it up, says so, and the caller writes
// the entry whole; appends then go on. A cut to nothing before the journal
// exists is seen too, and an append that does not look yet (unsynced,
// right after another) is followed by one that does.
TEST(CacheJournal, AnEntryCutOrLengthenedInPlaceEndsAppendsUntilWrittenWhole) {
  const std::string base(300, 'b');
  const struct {
    const char* row;
    off_t size;  // -1: one byte longer
    bool journal, synced_next;
  } rows[] = {
      {"cut to nothing, no journal yet", 0, false, true},
      {"cut to nothing, synced next", 0, true, true},
      {"cut to nothing, unsynced next", 0, true, false},
      {"cut inside the digest", 10, true, true},
      {"cut by one byte", 32 + 299, true, true},
      {"lengthened by one byte", -1, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    cj_fixture_t f;
    f.cache->store("q", base);
    if (r.journal) {
      ASSERT_TRUE(f.append({"taken"}));
      ASSERT_TRUE(f.append({"removal"}, nullptr, "q", false));
    }
    if (r.size < 0) {
      FILE* out = std::fopen(f.path("q").c_str(), "ab");
      ASSERT_NE(nullptr, out);
      std::fputc('x', out);
      std::fclose(out);
    } else {
      ASSERT_EQ(0, ::truncate(f.path("q").c_str(), r.size));
    }
    EXPECT_TRUE(next_append_stops(f, r.synced_next));
    EXPECT_TRUE(f.capture->any_contains("[Cache] Entry \"" + f.path("q") + "\" was cut or lengthened from outside"));
    // Nothing more goes to the journal of the cut entry until it is
    // written whole.
    EXPECT_FALSE(f.append({"still cut"}));
    f.cache->store("q", base + " and taken");
    ASSERT_TRUE(f.append({"next"}));
    std::string text;
    std::vector<std::string> records;
    f.cache->load_journaled("q", text, records);
    EXPECT_EQ(base + " and taken", text);
    EXPECT_EQ(std::vector<std::string>({"next"}), records);
  }
}

// A journal whose header does not read drops every record in it, synced
// ones too: that is told with the bytes dropped, the file is kept aside
// under a name nothing reads, and the entry written whole takes a new one. A
// header that reads but names other content (the entry was written whole
// since) is a leftover, passed over without a word.
TEST(CacheJournal, AJournalWhoseHeaderDoesNotReadIsToldAndKeptAside) {
  const struct {
    const char* what;
    std::string (*damage)(const std::string& whole);
  } rows[] = {
      {"a damaged header byte", [](const std::string& whole) {
         std::string bad = whole;
         bad[20] ^= 0x01;
         return bad;
       }},
      {"only zeros", [](const std::string& whole) { return std::string(whole.size() + 4096, '\0'); }},
      {"a cut header", [](const std::string& whole) { return whole.substr(0, 30); }},
  };
  for (const auto& row : rows) {
    cj_fixture_t f;
    f.cache->store("q", "base");
    ASSERT_TRUE(f.append({"taken"}));
    const std::string journal = f.path("q.journal");
    const std::string bad = row.damage(read_whole_file(journal));
    write_file(journal, bad);
    EXPECT_TRUE(f.records().empty()) << row.what;
    EXPECT_FALSE(fs::exists(journal)) << row.what;
    std::vector<std::string> aside;
    for (fs::directory_iterator it(f.dir.path()), end; it != end; ++it)
      if (it->path().filename().string().rfind("q.journal.aside-", 0) == 0) aside.push_back(it->path().filename().string());
    ASSERT_EQ(1u, aside.size()) << row.what;
    EXPECT_TRUE(read_whole_file(f.path(aside[0])) == bad) << row.what;
    EXPECT_TRUE(f.capture->has(LL_ERROR, "[Cache] Journal \"" + journal + "\" did not load: its header does not read; " +
                                             std::to_string(bad.size()) + " bytes dropped, kept aside as \"" +
                                             aside[0] + "\""))
        << row.what;
    f.cache->store("q", "base");
    ASSERT_TRUE(f.append({"next"})) << row.what;
    EXPECT_EQ(std::vector<std::string>({"next"}), f.records()) << row.what;
  }
  cj_fixture_t f;
  f.cache->store("q", "A");
  ASSERT_TRUE(f.append({"after A"}));
  const std::string old_journal = read_whole_file(f.path("q.journal"));
  f.cache->store("q", "B");
  write_file(f.path("q.journal"), old_journal);
  EXPECT_TRUE(f.records().empty());
  EXPECT_TRUE(fs::exists(f.path("q.journal")));
  EXPECT_FALSE(f.capture->any_contains("did not load"));
}

TEST(CacheJournal, ACutOrDamagedTailCostsOnlyWhatFollowsTheLastWholeRecord) {
  cj_fixture_t f;
  f.cache->store("q", "base");
  const std::vector<std::string> all = {"first record", "second", std::string(70, 'z')};
  std::vector<std::size_t> ends;
  for (const std::string& r : all) {
    std::size_t size = 0;
    ASSERT_TRUE(f.append({r}, &size));
    ends.push_back(size);
  }
  const std::string journal = f.path("q.journal");
  const std::string whole = read_whole_file(journal);
  ASSERT_EQ(ends.back(), whole.size());
  // Every length a crash can leave.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    write_file(journal, whole.substr(0, cut));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (ends[i] <= cut) expected.push_back(all[i]);
    ASSERT_EQ(expected, f.records()) << "cut at " << cut;
  }
  // A damaged byte ends the journal at the record that holds it: in the
  // header nothing is left, in the second record the first stays.
  const std::size_t header_end = ends[0] - 40 - all[0].size();
  const struct {
    std::size_t at;
    std::size_t kept;
  } damages[] = {{0, 0}, {header_end - 1, 0}, {header_end, 0}, {ends[0] + 3, 1}, {ends[1] - 1, 1},
                 {ends[1] + 45, 2}, {whole.size() - 1, 2}};
  for (const auto& d : damages) {
    std::string bad = whole;
    bad[d.at] ^= 0x20;
    write_file(journal, bad);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + d.kept), f.records()) << "damage at " << d.at;
  }
  // Zeros after the last whole record are the writer's room, the clean
  // end; after a cut-off record they go with it.
  const std::string room(5000, '\0');
  journal_content_t read = read_journal(f.key(), whole + room);
  EXPECT_EQ(all, read.records);
  EXPECT_TRUE(read.dropped_room);
  read = read_journal(f.key(), whole.substr(0, ends[1] + 10) + room);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), read.records);
  EXPECT_FALSE(read.dropped_room);
  EXPECT_FALSE(read_journal(f.key(), whole).dropped_room);
  // Under another key (the directory recreated) nothing reads.
  EXPECT_TRUE(read_journal("other", whole).records.empty());
  EXPECT_EQ(whole.size(), read_journal("other", whole).dropped_bytes);
}

TEST(CacheJournal, AJournalOfEarlierContentOrOfAnotherWriterIsNeitherReplayedNorExtended) {
  cj_fixture_t f;
  // Nothing stored by this object yet: nothing to append to.
  EXPECT_FALSE(f.append({"r"}));
  EXPECT_FALSE(fs::exists(f.path("q.journal")));
  f.cache->store("q", "A");
  ASSERT_TRUE(f.append({"after A"}));
  const std::string old_journal = read_whole_file(f.path("q.journal"));
  // Writing the entry whole drops its journal; one that comes back (its
  // removal lost in a crash) follows other content and is ignored.
  f.cache->store("q", "B");
  EXPECT_FALSE(fs::exists(f.path("q.journal")));
  write_file(f.path("q.journal"), old_journal);
  EXPECT_TRUE(f.records().empty());
  // The next append replaces it with a journal of B.
  ASSERT_TRUE(f.append({"after B"}));
  EXPECT_EQ(std::vector<std::string>({"after B"}), f.records());

  // Another agent on the directory writes the entry whole: this one's
  // appends stop until it has written the entry whole itself.
  boost::intrusive_ptr<cache_t> other = f.other();
  std::size_t size = 0;
  EXPECT_FALSE(other->append("q", {"never stored by it"}, size));
  other->store("q", "C");
  EXPECT_FALSE(f.append({"lost"}));
  std::string text;
  std::vector<std::string> records;
  f.cache->load_journaled("q", text, records);
  EXPECT_EQ("C", text);
  EXPECT_TRUE(records.empty());
  f.cache->store("q", "D");
  EXPECT_TRUE(f.append({"after D"}));
  // Its journal removed under it: the same.
  ASSERT_EQ(0, ::unlink(f.path("q.journal").c_str()));
  EXPECT_FALSE(f.append({"lost"}));
  // Unsynced appends right after another do not look: they go on into the
  // journal this object made, never into the other writer's, and within
  // append_check_appends one looks and stops; a synced one looks at once.
  for (const bool synced_next : {false, true}) {
    f.cache->store("q", "F");
    ASSERT_TRUE(f.append({"after F"}, nullptr, "q", false));
    other->store("q", "G");
    ASSERT_TRUE(other->append("q", {"after G"}, size));
    const bool stopped = next_append_stops(f, synced_next);
    EXPECT_TRUE(stopped) << synced_next;
    other->load_journaled("q", text, records);
    EXPECT_EQ("G", text);
    EXPECT_EQ(std::vector<std::string>({"after G"}), records);
  }
  // Dropping the entry drops its journal.
  f.cache->store("q", "E");
  ASSERT_TRUE(f.append({"after E"}));
  f.cache->drop("q");
  EXPECT_FALSE(fs::exists(f.path("q")));
  EXPECT_FALSE(fs::exists(f.path("q.journal")));
  EXPECT_FALSE(f.append({"no entry"}));
}

TEST(CacheJournal, FilesPlantedAtTheJournalsPlaceAreNeitherFollowedNorRead) {
  cj_fixture_t f;
  vx_test::temp_dir_t victim;
  const std::string target = victim / "new";
  const std::string journal = f.path("q.journal");
  f.cache->store("q", "base");
  // Reading: a link, a FIFO and a directory are passed over at once.
  ASSERT_EQ(0, ::symlink("/dev/zero", journal.c_str()));
  EXPECT_TRUE(f.records().empty());
  ASSERT_EQ(0, ::unlink(journal.c_str()));
  ASSERT_EQ(0, ::mkfifo(journal.c_str(), 0666));
  EXPECT_TRUE(f.records().empty());
  ASSERT_EQ(0, ::unlink(journal.c_str()));
  ASSERT_EQ(0, ::mkdir(journal.c_str(), 0700));
  EXPECT_TRUE(f.records().empty());
  EXPECT_TRUE(f.capture->any_contains("[Cache] Journal \"" + journal + "\" ignored: not a regular file"));
  // Writing: the planted link is removed, not followed.
  ASSERT_EQ(0, ::rmdir(journal.c_str()));
  ASSERT_EQ(0, ::symlink(target.c_str(), journal.c_str()));
  ASSERT_TRUE(f.append({"r"}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::is_symlink(journal));
  EXPECT_EQ(std::vector<std::string>({"r"}), f.records());
}

TEST(CacheJournal, CheckOnlyModeAndRootWriteNoJournal) {
  {
    cj_fixture_t f(AGENT_MODE_CHECK);
    store_encrypted(f.path("q"), f.key(), "old");
    EXPECT_TRUE(f.append({"r"}));
    EXPECT_FALSE(fs::exists(f.path("q.journal")));
  }
  cj_fixture_t f(AGENT_MODE_DAEMON, true);
  store_encrypted(f.path("q"), f.key(), "old");
  f.cache->store("q", "new");
  // The journal would be a new file: refused once, and the entry is then
  // written whole by its writer.
  EXPECT_FALSE(f.append({"r"}));
  f.cache->store("q", "newer");
  EXPECT_FALSE(f.append({"r"}));
  EXPECT_FALSE(fs::exists(f.path("q.journal")));
  int said = 0;
  for (const std::string& t : f.capture->texts())
    said += t == "[Cache] Will not create file \"q.journal\" under root to avoid access problems, run agent under "
                 "appropriate user account";
  EXPECT_EQ(1, said);
}

}  // namespace cache_journal_test
