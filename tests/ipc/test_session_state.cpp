// The session life cycle: every operation in every state against a
// recording pool manager, and the sessions' own work around the states.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_session.h"
#include "ipc/vx_session_state.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

using namespace vexil::ipc;
using vexil::base::VxDeadline;

namespace session_state_test {

// Held jointly by the test and the fake pool, so the test can set failures and read the calls
// after the pool has been handed to the session.
struct Record {
  std::vector<std::string> calls;
  // Names must match the strings given to call() exactly. A misspelled one simply never fails.
  std::set<std::string> failing;
  VxAddressList init_addresses;
};

// Answers every operation with true unless told otherwise and writes down
// what it was asked.
class FakePool : public VxIfSessionPoolManager {
 public:
  explicit FakePool(std::shared_ptr<Record> r) : m_r(std::move(r)) {}
  bool Init(const VxAddressList& a, const ConnSettings&, bool) override {
    m_r->init_addresses = a;
    return call("Init");
  }
  bool Reinit(const VxAddressList&, const ConnSettings&, bool) override { return call("Reinit"); }
  bool CloseAll() override { return call("CloseAll"); }
  bool Suspend() override { return call("Suspend"); }
  bool Resume() override { return call("Resume"); }
  bool CancelThread(pthread_t) override { return call("CancelThread"); }
  bool WaitForChange(const VxDeadline&) override { return call("WaitForChange"); }
  void WakeUpAll() override { call("WakeUpAll"); }
  bool RunMaintainer() override { return call("RunMaintainer"); }
  bool StopMaintainer() override { return call("StopMaintainer"); }
  std::string GetAddressText() override { return std::string(); }
  // The empty pointer is enough, because the cells check only that the request reached the pool,
  // not what came back.
  VxIfIPCPtr GetReady(const VxDeadline&) override {
    call("GetReady");
    return VxIfIPCPtr();
  }
  void ReleaseConnection(const VxIfIPCPtr&) override { call("ReleaseConnection"); }
  void CloseConnection(const VxIfIPCPtr&) override { call("CloseConnection"); }
  void SetConnectionHandler(VxIfConnectionHandler*) override { call("SetConnectionHandler"); }
  // This one, GetAddressText, GetConnSettings and DumpStatistics leave no record, so a state may
  // call them without changing the expected call lists.
  void CorrectConnectionsNum(std::uint32_t) override {}
  ConnSettings& GetConnSettings() override { return m_settings; }
  void DumpStatistics(const std::string&) override {}
  void Shutdown() override { call("Shutdown"); }

 private:
  // Writes the name down before deciding the answer, so an operation told to fail still appears in
  // the list. The void operations ignore the result and therefore cannot be made to fail.
  bool call(const std::string& name) {
    m_r->calls.push_back(name);
    return !m_r->failing.count(name);
  }
  std::shared_ptr<Record> m_r;
  ConnSettings m_settings;
};

class TestSession : public VxClientSession {
 public:
  explicit TestSession(VxIfSessionPoolManager* p) : VxClientSession(p) {}
};

// Returns the table's own object, which the caller must not delete. An unknown name gives null, so
// a new cell has to use one of the five names without the " State" ending.
VxSessionState* state_named(const std::string& name) {
  const VxSessionStateTable& t = States();
  for (VxSessionState* s : {t.initial, t.opened, t.closed, t.suspended, t.terminal})
    if (s->Name() == name + " State") return s;
  return nullptr;
}

// The class name runs straight into the message with no separator, and the comparison is exact.
const std::string kDestroyed = "TerminalSessionStatesession has been deleted: thread has been canceled";

struct Cell {
  std::string op, from;
  // Empty when every pool operation succeeds.
  std::string fail;  // pool operation answering false
  // The pool calls in order, joined by spaces, then the answer of CancelThread if there was one.
  // The state is written without its " State" ending, and an empty error means that nothing may be
  // thrown.
  std::string calls, to, error;
};

// Calls the state object directly, bypassing the session's own methods, so the recorded calls come
// from the state alone. Only CancelThread has an answer worth reporting; the others return an
// empty string. An unknown operation name does nothing, so a mistyped cell could pass if it
// expects no calls and no change.
std::string run_op(const std::string& op, VxSession& s, VxSessionState* st) {
  ConnSettings cs;
  const VxIfIPCPtr none;
  if (op == "Open") st->Open(s, "local:/x", cs);
  if (op == "Close") st->Close(s);
  if (op == "Suspend") st->Suspend(s);
  if (op == "Resume") st->Resume(s);
  if (op == "Destroy") st->Destroy(s);
  if (op == "CancelThread") return st->CancelThread(s, pthread_self()) ? "true" : "false";
  // The infinite deadline cannot block here, since the fake pool answers at once.
  if (op == "Aquire") st->AquireConnection(s, vexil::base::kDeadlineInfinite);
  if (op == "Release") st->ReleaseConnection(s, none);
  if (op == "Handler") st->SetConnectionHandler(s, nullptr);
  return std::string();
}

TEST(VxSessionStates, EveryOperationInEveryState) {
  // Both texts follow the name of the refusing state, as in "Initial State: A session state
  // doesn't allows to aquire connections".
  const std::string kAquire = ": A session state doesn't allows to aquire connections";
  const std::string kRelease = ": A session state doesn't allows to release connections";
  // Each operation meets all five states, and extra rows make one pool operation fail. Those rows
  // fix where the session is left. A failed Open or Suspend keeps the old state. A failed Close
  // still ends in Closed, and if StopMaintainer fails, CloseAll is not tried. A failed Resume is
  // already Opened when it throws. A Destroy whose CloseAll fails stops in Closed without reaching
  // Shutdown, so the session is not Terminal.
  const std::vector<Cell> cells = {
      {"Open", "Initial", "", "Init RunMaintainer", "Opened", ""},
      {"Open", "Opened", "", "Reinit", "Opened", ""},
      {"Open", "Closed", "", "Init RunMaintainer", "Opened", ""},
      {"Open", "Suspended", "", "Reinit", "Suspended", ""},
      {"Open", "Terminal", "", "", "Terminal", kDestroyed},
      {"Open", "Initial", "Init", "Init", "Initial", "SessionState::Open - cannot initialize connections pool"},
      {"Open", "Initial", "RunMaintainer", "Init RunMaintainer", "Initial",
       "SessionState::Open - cannot initialize connections pool"},
      {"Open", "Opened", "Reinit", "Reinit", "Opened", "OpenedSessionState::Reopen - cannot reinit connections pool"},
      {"Close", "Initial", "", "", "Initial", ""},
      {"Close", "Opened", "", "StopMaintainer CloseAll", "Closed", ""},
      {"Close", "Closed", "", "", "Closed", ""},
      {"Close", "Suspended", "", "StopMaintainer CloseAll", "Closed", ""},
      {"Close", "Terminal", "", "", "Terminal", kDestroyed},
      {"Close", "Opened", "StopMaintainer", "StopMaintainer", "Closed", "SessionState::Close - cannot close connections pool"},
      {"Close", "Opened", "CloseAll", "StopMaintainer CloseAll", "Closed",
       "SessionState::Close - cannot close connections pool"},
      {"Suspend", "Initial", "", "", "Initial", ""},
      {"Suspend", "Opened", "", "Suspend", "Suspended", ""},
      {"Suspend", "Closed", "", "", "Closed", ""},
      {"Suspend", "Suspended", "", "", "Suspended", ""},
      {"Suspend", "Terminal", "", "", "Terminal", kDestroyed},
      {"Suspend", "Opened", "Suspend", "Suspend", "Opened", "OpenedSessionState::Close - cannot suspend connections pool"},
      {"Resume", "Initial", "", "", "Initial", ""},
      {"Resume", "Opened", "", "", "Opened", ""},
      {"Resume", "Closed", "", "", "Closed", ""},
      {"Resume", "Suspended", "", "WakeUpAll Resume", "Opened", ""},
      {"Resume", "Terminal", "", "", "Terminal", kDestroyed},
      {"Resume", "Suspended", "Resume", "WakeUpAll Resume", "Opened", "SuspendedSessionState::Resume error"},
      {"Destroy", "Initial", "", "Shutdown", "Terminal", ""},
      {"Destroy", "Opened", "", "StopMaintainer CloseAll Shutdown", "Terminal", ""},
      {"Destroy", "Closed", "", "Shutdown", "Terminal", ""},
      {"Destroy", "Suspended", "", "StopMaintainer CloseAll Shutdown", "Terminal", ""},
      {"Destroy", "Terminal", "", "", "Terminal", kDestroyed},
      {"Destroy", "Opened", "CloseAll", "StopMaintainer CloseAll", "Closed",
       "SessionState::Close - cannot close connections pool"},
      {"CancelThread", "Initial", "", "false", "Initial", ""},
      {"CancelThread", "Opened", "", "CancelThread true", "Opened", ""},
      {"CancelThread", "Closed", "", "false", "Closed", ""},
      {"CancelThread", "Suspended", "", "CancelThread true", "Suspended", ""},
      {"CancelThread", "Terminal", "", "", "Terminal", kDestroyed},
      {"Aquire", "Initial", "", "", "Initial", "Initial State" + kAquire},
      {"Aquire", "Opened", "", "GetReady", "Opened", ""},
      {"Aquire", "Closed", "", "", "Closed", "session has been closed: thread has been canceled"},
      {"Aquire", "Suspended", "", "WaitForChange", "Suspended", "function should be recalled"},
      {"Aquire", "Suspended", "WaitForChange", "WaitForChange", "Suspended",
       "SuspendedSessionState::AquireConnection - a waiting for a change of a state is failed"},
      {"Aquire", "Terminal", "", "", "Terminal", kDestroyed},
      {"Release", "Initial", "", "", "Initial", "Initial State" + kRelease},
      {"Release", "Opened", "", "ReleaseConnection", "Opened", ""},
      {"Release", "Closed", "", "CloseConnection", "Closed", ""},
      {"Release", "Suspended", "", "ReleaseConnection", "Suspended", ""},
      {"Release", "Terminal", "", "", "Terminal", kDestroyed},
      {"Handler", "Initial", "", "SetConnectionHandler", "Initial", ""},
      {"Handler", "Opened", "", "SetConnectionHandler", "Opened", ""},
      {"Handler", "Closed", "", "SetConnectionHandler", "Closed", ""},
      {"Handler", "Suspended", "", "SetConnectionHandler", "Suspended", ""},
      {"Handler", "Terminal", "", "", "Terminal", kDestroyed},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.op + " in " + c.from + (c.fail.empty() ? "" : " failing " + c.fail));
    // A fresh record and session for each cell, so no call or state carries over from the row
    // before.
    auto rec = std::make_shared<Record>();
    TestSession session(new FakePool(rec));
    // Puts the session straight into the starting state. No pool operation runs on the way, so the
    // list holds only what the tested operation does.
    session.SetState(state_named(c.from));
    if (!c.fail.empty()) rec->failing.insert(c.fail);
    std::string error, result;
    try {
      // GetState hands out a copy owned by the caller. It stays valid while the operation moves
      // the session to another state, but it does not follow that move, so the final check asks
      // the session again.
      std::unique_ptr<VxSessionState> st = session.GetState();
      result = run_op(c.op, session, st.get());
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::string calls;
    for (const std::string& call : rec->calls) calls += (calls.empty() ? "" : " ") + call;
    // An opened session gives "CancelThread true", the pool call and then the answer. An initial
    // one gives just "false", because the pool was never asked. After an exception the result is
    // still empty and adds nothing.
    if (!result.empty()) calls += (calls.empty() ? "" : " ") + result;
    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.to + " State", session.GetState()->Name());
    // The destructor of a session left in any state must not throw.
    rec->failing.clear();
  }
}

// A caller waiting for a connection can treat a closed or destroyed session as a cancelled thread.
// The recall error must stay outside that family, because it asks for the call to be repeated, not
// given up.
TEST(VxSessionStates, ErrorKindsAndNames) {
  EXPECT_THROW(throw vexil::base::VxSessionDestroyed("x"), vexil::base::VxThreadCanceled);
  EXPECT_THROW(throw vexil::base::VxSessionClosed(), vexil::base::VxThreadCanceled);
  // Starts as true and is cleared only in the second handler. The cancel handler stands first, so
  // the recall error gets past it only if it is not derived from VxThreadCanceled.
  bool recall_is_cancel = true;
  try {
    throw vexil::base::VxNeedRecall();
  } catch (const vexil::base::VxThreadCanceled&) {
  } catch (const vexil::base::VxException&) {
    recall_is_cancel = false;
  }
  EXPECT_FALSE(recall_is_cancel);
  // The clone belongs to the caller, hence the unique_ptr. It must be a separate object, since
  // deleting the shared entry of the table would break every later use of that state.
  std::unique_ptr<VxSessionState> copy(States().suspended->Clone());
  EXPECT_EQ("Suspended State", copy->Name());
  EXPECT_NE(States().suspended, copy.get());
}

}  // namespace session_state_test
