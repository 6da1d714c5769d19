// Named rendezvous between threads: a value handed to one waiter (Set) or
// once to every waiter (Broadcast), with deadlines and a clean release of
// all waiters when the event is destroyed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ipc/vx_time.h"

namespace vexil {
namespace base {

struct VxEventValue {
  std::int32_t code;
  boost::any argument;
  VxEventValue(std::int32_t c = 0, const boost::any& arg = boost::any()) : code(c), argument(arg) {}
};

// Each compilation unit has its own copy, ready before any dynamic code runs.
static const VxEventValue kEventValueEmpty(0, boost::any(0));
static const VxEventValue kEventValueStop(1, boost::any(0));
static const VxEventValue kEventValueCancel(2, boost::any(0));
static const boost::any kEventEmptyArg;

class VxMultiEvent {
 public:
  explicit VxMultiEvent(const char* name);
  explicit VxMultiEvent(const std::string& name);
  ~VxMultiEvent();
  VxMultiEvent(const VxMultiEvent&) = delete;
  VxMultiEvent& operator=(const VxMultiEvent&) = delete;

  void Set(const VxEventValue& value);
  void Broadcast(const VxEventValue& value);
  VxEventValue Wait(const VxTime& deadline);
  VxEventValue WaitFor(const std::set<std::int32_t>& codes, const VxTime& deadline);
  // Threads blocked in a wait right now (lets tests and diagnostics see them).
  std::int32_t GetWaiters();

 private:
  VxEventValue doTimedWait(const std::set<std::int32_t>* codes, const VxTime& deadline);

  VxEventValue m_value;
  std::int32_t m_waiters;
  // Blocked waiters that accept only some codes: while there are none, any
  // waiter takes a set value, so one wake-up is enough.
  std::int32_t m_filtered = 0;
  boost::mutex m_mutex;
  // Waiters hold m_mutex itself: the plain condition needs no second lock.
  boost::condition_variable m_cond;
  // Present while the event is being destroyed. Waiters keep their own
  // reference so that the barrier outlives the destructor's return.
  boost::shared_ptr<boost::barrier> m_stop;
  std::string m_name;
  VxEventValue m_broadcast;
  std::set<boost::thread::id> m_received;
};

}  // namespace base
}  // namespace vexil
