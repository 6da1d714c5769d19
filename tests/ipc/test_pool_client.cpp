// The client pool against a Python listener: permanent connections, a
// listener that dies and comes back, connections asked for on demand and
// idle connections that expire.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_pool_client.h"
#include "ipc/vx_session.h"
#include "ipc/vx_session_state.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"
#include "tests/ipc/pool_test_util.h"

using namespace vexil::ipc;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace pool_client_test {

const VxTimeout kLong(20, VxTimeout::kSeconds);

// Members are built in the order written and destroyed in reverse: path needs dir, session needs
// pool, and handler outlives session because it is declared earlier. The pool keeps being used
// through the raw pointer for its counters, and the fixture itself never deletes it.
struct Fixture {
  vx_test::temp_dir_t dir;
  std::string path = dir.file("srv");
  pool_test::RecordingHandler handler;
  VxPersistentClientPoolManager* pool = new VxPersistentClientPoolManager(&VxIpcFactory::Instance());
  VxClientSession session{pool};

  Fixture() {
    pool->SetConnectionHandler(&handler);
    pool->SetTimings(VxTimeout(300, VxTimeout::kMilliseconds), VxTimeout(10, VxTimeout::kMilliseconds));
  }
  // Waits at most 20 seconds for a connection. Whatever it returns counts as active until the test
  // hands it back with ReleaseConnection.
  VxIfIPCPtr Get() { return session.GetState()->AquireConnection(session, VxDeadline(kLong)); }
};

TEST(VxPersistentClientPool, PermanentConnectionSurvivesAListenerRestart) {
  Fixture f;
  vx_test::ipc_log_capture_t log(vexil::base::LogClass::kWarn);
  // Held by pointer so that a second listener can later take over the same path within the test.
  std::unique_ptr<pool_test::PyPeer> listener(new pool_test::PyPeer({"listen", f.path}));
  ASSERT_EQ("listening", listener->Line());
  ConnSettings cs;
  cs.min = 1;
  ASSERT_TRUE(f.session.Open("local:" + f.path, cs));
  EXPECT_EQ("accepted", listener->Line());
  EXPECT_EQ(1u, f.pool->GetConnectionsCount());
  VxIfIPCPtr c = f.Get();
  EXPECT_TRUE(c->IsPermanent());
  // Handed back before the kill, so that the connection is idle when its peer goes away.
  f.session.ReleaseConnection(c);

  listener->Kill();  // the idle connection breaks
  // Waiting for the close callback comes first, since the log and the counters below are read
  // without polling.
  ASSERT_TRUE(f.handler.WaitClosed(1));
  bool paused = false;
  const std::string tail = ") make pause...";
  for (const std::string& m : log.messages(" WARN ")) {
    // The size test keeps the subtraction from wrapping around on messages shorter than the tail.
    const bool ends = m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
    // The break may be noticed in either of two ways, so either wording passes, but the pause tail
    // must end that same message.
    const bool what = m.find(" has been broken/closed on server side (poll revent=0x") != std::string::npos ||
                      m.find(" is probably broken (event=0x") != std::string::npos;
    paused = paused || (ends && what);
  }
  EXPECT_TRUE(paused) << log.text();
  EXPECT_EQ(0u, f.pool->GetConnectionsCount());
  // The count falls to 0 while the target stays at 1: a lost permanent connection is still wanted,
  // which is what brings about the reconnect.
  EXPECT_EQ(1u, f.pool->GetTarget());

  listener.reset(new pool_test::PyPeer({"listen", f.path}));
  ASSERT_EQ("listening", listener->Line());
  c = f.Get();  // the loop is poked while the request waits and reconnects
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsOpen());
  EXPECT_EQ("accepted", listener->Line());
  f.session.ReleaseConnection(c);
}

TEST(VxPersistentClientPool, OnDemandConnectionsAndIdleExpiry) {
  Fixture f;
  pool_test::PyPeer listener({"listen", f.path});
  ASSERT_EQ("listening", listener.Line());
  ConnSettings cs;  // min 0: nothing is opened up front
  ASSERT_TRUE(f.session.Open("local:" + f.path, cs));
  EXPECT_EQ(0u, f.pool->GetConnectionsCount());
  EXPECT_EQ(0u, f.pool->GetTarget());

  VxIfIPCPtr a = f.Get();
  EXPECT_EQ(1u, f.pool->GetTarget());
  EXPECT_FALSE(a->IsPermanent());
  // a is still out, so this request cannot reuse it and raises the target from 1 to 2.
  VxIfIPCPtr b = f.Get();
  EXPECT_EQ(2u, f.pool->GetTarget());
  EXPECT_EQ(2, f.pool->GetActiveCounter().Count());

  // a comes back already expired while b is still out.
  const int a_fd = a->GetHandle();
  a->RenewExpiry(0);
  f.session.ReleaseConnection(a);
  ASSERT_TRUE(f.handler.WaitClosed(1));
  EXPECT_EQ(a_fd, f.handler.Closed()[0]);
  // The loop lowers the target right after the close.
  vx_test::eventually([&] { return f.pool->GetTarget() == 1; }, std::chrono::seconds(20));
  EXPECT_EQ(1, f.pool->GetActiveCounter().Count());
  EXPECT_EQ(1u, f.pool->GetConnectionsCount());
  // This is the real check of the target, as the result of the polling above is not looked at.
  EXPECT_EQ(1u, f.pool->GetTarget());
  f.session.ReleaseConnection(b);
  EXPECT_EQ(0, f.pool->GetActiveCounter().Count());
}

TEST(VxPersistentClientPool, NoServerAtOpenStillOpensAndTimesOut) {
  Fixture f;
  ConnSettings cs;
  cs.min = 1;
  ASSERT_TRUE(f.session.Open("local:" + f.path, cs));  // nobody listens yet
  EXPECT_EQ(0u, f.pool->GetConnectionsCount());
  // Calls AquireConnection directly, because Get would wait 20 seconds before timing out instead
  // of 1.
  EXPECT_THROW(f.session.GetState()->AquireConnection(f.session, VxDeadline(VxTimeout(1, VxTimeout::kSeconds))),
               vexil::base::VxTimedOut);
}

}  // namespace pool_client_test
