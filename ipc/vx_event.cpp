#include "ipc/vx_event.h"

#include <cstdio>
#include <cstdlib>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/thread/thread_time.hpp>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace base {

namespace {

std::string hex(std::int32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(code));
  return buf;
}

void debug(const std::string& text) {
  LogClass& log = GetIpcLog();
  if (log.IsDebug()) log.Write(LogClass::kDebug, text);
}

bool accepts(const VxEventValue& v, const std::set<std::int32_t>* codes) {
  return v.code != 0 && (!codes || codes->count(v.code));
}

}  // namespace

VxMultiEvent::VxMultiEvent(const char* name) : VxMultiEvent(std::string(name ? name : "")) {}

VxMultiEvent::VxMultiEvent(const std::string& name)
    : m_value(kEventValueEmpty), m_waiters(0), m_name(name), m_broadcast(kEventValueEmpty) {
  if (GetIpcLog().IsDebug()) debug("the '" + m_name + "' event has been created");
}

VxMultiEvent::~VxMultiEvent() {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  if (m_waiters != 0) {
    if (GetIpcLog().IsDebug())
      debug("the '" + m_name + "' event was deleting (waiters=" + std::to_string(m_waiters) + ")...");
    boost::shared_ptr<boost::barrier> stop(new boost::barrier(static_cast<unsigned>(m_waiters) + 1));
    m_stop = stop;
    m_value = kEventValueStop;
    m_cond.notify_all();
    lock.unlock();
    stop->wait();
  }
  if (GetIpcLog().IsDebug()) debug("the '" + m_name + "' event has been deleted");
}

void VxMultiEvent::Set(const VxEventValue& value) {
  bool all;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_value = value;
    // Waiters for some codes only could reject the value while the one that
    // wants it sleeps on: then all are woken. Otherwise one waiter takes it,
    // and waking the rest would only make them contend for the lock.
    all = m_filtered != 0;
  }
  // Woken after the lock is free: a waiter woken under it would at once
  // block again on the lock.
  if (all)
    m_cond.notify_all();
  else
    m_cond.notify_one();
  if (GetIpcLog().IsDebug())
    debug("the '" + m_name + "' event has been set with value = 0x" + hex(value.code));
}

void VxMultiEvent::Broadcast(const VxEventValue& value) {
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_broadcast = value;
    m_received.clear();
  }
  m_cond.notify_all();
  if (GetIpcLog().IsDebug())
    debug("the '" + m_name + "' event has been broadcasted with value = 0x" + hex(value.code));
}

std::int32_t VxMultiEvent::GetWaiters() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_waiters;
}

VxEventValue VxMultiEvent::Wait(const VxTime& deadline) { return doTimedWait(nullptr, deadline); }

VxEventValue VxMultiEvent::WaitFor(const std::set<std::int32_t>& codes, const VxTime& deadline) {
  return doTimedWait(&codes, deadline);
}

VxEventValue VxMultiEvent::doTimedWait(const std::set<std::int32_t>* codes, const VxTime& deadline) {
  // The start time serves only the debug text of a timeout.
  VxTime start(0, 0);
  if (GetIpcLog().IsDebug()) start.SetNow();
  boost::unique_lock<boost::mutex> lock(m_mutex);
  if (m_stop) return kEventValueStop;

  const boost::thread::id self = boost::this_thread::get_id();
  bool timed_out = false;
  for (;;) {
    const bool set_ok = accepts(m_value, codes);
    const bool bc_ok = accepts(m_broadcast, codes) && !m_received.count(self);
    if (timed_out || set_ok || bc_ok) break;
    ++m_waiters;
    if (codes) ++m_filtered;
    if (deadline.IsUndefined()) {
      m_cond.wait(lock);
    } else {
      const struct timespec& ts = deadline.AsTimespec();
      const boost::system_time until = boost::posix_time::from_time_t(static_cast<std::time_t>(ts.tv_sec)) +
                                       boost::posix_time::microseconds((ts.tv_nsec + 500) / 1000);
      if (!m_cond.timed_wait(lock, until)) timed_out = true;
    }
    --m_waiters;
    if (codes) --m_filtered;
    if (m_stop && std::getenv("VX_DEBUG")) {
      LogClass& log = GetIpcLog();
      if (log.IsError()) log.Write(LogClass::kError, "doTimedWait: broken invariant '!m_stop' (vx_event)");
    }
  }

  if (m_stop) {
    boost::shared_ptr<boost::barrier> stop = m_stop;
    lock.unlock();
    stop->wait();
    return kEventValueStop;  // `this` may be gone now
  }
  // A value that came with the timeout is taken: the wake-up meant for it
  // may have ended this wait, and no other waiter would get it then.
  const bool delivered = accepts(m_value, codes) || (accepts(m_broadcast, codes) && !m_received.count(self));
  if (timed_out && !delivered) {
    if (GetIpcLog().IsDebug())
      debug("the '" + m_name + "' event has been timed out (wait for = " + deadline.Difference(start).ToString() +
            ")");
    const std::string what = "the '" + m_name + "' event";
    lock.unlock();
    throw VxTimedOut(what, deadline);
  }
  if (accepts(m_broadcast, codes) && !m_received.count(self)) {
    if (GetIpcLog().IsDebug())
      debug("the broadcast'" + m_name + "' event has been received with value=0x" + hex(m_broadcast.code));
    m_received.insert(self);
    return m_broadcast;
  }
  if (GetIpcLog().IsDebug())
    debug("the '" + m_name + "' event has been received with value=0x" + hex(m_value.code));
  VxEventValue result = m_value;
  m_value = kEventValueEmpty;
  return result;
}

}  // namespace base
}  // namespace vexil
