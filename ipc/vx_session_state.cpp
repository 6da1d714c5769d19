/*
 * Carries out a session's life-cycle operations on its pool manager and switches the session to
 * the state that follows. A session goes from initial to opened, may alternate between opened and
 * suspended, and can be opened again after closing; Destroy leads to terminal, where every
 * operation throws. The closed and suspended states reuse the work of initial and opened by
 * calling the shared objects of the table. Whether the state is switched before or after the pool
 * call differs by operation, and decides which state remains when the pool fails.
 */
#include "ipc/vx_session_state.h"

#include "ipc/vx_exception.h"

namespace vexil {
namespace ipc {

using base::VxException;

namespace {

VxSessionStateTable* make_table() {
  VxSessionStateTable* t = new VxSessionStateTable;
  t->initial = new VxInitialSessionState;
  t->opened = new VxOpenedSessionState;
  t->closed = new VxClosedSessionState;
  t->suspended = new VxSuspendedSessionState;
  t->terminal = new VxTerminalSessionState;
  return t;
}

// The returned pointer is a share of its own, so the pool outlives the call made on it even if the
// session drops its share meanwhile. A session without a pool counts as destroyed.
VxPoolManagerPtr pool_of(VxSession& session) {
  VxPoolManagerPtr pool = session.GetPoolManager();
  if (!pool) throw base::VxSessionDestroyed("TerminalSessionState");
  return pool;
}

// Marked noreturn so that terminal methods with a return type need no return statement.
[[noreturn]] void destroyed() { throw base::VxSessionDestroyed("TerminalSessionState"); }

// Ends the pool's service and lets the session's share go; operations still
// in flight keep the pool alive until they have left it.
void drop_pool(VxSession& session) {
  // Shutdown has to come before the reset, after which the session no longer leads to the pool. A
  // pool already gone is skipped, not reported.
  if (VxPoolManagerPtr pool = session.GetPoolManager()) pool->Shutdown();
  session.ResetPoolManager();
}

}  // namespace

const VxSessionStateTable& States() {
  // Threads that arrive together wait for a single make_table. As the table is never freed,
  // sessions destroyed during program exit can still use it.
  static VxSessionStateTable* table = make_table();
  return *table;
}

void VxSessionState::Open(VxSession& session, const std::string& address, const ConnSettings& settings) {
  // The call is virtual, so a single address ends up in the list version of the actual state.
  Open(session, VxAddressList(1, address), settings);
}
// These defaults make an operation without meaning in a state a silent no-op, such as Close on an
// initial session or Resume on an opened one.
void VxSessionState::Open(VxSession&, const VxAddressList&, const ConnSettings&) {}
void VxSessionState::Close(VxSession&) {}
void VxSessionState::Suspend(VxSession&) {}
void VxSessionState::Resume(VxSession&) {}
void VxSessionState::Destroy(VxSession&) {}
bool VxSessionState::CancelThread(VxSession&, pthread_t) { return false; }
VxIfIPCPtr VxSessionState::AquireConnection(VxSession&, const base::VxDeadline&) {
  // Name is virtual, so the message tells the actual state, for example "Initial State: ...".
  throw VxException(Name() + ": A session state doesn't allows to aquire connections");
}
void VxSessionState::ReleaseConnection(VxSession&, const VxIfIPCPtr&) {
  throw VxException(Name() + ": A session state doesn't allows to release connections");
}
void VxSessionState::SetConnectionHandler(VxSession& session, VxIfConnectionHandler* handler) {
  pool_of(session)->SetConnectionHandler(handler);
}

// Initial

void VxInitialSessionState::Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) {
  VxPoolManagerPtr pool = pool_of(session);
  // The state is switched last: if either step fails, the session keeps the state it had and Open
  // can be called again.
  if (!pool->Init(addresses, settings, true)) throw VxException("SessionState::Open - cannot initialize connections pool");
  if (!pool->RunMaintainer()) throw VxException("SessionState::Open - cannot initialize connections pool");
  session.SetState(States().opened);
}

void VxInitialSessionState::Destroy(VxSession& session) {
  // Set before the pool shuts down, so that operations starting meanwhile already meet the
  // terminal state.
  session.SetState(States().terminal);
  drop_pool(session);
}

// Opened

void VxOpenedSessionState::Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) {
  // Opening an opened session gives its existing pool the new addresses and settings; the state is
  // not touched.
  if (!pool_of(session)->Reinit(addresses, settings, true))
    throw VxException("OpenedSessionState::Reopen - cannot reinit connections pool");
}

void VxOpenedSessionState::Close(VxSession& session) {
  // Switched first, so connections released from now on are closed and not pooled. The session
  // stays closed even if the pool fails below.
  session.SetState(States().closed);
  VxPoolManagerPtr pool = pool_of(session);
  // CloseAll runs only once the maintainer has stopped.
  if (!pool->StopMaintainer() || !pool->CloseAll())
    throw VxException("SessionState::Close - cannot close connections pool");
}

void VxOpenedSessionState::Suspend(VxSession& session) {
  // Here the pool goes first: if it cannot suspend, the session is still opened.
  if (!pool_of(session)->Suspend()) throw VxException("OpenedSessionState::Close - cannot suspend connections pool");
  session.SetState(States().suspended);
}

void VxOpenedSessionState::Destroy(VxSession& session) {
  // If this throws, the session is left closed and still has its pool; a further Destroy then goes
  // through the closed state.
  Close(session);
  session.SetState(States().terminal);
  drop_pool(session);
}

bool VxOpenedSessionState::CancelThread(VxSession& session, pthread_t thread) {
  return pool_of(session)->CancelThread(thread);
}

VxIfIPCPtr VxOpenedSessionState::AquireConnection(VxSession& session, const base::VxDeadline& deadline) {
  return pool_of(session)->GetReady(deadline);
}

void VxOpenedSessionState::ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection) {
  pool_of(session)->ReleaseConnection(connection);
}

// Closed

void VxClosedSessionState::Open(VxSession& session, const VxAddressList& addresses, const ConnSettings& settings) {
  // Reopening repeats the whole first opening, including the start of the maintainer that Close
  // stopped.
  States().initial->Open(session, addresses, settings);
}

void VxClosedSessionState::Destroy(VxSession& session) { States().initial->Destroy(session); }

VxIfIPCPtr VxClosedSessionState::AquireConnection(VxSession&, const base::VxDeadline&) {
  // A type of its own lets callers tell a closed session from one that was never opened, which
  // throws a plain VxException.
  throw base::VxSessionClosed();
}

void VxClosedSessionState::ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection) {
  // A connection that was in use when the session closed comes back here and is closed.
  pool_of(session)->CloseConnection(connection);
}

// Suspended

void VxSuspendedSessionState::Open(VxSession& session, const VxAddressList& addresses,
                                   const ConnSettings& settings) {
  // Only the pool is set up anew: the session remains suspended until Resume.
  States().opened->Open(session, addresses, settings);
}

void VxSuspendedSessionState::Close(VxSession& session) { States().opened->Close(session); }

void VxSuspendedSessionState::Resume(VxSession& session) {
  // Must precede the wake-up: woken callers fetch the state again, and would go back to waiting if
  // they still found it suspended.
  session.SetState(States().opened);
  VxPoolManagerPtr pool = pool_of(session);
  pool->WakeUpAll();
  if (!pool->Resume()) throw VxException("SuspendedSessionState::Resume error");
}

void VxSuspendedSessionState::Destroy(VxSession& session) { States().opened->Destroy(session); }

bool VxSuspendedSessionState::CancelThread(VxSession& session, pthread_t thread) {
  return States().opened->CancelThread(session, thread);
}

VxIfIPCPtr VxSuspendedSessionState::AquireConnection(VxSession& session, const base::VxDeadline& deadline) {
  // VxNeedRecall makes the loop in VxSession::Execute ask the new state; a wait that returns false
  // becomes an error for the caller.
  if (pool_of(session)->WaitForChange(deadline)) throw base::VxNeedRecall();
  throw VxException("SuspendedSessionState::AquireConnection - a waiting for a change of a state is failed");
}

void VxSuspendedSessionState::ReleaseConnection(VxSession& session, const VxIfIPCPtr& connection) {
  // Suspension does not hold up exchanges already running: their connections return to the pool as
  // usual.
  States().opened->ReleaseConnection(session, connection);
}

// Terminal

void VxTerminalSessionState::Open(VxSession&, const std::string&, const ConnSettings&) { destroyed(); }
void VxTerminalSessionState::Open(VxSession&, const VxAddressList&, const ConnSettings&) { destroyed(); }
void VxTerminalSessionState::Close(VxSession&) { destroyed(); }
void VxTerminalSessionState::Suspend(VxSession&) { destroyed(); }
void VxTerminalSessionState::Resume(VxSession&) { destroyed(); }
// Destroying a session twice throws; it is not ignored.
void VxTerminalSessionState::Destroy(VxSession&) { destroyed(); }
bool VxTerminalSessionState::CancelThread(VxSession&, pthread_t) { destroyed(); }
VxIfIPCPtr VxTerminalSessionState::AquireConnection(VxSession&, const base::VxDeadline&) { destroyed(); }
void VxTerminalSessionState::ReleaseConnection(VxSession&, const VxIfIPCPtr&) { destroyed(); }
void VxTerminalSessionState::SetConnectionHandler(VxSession&, VxIfConnectionHandler*) { destroyed(); }

}  // namespace ipc
}  // namespace vexil
