// The five states of a session's life cycle. State objects hold no data:
// they act on the session they are given and switch it to the next state.
#pragma once

#include <pthread.h>

#include <string>

#include "ipc/vx_session.h"

namespace vexil {
namespace ipc {

// Base of the states, with a default for each operation: life-cycle calls do nothing, CancelThread
// returns false and the two connection calls throw. A derived state overrides just what it treats
// differently.
class VxSessionState {
 public:
  // Virtual because copies are owned and deleted through base pointers.
  virtual ~VxSessionState() {}
  // Returns a new object that the caller must delete.
  virtual VxSessionState* Clone() const = 0;
  // Forwards to the list version, so most states override only that one.
  virtual void Open(VxSession& session, const std::string& address, const ConnSettings& settings);
  virtual void Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings);
  virtual void Close(VxSession& session);
  virtual void Suspend(VxSession& session);
  virtual void Resume(VxSession& session);
  virtual void Destroy(VxSession& session);
  virtual bool CancelThread(VxSession& session, pthread_t thread);
  // May block until the deadline. Callers must be ready for VxNeedRecall, which asks them to fetch
  // the session's state again and repeat the call.
  virtual VxIfIPCPtr AquireConnection(VxSession& session, const base::VxDeadline& deadline);
  virtual void ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection);
  virtual void SetConnectionHandler(VxSession& session, VxIfConnectionHandler* handler);
  virtual std::string Name() const { return "Abstract Base State"; }
};

// A session not yet opened: it can be opened or destroyed, while Close, Suspend and Resume have no
// effect and connection calls throw.
class VxInitialSessionState : public VxSessionState {
 public:
  VxSessionState* Clone() const override { return new VxInitialSessionState; }
  using VxSessionState::Open;
  // This override alone would hide the version taking a single address; the using declaration
  // keeps it callable on this type.
  void Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) override;
  void Destroy(VxSession& session) override;
  std::string Name() const override { return "Initial State"; }
};

// The one state that hands out connections. Its Open, Close, Destroy, CancelThread and
// ReleaseConnection also do the work for the suspended state.
class VxOpenedSessionState : public VxSessionState {
 public:
  VxSessionState* Clone() const override { return new VxOpenedSessionState; }
  using VxSessionState::Open;
  void Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) override;
  void Close(VxSession& session) override;
  void Suspend(VxSession& session) override;
  void Destroy(VxSession& session) override;
  bool CancelThread(VxSession& session, pthread_t thread) override;
  VxIfIPCPtr AquireConnection(VxSession& session, const base::VxDeadline& deadline) override;
  void ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection) override;
  std::string Name() const override { return "Opened State"; }
};

// Refuses new connections but still accepts those coming back, in order to close them. Open leads
// to opened again; another Close, Suspend or Resume does nothing.
class VxClosedSessionState : public VxSessionState {
 public:
  VxSessionState* Clone() const override { return new VxClosedSessionState; }
  using VxSessionState::Open;
  void Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) override;
  void Destroy(VxSession& session) override;
  VxIfIPCPtr AquireConnection(VxSession& session, const base::VxDeadline& deadline) override;
  void ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection) override;
  std::string Name() const override { return "Closed State"; }
};

// Holds callers who want a connection until the pool signals a change, then sends them to the new
// state. Close and Destroy work from here without a Resume first.
class VxSuspendedSessionState : public VxSessionState {
 public:
  VxSessionState* Clone() const override { return new VxSuspendedSessionState; }
  using VxSessionState::Open;
  void Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) override;
  void Close(VxSession& session) override;
  void Resume(VxSession& session) override;
  void Destroy(VxSession& session) override;
  bool CancelThread(VxSession& session, pthread_t thread) override;
  VxIfIPCPtr AquireConnection(VxSession& session, const base::VxDeadline& deadline) override;
  void ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection) override;
  std::string Name() const override { return "Suspended State"; }
};

// The end of the life cycle, with no way to another state: apart from Clone and Name, each method
// throws VxSessionDestroyed.
class VxTerminalSessionState : public VxSessionState {
 public:
  VxSessionState* Clone() const override { return new VxTerminalSessionState; }
  // Both versions of Open are overridden here, so no using declaration is needed.
  void Open(VxSession& session, const std::string& address, const ConnSettings& settings) override;
  void Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) override;
  void Close(VxSession& session) override;
  void Suspend(VxSession& session) override;
  void Resume(VxSession& session) override;
  void Destroy(VxSession& session) override;
  bool CancelThread(VxSession& session, pthread_t thread) override;
  VxIfIPCPtr AquireConnection(VxSession& session, const base::VxDeadline& deadline) override;
  void ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection) override;
  // Overridden because the base version works in any state that has a pool.
  void SetConnectionHandler(VxSession& session, VxIfConnectionHandler* handler) override;
  std::string Name() const override { return "Terminal State"; }
};

// The one object of each state, shared by every session.
struct VxSessionStateTable {
  // Filled once by make_table. Since all sessions use the same objects, none may delete them;
  // whoever needs an object of its own takes a Clone.
  VxSessionState* initial;
  VxSessionState* opened;
  VxSessionState* closed;
  VxSessionState* suspended;
  VxSessionState* terminal;
};

// Made on first use and never freed.
const VxSessionStateTable& States();

}  // namespace ipc
}  // namespace vexil
