// The server pool with real clients: accepting, handing out connections with
// a request waiting, closes, the accept limit, cancellation of waiting
// threads, the maintenance thread's end and the session's destruction.
#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <memory>
#include <thread>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_session.h"
#include "ipc/vx_session_state.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"
#include "tests/ipc/pool_test_util.h"

using namespace vexil::ipc;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace pool_server_test {

const VxTimeout kLong(20, VxTimeout::kSeconds);

class Session : public VxServerSession {
 public:
  explicit Session(VxIfSessionPoolManager* p) : VxServerSession(p) {}
};

// A server pool whose loop hook can be made to throw.
class ThrowingPool : public VxPersistentServerPoolManager {
 public:
  ThrowingPool() : VxPersistentServerPoolManager(&VxIpcFactory::Instance()) {}
  ~ThrowingPool() override { StopLoop(); }
  void OnMaintainStep() override {
    if (fail) throw std::runtime_error("hook failed");
    VxPersistentServerPoolManager::OnMaintainStep();
  }
  std::atomic<bool> fail{false};
};

std::string read2(const VxIfIPCPtr& c) {
  char buf[2];
  c->Receive(boost::asio::buffer(buf, 2), kLong);
  return std::string(buf, 2);
}

// A session of a server pool that listens on a path in a directory of its
// own, with a handler that records the connections the pool opens and closes.
struct ServedPool {
  ServedPool() : ServedPool(new VxPersistentServerPoolManager(&VxIpcFactory::Instance())) {}
  // The session takes the pool, which may be a subclass or set up beforehand.
  explicit ServedPool(VxPersistentServerPoolManager* manager) : pool(manager), s(manager) {
    pool->SetConnectionHandler(&handler);
  }

  bool Open(const ConnSettings& cs = ConnSettings()) { return s.Open("local:" + path, cs); }

  // The arguments of the request peer for n clients of the listening path.
  std::vector<std::string> Clients(int n) const { return {"clients", path, std::to_string(n)}; }

  // The peer's clients have connected and the pool has accepted `accepted`
  // connections in all.
  ::testing::AssertionResult Connected(pool_test::PyPeer& peer, std::size_t accepted) {
    const std::string line = peer.Line();
    if (line != "connected") return ::testing::AssertionFailure() << "the peer printed \"" << line << "\"";
    if (!handler.WaitOpened(accepted))
      return ::testing::AssertionFailure() << "the pool accepted " << handler.Opened().size() << " of " << accepted;
    return ::testing::AssertionSuccess();
  }

  // The next connection with a request, waiting for it up to kLong.
  VxIfIPCPtr Acquire() { return s.GetState()->AquireConnection(s, VxDeadline(kLong)); }

  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* const pool;
  Session s;
  const std::string path = dir.file("s");
};

// How a wait of the session for a request without deadline ended: "returned",
// or the text of the exception E that ended it.
template <class E = std::exception>
std::string AcquireOutcome(Session& s) {
  try {
    s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
    return "returned";
  } catch (const E& e) {
    return e.what();
  }
}

void AwaitWaitingWorkers(const VxPersistentServerPoolManager& pool, int n) {
  while (pool.GetWaitingWorkers() < n) std::this_thread::yield();
}

TEST(VxPersistentServerPool, AcceptsHandsOutTheReadyOneAndSeesCloses) {
  ServedPool srv;
  ASSERT_TRUE(srv.Open());
  pool_test::PyPeer clients(srv.Clients(3));
  ASSERT_TRUE(srv.Connected(clients, 3));
  const std::vector<int> fds = srv.handler.Opened();

  ASSERT_TRUE(clients.Command("send 1 c1"));
  VxIfIPCPtr c = srv.Acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(fds[1], c->GetHandle());
  EXPECT_EQ("c1", read2(c));
  EXPECT_EQ(1, srv.pool->GetActiveCounter().Count());
  srv.s.ReleaseConnection(c);
  EXPECT_EQ(0, srv.pool->GetActiveCounter().Count());

  // The same connection serves the next request after its release.
  ASSERT_TRUE(clients.Command("send 1 d1"));
  c = srv.Acquire();
  EXPECT_EQ("d1", read2(c));
  srv.s.ReleaseConnection(c);

  ASSERT_TRUE(clients.Command("close 2"));
  ASSERT_TRUE(srv.handler.WaitClosed(1));
  EXPECT_EQ(fds[2], srv.handler.Closed()[0]);

  // Closed, then opened again: it serves again.
  EXPECT_TRUE(srv.s.Close());
  EXPECT_EQ("Closed State", srv.s.GetState()->Name());
  ASSERT_TRUE(srv.Open());
  pool_test::PyPeer again(srv.Clients(1));
  ASSERT_EQ("connected", again.Line());
  ASSERT_TRUE(again.Command("send 0 e0"));
  c = srv.Acquire();
  EXPECT_EQ("e0", read2(c));
  srv.s.ReleaseConnection(c);
}

// A peer that closes while its connection is in use is seen once the
// connection is released, although no worker waits for requests then.
TEST(VxPersistentServerPool, ACloseWhileInUseIsSeenAtTheRelease) {
  vx_test::ipc_log_capture_t log;
  ServedPool srv;
  ASSERT_TRUE(srv.Open());
  pool_test::PyPeer clients(srv.Clients(1));
  ASSERT_TRUE(srv.Connected(clients, 1));

  ASSERT_TRUE(clients.Command("send 0 c0"));
  VxIfIPCPtr c = srv.Acquire();
  EXPECT_EQ("c0", read2(c));
  ASSERT_TRUE(clients.Command("close 0"));
  // The loop's one report of the close comes while the connection is in use.
  const auto noticed = [&log] {
    for (const std::string& line : log.lines())
      if (line.find("is in use: its peer's close is looked at on its release") != std::string::npos) return true;
    return false;
  };
  vx_test::eventually(noticed, std::chrono::seconds(20), std::chrono::milliseconds(10));
  ASSERT_TRUE(noticed());
  srv.s.ReleaseConnection(c);
  ASSERT_TRUE(srv.handler.WaitClosed(1));
  EXPECT_EQ(srv.handler.Opened(), srv.handler.Closed());
}

// Two requests in one send: the first read takes the second one along
// from the socket, and the released connection must still be handed out for
// it although its descriptor shows nothing more to read.
TEST(VxPersistentServerPool, ARequestAlreadyReadIsHandedOutAfterTheRelease) {
  ServedPool srv;
  ASSERT_TRUE(srv.Open());
  pool_test::PyPeer client(srv.Clients(1));
  ASSERT_EQ("connected", client.Line());
  ASSERT_TRUE(client.Command("send 0 a1b1"));
  VxIfIPCPtr c = srv.Acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ("a1", read2(c));
  srv.s.ReleaseConnection(c);
  c = srv.Acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ("b1", read2(c));
  srv.s.ReleaseConnection(c);
}

// Requests arriving together are reported by one wait of the loop: every
// one of them is handed out, and listeners ready together all accept.
TEST(VxPersistentServerPool, EverythingReadyAtOnceIsServed) {
  ServedPool srv;
  const std::string a = srv.dir.file("a"), b = srv.dir.file("b");
  ASSERT_TRUE(srv.s.Open(VxAddressList{"local:" + a, "local:" + b}, ConnSettings()));
  pool_test::PyPeer on_a({"clients", a, "3"});
  pool_test::PyPeer on_b({"clients", b, "3"});
  ASSERT_EQ("connected", on_a.Line());
  ASSERT_TRUE(srv.Connected(on_b, 6));

  for (int round = 0; round < 3; ++round) {
    const std::string text = "q" + std::to_string(round);
    ASSERT_TRUE(on_a.Command("sendall " + text));
    ASSERT_TRUE(on_b.Command("sendall " + text));
    std::vector<VxIfIPCPtr> taken;
    for (int i = 0; i < 6; ++i) {
      VxIfIPCPtr c = srv.Acquire();
      ASSERT_TRUE(c);
      EXPECT_EQ(text, read2(c));
      for (const VxIfIPCPtr& t : taken) EXPECT_NE(t, c);
      taken.push_back(c);
    }
    for (const VxIfIPCPtr& c : taken) srv.s.ReleaseConnection(c);
  }
  EXPECT_EQ(0, srv.pool->GetActiveCounter().Count());
}

// A closed connection's descriptor number is soon given to the next client:
// the new connection is watched as a connection of its own.
TEST(VxPersistentServerPool, AReusedDescriptorNumberIsWatchedAfresh) {
  ServedPool srv;
  ASSERT_TRUE(srv.Open());
  for (int round = 0; round < 3; ++round) {
    pool_test::PyPeer client(srv.Clients(1));
    ASSERT_TRUE(srv.Connected(client, static_cast<std::size_t>(round) + 1));
    const std::string text = "r" + std::to_string(round);
    ASSERT_TRUE(client.Command("send 0 " + text));
    VxIfIPCPtr c = srv.Acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(text, read2(c));
    srv.pool->CloseConnection(c);  // the number is free for the next round's client
  }
  EXPECT_EQ(0, srv.pool->GetActiveCounter().Count());
}

// Idle workers wait together on the connections, and requests arriving
// together reach every idle worker, each on a connection of its own. A peer
// closing an idle connection meanwhile is reported and leaves the waiting
// workers waiting.
TEST(VxPersistentServerPool, WaitingWorkersShareRequestsAndSeeCloses) {
  ServedPool srv;
  ASSERT_TRUE(srv.Open());
  pool_test::PyPeer clients(srv.Clients(5));
  ASSERT_TRUE(srv.Connected(clients, 5));
  const std::vector<int> fds = srv.handler.Opened();

  const int kWorkers = 4;
  std::mutex mutex;
  std::condition_variable all_held;
  int held = 0;
  std::vector<std::pair<int, std::string>> served;  // descriptor, request
  // Each waits with a deadline: a test body that returns early joins them.
  std::vector<std::unique_ptr<vx_test::guarded_thread_t>> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back(new vx_test::guarded_thread_t([&] {
      VxIfIPCPtr c = srv.Acquire();
      const std::string text = read2(c);
      // Each keeps its connection until every one has one: no worker
      // serves two requests in turn.
      std::unique_lock<std::mutex> lock(mutex);
      served.emplace_back(c->GetHandle(), text);
      if (++held == kWorkers) all_held.notify_all();
      all_held.wait_for(lock, std::chrono::seconds(20), [&] { return held == kWorkers; });
      lock.unlock();
      srv.s.ReleaseConnection(c);
    }, nullptr));
  AwaitWaitingWorkers(*srv.pool, kWorkers);

  ASSERT_TRUE(clients.Command("close 4"));
  ASSERT_TRUE(srv.handler.WaitClosed(1));
  EXPECT_EQ(fds[4], srv.handler.Closed()[0]);
  EXPECT_EQ(kWorkers, srv.pool->GetWaitingWorkers());

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(clients.Command("send " + std::to_string(i) + " w" + std::to_string(i)));
  for (auto& t : workers) t->join();
  ASSERT_EQ(static_cast<std::size_t>(kWorkers), served.size());
  std::sort(served.begin(), served.end(), [](const std::pair<int, std::string>& x,
                                             const std::pair<int, std::string>& y) { return x.second < y.second; });
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(fds[static_cast<std::size_t>(i)], served[static_cast<std::size_t>(i)].first);
    EXPECT_EQ("w" + std::to_string(i), served[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(0, srv.pool->GetActiveCounter().Count());
  EXPECT_EQ(0, srv.pool->GetWaitingWorkers());
}

TEST(VxPersistentServerPool, AcceptLimitKeepsListenersOutOfThePoll) {
  ServedPool srv;
  ConnSettings cs;
  cs.max = 2;
  ASSERT_TRUE(srv.Open(cs));
  pool_test::PyPeer two(srv.Clients(2));
  ASSERT_TRUE(srv.Connected(two, 2));
  pool_test::PyPeer third(srv.Clients(1));
  ASSERT_EQ("connected", third.Line());  // waits in the listen backlog

  // Several passes of the loop go by; none of them accepts the third.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(two.Command("send 0 r" + std::to_string(round)));
    VxIfIPCPtr c = srv.Acquire();
    EXPECT_EQ("r" + std::to_string(round), read2(c));
    srv.s.ReleaseConnection(c);  // a released connection still counts
  }
  EXPECT_EQ(2u, srv.handler.Opened().size());

  // Closing one makes room.
  ASSERT_TRUE(two.Command("send 1 x1"));
  VxIfIPCPtr c = srv.Acquire();
  srv.pool->CloseConnection(c);
  ASSERT_TRUE(srv.handler.WaitOpened(3));
}

TEST(VxPersistentServerPool, OnlyUnbindableAddressesFailTheOpen) {
  vx_test::temp_dir_t dir;
  vx_test::ipc_log_capture_t log;
  const std::string bad = "local:" + dir.file("no/such/dir/s");
  Session s(new VxPersistentServerPoolManager(&VxIpcFactory::Instance()));
  EXPECT_TRUE(s.Open(VxAddressList{bad, "local:" + dir.file("ok")}, ConnSettings()));
  bool logged = false;
  for (const std::string& m : log.messages(" ERROR "))
    logged = logged || m.find("can`t create a listening connection at " + bad + ": ") == 0;
  EXPECT_TRUE(logged);

  Session t(new VxPersistentServerPoolManager(&VxIpcFactory::Instance()));
  try {
    t.Open(bad, ConnSettings());
    ADD_FAILURE();
  } catch (const vexil::base::VxException& e) {
    EXPECT_STREQ("SessionState::Open - cannot initialize connections pool", e.what());
  }
  EXPECT_EQ("Initial State", t.GetState()->Name());
}

TEST(VxPersistentServerPool, CancelThread) {
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetTimings(VxTimeout(300, VxTimeout::kMilliseconds), VxTimeout(10, VxTimeout::kMilliseconds));
  ServedPool srv(pool);
  Session& s = srv.s;
  ASSERT_TRUE(srv.Open());

  // A thread waiting in GetReady is freed.
  std::promise<std::string> waited;
  std::thread waiter([&] { waited.set_value(AcquireOutcome(s)); });
  AwaitWaitingWorkers(*pool, 1);
  EXPECT_TRUE(s.CancelThread(waiter.native_handle()));
  EXPECT_EQ("PP-Manager::GetReady: thread has been canceled", waited.get_future().get());
  waiter.join();

  // A thread that is not waiting: no acknowledgement, and its next wait ends.
  std::promise<void> asked;
  std::promise<std::string> later;
  std::thread idle([&] {
    asked.get_future().wait();
    later.set_value(AcquireOutcome(s));
  });
  vx_test::ipc_log_capture_t log;
  EXPECT_FALSE(s.CancelThread(idle.native_handle()));
  asked.set_value();
  EXPECT_EQ("PP-Manager::GetReady: thread has been canceled", later.get_future().get());
  idle.join();
  EXPECT_EQ(1u, log.messages(" WARN ").size());
  EXPECT_TRUE(s.CancelThread(0));

  // Of several waiting threads only the one named leaves, and the others go
  // on waiting.
  std::vector<std::promise<std::string>> results(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&s, &results, i] { results[static_cast<std::size_t>(i)].set_value(AcquireOutcome(s)); });
  AwaitWaitingWorkers(*pool, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.CancelThread(waiters[static_cast<std::size_t>(i)].native_handle()));
    EXPECT_EQ("PP-Manager::GetReady: thread has been canceled",
              results[static_cast<std::size_t>(i)].get_future().get());
    EXPECT_EQ(2 - i, pool->GetWaitingWorkers());
  }
  for (std::thread& t : waiters) t.join();
}

TEST(VxPersistentServerPool, AThrowingHookEndsTheLoopNotTheProcess) {
  vx_test::ipc_log_capture_t log;
  ThrowingPool* pool = new ThrowingPool;
  ServedPool srv(pool);
  Session& s = srv.s;
  ASSERT_TRUE(srv.Open());
  std::promise<std::string> waited;
  std::thread waiter([&] { waited.set_value(AcquireOutcome<vexil::base::VxThreadCanceled>(s)); });
  AwaitWaitingWorkers(*pool, 1);
  pool->fail = true;
  pool->NotifyMaintainer();
  EXPECT_EQ("PP-Manager::GetReady - destroy: thread has been canceled", waited.get_future().get());
  waiter.join();
  EXPECT_TRUE(log.contains(" FATAL ", "(Server) MaintainThread::run exception(hook failed)"));
  // Later waiters do not hang either.
  try {
    s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
    ADD_FAILURE();
  } catch (const vexil::base::VxThreadCanceled&) {
  }
  EXPECT_TRUE(s.Close());  // joins the ended thread
}

TEST(VxPersistentServerPool, DestroyingTheSessionFreesAWaiter) {
  vx_test::temp_dir_t dir;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  std::unique_ptr<Session> s(new Session(pool));
  ASSERT_TRUE(s->Open("local:" + dir.file("s"), ConnSettings()));
  std::promise<std::string> waited;
  Session* raw = s.get();
  // Runs as an execution in flight would: it holds the pool and counts itself.
  VxPoolManagerPtr held = raw->GetPoolManager();
  std::shared_ptr<RefCounter> exec = raw->GetExecCounter();
  exec->Enter();
  std::thread waiter([&waited, held, exec] {
    try {
      held->GetReady(vexil::base::kDeadlineInfinite);
      waited.set_value("returned");
    } catch (const std::exception& e) {
      waited.set_value(e.what());
    }
    exec->Leave();
  });
  AwaitWaitingWorkers(*pool, 1);
  s.reset();
  EXPECT_EQ("PP-Manager::GetReady - destroy: thread has been canceled", waited.get_future().get());
  waiter.join();
}

TEST(VxPersistentServerPool, ARequestOfASuspendedSessionWaitsForTheResume) {
  ServedPool srv;
  Session& s = srv.s;
  ASSERT_TRUE(srv.Open());
  ASSERT_TRUE(s.Suspend());
  std::promise<std::string> waited;
  vx_test::guarded_thread_t sleeper(
      [&] {
        try {
          s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
          waited.set_value("returned");
        } catch (const vexil::base::VxNeedRecall& e) {
          waited.set_value(e.what() + std::string(" in ") + s.GetState()->Name());
        } catch (const std::exception& e) {
          waited.set_value(e.what());
        }
      },
      [&] { s.Resume(); });
  while (srv.pool->GetPoolEvent().GetWaiters() == 0) std::this_thread::yield();
  ASSERT_TRUE(s.Resume());  // returns once nobody sleeps any more
  EXPECT_EQ(0, srv.pool->GetPoolEvent().GetWaiters());
  EXPECT_EQ("function should be recalled in Opened State", waited.get_future().get());
  sleeper.join();
}

// A change of state reaches every waiting worker, however many wait, and
// only once: the same workers waiting again afterwards each serve one of the
// requests that come next, and one that came back first does not take the
// notice meant for the others.
TEST(VxPersistentServerPool, AChangeOfStateReachesEveryWaitingWorkerOnce) {
  ServedPool srv;
  Session& s = srv.s;
  ASSERT_TRUE(srv.Open());
  const int kWorkers = 5;
  pool_test::PyPeer clients(srv.Clients(kWorkers));
  ASSERT_TRUE(srv.Connected(clients, kWorkers));

  std::mutex mutex;
  std::condition_variable changed;
  int recalled = 0;
  bool go = false;
  std::vector<std::string> served;
  // Each waits with a deadline: a test body that returns early joins them.
  std::vector<std::unique_ptr<vx_test::guarded_thread_t>> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back(new vx_test::guarded_thread_t([&] {
      try {
        srv.Acquire();
      } catch (const vexil::base::VxNeedRecall&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++recalled;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return go; });
      } catch (const std::exception&) {
        return;
      }
      VxIfIPCPtr c = srv.Acquire();
      const std::string text = read2(c);
      std::unique_lock<std::mutex> lock(mutex);
      served.push_back(text);
      changed.notify_all();
      // Held until every request is taken: each worker serves one.
      changed.wait_for(lock, std::chrono::seconds(20),
                       [&] { return served.size() == static_cast<std::size_t>(kWorkers); });
      lock.unlock();
      s.ReleaseConnection(c);
    }, nullptr));
  AwaitWaitingWorkers(*srv.pool, kWorkers);
  // Suspended and resumed: the resume wakes every waiting worker.
  ASSERT_TRUE(s.Suspend());
  ASSERT_TRUE(s.Resume());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return recalled == kWorkers; }));
    go = true;
    changed.notify_all();
  }
  AwaitWaitingWorkers(*srv.pool, kWorkers);
  ASSERT_TRUE(clients.Command("sendall n0"));
  for (auto& t : workers) t->join();
  EXPECT_EQ(kWorkers, recalled);
  EXPECT_EQ(std::vector<std::string>(kWorkers, "n0"), served);
  EXPECT_EQ(0, srv.pool->GetActiveCounter().Count());
}

}  // namespace pool_server_test
