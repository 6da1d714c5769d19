// Whole update runs with a real child: the update script double started
// through the process manager, a client that hands the download's bytes to
// the updater as the server's replies would, and a temporary cache.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>

#include "agent/core/cache.h"
#include "agent/core/utils.h"
#include "agent/updater/updater_impl.h"
#include "platform/host.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/kern/http_doubles.h"
#include "tests/support/support.h"

namespace update_run_test {

using upd::event_t;
using upd::file_state_t;
namespace a2s = net2::proto::a2s;

// Flattens a command to the bytes it would put on the wire: build() gives a queue of requests,
// whose buffers are joined in order. The queue is kept in a local because the loop walks the
// requests inside it by pointer.
std::string wire_text(const boost::shared_ptr<a2s::async_cmd>& cmd) {
  std::string s;
  const net2::request_queue q = cmd->build();
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

// Keeps every command handed to it; the test plays the server.
class recording_client_t : public a2s::client_iface {
 public:
  // Downloads are kept as live objects, because the test still has to feed their writer and end
  // them; other commands are turned to text at once. Holding a download also keeps it open, since
  // its completion runs when the last reference goes.
  void process_async_cmd(const a2s::async_cmd_ptr& cmd) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto d = boost::dynamic_pointer_cast<a2s::commands::update_download>(cmd))
      downloads_.push_back(d);
    else
      reports_.push_back(wire_text(cmd));
    changed_.notify_all();
  }
  // Hands the oldest download to the caller, or a null pointer when none comes within event_wait.
  // The queue's own reference is popped, so the caller can end the command by dropping its
  // pointer.
  boost::shared_ptr<a2s::commands::update_download> take_download() {
    std::unique_lock<std::mutex> g(mutex_);
    if (!changed_.wait_for(g, jobs_test::event_wait, [&] { return !downloads_.empty(); })) return nullptr;
    auto d = downloads_.front();
    downloads_.pop_front();
    return d;
  }
  // Counts downloads that were asked for and not yet taken, so 0 proves that none was asked for
  // only while the test has not called take_download().
  std::size_t download_count() {
    std::lock_guard<std::mutex> g(mutex_);
    return downloads_.size();
  }
  // The copy is made under the lock, so a test can look through it while further reports arrive.
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> g(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<boost::shared_ptr<a2s::commands::update_download>> downloads_;
  std::vector<std::string> reports_;
};

// One row for check_script_ends(): the JSON for the script double, the result expected of the run,
// and the two limits in milliseconds that become answer_wait and finish_wait.
struct script_end_case_t {
  const char* scenario;
  bool ok;
  int answer_ms, finish_ms;
};

// A fixed time makes the timestamp file and its digest in update.lst predictable to the byte.
const char stamp[] = "1765000000";

// Bare names of one directory level; the set sorts them, so comparisons do not depend on the order
// in which the directory lists them.
std::set<std::string> run_dir_names(const std::string& dir) {
  std::set<std::string> out;
  for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
    out.insert(it->path().filename().string());
  return out;
}

// Tests that loop over cases call TearDown() and SetUp() themselves at the top of each round, so
// both have to work repeatedly on one object. The log guard and the agent double live through all
// rounds; the process manager, cache, client and updater are made anew.
class UpdateRun : public vx_test::temp_dir_test_t {
 protected:
  UpdateRun() : temp_dir_test_t("vexil_upd_run_") {}

  // The base class comes first, as path() points into the directory it makes. The list of finished
  // runs and the client are renewed too, so a later round cannot count the runs, reports or
  // downloads of an earlier one.
  void SetUp() override {
    temp_dir_test_t::SetUp();
    ASSERT_EQ(0, ::mkdir(path("cache").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(path("dl").c_str(), 0700));
    script = path("update.pl");
    // The script double is copied because scenario() and recorded() use files named after it and
    // lying beside it. The copy gets its execute permission by hand, as the updater starts it as a
    // program.
    vx_test::write_file(script, vx_test::read_file(VEXIL_TEST_SOURCE_DIR "/../testbed/update_script"));
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    finished.clear();
    client = boost::make_shared<recording_client_t>();
    // An earlier round's TearDown() stopped the agent, and a stopped io context has to be
    // restarted before it runs handlers again.
    agent.io.restart();
    agent.start();
    mgr.reset(process_mgr_t::create(agent));
    mgr->configure(config);
    mgr->started = true;
    cache.reset(cache_t::create(agent, path("cache"), false));
    cache->configure(config);
  }

  void TearDown() override {
    // Null when start() was not called before, as in the first round of the looping tests.
    if (impl) {
      agent.on_io([&] {});
      std::promise<void> done;
      // The cleanup runs on the updater's strand, in turn with the other work posted there. The
      // wait keeps the promise, captured by reference, alive until the handler has set it, and
      // only then is the updater let go.
      impl->strand().post([&] {
        impl->cleanup();
        done.set_value();
      });
      done.get_future().wait();
      impl.reset();
    }
    // The updater was given the address of this manager, so it has to be gone before the manager
    // is.
    mgr->stop();
    mgr.reset();
    agent.stop();
    temp_dir_test_t::TearDown();
  }

  // An updater in INACTIVE whose bases record is at revision 3 and holds
  // the file "old".
  // The script's limits are long where they are not what a test looks at:
  // the script (a Python program) may need more than 20 s on a loaded machine.
  void start(std::chrono::milliseconds answer_wait = std::chrono::seconds(120),
             std::chrono::milliseconds finish_wait = std::chrono::seconds(120)) {
    // The io context, the process manager and the cache are handed over by address, so the
    // fixture's objects have to outlast the updater.
    upd::impl_env_t env;
    env.io = &agent.io;
    env.process_mgr = mgr.get();
    env.cache = cache.get();
    env.client = [this] { return client; };
    // Collects the outcome of each finished run as a (bases, ok) pair; the lock is needed because
    // the test thread waits on the same list.
    env.on_finished = [this](bool bases, bool ok) {
      std::lock_guard<std::mutex> g(finished_mutex);
      finished.emplace_back(bases, ok);
      finished_changed.notify_all();
    };
    env.script_path = script;
    env.ini_path = "/etc/vexil32.ini";
    env.answer_wait = answer_wait;
    env.finish_wait = finish_wait;
    env.timestamp = [] { return std::string(stamp); };
    impl = boost::make_shared<upd::impl_t>(env);
    impl->download_dir = path("dl");
    impl->platform = platform::platform_text;
    impl->skip_masks.add("*(dummy)");
    impl->skip_masks.add("*.vxs");
    auto record = std::make_shared<upd::product_descr_t>();
    // Revision 3 and state S are what the later checks compare with. The file "old" is absent from
    // offer(), which is why a good run lists it as removed, while "a" carries the very digest that
    // offer() announces.
    record->product = {"10-vxlbases", 3, 'S', 3};
    record->files = {{"old", 1, md5_hex("o")}, {"a", 1, md5_hex("A")}};
    impl->registry.bases = record;
    // Taken before the post: the log still holds the lines of earlier rounds, whose identical
    // INACTIVE line would end the wait at once, and a mark taken after the post could miss the new
    // line.
    mark = logs.log.lines().size();
    impl->post(event_t(upd::ev_recollect));
    ASSERT_TRUE(wait_line(LL_DEBUG2, "[Updater] Entering state INACTIVE on event RECOLLECT"));
  }

  // A line logged since the last start().
  bool wait_line(int level, const std::string& text) {
    // Polls with a fresh copy of the log each time; level and whole text have to match, and the
    // answer is false once event_wait has passed.
    return vx_test::eventually([&] {
      auto all = logs.log.lines();
      for (std::size_t i = mark; i < all.size(); ++i)
        if (all[i].first == level && all[i].second == text) return true;
      return false;
    }, jobs_test::event_wait);
  }

  void check_script_ends(const std::vector<script_end_case_t>& cases);
  // Has to be called before the announcement that makes the updater start the script.
  void scenario(const std::string& json) { vx_test::write_file(script + ".json", json); }
  std::string recorded() { return vx_test::read_file(script + ".record.json"); }

  // The announcement of revision 5: a (here already), b (here, other
  // content), c (missing).
  std::vector<file_state_t> offer() {
    // Also lays out the local files, so calling it again puts the old content of b back. The
    // digests of a agree and those of b and c do not, hence the request 011 and a body of 3 + 5 =
    // 8 bytes. The announced "dir/b" corresponds to plain b in the download folder.
    put("dl/a", "A");
    put("dl/b", "old b");
    return {{"a", 1, md5_hex("A")}, {"dir/b", 3, md5_hex("BBB")}, {"c", 5, md5_hex("CCCCC")}};
  }

  // Counts the runs since SetUp(); false means that fewer than n ended within event_wait.
  bool wait_finished(std::size_t n) {
    std::unique_lock<std::mutex> g(finished_mutex);
    return finished_changed.wait_for(g, jobs_test::event_wait, [&] { return finished.size() >= n; });
  }
  std::vector<std::pair<bool, bool>> finished_runs() {
    std::lock_guard<std::mutex> g(finished_mutex);
    return finished;
  }

  jobs_test::log_guard_t logs;
  // Declared ahead of the process manager, cache and updater, which use it, so it is destroyed
  // after them.
  jobs_test::agent_double_t agent;
  config_t config;
  boost::intrusive_ptr<process_mgr_t> mgr;
  boost::intrusive_ptr<cache_t> cache;
  boost::shared_ptr<recording_client_t> client = boost::make_shared<recording_client_t>();
  boost::shared_ptr<upd::impl_t> impl;
  std::string script;
  // Index of the first log line that wait_line() looks at.
  std::size_t mark = 0;
  std::mutex finished_mutex;
  std::condition_variable finished_changed;
  std::vector<std::pair<bool, bool>> finished;
};

// Hands the body to the writer in pieces, then ends the command.
void serve(boost::shared_ptr<a2s::commands::update_download> d, const std::string& body,
           const std::vector<std::size_t>& pieces, bool done = true) {
  // The pieces may not add up to more than the body. What they leave over goes out in one last
  // call: {2} on 8 bytes gives 2 and 6, and {} gives the whole body at once.
  std::size_t at = 0;
  for (std::size_t n : pieces) {
    d->writer->append_impl(body.data() + at, n);
    at += n;
  }
  if (at < body.size()) d->writer->append_impl(body.data() + at, body.size() - at);
  // Has to be set before the reference is dropped, as the completion tells a full reply from a
  // broken one by it. Callers move their pointer in; a copy kept outside would hold the completion
  // back.
  d->done = done;
  d.reset();  // the last reference: the completion runs now
}

TEST_F(UpdateRun, ARunFetchesWhatIsMissingAndRecordsTheRevision) {
  // The files meet after byte 3 of the body. With pieces 1, 4 and 3 the second one, "BBCC", ends b
  // and begins c, so one call has to write to two files; the single piece of 8 holds both files
  // whole.
  for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{1, 4, 3}, std::vector<std::size_t>{8}}) {
    SCOPED_TRACE(pieces.size());
    TearDown();
    SetUp();
    // The script names the files in another order than the announcement and also asks for a, which
    // is here already. Neither changes the request, which has one character per announced file in
    // announced order.
    scenario(R"({"answer": "c\na\nb\ntimestamp", "check": true, "exit": 61})");
    start();
    impl->on_snf_update("10-vxlbases", 5, 77, offer());

    auto d = client->take_download();
    ASSERT_TRUE(d);
    EXPECT_EQ("10-vxlbases", d->product);
    EXPECT_EQ(5u, d->revision);
    EXPECT_EQ(77, d->number);
    EXPECT_EQ("011", std::string(d->request.begin(), d->request.end()));
    const std::string wire = wire_text(d);
    EXPECT_EQ("ARQ_UPDATE", wire.substr(0, 10)) << wire;
    // The tail is 12 characters long: two line ends of 2 and the 8 of "5 77 011", that is
    // revision, number and request.
    EXPECT_EQ("\r\n5 77 011\r\n", wire.substr(wire.size() - 12)) << wire;
    serve(std::move(d), "BBBCCCCC", pieces);

    ASSERT_TRUE(wait_finished(1));
    EXPECT_EQ((std::vector<std::pair<bool, bool>>{{true, true}}), finished_runs());
    EXPECT_EQ("BBB", get(path("dl/b")));
    EXPECT_EQ("CCCCC", get(path("dl/c")));
    EXPECT_EQ("A", get(path("dl/a")));
    EXPECT_EQ(std::string(stamp), get(path("dl/timestamp")));
    // The list is in order of name, with + and the digest for a file of the new revision and - for
    // one that only the old record had.
    EXPECT_EQ("+a, " + md5_hex("A") + "\n+b, " + md5_hex("BBB") + "\n+c, " + md5_hex("CCCCC") +
                  "\n-old,\n+timestamp, " + md5_hex(stamp) + "\n",
              get(path("dl/update.lst")));
    for (const std::string& name : run_dir_names(path("dl")))
      EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;

    const std::string rec = recorded();
    // The script double's record shows the child's side of the run: what came in on stdin, what it
    // found in the folder and the arguments it was started with.
    EXPECT_NE(std::string::npos, rec.find("\"stdin\": \"0a00\""));
    EXPECT_NE(std::string::npos, rec.find("\"timestamp\": true"));
    EXPECT_NE(std::string::npos, rec.find("\"files_ok\": true"));
    EXPECT_NE(std::string::npos,
              rec.find("\"argv\": [\"--ini=/etc/vexil32.ini\", \"--mode=agent\", \"--lst=" + path("dl/update.lst") +
                       "\", \"--download-dir=" + path("dl") + "\"]"));

    // The last report may come later than on_finished, so the test waits for it instead of reading
    // at once.
    ASSERT_TRUE(vx_test::eventually([&] { return client->reports().size() >= 2; }, jobs_test::event_wait));
    EXPECT_EQ("ANF_STATE 0 0 unix-freebsd-64 5 S 10-vxlbases\r\n", client->reports().back());
    // The registry is read here without a lock, so the machine has to be at rest first.
    ASSERT_TRUE(vx_test::eventually([&] { return impl->state() == upd::st_inactive; }, jobs_test::event_wait));
    const auto& files = impl->registry.bases->files;
    ASSERT_EQ(3u, files.size());
    // The record keeps the plain name b, not the announced "dir/b".
    EXPECT_EQ("b", files[1].name);
    EXPECT_EQ(5u, impl->registry.bases->product.attempted_revision);
    std::string stored;
    cache->load(upd::registry_entry, stored);
    // The cache must hold the same text as the registry in memory, or a restart would load another
    // state.
    EXPECT_EQ(upd::registry_text(impl->registry.records()), stored);
  }
}

// Each case is one whole run with a fresh updater.
void UpdateRun::check_script_ends(const std::vector<script_end_case_t>& cases) {
  for (const script_end_case_t& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The test framework has run SetUp() once already, so a round begins by taking the former one
    // down.
    TearDown();
    SetUp();
    scenario(c.scenario);
    start(std::chrono::milliseconds(c.answer_ms), std::chrono::milliseconds(c.finish_ms));
    impl->on_snf_update("10-vxlbases", 5, 1, offer());
    ASSERT_TRUE(wait_finished(1));
    EXPECT_EQ((std::vector<std::pair<bool, bool>>{{true, c.ok}}), finished_runs());
    // No round takes a download, so 0 means that none was asked for in the whole run.
    EXPECT_EQ(0u, client->download_count());
    ASSERT_TRUE(vx_test::eventually([&] { return impl->state() == upd::st_inactive; }, jobs_test::event_wait));
    // A failed script leaves the record at revision 3 but turns its state to F, unlike a failed
    // download, which leaves the state at S.
    EXPECT_EQ(c.ok ? 5u : 3u, impl->registry.bases->product.revision);
    EXPECT_EQ(c.ok ? 'S' : 'F', impl->registry.bases->product.state);
  }
}

TEST_F(UpdateRun, ExitAfterTheProceedSignalDecidesTheRun) {
  // The codes 59 and 64 fail while 60 and 63 pass, which pins both edges of the accepted range; 0
  // passes as well. Limits of 120 s keep the timeouts out of these cases.
  check_script_ends({
      {R"({"exit": 0})", true, 120000, 120000},
      {R"({"exit": 60})", true, 120000, 120000},
      {R"({"answer": "timestamp", "exit": 63})", true, 120000, 120000},
      {R"({"exit": 59})", false, 120000, 120000},
      {R"({"exit": 64})", false, 120000, 120000},
      {R"({"exit": 1})", false, 120000, 120000},
      {R"({"signal": 9})", false, 120000, 120000},
  });
}

TEST_F(UpdateRun, RunsThatFailBeforeAnyDownload) {
  // In the two timeout cases just one limit is 300 ms and the other stays at 120 s, so it is clear
  // which of them ended the run: the wait for the answer for "silent", the wait for the exit for
  // "hang".
  check_script_ends({
      // Exits while its answer is awaited, even with code 0.
      {R"({"answer": "", "raw": true, "wait_proceed": false, "exit": 0})", false, 120000, 120000},
      // Never answers; never exits.
      {R"({"silent": true})", false, 300, 120000},
      {R"({"hang": true})", false, 120000, 300},
      // Names not offered: nothing is downloaded.
      {R"({"answer": "zzz"})", false, 120000, 120000},
      {R"({"answer": "c\r"})", false, 120000, 120000},
  });
}

TEST_F(UpdateRun, BadDownloadsRecordNothingAndTheNextRunSucceeds) {
  // The right body is BBBCCCCC, 8 bytes. The cases are a wrong last byte at the right length, 9
  // bytes, and 5 bytes both with and without the mark of a complete reply, so neither the length
  // nor the mark alone can make a download good.
  struct case_t {
    const char* what;
    std::string body;
    bool done;
  } cases[] = {
      {"flipped byte", "BBBCCCCD", true},
      {"extra bytes", "BBBCCCCCX", true},
      {"dropped mid-body", "BBBCC", false},
      {"short but done", "BBBCC", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The suffix is matched without regard to case and only at the end of the name: x.TMP must go,
    // keep.tmp.x must stay.
    put("dl/x.TMP", "left over");
    put("dl/keep.tmp.x", "kept");
    scenario(R"({"answer": "b\nc", "exit": 0})");
    start();
    impl->on_snf_update("10-vxlbases", 5, 1, offer());
    auto d = client->take_download();
    ASSERT_TRUE(d);
    serve(std::move(d), c.body, {});
    // A failed download does not call on_finished, so the log line is the sign that the run is
    // over.
    ASSERT_TRUE(wait_line(LL_DEBUG2, "[Updater] Entering state INACTIVE on event SRS_FAIL"));
    EXPECT_TRUE(finished_runs().empty());
    EXPECT_EQ(3u, impl->registry.bases->product.revision);
    EXPECT_EQ('S', impl->registry.bases->product.state);
    EXPECT_EQ("old b", get(path("dl/b")));
    EXPECT_EQ("", get(path("dl/c")));
    EXPECT_EQ((std::set<std::string>{"a", "b", "keep.tmp.x", "update.lst"}),
              run_dir_names(path("dl")));

    // The same updater gets the same revision again: a failed download must not make it count as
    // already had. The first run added nothing to the finished list, so the wait below is for one
    // entry.
    impl->on_snf_update("10-vxlbases", 5, 1, offer());
    d = client->take_download();
    ASSERT_TRUE(d);
    serve(std::move(d), "BBBCCCCC", {2});
    ASSERT_TRUE(wait_finished(1));
    EXPECT_EQ((std::vector<std::pair<bool, bool>>{{true, true}}), finished_runs());
    EXPECT_EQ("CCCCC", get(path("dl/c")));
  }
}

// A file waits for the end of the download under a private temporary name
// whose suffix the clean-up after every run (or after a crash) finds; the
// final names change only once the whole download is good.
TEST_F(UpdateRun, DownloadedFilesWaitUnderTemporaryNames) {
  scenario(R"({"answer": "b\nc", "exit": 0})");
  start();
  impl->on_snf_update("10-vxlbases", 5, 1, offer());
  auto d = client->take_download();
  ASSERT_TRUE(d);
  // These 5 bytes complete b and start c with 2 of its 5. Even the complete b must not replace the
  // old one yet.
  d->writer->append_impl("BBBCC", 5);
  std::set<std::string> names = run_dir_names(path("dl"));
  EXPECT_EQ("old b", get(path("dl/b")));
  EXPECT_EQ(0u, names.count("c"));
  int temporaries = 0;
  // A temporary name has 13 characters: a dot, the one-letter name and a dot make 3, then 6 that
  // vary, then ".tmp" from position 9.
  for (const std::string& name : names)
    if (name.size() == 13 && (name.compare(0, 3, ".b.") == 0 || name.compare(0, 3, ".c.") == 0) &&
        name.compare(9, 4, ".tmp") == 0)
      ++temporaries;
  EXPECT_EQ(2, temporaries) << ::testing::PrintToString(names);
  serve(std::move(d), "CCC", {}, true);
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ("BBB", get(path("dl/b")));
  EXPECT_EQ("CCCCC", get(path("dl/c")));
  // Checked on c, which did not exist before, so the mode cannot come from an older file.
  struct stat st;
  ASSERT_EQ(0, ::stat(path("dl/c").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// A file that cannot be created or written fails the run; the log says
// which step failed and why before the updater's own line.
TEST_F(UpdateRun, FilesThatCannotBeSavedLogTheirCause) {
  // The limit holds for the whole process, so the saved value has to be put back before anything
  // else writes a file.
  struct rlimit saved_size;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved_size));
  sighandler_t saved_xfsz = SIG_DFL;
  struct case_t {
    const char* what;
    std::function<void()> spoil, mend;  // around the bytes' arrival only
    std::string step;
    int err;
    std::string line;
  } cases[] = {
      {"a file in place of the download folder",
       [&] {
         // Moving the folder aside keeps its files, so after mend() the checks at the end find
         // them as they were.
         ASSERT_EQ(0, ::rename(path("dl").c_str(), path("dl.away").c_str()));
         put("dl", "not a folder");
       },
       [&] {
         ASSERT_EQ(0, ::unlink(path("dl").c_str()));
         ASSERT_EQ(0, ::rename(path("dl.away").c_str(), path("dl").c_str()));
       },
       "create a temporary file for", ENOTDIR, "[Updater] Unable to create file "},
      {"file size limit (a full disk)",
       [&] {
         // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG. Only
         // the soft limit is lowered, since an unprivileged process could not raise the hard one
         // again. With 2 bytes allowed, the 3 of b do not fit.
         saved_xfsz = ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit low = saved_size;
         low.rlim_cur = 2;
         ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &low));
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &saved_size);
         ::signal(SIGXFSZ, saved_xfsz);
       },
       "write", EFBIG, "[Updater] Error fetching file "},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    scenario(R"({"answer": "b\nc", "exit": 0})");
    start();
    impl->on_snf_update("10-vxlbases", 5, 1, offer());
    auto d = client->take_download();
    ASSERT_TRUE(d);
    // No assertion stands between spoil() and mend(), so the test cannot leave with the limit or
    // the folder still changed.
    c.spoil();
    d->writer->append_impl("BBBCCCCC", 8);
    c.mend();
    // The bytes have been delivered already; this only marks the reply complete and drops the last
    // reference.
    serve(std::move(d), "", {}, true);
    ASSERT_TRUE(wait_line(LL_DEBUG2, "[Updater] Entering state INACTIVE on event SRS_FAIL"));
    EXPECT_TRUE(finished_runs().empty());
    const int cause = logs.log.index(LL_ERROR, "[Updater] Cannot " + c.step + " " + path("dl/b") + ": " +
                                                   std::strerror(c.err));
    // Checked by itself, as a cause that was not found must not pass for one that comes early.
    EXPECT_GE(cause, 0);
    EXPECT_LT(cause, logs.log.index(LL_ERROR, c.line + path("dl/b")));
    EXPECT_TRUE(logs.log.has(LL_ERROR, "[Updater] Failed to save some files due to write errors."));
    EXPECT_EQ("old b", get(path("dl/b")));
    EXPECT_EQ((std::set<std::string>{"a", "b", "update.lst"}), run_dir_names(path("dl")));
  }
}

TEST_F(UpdateRun, AnnouncementsThatNeverBecomeRuns) {
  scenario(R"({"exit": 0})");
  start();
  // A well-formed digest, so that the name alone is the reason for refusal; the last list turns
  // this round with a fine name and a bad digest.
  const std::string good = md5_hex("x");
  // One list per rule. The pair "a" and "d/a" is refused because both would land on the same plain
  // name.
  const std::vector<std::vector<file_state_t>> refused = {
      {{"../x", 1, good}},   {{"a/", 1, good}}, {{"a/..", 1, good}},          {{"update.lst", 1, good}},
      {{"x.TMP", 1, good}},  {{"a\nb", 1, good}}, {{"a", 1, good}, {"d/a", 1, good}}, {{"a", 1, "xyz"}},
  };
  for (const auto& files : refused) {
    impl->on_snf_update("10-vxlbases", 5, 1, files);
  }
  impl->on_snf_update("99-other", 5, 1, {});
  impl->on_snf_update("NOPE\r\nERROR forged" + std::string(1500, 'p'), 5, 1, {});
  impl->on_snf_update("20-vxlunix", 5, 1, {});
  // Older and equal revisions are refused by the machine.
  impl->on_snf_update("10-vxlbases", 2, 1, {});
  impl->on_snf_update("10-vxlbases", 3, 1, {});
  // The announcements are handled on other threads; passing once through the io thread and once
  // through the strand lets them finish before the log is counted.
  agent.on_io([] {});
  std::promise<void> flushed;
  impl->strand().post([&] { flushed.set_value(); });
  flushed.get_future().wait();

  int invalid = 0;
  for (const auto& l : logs.log.lines())
    if (l.first == LL_ERROR && l.second.find("[Updater] Invalid file in announcement of 10-vxlbases: ") == 0) {
      ++invalid;
      // The line feed in "a\nb" must not reach the log as it is, or one announcement could write
      // two lines.
      EXPECT_EQ(std::string::npos, l.second.find('\n'));
    }
  // One line for each of the eight lists.
  EXPECT_EQ(8, invalid);
  EXPECT_TRUE(logs.log.has(LL_ERROR, "[Updater] Update for unknown product: 99-other"));
  // The server's id: escaped and cut.
  EXPECT_TRUE(logs.log.has(LL_ERROR, "[Updater] Update for unknown product: NOPE%0D%0AERROR forged" +
                                         std::string(1024 - 18, 'p') + "...(494 bytes more)"));
  EXPECT_TRUE(logs.log.has(LL_ERROR, "[Updater] Update for product that is not managed: 20-vxlunix"));
  EXPECT_TRUE(logs.log.has(LL_ERROR, "[Updater] Obsolete revision of 10-vxlbases: server offers 2; we have 3. "
                                     "Update failed."));
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Updater] Skipping pending update of 10-vxlbases because we already have "
                                      "this revision (3)"));
  EXPECT_EQ(upd::st_inactive, impl->state());
  // No list was accepted, so not even update.lst was written.
  EXPECT_EQ((std::set<std::string>{}), run_dir_names(path("dl")));
}

// A script with its own mirror fetches the files itself and asks the agent
// for nothing: the run needs no download from the server.
TEST_F(UpdateRun, AScriptWithItsOwnMirrorNeedsNoDownload) {
  struct case_t {
    const char* what;
    const char* answers;  // the mirror's, in turn
    bool ok;
  } cases[] = {
      {"mirror serves the announced files", R"([{"body": "BBB"}, {"body": "CCCCC"}])", true},
      {"mirror serves other bytes", R"([{"body": "BBB"}, {"body": "CCCCX"}])", false},
      {"mirror has no such file", R"([{"code": 404, "reason": "Not Found"}])", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The mirror reads its answers from this file, so it has to exist before the start.
    put("mirror.json", c.answers);
    http_test::py_double_t mirror;
    ASSERT_TRUE(mirror.start("stat_server.py", {path("mirror.json")}));
    const std::string url = "http://127.0.0.1:" + std::to_string(mirror.port);
    // The script is told to fetch b and c by itself and answers with the timestamp alone, so no
    // announced file is asked of the agent.
    scenario(R"({"fetch": {"b": ")" + url + R"(/b", "c": ")" + url +
             R"(/c"}, "answer": "timestamp", "check": true, "exit": 0})");
    start();
    impl->on_snf_update("10-vxlbases", 5, 1, offer());
    ASSERT_TRUE(wait_finished(1));
    EXPECT_EQ((std::vector<std::pair<bool, bool>>{{true, c.ok}}), finished_runs());
    EXPECT_EQ(0u, client->download_count());
    // One request is enough to wait for: in the 404 case the mirror has just a single answer, for
    // b.
    ASSERT_TRUE(mirror.wait_requests(1));
    EXPECT_NE(std::string::npos, mirror.requests()[0].find("\"path\": \"/b\"")) << mirror.requests()[0];
    ASSERT_TRUE(vx_test::eventually([&] { return impl->state() == upd::st_inactive; }, jobs_test::event_wait));
    EXPECT_EQ(c.ok ? 5u : 3u, impl->registry.bases->product.revision);
    if (c.ok) {
      EXPECT_NE(std::string::npos, recorded().find("\"stdin\": \"0a00\""));
      EXPECT_EQ("CCCCC", get(path("dl/c")));
      const auto& files = impl->registry.bases->files;
      ASSERT_EQ(3u, files.size());
      // The record is filled with the announced digests although the agent did not fetch the
      // files.
      EXPECT_EQ(md5_hex("CCCCC"), files[2].digest);
    }
  }
}

}  // namespace update_run_test
