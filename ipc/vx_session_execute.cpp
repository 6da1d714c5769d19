// Running one request on a session: count it, obtain a connection through
// the current state, run the session kind's exchange and give the connection
// back or have it closed, with one fixed policy for every kind of error.
#include <arpa/inet.h>

#include <cerrno>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_session.h"
#include "ipc/vx_session_state.h"

namespace vexil {
namespace ipc {

using base::LogClass;
using base::VxDeadline;
using base::VxException;
using base::VxTimeout;

namespace {

// The peer has gone: an end of stream or a refused send. These end an
// exchange quietly (false) instead of being a failure of the address.
bool peer_has_gone(const std::exception& error) {
  // VxSocket reports an end of stream as ECONNRESET, so a plain hang-up is recognised by the errno
  // test below as well as by this type.
  if (dynamic_cast<const VxIpcErrorClosedByPeer*>(&error)) return true;
  if (const base::VxSystemError* sys = dynamic_cast<const base::VxSystemError*>(&error))
    return sys->GetErrno() == ECONNRESET || sys->GetErrno() == EPIPE;
  // Whatever else fails, a timeout for one, is not a departure: the callers rethrow it and Execute
  // applies its error policy.
  return false;
}

// Gives an empty text for a null pool, so the error lines of Execute can still be written when the
// session had already dropped its share.
std::string address_text(const VxPoolManagerPtr& pool) { return pool ? pool->GetAddressText() : std::string(); }

// Two units of one exchange, both bound to the connection and the deadline.
struct unit_pair {
  std::unique_ptr<VxDdpUnit> request;
  std::unique_ptr<VxDdpUnit> response;
  unit_pair(VxProtocol* protocol, const VxIfIPCPtr& connection, const VxDeadline& deadline)
      : request(protocol->CreateUnit()), response(protocol->CreateUnit()) {
    // When one unit is missing, the throw destroys the members already built, so the other unit is
    // freed and neither is bound to the connection.
    if (!request || !response) throw VxException("Session::Execute - a protocol gave no data unit");
    request->SetConnection(connection);
    request->SetDeadline(deadline);
    response->SetConnection(connection);
    response->SetDeadline(deadline);
  }
};

}  // namespace

bool VxSession::Execute(VxProtocol* protocol, const VxDeadline& deadline) {
  // The request keeps its own share of the counter and of the pool manager,
  // so a session destroyed meanwhile cannot pull either from under it.
  const std::shared_ptr<RefCounter> counter = GetExecCounter();
  // May be null if the session was already destroyed, hence the tests before each use below.
  const VxPoolManagerPtr pool = GetPoolManager();
  // Counted before the guard exists: if Enter throws, no Leave follows it.
  counter->Enter();

  // Declared ahead of the guard, which holds references to it and must be destroyed first. The
  // connection is declared after the guard, so on an exception its pointer goes before the count
  // drops.
  std::unique_ptr<VxSessionState> state;
  bool counted = true;
  struct leave_guard {
    std::unique_ptr<VxSessionState>& state;
    const std::shared_ptr<RefCounter>& counter;
    bool& counted;
    ~leave_guard() {
      // The state copy is freed while the execution is still counted; Leave comes last.
      state.reset();
      if (counted) counter->Leave();
    }
  } guard{state, counter, counted};

  // Each session kind rejects an unusable protocol here, before a connection is taken that would
  // have to be given back.
  process(protocol);

  // Obtain a connection.
  VxIfIPCPtr connection;
  VxDeadline acquire(deadline);
  acquire.Normalize();
  const VxTimeout acquire_timeout = GetAcquireTimeout();
  if (!acquire_timeout.IsInfinite()) {
    const VxDeadline limit(acquire_timeout);
    // The earlier limit wins: with 30 seconds left to the caller and an acquire timeout of 5, the
    // wait ends after 5. An infinite acquire timeout leaves the caller's deadline alone.
    if (limit < acquire) acquire = limit;
  }
  try {
    for (;;) {
      // Fetched anew in every round: a suspended state throws VxNeedRecall after its wait, and
      // only a fresh copy shows what the session changed to. The acquire deadline is set once,
      // outside the loop, so further rounds do not extend it.
      state = GetState();
      try {
        connection = state->AquireConnection(*this, acquire);
        break;
      } catch (const base::VxNeedRecall&) {
        VX_IPC_LOG(LogClass::kDebug, "Session::Execute - a state has been changed, call again");
      }
    }
  } catch (const base::VxTimedOut& e) {
    // Does not return: a client session throws the timeout on, a server session throws
    // VxThreadCanceled. The handlers below belong to the same try and do not catch what is thrown
    // here.
    OnTimedOut(e);
  } catch (const base::VxThreadCanceled& e) {
    VX_IPC_LOG(LogClass::kDebug, std::string("Session::Execute - ") + e.what());
    throw;
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, "error for address(es) [" + address_text(pool) + "]: " + e.what());
    throw;
  }

  // Run the request.
  bool result = false;
  try {
    const VxTimeout timeout(GetExecuteTimeout());
    VX_IPC_LOG(LogClass::kDebug, "Session::Execute - execute timeout is " + timeout.ToString());
    VxDeadline run(deadline);
    // An infinite session timeout keeps the caller's deadline for the exchange. A finite one
    // replaces it and counts from here, so time spent waiting for the connection is not taken off.
    if (timeout.IsInfinite())
      run.Normalize();
    else
      run = VxDeadline(timeout);
    result = _Execute(protocol, connection, run);
  } catch (const base::VxSessionDestroyed& e) {
    VX_IPC_LOG(LogClass::kWarn, std::string("Session::Execute (session destroyed)- ") + e.what());
    throw;
  } catch (const base::VxThreadCanceled& e) {
    VX_IPC_LOG(LogClass::kDebug, std::string("Session::Execute - ") + e.what());
    GetState()->ReleaseConnection(*this, connection);
    throw;
  } catch (const base::VxTimedOut& e) {
    // Clients that begin requests and stall time out by the hundred: a
    // few lines a second, with the count of those held back.
    std::string held;
    // The log level is tested first, so the throttle is not consulted while error lines are
    // switched off.
    if (base::GetIpcLog().IsError() && m_timeout_log.Allow(held))
      base::GetIpcLog().Write(LogClass::kError, "error for address(es) [" + address_text(pool) + "]: " + e.what() + held);
    // An exchange cut short may leave part of a request or answer in the stream, and the next user
    // of the connection would read it as its own. It is closed instead of being released.
    if (pool) pool->CloseConnection(connection);
    throw;
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, "error for address(es) [" + address_text(pool) + "]: " + e.what());
    if (pool) pool->CloseConnection(connection);
    throw;
  }

  // False means the exchange stopped before the protocol was complete, so the connection is closed
  // like a failed one, but the caller gets false and no exception.
  if (result) {
    // Read again because the session may have changed during the exchange: an opened state gives
    // the connection back to the pool, a closed one has it closed.
    state = GetState();
    state->ReleaseConnection(*this, connection);
  } else if (pool) {
    pool->CloseConnection(connection);
  }
  // Cleared so that the guard does not call Leave a second time. If the release above throws, the
  // flag is still set and the guard does the leaving.
  counted = false;
  state.reset();
  counter->Leave();
  return result;
}

bool VxSession::Execute(VxProtocol* protocol, std::int32_t seconds) {
  // The deadline is made before the other overload runs, so waiting for a connection already uses
  // up these seconds.
  const VxTimeout timeout(seconds, VxTimeout::kSeconds);
  return Execute(protocol, VxDeadline(timeout));
}

// Sends the protocol's id, then repeats write, push and parse on the one connection until the
// protocol says it is complete. A step that returns false ends the exchange with false, upon which
// Execute closes the connection.
bool VxClientSession::_Execute(VxProtocol* protocol, const VxIfIPCPtr& connection, const VxDeadline& deadline) {
  const std::uint32_t id = static_cast<std::uint32_t>(protocol->GetId());
  // A protocol with id 0 sends no prefix, and a server given a protocol with id 0 reads none, so
  // both ends must agree on it. Other ids travel as four bytes in network order: id 1 goes out as
  // 0, 0, 0, 1.
  if (id != 0) {
    const std::uint32_t wire = htonl(id);
    try {
      connection->Send(boost::asio::buffer(&wire, sizeof(wire)), deadline.Remaining());
    } catch (const std::exception& e) {
      if (!peer_has_gone(e)) throw;
      VX_IPC_LOG(LogClass::kError, std::string("error in sending client information: ") + e.what());
      return false;
    }
  }
  VX_IPC_LOG(LogClass::kDebug, "VxClientSession::_Execute: deadline: " + deadline.ToString());

  // The cast is unchecked: a protocol run on a client session must really be a VxClientProtocol.
  VxClientProtocol* client = static_cast<VxClientProtocol*>(protocol);
  unit_pair units(protocol, connection, deadline);
  bool ok = false;
  for (;;) {
    // The same two units serve every round, so both are emptied before each one.
    units.request->Clear();
    units.response->Clear();
    if (!client->WriteRequest(*units.request)) break;
    if (!units.request->Push()) break;
    if (!client->ParseResponse(*units.response)) break;
    // Asked only after a response was parsed, so at least one full round takes place.
    if (client->IsComplete()) {
      ok = true;
      break;
    }
  }
  if (!ok) VX_IPC_LOG(LogClass::kError, "protocol error over " + connection->Describe());
  // The pool is looked up again because the session may have been destroyed during the exchange;
  // the expiry is then left as it was.
  if (VxPoolManagerPtr pool = GetPoolManager())
    connection->RenewExpiry(static_cast<std::int32_t>(pool->GetConnSettings().idle));
  return ok;
}

void VxClientSession::process(VxProtocol* protocol) {
  // A client has no table to choose a protocol from, so null is refused, unlike on a server
  // session.
  if (protocol) return;
  VX_IPC_LOG(LogClass::kError, "C-Session::process - a null pointer to a protocol");
  throw base::VxParameterError("ClientSession::process", "theProto");
}

// Infinite makes Execute run the exchange under the caller's own deadline.
const VxTimeout& VxClientSession::GetExecuteTimeout() { return base::kTimeoutInfinite; }

void VxClientSession::OnTimedOut(const base::VxTimedOut& error) { throw error; }

// Settles which protocol answers, then builds and pushes responses until it is complete. With a
// null protocol the id received selects one from the table; with a non-zero id the received one
// must match; with id 0 nothing is read and the given protocol is used directly.
bool VxServerSession::_Execute(VxProtocol* protocol, const VxIfIPCPtr& connection, const VxDeadline& deadline) {
  VX_IPC_LOG(LogClass::kDebug, "VxServerSession::_Execute: deadline: " + deadline.ToString());

  VxServerProtocol* chosen = static_cast<VxServerProtocol*>(protocol);
  if (!protocol || protocol->GetId() != 0) {
    std::uint32_t wire = 0;
    try {
      connection->Receive(boost::asio::buffer(&wire, sizeof(wire)), deadline.Remaining());
    } catch (const std::exception& e) {
      // A peer that leaves before sending its id ends the exchange with false; other errors go up
      // to Execute, which logs them and handles the connection by their type.
      if (!peer_has_gone(e)) throw;
      VX_IPC_LOG(LogClass::kError, std::string("error in receiving client information: ") + e.what());
      return false;
    }
    const std::uint32_t id = ntohl(wire);
    if (protocol) {
      const std::uint32_t supported = static_cast<std::uint32_t>(protocol->GetId());
      if (supported != id) {
        VX_IPC_LOG(LogClass::kError, "server: wrong protocol ID (received=" + std::to_string(id) +
                                         ", supported=" + std::to_string(supported) + ")");
        throw VxException("server: wrong protocol ID (rcv=" + std::to_string(id) +
                          ", sup=" + std::to_string(supported) + ")");
      }
    } else {
      const auto found = m_protocols.find(id);
      if (found == m_protocols.end()) {
        VX_IPC_LOG(LogClass::kError, "server: unsupported protocol ID ->" + std::to_string(id));
        throw VxException("server: unsupported protocol ID -> " + std::to_string(id));
      }
      chosen = found->second;
    }
  }

  // Made by the chosen protocol, since the one passed in may be null.
  unit_pair units(chosen, connection, deadline);
  bool ok = false;
  for (;;) {
    units.request->Clear();
    units.response->Clear();
    // Reading the request is left to the protocol, which gets both units; only the response is
    // pushed here.
    if (!chosen->BuildResponse(*units.request, *units.response)) break;
    if (!units.response->Push()) break;
    if (chosen->IsComplete()) {
      ok = true;
      break;
    }
  }
  if (!ok) VX_IPC_LOG(LogClass::kError, "server: an protocol error over " + connection->Describe());
  return ok;
}

void VxServerSession::process(VxProtocol* protocol) {
  // Null is allowed as long as something is registered, because the received id then picks the
  // protocol.
  if (protocol || !m_protocols.empty()) return;
  VX_IPC_LOG(LogClass::kError, "server: supported protocols were not been defined");
  throw VxException("server: supported protocols were not been defined");
}

// Reached only when waiting for a connection runs out of time; the caller sees a cancellation. A
// timeout inside the exchange is rethrown by Execute as it is.
void VxServerSession::OnTimedOut(const base::VxTimedOut&) { throw base::VxThreadCanceled(); }

}  // namespace ipc
}  // namespace vexil
