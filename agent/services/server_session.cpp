/*
 * Counts the requests and notices now inside the session and uses that count to pause or stop it.
 * Requests arrive through Execute and _Execute, pool notices through NotifyOpen and NotifyClose,
 * and whatever enter_gate admits must leave exactly once. Suspend bars new entries and then waits
 * for the count to reach zero, Resume lets the waiting ones in, and close_gate refuses them for
 * good. State, count, pause owner and announced descriptors share one mutex, which is released
 * before a request runs or a signal fires.
 */
#include "agent/services/server_session.h"

#include <string>

#include "ipc/vx_exception.h"
#include "ipc/vx_factory.h"
#include "ipc/vx_pool_server.h"
#include "kern/logger.h"

using vexil::ipc::VxIfIPCPtr;

namespace {

// Leaves the gate however the admitted work ends.
class gate_pass_t {
 public:
  explicit gate_pass_t(server_session_t& session) : session_(session) {}
  ~gate_pass_t() { session_.leave_gate(); }
  gate_pass_t(const gate_pass_t&) = delete;
  gate_pass_t& operator=(const gate_pass_t&) = delete;

 private:
  server_session_t& session_;
};

// The session whose Execute runs on this thread, and whether its _Execute
// was admitted and left the leaving to it.
thread_local const server_session_t* tl_executing = nullptr;
thread_local bool tl_admitted = false;

}  // namespace

server_session_t::server_session_t()
    : vexil::ipc::VxServerSession(
          new vexil::ipc::VxPersistentServerPoolManager(&vexil::ipc::VxIpcFactory::Instance())),
      state_(RUNNING),
      in_flight_(0) {
  GetPoolManager()->SetConnectionHandler(this);
}

server_session_t::~server_session_t() {
  // The pool still notices closed connections while the session goes down;
  // it must find this handler whole, so the library part is torn down here
  // and not after this object's members are gone.
  close_gate();
  StopFraming();
  m_protocols.clear();
  DestroySession();
}

bool server_session_t::enter_gate(bool notice) {
  boost::unique_lock<boost::mutex> lock(gate_mutex_);
  while (state_ == PAUSED && !(notice && pause_owner_ == std::this_thread::get_id())) gate_cond_.wait(lock);
  // Checked after the wait, since close_gate also ends a pause and wakes everyone held here.
  if (state_ == STOPPED) return false;
  ++in_flight_;
  return true;
}

void server_session_t::leave_gate() {
  boost::lock_guard<boost::mutex> lock(gate_mutex_);
  // The count is unsigned: going below zero would wrap to a huge value that Suspend could not wait
  // out.
  if (in_flight_ > 0) --in_flight_;
  if (state_ == PAUSED) gate_cond_.notify_all();
}

bool server_session_t::Suspend() {
  boost::unique_lock<boost::mutex> lock(gate_mutex_);
  if (state_ != RUNNING) return true;
  // The gate shuts before the wait, or new arrivals could keep the count above zero. A thread that
  // is itself admitted must not call this, as it would wait for its own exit.
  state_ = PAUSED;
  pause_owner_ = std::this_thread::get_id();
  while (in_flight_ != 0) gate_cond_.wait(lock);
  KERN_LOG(LL_DEBUG2, "[Server] Server session paused");
  return true;
}

bool server_session_t::Resume() {
  KERN_LOG(LL_DEBUG2, "[Server] Server session resumed");
  boost::lock_guard<boost::mutex> lock(gate_mutex_);
  // Only a pause is undone here; STOPPED is final.
  if (state_ == PAUSED) {
    state_ = RUNNING;
    pause_owner_ = std::thread::id();
    gate_cond_.notify_all();
  }
  return true;
}

void server_session_t::close_gate() {
  boost::lock_guard<boost::mutex> lock(gate_mutex_);
  state_ = STOPPED;
  pause_owner_ = std::thread::id();
  gate_cond_.notify_all();
}

bool server_session_t::Execute(vexil::ipc::VxProtocol* protocol, const vexil::base::VxDeadline& deadline) {
  // Saves the outer call's markers, so that an Execute nested on this thread hands them back
  // intact. The destructor runs after the library's Execute has returned.
  struct scope_t {
    server_session_t& session;
    const server_session_t* outer;
    bool outer_admitted;
    ~scope_t() {
      if (tl_admitted) session.leave_gate();
      tl_executing = outer;
      tl_admitted = outer_admitted;
    }
  } scope{*this, tl_executing, tl_admitted};
  tl_executing = this;
  tl_admitted = false;
  return VxServerSession::Execute(protocol, deadline);
}

bool server_session_t::_Execute(vexil::ipc::VxProtocol* protocol, const VxIfIPCPtr& connection,
                                const vexil::base::VxDeadline& deadline) {
  if (!enter_gate()) return false;
  // The first _Execute under this session's Execute leaves its admission to scope_t; a direct
  // call, or a further one in the same Execute, gives its own back on return.
  if (tl_executing == this && !tl_admitted) {
    tl_admitted = true;
    return VxServerSession::_Execute(protocol, connection, deadline);
  }
  gate_pass_t pass(*this);
  return VxServerSession::_Execute(protocol, connection, deadline);
}

bool server_session_t::notify(const VxIfIPCPtr& connection, const char* place, bool opening) {
  if (!connection || (opening && !connection->IsOpen()) || connection->GetHandle() < 0)
    throw vexil::base::VxParameterError(place, "an ipc connection");
  const int fd = connection->GetHandle();
  if (!enter_gate(true)) return false;
  gate_pass_t pass(*this);
  {
    // The lock ends with this block: slots run without it, and gate_pass_t locks the same
    // non-recursive mutex on the way out.
    boost::lock_guard<boost::mutex> lock(gate_mutex_);
    if (opening) {
      announced_.insert(fd);
    } else if (!announced_.erase(fd)) {
      // A second close of the same descriptor finds no record and emits nothing.
      return false;
    }
  }
  (opening ? on_open : on_close)(fd);
  return true;
}

bool server_session_t::NotifyOpen(const VxIfIPCPtr& connection) {
  return notify(connection, "server_session_t::NotifyOpen", true);
}

void server_session_t::NotifyClose(const VxIfIPCPtr& connection) { notify_close(connection); }

bool server_session_t::notify_close(const VxIfIPCPtr& connection) {
  return notify(connection, "server_session_t::NotifyClose", false);
}
