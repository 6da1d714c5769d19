// Sessions and the common pool manager: address resolution (pid files
// included), settings checks, the connect timeout, re-initialisation,
// the protocol table and the statistics file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_persistent.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_session.h"
#include "ipc/vx_session_state.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

using namespace vexil::ipc;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace session_test {

// A pool manager of the common kind that records what the session level
// asks of the derived pools.
class RecordingPool : public VxPersistentPoolManager {
 public:
  RecordingPool() : VxPersistentPoolManager(&VxIpcFactory::Instance()) {}
  // Stops the maintainer loop while the overrides below still exist. Once the derived part is
  // gone, a virtual call from that loop would no longer reach them. OneMaintainerAtATime relies on
  // this, because it ends with a maintainer still running.
  ~RecordingPool() override { StopLoop(); }
  bool CancelThread(pthread_t) override { return false; }
  bool WaitForChange(const VxDeadline&) override { return true; }
  VxIfIPCPtr GetReady(const VxDeadline&) override { return VxIfIPCPtr(); }
  bool CreatePool(bool, bool) override {
    // Counts the calls so that a test can show that a rejected Open never got as far as building a
    // pool.
    ++created;
    return create_result;
  }
  std::uint32_t GetConnectionsCount() override { return 0; }
  // Keeps only the latest list. If Reinit finds no difference, the list stays as the previous call
  // left it.
  void RemoveAddresses(const VxAddressList& a) override { removed = a; }
  void AddAddresses(const VxAddressList& a) override { added = a; }
  void OnMaintainStep() override {}
  bool AddPollEntries(VxWaitList&) override { return false; }
  void OnEntryReady(VxWaitEntry&) override {}
  void ProcessEstablishedPool(VxWaitEntry&) override {}
  bool IsSlicedWait() override { return false; }

  int created = 0;
  bool create_result = true;
  VxAddressList removed, added;
};

// The tests hand it a pool made with new and never delete that pool themselves, so they count on
// the session to own it.
class Session : public VxServerSession {
 public:
  explicit Session(VxIfSessionPoolManager* p) : VxServerSession(p) {}
};

// Open turns each spec into zero or more addresses, keeping the order of the specs and of the
// lines inside a pid file. A pid file that cannot be read costs only its own addresses and an
// ERROR line. The rest are still used and Open returns true.
TEST(VxSession, OpenResolvesPidFilesAndSpecs) {
  vx_test::temp_dir_t dir;
  vx_test::ipc_log_capture_t log;
  const std::string pid = dir.file("agent.pid");
  const std::string sock = dir.file("a:b");  // a path holding ':' reads as inet
  // The first line is the pid and each later line is one address. A line without a colon becomes a
  // local socket. Otherwise the last colon splits host from port, so "::1:3009" gives host "::1"
  // and port "3009".
  vx_test::write_file(pid, "1234\n" + dir.file("sock") + "\n127.0.0.1:3009\n::1:3009\n" + sock + "\n");
  RecordingPool* pool = new RecordingPool;
  Session s(pool);
  std::vector<std::string> out;
  ConnSettings cs;
  // The second prefix, in upper case with spaces around it, must still be taken as a pid file. The
  // ERROR line checked below proves that it was opened as one.
  EXPECT_TRUE(s.Open(VxAddressList{"pid:" + pid, " PID :" + dir.file("missing.pid"), "local:" + dir.file("x")}, cs,
                     &out));
  // The missing pid file leaves no gap: four entries come from the first file and the fifth from
  // the plain local spec.
  const std::vector<std::string> expected = {"local:" + dir.file("sock"), "inet:3009@127.0.0.1", "inet:3009@::1",
                                             "inet:b@" + dir.file("a"), "local:" + dir.file("x")};
  EXPECT_EQ(expected, out);
  EXPECT_EQ(pool->GetAddressText(), "local:" + dir.file("sock") + ", inet:3009@127.0.0.1, inet:3009@::1, inet:b@" +
                                        dir.file("a") + ", local:" + dir.file("x"));
  EXPECT_TRUE(log.contains(" ERROR ", "Error during load and parse pid file '" + dir.file("missing.pid") +
                                          "':can not open file for reading:No such file or directory"));
  EXPECT_EQ("Opened State", s.GetState()->Name());

  // A pid file with its pid line only adds nothing; an empty one is an error.
  vx_test::write_file(dir.file("only.pid"), "1234\n");
  vx_test::write_file(dir.file("empty.pid"), "");
  Session t(new RecordingPool);
  // The vector still holds the five addresses of the first Open. Finding it empty afterwards shows
  // that Open replaces the content and does not append to it.
  EXPECT_TRUE(t.Open(VxAddressList{"pid:" + dir.file("only.pid"), "pid:" + dir.file("empty.pid")}, cs, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains(" WARN ", "Can not find any address in pid file '" + dir.file("only.pid") + "'"));
  EXPECT_TRUE(log.contains(" ERROR ", "Error during load and parse pid file '" + dir.file("empty.pid") +
                                          "':can not find pid number"));
}

// The bad spec comes second, after a valid one, so the test fails if Open starts acting on
// addresses before it has looked at the whole list. The case "pidx:" shows that a prefix merely
// beginning with "pid" is not enough.
TEST(VxSession, RejectedSpecThrowsBeforeTheStateIsTouched) {
  vx_test::temp_dir_t dir;
  vx_test::ipc_log_capture_t log;
  RecordingPool* pool = new RecordingPool;
  Session s(pool);
  for (const std::string& bad : std::vector<std::string>{"pidx:" + dir.file("p"), "nonsense"}) {
    try {
      s.Open(VxAddressList{"local:" + dir.file("ok"), bad}, ConnSettings());
      ADD_FAILURE() << bad;
    } catch (const vexil::base::VxParameterError& e) {
      EXPECT_EQ("Session::Open: the 'address' parameter contains invalid value '" + bad + "'", std::string(e.what()));
    }
    EXPECT_TRUE(log.contains(" ERROR ", "can`t create incorrect address: " + bad));
  }
  EXPECT_EQ(0, pool->created);
  EXPECT_EQ("Initial State", s.GetState()->Name());
}

// A max of 0 is exempt from the comparison with min, which is why 5/0 passes while 5/3 is refused.
// The largest accepted max is 65535, and equal bounds are allowed.
TEST(ConnSettings, Check) {
  struct Case {
    std::uint32_t min, max;
    std::string error;
  };
  const Case cases[] = {
      {0, 0, ""},
      {5, 0, ""},
      {1, 65535, ""},
      {3, 3, ""},
      {1, 65536, "ConnSettings::Check: the 'max number of connections' parameter contains invalid value '65536(too much)'"},
      {5, 3, "ConnSettings::Check: the 'min is greater than max' parameter contains invalid value '5>3'"},
  };
  for (const Case& c : cases) {
    ConnSettings s;
    s.min = c.min;
    s.max = c.max;
    std::string error;
    try {
      s.Check();
    } catch (const vexil::base::VxParameterError& e) {
      error = e.what();
    }
    EXPECT_EQ(c.error, error) << c.min << "/" << c.max;
  }
}

TEST(VxSessionPoolManager, ConnectTimeoutFromEnvironment) {
  const char* old = std::getenv("VX_CONNECT_TIMEOUT");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  struct Case {
    const char* value;  // null: unset
    VxTimeout expected;
  };
  // Unset gives ten seconds, but set and empty gives zero, as does text with no leading digits.
  // Digits are read up to the first other character, so "12ab" is 12. Values are capped at four
  // hours: 99999 becomes 14400 seconds. A value of -1 means no limit.
  const Case cases[] = {
      {nullptr, VxTimeout(10, VxTimeout::kSeconds)},
      {"3", VxTimeout(3, VxTimeout::kSeconds)},
      {"-1", vexil::base::kTimeoutInfinite},
      {"abc", VxTimeout(0, VxTimeout::kSeconds)},
      {"", VxTimeout(0, VxTimeout::kSeconds)},
      {"12ab", VxTimeout(12, VxTimeout::kSeconds)},
      {"99999", VxTimeout(4 * 3600, VxTimeout::kSeconds)},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("VX_CONNECT_TIMEOUT", c.value, 1);
    else
      ::unsetenv("VX_CONNECT_TIMEOUT");
    // A new pool for each case, built after the variable is set, so that it starts out with this
    // case's value.
    VxPersistentServerPoolManager pool(&VxIpcFactory::Instance());
    EXPECT_EQ(c.expected.ToString(), pool.GetConnectTimeout().ToString()) << (c.value ? c.value : "(unset)");
  }
  if (old)
    ::setenv("VX_CONNECT_TIMEOUT", saved.c_str(), 1);
  else
    ::unsetenv("VX_CONNECT_TIMEOUT");
}

TEST(VxSessionPoolManager, InitAndReinitAddressLists) {
  RecordingPool pool;
  ConnSettings cs;
  // Only neighbouring duplicates are merged. The second A goes because it follows an A, while the
  // last one stays because B stands between them.
  EXPECT_TRUE(pool.Init(VxAddressList{"A", "A", "B", "A"}, cs, true));
  EXPECT_EQ("A, B, A", pool.GetAddressText());

  // A second Init replaces the list, so the Reinit that follows compares equal lists and must
  // report nothing to either hook.
  pool.Init(VxAddressList{"A", "B"}, cs, true);
  EXPECT_TRUE(pool.Reinit(VxAddressList{"A", "B"}, cs, true));
  EXPECT_TRUE(pool.removed.empty());
  EXPECT_TRUE(pool.added.empty());

  // Going from A, B to B, C passes on only the differences: A is removed, C is added, and B
  // appears in neither list, so its connections are not disturbed.
  EXPECT_TRUE(pool.Reinit(VxAddressList{"B", "C"}, cs, true));
  EXPECT_EQ(VxAddressList{"A"}, pool.removed);
  EXPECT_EQ(VxAddressList{"C"}, pool.added);
  EXPECT_EQ("B, C", pool.GetAddressText());

  pool.CloseAll();
  EXPECT_EQ("", pool.GetAddressText());
}

// A second start while the loop runs is an error, not a silent no-op. The DEBUG line is written by
// the maintainer thread, so it can be checked reliably only after StopMaintainer has joined that
// thread.
TEST(VxPersistentPoolManager, OneMaintainerAtATime) {
  vx_test::ipc_log_capture_t log;
  RecordingPool pool;
  EXPECT_TRUE(pool.RunMaintainer());
  EXPECT_THROW(pool.RunMaintainer(), vexil::base::VxException);
  EXPECT_TRUE(pool.StopMaintainer());  // joins the loop
  EXPECT_FALSE(pool.IsMaintained());
  EXPECT_TRUE(log.contains(" DEBUG ", "VxMaintainThread: catch stop thread"));
  EXPECT_TRUE(pool.RunMaintainer());  // and may start again
}

TEST(VxSessionPoolManager, CloseFirstAndCountedClose) {
  RecordingPool pool;
  VxConnectionList list;
  list.push_back(VxIfIPCPtr());
  for (int i = 0; i < 3; ++i) list.push_back(VxIpcFactory::Instance().CreateIpc("", "local:/nowhere"));
  // Empty entries are dropped without counting towards the number to close, so even a count of 0
  // removes the leading one. The next call closes two of the three real connections and leaves
  // one.
  pool.CloseFirst(list, 0);
  EXPECT_EQ(3u, list.size());  // only the empty entry went
  pool.CloseFirst(list, 2);
  EXPECT_EQ(1u, list.size());

  // A counted close with nothing in use stays at zero and still tells waiters.
  pool.ICloseConnection(list.front(), true);
  EXPECT_EQ(0, pool.GetActiveCounter().Count());
  // The deadline is infinite, so this line returns only if the close above has already posted its
  // event. Without the event the test hangs here instead of failing.
  EXPECT_EQ(kEventConnectionClosed, pool.GetPoolEvent().Wait(vexil::base::kDeadlineInfinite).code);
}

// The table is keyed by the id alone. Registering b fails because a holds 0x2003, which the log
// prints as 8195, and deregistering b then removes the entry made for a. A negative id is an
// ordinary key.
TEST(VxServerSession, ProtocolTable) {
  struct Proto : VxServerProtocol {
    explicit Proto(std::int32_t i) : id(i) {}
    VxDdpUnit* CreateUnit() override { return new VxDdpUnit; }
    bool IsComplete() override { return true; }
    std::int32_t GetId() override { return id; }
    bool BuildResponse(VxDdpUnit&, VxDdpUnit&) override { return true; }
    std::int32_t id;
  };
  vx_test::ipc_log_capture_t log;
  Session s(new RecordingPool);
  Proto a(0x2003), b(0x2003), c(-1);
  EXPECT_TRUE(s.Register(&a));
  EXPECT_FALSE(s.Register(&b));
  EXPECT_TRUE(log.contains(" WARN ", "S-Session::Register - a protocol (id=8195) already has been registred"));
  EXPECT_TRUE(s.Register(&c));
  EXPECT_TRUE(s.Deregister(&b));  // the id decides
  EXPECT_FALSE(s.Deregister(&a));
  EXPECT_TRUE(log.contains(" WARN ", "S-Session::Deregister - a protocol (id=8195) has not been registred"));
  EXPECT_TRUE(s.Deregister(&c));
  try {
    s.Register(nullptr);
    ADD_FAILURE();
  } catch (const vexil::base::VxParameterError& e) {
    EXPECT_STREQ("ServerSession::Register: the 'theProto' parameter contains invalid value 'null'", e.what());
  }
}

// A settable clock for the statistics period.
std::int64_t g_fake_seconds = 0;
// Microseconds stay at zero so that periods come out in whole seconds and the rates divide evenly.
void fake_clock(std::int64_t& sec, std::int64_t& usec) {
  sec = g_fake_seconds;
  usec = 0;
}

// Gives the expected date text from an independent implementation. The result keeps the newline
// written by print, which is why the comparisons add one to the line they read.
std::string python_ctime(std::int64_t t) {
  std::string out, err;
  vx_test::run_program(
      {"/usr/bin/env", "TZ=UTC", "/usr/bin/python3", "-c", "import time; print(time.ctime(" + std::to_string(t) + "))"},
      out, err);
  return out;
}

TEST(VxSessionPoolManager, DumpStatistics) {
  vx_test::temp_dir_t dir;
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::int64_t t0 = 1700000000;
  g_fake_seconds = t0;
  // The clock is process-wide. The pool lives in an inner scope, so it is destroyed before the old
  // clock is put back.
  vexil::base::VxClockFn old_clock = vexil::base::SetVxClock(&fake_clock);
  {
    VxPersistentServerPoolManager pool(&VxIpcFactory::Instance());
    ConnSettings cs;
    pool.Init(VxAddressList(), cs, true);
    pool.DumpStatistics(dir.file("off"));
    EXPECT_FALSE(std::ifstream(dir.file("off")).good());

    cs.statistics = true;
    pool.Init(VxAddressList(), cs, true);  // the period starts now
    // The sum is 90061 seconds, one of each unit, so a mix-up between days, hours, minutes and
    // seconds would show in "1d 1h 1m 1s".
    g_fake_seconds = t0 + 86400 + 3600 + 60 + 1;
    const std::string path = dir.file("stat");
    pool.DumpStatistics(path);
    // Six closes within the three seconds added below must give a rate of 2 per second.
    for (int i = 0; i < 6; ++i) pool.CloseConnection(VxIpcFactory::Instance().CreateIpc("", "local:/nowhere"));
    g_fake_seconds += 3;
    // The second dump is appended to the same file. It covers only the time since the first dump,
    // so its period is 3 seconds and not 90064.
    pool.DumpStatistics(path);

    std::istringstream in(vx_test::read_file(path));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // Each dump writes eight lines, so the second one begins at index 8. Its period is at 8 + 3 =
    // 11 and its closed count at 8 + 5 = 13, the highest index read here.
    ASSERT_GE(lines.size(), 14u);
    EXPECT_EQ(std::string(70, '='), lines[0]);
    EXPECT_EQ("start:  " + python_ctime(t0), lines[1] + "\n");
    EXPECT_EQ("curr:   " + python_ctime(t0 + 90061), lines[2] + "\n");
    EXPECT_EQ("period: 1d 1h 1m 1s", lines[3]);
    EXPECT_EQ("", lines[4]);
    EXPECT_EQ("closed: 0 (0 num/sec)", lines[5]);
    EXPECT_EQ("total created = 0 (0 num/sec)", lines[6]);
    EXPECT_EQ("max rea=0 est=0 don=0 act=0", lines[7]);
    EXPECT_EQ("period: 0d 0h 0m 3s", lines[11]);
    EXPECT_EQ("closed: 6 (2 num/sec)", lines[13]);
  }
  vexil::base::SetVxClock(old_clock);
  if (old_tz)
    ::setenv("TZ", saved_tz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace session_test
