// The agent's one IPC server session: a library server session that is also
// the connection handler of its own pool. It turns the pool's connection
// notices into two signals carrying the descriptor, and puts a gate in front
// of every request it serves and every notice it passes on, so that the
// agent can hold request processing while it reconfigures and refuse all
// further work when the server stops.
#pragma once

#include <cstdint>
#include <set>
#include <thread>

#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ipc/vx_session.h"

class server_session_t : public vexil::ipc::VxServerSession, public vexil::ipc::VxIfConnectionHandler {
 public:
  server_session_t();
  ~server_session_t() override;

  // Pause: returns once no admitted request or notice is left in the gate.
  // Neither pause nor resume changes the session's own state.
  bool Suspend() override;
  bool Resume() override;
  // Refuses every request and notice not yet admitted, for good.
  void close_gate();

  // A request served through Execute leaves the gate only once its
  // connection is back in the pool (or closed): a pause then never returns
  // while a connection is out of the pool's sight, and a reconfiguration
  // that drops an address finds every connection on it.
  using vexil::ipc::VxServerSession::Execute;
  bool Execute(vexil::ipc::VxProtocol* protocol, const vexil::base::VxDeadline& deadline) override;
  bool _Execute(vexil::ipc::VxProtocol* protocol, const vexil::ipc::VxIfIPCPtr& connection,
                const vexil::base::VxDeadline& deadline) override;
  // False when the gate refused (the pool then drops the connection).
  bool NotifyOpen(const vexil::ipc::VxIfIPCPtr& connection) override;
  // Announces the closing of a connection whose opening was announced,
  // also when a failed exchange already marked it not open: its record must
  // go either way.
  void NotifyClose(const vexil::ipc::VxIfIPCPtr& connection) override;
  // The same as NotifyClose, telling whether the signal was emitted.
  bool notify_close(const vexil::ipc::VxIfIPCPtr& connection);

  // Admission of one request (notice false) or notice (true); false once
  // the gate is closed. While paused, a notice made by the thread that holds
  // the pause is admitted: a reconfiguration that drops an address closes
  // that address's connections from inside the pause.
  bool enter_gate(bool notice = false);
  void leave_gate();

  boost::signals2::signal<void(int)> on_open;
  boost::signals2::signal<void(int)> on_close;

 private:
  enum { RUNNING = 0, PAUSED = 1, STOPPED = 2 };
  bool notify(const vexil::ipc::VxIfIPCPtr& connection, const char* place, bool opening);

  boost::mutex gate_mutex_;
  boost::condition_variable gate_cond_;
  int state_;
  std::uint64_t in_flight_;
  std::thread::id pause_owner_;
  // Descriptors whose opening was announced: only their closing is, so that
  // listeners and refused connections never reach the listeners.
  std::set<int> announced_;
};
