// The server session's gate: pausing waits for admitted work, work that
// arrives meanwhile waits for the resume, nothing passes once it is closed,
// and the thread that holds a pause may still announce closed connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/services/server_session.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_req_status.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace server_session_test {

using namespace vexil::ipc;
using namespace vexil::postd;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

const VxTimeout kLimit(20, VxTimeout::kSeconds);

// Only gives the other thread time to reach its wait; a correct gate passes
// whether or not it got there.
void gate_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Ordered record of what happened, from any thread.
class gate_events_t {
 public:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A session on a fresh socket with an AgentStatus handler and one worker.
struct gate_rig_t {
  gate_rig_t() : status([this] {
    events.add("handler");
    return VxAgentStatusServer::result_t(1, 0);
  }) {
    session.Register(&status);
    session.on_open.connect([this](int) { events.add("open"); });
    session.on_close.connect([this](int) { events.add("close"); });
    session.Open("local:" + path, ConnSettings());
    worker = std::thread([this] {
      for (;;) {
        try {
          session.Execute(nullptr, vexil::base::kDeadlineInfinite);
        } catch (const vexil::base::VxThreadCanceled&) {
          return;
        } catch (const std::exception&) {
        }
      }
    });
  }
  ~gate_rig_t() {
    session.close_gate();
    session.CancelThread(worker.native_handle());
    worker.join();
    session.Close();
  }
  // AgentStatus from a client of its own on another thread: "1 0" or the error.
  std::future<std::string> ask() {
    return std::async(std::launch::async, [this] {
      try {
        std::unique_ptr<VxClientSession> client(CreateClientSession());
        client->Open("local:" + path, ConnSettings());
        VxAgentStatusClient req;
        if (!client->Execute(&req, VxDeadline(kLimit))) return std::string("no answer");
        return std::to_string(req.GetState()) + " " + std::to_string(req.GetCode());
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }

  vx_test::temp_dir_t dir{"vx_gate_"};
  std::string path = dir.file("s");
  gate_events_t events;
  VxAgentStatusServer status;
  server_session_t session;
  std::thread worker;
};

TEST(ServerSessionGate, PauseAndResumeRules) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_session_t session;

  // Resume without a pause only logs.
  EXPECT_TRUE(session.Resume());
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Server] Server session resumed"));
  ASSERT_TRUE(session.enter_gate());
  session.leave_gate();

  // A pause waits for admitted work to leave.
  ASSERT_TRUE(session.enter_gate());
  std::atomic<bool> left(false), paused(false);
  std::thread pauser([&] {
    session.Suspend();
    paused = true;
    EXPECT_TRUE(left.load());
  });
  gate_settle();
  EXPECT_FALSE(paused.load());
  left = true;
  session.leave_gate();
  pauser.join();
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Server] Server session paused"));

  // A second pause does nothing and logs nothing; one resume ends both.
  log.clear();
  EXPECT_TRUE(session.Suspend());
  EXPECT_FALSE(log.any_contains("paused"));
  session.Resume();
  ASSERT_TRUE(session.enter_gate());
  session.leave_gate();

  // Closed: nothing is admitted any more, pause and resume change nothing.
  session.close_gate();
  EXPECT_FALSE(session.enter_gate());
  EXPECT_FALSE(session.enter_gate(true));
  session.Suspend();
  session.Resume();
  EXPECT_FALSE(session.enter_gate());
}

// While paused, work of other threads waits; the pausing thread's own
// notices pass (a reconfiguration closes connections from inside the pause).
TEST(ServerSessionGate, PausingThreadsNoticesPassOthersWait) {
  server_session_t session;
  session.Suspend();
  EXPECT_TRUE(session.enter_gate(true));
  session.leave_gate();

  std::atomic<bool> admitted(false);
  std::thread other([&] {
    admitted = session.enter_gate(true);
    if (admitted) session.leave_gate();
  });
  gate_settle();
  EXPECT_FALSE(admitted.load());
  session.Resume();
  other.join();
  EXPECT_TRUE(admitted.load());
}

TEST(ServerSessionGate, WorkArrivingDuringAPauseIsServedAfterResume) {
  gate_rig_t rig;
  rig.session.Suspend();
  std::future<std::string> answer = rig.ask();
  gate_settle();
  rig.events.add("resume");
  rig.session.Resume();
  EXPECT_EQ("1 0", answer.get());
  const std::vector<std::string> events = rig.events.get();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ("resume", events[0]);
  EXPECT_EQ("open", events[1]);
  EXPECT_EQ("handler", events[2]);
}

TEST(ServerSessionGate, PauseReturnsOnlyAfterTheRunningHandlersAnswer) {
  vx_test::temp_dir_t dir("vx_gate_");
  const std::string path = dir.file("s");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  gate_events_t events;
  VxAgentStatusServer slow([&] {
    entered.set_value();
    released.wait();
    events.add("handler done");
    return VxAgentStatusServer::result_t(3, 6);
  });
  server_session_t session;
  session.Register(&slow);
  session.Open("local:" + path, ConnSettings());
  std::thread worker([&] {
    try {
      session.Execute(nullptr, VxDeadline(kLimit));
    } catch (const std::exception&) {
    }
  });
  std::future<std::string> answer = std::async(std::launch::async, [&] {
    std::unique_ptr<VxClientSession> client(CreateClientSession());
    client->Open("local:" + path, ConnSettings());
    VxAgentStatusClient req;
    client->Execute(&req, VxDeadline(kLimit));
    return std::to_string(req.GetState()) + " " + std::to_string(req.GetCode());
  });
  entered.get_future().wait();
  std::thread pauser([&] {
    session.Suspend();
    events.add("paused");
  });
  gate_settle();
  release.set_value();
  pauser.join();
  worker.join();
  EXPECT_EQ((std::vector<std::string>{"handler done", "paused"}), events.get());
  EXPECT_EQ("3 6", answer.get());
  session.Resume();
  session.close_gate();
  session.Close();
}

TEST(ServerSessionGate, ClosedGateServesAndAnnouncesNothing) {
  gate_rig_t rig;
  rig.session.close_gate();
  EXPECT_NE("1 0", rig.ask().get());
  EXPECT_TRUE(rig.events.get().empty());

  // An empty or closed connection is refused before the gate.
  EXPECT_EQ("server_session_t::NotifyOpen: the 'an ipc connection' parameter is invalid",
            vx_test::error_of([&] { rig.session.NotifyOpen(VxIfIPCPtr()); }));
  EXPECT_EQ("server_session_t::NotifyClose: the 'an ipc connection' parameter is invalid",
            vx_test::error_of([&] { rig.session.notify_close(VxIfIPCPtr()); }));
}

}  // namespace server_session_test
