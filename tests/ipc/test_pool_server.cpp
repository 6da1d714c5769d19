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

TEST(VxPersistentServerPool, AcceptsHandsOutTheReadyOneAndSeesCloses) {
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  ConnSettings cs;
  const std::string path = dir.file("s");
  ASSERT_TRUE(s.Open("local:" + path, cs));

  pool_test::PyPeer clients({"clients", path, "3"});
  ASSERT_EQ("connected", clients.Line());
  ASSERT_TRUE(handler.WaitOpened(3));
  const std::vector<int> fds = handler.Opened();

  ASSERT_TRUE(clients.Command("send 1 c1"));
  VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
  ASSERT_TRUE(c);
  EXPECT_EQ(fds[1], c->GetHandle());
  EXPECT_EQ("c1", read2(c));
  EXPECT_EQ(1, pool->GetActiveCounter().Count());
  s.ReleaseConnection(c);
  EXPECT_EQ(0, pool->GetActiveCounter().Count());

  // The same connection serves the next request after its release.
  ASSERT_TRUE(clients.Command("send 1 d1"));
  c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
  EXPECT_EQ("d1", read2(c));
  s.ReleaseConnection(c);

  ASSERT_TRUE(clients.Command("close 2"));
  ASSERT_TRUE(handler.WaitClosed(1));
  EXPECT_EQ(fds[2], handler.Closed()[0]);

  // Closed, then opened again: it serves again.
  EXPECT_TRUE(s.Close());
  EXPECT_EQ("Closed State", s.GetState()->Name());
  ASSERT_TRUE(s.Open("local:" + path, cs));
  pool_test::PyPeer again({"clients", path, "1"});
  ASSERT_EQ("connected", again.Line());
  ASSERT_TRUE(again.Command("send 0 e0"));
  c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
  EXPECT_EQ("e0", read2(c));
  s.ReleaseConnection(c);
}

// A peer that closes while its connection is in use is seen once the
// connection is released, although no worker waits for requests then.
TEST(VxPersistentServerPool, ACloseWhileInUseIsSeenAtTheRelease) {
  vx_test::ipc_log_capture_t log;
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  const std::string path = dir.file("s");
  ASSERT_TRUE(s.Open("local:" + path, ConnSettings()));
  pool_test::PyPeer clients({"clients", path, "1"});
  ASSERT_EQ("connected", clients.Line());
  ASSERT_TRUE(handler.WaitOpened(1));

  ASSERT_TRUE(clients.Command("send 0 c0"));
  VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
  EXPECT_EQ("c0", read2(c));
  ASSERT_TRUE(clients.Command("close 0"));
  // The loop's one report of the close comes while the connection is in use.
  const auto noticed = [&log] {
    for (const std::string& line : log.lines())
      if (line.find("is in use: its peer's close is looked at on its release") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 2000 && !noticed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(noticed());
  s.ReleaseConnection(c);
  ASSERT_TRUE(handler.WaitClosed(1));
  EXPECT_EQ(handler.Opened(), handler.Closed());
}

// Two requests in one send: the first read takes the second one along
// from the socket, and the released connection must still be handed out for
// it although its descriptor shows nothing more to read.
TEST(VxPersistentServerPool, ARequestAlreadyReadIsHandedOutAfterTheRelease) {
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  ConnSettings cs;
  const std::string path = dir.file("s");
  ASSERT_TRUE(s.Open("local:" + path, cs));
  pool_test::PyPeer client({"clients", path, "1"});
  ASSERT_EQ("connected", client.Line());
  ASSERT_TRUE(client.Command("send 0 a1b1"));
  VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
  ASSERT_TRUE(c);
  EXPECT_EQ("a1", read2(c));
  s.ReleaseConnection(c);
  c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
  ASSERT_TRUE(c);
  EXPECT_EQ("b1", read2(c));
  s.ReleaseConnection(c);
}

// Requests arriving together are reported by one wait of the loop: every
// one of them is handed out, and listeners ready together all accept.
TEST(VxPersistentServerPool, EverythingReadyAtOnceIsServed) {
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  const std::string a = dir.file("a"), b = dir.file("b");
  ASSERT_TRUE(s.Open(VxAddressList{"local:" + a, "local:" + b}, ConnSettings()));
  pool_test::PyPeer on_a({"clients", a, "3"});
  pool_test::PyPeer on_b({"clients", b, "3"});
  ASSERT_EQ("connected", on_a.Line());
  ASSERT_EQ("connected", on_b.Line());
  ASSERT_TRUE(handler.WaitOpened(6));

  for (int round = 0; round < 3; ++round) {
    const std::string text = "q" + std::to_string(round);
    ASSERT_TRUE(on_a.Command("sendall " + text));
    ASSERT_TRUE(on_b.Command("sendall " + text));
    std::vector<VxIfIPCPtr> taken;
    for (int i = 0; i < 6; ++i) {
      VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
      ASSERT_TRUE(c);
      EXPECT_EQ(text, read2(c));
      for (const VxIfIPCPtr& t : taken) EXPECT_NE(t, c);
      taken.push_back(c);
    }
    for (const VxIfIPCPtr& c : taken) s.ReleaseConnection(c);
  }
  EXPECT_EQ(0, pool->GetActiveCounter().Count());
}

// A closed connection's descriptor number is soon given to the next client:
// the new connection is watched as a connection of its own.
TEST(VxPersistentServerPool, AReusedDescriptorNumberIsWatchedAfresh) {
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  const std::string path = dir.file("s");
  ASSERT_TRUE(s.Open("local:" + path, ConnSettings()));
  for (int round = 0; round < 3; ++round) {
    pool_test::PyPeer client({"clients", path, "1"});
    ASSERT_EQ("connected", client.Line());
    ASSERT_TRUE(handler.WaitOpened(static_cast<std::size_t>(round) + 1));
    const std::string text = "r" + std::to_string(round);
    ASSERT_TRUE(client.Command("send 0 " + text));
    VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
    ASSERT_TRUE(c);
    EXPECT_EQ(text, read2(c));
    pool->CloseConnection(c);  // the number is free for the next round's client
  }
  EXPECT_EQ(0, pool->GetActiveCounter().Count());
}

// Idle workers wait together on the connections, and requests arriving
// together reach every idle worker, each on a connection of its own. A peer
// closing an idle connection meanwhile is reported and leaves the waiting
// workers waiting.
TEST(VxPersistentServerPool, WaitingWorkersShareRequestsAndSeeCloses) {
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  const std::string path = dir.file("s");
  ASSERT_TRUE(s.Open("local:" + path, ConnSettings()));
  pool_test::PyPeer clients({"clients", path, "5"});
  ASSERT_EQ("connected", clients.Line());
  ASSERT_TRUE(handler.WaitOpened(5));
  const std::vector<int> fds = handler.Opened();

  const int kWorkers = 4;
  std::mutex mutex;
  std::condition_variable all_held;
  int held = 0;
  std::vector<std::pair<int, std::string>> served;  // descriptor, request
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
      const std::string text = read2(c);
      // Each keeps its connection until every one has one: no worker
      // serves two requests in turn.
      std::unique_lock<std::mutex> lock(mutex);
      served.emplace_back(c->GetHandle(), text);
      if (++held == kWorkers) all_held.notify_all();
      all_held.wait_for(lock, std::chrono::seconds(20), [&] { return held == kWorkers; });
      lock.unlock();
      s.ReleaseConnection(c);
    });
  while (pool->GetWaitingWorkers() < kWorkers) std::this_thread::yield();

  ASSERT_TRUE(clients.Command("close 4"));
  ASSERT_TRUE(handler.WaitClosed(1));
  EXPECT_EQ(fds[4], handler.Closed()[0]);
  EXPECT_EQ(kWorkers, pool->GetWaitingWorkers());

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(clients.Command("send " + std::to_string(i) + " w" + std::to_string(i)));
  for (std::thread& t : workers) t.join();
  ASSERT_EQ(static_cast<std::size_t>(kWorkers), served.size());
  std::sort(served.begin(), served.end(), [](const std::pair<int, std::string>& x,
                                             const std::pair<int, std::string>& y) { return x.second < y.second; });
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(fds[static_cast<std::size_t>(i)], served[static_cast<std::size_t>(i)].first);
    EXPECT_EQ("w" + std::to_string(i), served[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(0, pool->GetActiveCounter().Count());
  EXPECT_EQ(0, pool->GetWaitingWorkers());
}

TEST(VxPersistentServerPool, AcceptLimitKeepsListenersOutOfThePoll) {
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  ConnSettings cs;
  cs.max = 2;
  const std::string path = dir.file("s");
  ASSERT_TRUE(s.Open("local:" + path, cs));
  pool_test::PyPeer two({"clients", path, "2"});
  ASSERT_EQ("connected", two.Line());
  ASSERT_TRUE(handler.WaitOpened(2));
  pool_test::PyPeer third({"clients", path, "1"});
  ASSERT_EQ("connected", third.Line());  // waits in the listen backlog

  // Several passes of the loop go by; none of them accepts the third.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(two.Command("send 0 r" + std::to_string(round)));
    VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
    EXPECT_EQ("r" + std::to_string(round), read2(c));
    s.ReleaseConnection(c);  // a released connection still counts
  }
  EXPECT_EQ(2u, handler.Opened().size());

  // Closing one makes room.
  ASSERT_TRUE(two.Command("send 1 x1"));
  VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
  pool->CloseConnection(c);
  ASSERT_TRUE(handler.WaitOpened(3));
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
  vx_test::temp_dir_t dir;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetTimings(VxTimeout(300, VxTimeout::kMilliseconds), VxTimeout(10, VxTimeout::kMilliseconds));
  Session s(pool);
  ASSERT_TRUE(s.Open("local:" + dir.file("s"), ConnSettings()));

  // A thread waiting in GetReady is freed.
  std::promise<std::string> waited;
  std::thread waiter([&] {
    try {
      s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
      waited.set_value("returned");
    } catch (const std::exception& e) {
      waited.set_value(e.what());
    }
  });
  while (pool->GetWaitingWorkers() == 0) std::this_thread::yield();
  EXPECT_TRUE(s.CancelThread(waiter.native_handle()));
  EXPECT_EQ("PP-Manager::GetReady: thread has been canceled", waited.get_future().get());
  waiter.join();

  // A thread that is not waiting: no acknowledgement, and its next wait ends.
  std::promise<void> asked;
  std::promise<std::string> later;
  std::thread idle([&] {
    asked.get_future().wait();
    try {
      s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
      later.set_value("returned");
    } catch (const std::exception& e) {
      later.set_value(e.what());
    }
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
    waiters.emplace_back([&s, &results, i] {
      try {
        s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
        results[static_cast<std::size_t>(i)].set_value("returned");
      } catch (const std::exception& e) {
        results[static_cast<std::size_t>(i)].set_value(e.what());
      }
    });
  while (pool->GetWaitingWorkers() < 3) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.CancelThread(waiters[static_cast<std::size_t>(i)].native_handle()));
    EXPECT_EQ("PP-Manager::GetReady: thread has been canceled",
              results[static_cast<std::size_t>(i)].get_future().get());
    EXPECT_EQ(2 - i, pool->GetWaitingWorkers());
  }
  for (std::thread& t : waiters) t.join();
}

TEST(VxPersistentServerPool, AThrowingHookEndsTheLoopNotTheProcess) {
  vx_test::temp_dir_t dir;
  vx_test::ipc_log_capture_t log;
  ThrowingPool* pool = new ThrowingPool;
  Session s(pool);
  ASSERT_TRUE(s.Open("local:" + dir.file("s"), ConnSettings()));
  std::promise<std::string> waited;
  std::thread waiter([&] {
    try {
      s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
      waited.set_value("returned");
    } catch (const vexil::base::VxThreadCanceled& e) {
      waited.set_value(e.what());
    }
  });
  while (pool->GetWaitingWorkers() == 0) std::this_thread::yield();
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
  while (pool->GetWaitingWorkers() == 0) std::this_thread::yield();
  s.reset();
  EXPECT_EQ("PP-Manager::GetReady - destroy: thread has been canceled", waited.get_future().get());
  waiter.join();
}

TEST(VxPersistentServerPool, ARequestOfASuspendedSessionWaitsForTheResume) {
  vx_test::temp_dir_t dir;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  Session s(pool);
  ASSERT_TRUE(s.Open("local:" + dir.file("s"), ConnSettings()));
  ASSERT_TRUE(s.Suspend());
  std::promise<std::string> waited;
  std::thread sleeper([&] {
    try {
      s.GetState()->AquireConnection(s, vexil::base::kDeadlineInfinite);
      waited.set_value("returned");
    } catch (const vexil::base::VxNeedRecall& e) {
      waited.set_value(e.what() + std::string(" in ") + s.GetState()->Name());
    } catch (const std::exception& e) {
      waited.set_value(e.what());
    }
  });
  while (pool->GetPoolEvent().GetWaiters() == 0) std::this_thread::yield();
  ASSERT_TRUE(s.Resume());  // returns once nobody sleeps any more
  EXPECT_EQ(0, pool->GetPoolEvent().GetWaiters());
  EXPECT_EQ("function should be recalled in Opened State", waited.get_future().get());
  sleeper.join();
}

// A change of state reaches every waiting worker, however many wait, and
// only once: the same workers waiting again afterwards each serve one of the
// requests that come next, and one that came back first does not take the
// notice meant for the others.
TEST(VxPersistentServerPool, AChangeOfStateReachesEveryWaitingWorkerOnce) {
  vx_test::temp_dir_t dir;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* pool = new VxPersistentServerPoolManager(&VxIpcFactory::Instance());
  pool->SetConnectionHandler(&handler);
  Session s(pool);
  const std::string path = dir.file("s");
  ASSERT_TRUE(s.Open("local:" + path, ConnSettings()));
  const int kWorkers = 5;
  pool_test::PyPeer clients({"clients", path, std::to_string(kWorkers)});
  ASSERT_EQ("connected", clients.Line());
  ASSERT_TRUE(handler.WaitOpened(kWorkers));

  std::mutex mutex;
  std::condition_variable changed;
  int recalled = 0;
  bool go = false;
  std::vector<std::string> served;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      try {
        s.GetState()->AquireConnection(s, VxDeadline(kLong));
      } catch (const vexil::base::VxNeedRecall&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++recalled;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return go; });
      } catch (const std::exception&) {
        return;
      }
      VxIfIPCPtr c = s.GetState()->AquireConnection(s, VxDeadline(kLong));
      const std::string text = read2(c);
      std::unique_lock<std::mutex> lock(mutex);
      served.push_back(text);
      changed.notify_all();
      // Held until every request is taken: each worker serves one.
      changed.wait_for(lock, std::chrono::seconds(20),
                       [&] { return served.size() == static_cast<std::size_t>(kWorkers); });
      lock.unlock();
      s.ReleaseConnection(c);
    });
  while (pool->GetWaitingWorkers() < kWorkers) std::this_thread::yield();
  // Suspended and resumed: the resume wakes every waiting worker.
  ASSERT_TRUE(s.Suspend());
  ASSERT_TRUE(s.Resume());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return recalled == kWorkers; }));
    go = true;
    changed.notify_all();
  }
  while (pool->GetWaitingWorkers() < kWorkers) std::this_thread::yield();
  ASSERT_TRUE(clients.Command("sendall n0"));
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(kWorkers, recalled);
  EXPECT_EQ(std::vector<std::string>(kWorkers, "n0"), served);
  EXPECT_EQ(0, pool->GetActiveCounter().Count());
}

}  // namespace pool_server_test
