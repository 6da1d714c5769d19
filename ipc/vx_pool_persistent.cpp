#include "ipc/vx_pool_persistent.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "platform/fd.h"

namespace vexil {
namespace ipc {

using base::LogClass;
using base::VxEventValue;
using base::VxException;
using base::VxThreadCanceled;
using base::VxTimedOut;
using base::VxTimeout;

const std::set<std::int32_t> VxPersistentPoolManager::m_sleep_ids = {kEventWakeup, kEventConnectionReady,
                                                                     kEventConnectionClosed, kEventCancelThread};
const std::set<std::int32_t> VxPersistentPoolManager::m_cancel_ids = {kEventCancelAck};

namespace {

std::string hex_value(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", value);
  return buf;
}

// The key of the control pipe's reports; a connection's key holds the tag
// of its arming in the high half and its descriptor in the low half.
const std::uint64_t kControlKey = ~std::uint64_t(0);
const int kReportsPerWait = 64;

std::uint64_t watch_key(std::uint32_t tag, int fd) {
  return (static_cast<std::uint64_t>(tag) << 32) | static_cast<std::uint32_t>(fd);
}

// Milliseconds for one wait: -1 without limit, parts of a millisecond
// dropped as the readiness poll does.
int wait_msec(const VxTimeout& timeout) {
  if (timeout.IsInfinite()) return -1;
  const std::int64_t ms = timeout.AsDuration().total_microseconds() / 1000;
  return ms < 0 ? 0 : (ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
}

std::string thread_text(pthread_t id) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void*>(id));
  return buf;
}

}  // namespace

VxPersistentPoolManager::VxPersistentPoolManager(VxIpcFactory* factory)
    : VxSessionPoolManager(factory),
      m_ack("PP-Manager::CancelationAcknowledge"),
      m_cancel_ack_timeout(3, VxTimeout::kSeconds),
      m_broken_pause(500, VxTimeout::kMilliseconds) {}

VxPersistentPoolManager::~VxPersistentPoolManager() {
  StopLoop();
  ClearPools();
}

void VxPersistentPoolManager::SetTimings(const VxTimeout& cancel_ack, const VxTimeout& broken_pause) {
  m_cancel_ack_timeout = cancel_ack;
  m_broken_pause = broken_pause;
}

std::shared_ptr<VxControl> VxPersistentPoolManager::GetControl() {
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  return m_keeper_ctl;
}

bool VxPersistentPoolManager::IsMaintained() {
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  return m_keeper != nullptr;
}

void VxPersistentPoolManager::SendControl(std::uint32_t code) {
  std::shared_ptr<VxControl> ctl = GetControl();
  if (!ctl) return;
  // Every code but the stop only makes the loop pass over the lists again.
  // While one is still unread, that pass has yet to come and will see this
  // caller's change: another byte would only cost the loop an empty pass.
  if (code != kCtlStop && ctl->QueueSize() != 0) return;
  ctl->SendCommand(code);
}

void VxPersistentPoolManager::BrokenPause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(m_broken_pause.AsUnit(VxTimeout::kMilliseconds)));
}

void VxPersistentPoolManager::StopLoop() {
  std::unique_ptr<VxMaintainThread> keeper;
  std::shared_ptr<VxControl> ctl;
  {
    std::lock_guard<std::mutex> lock(m_keeper_mutex);
    keeper = std::move(m_keeper);
    ctl = m_keeper_ctl;
  }
  if (ctl) {
    Cancel();
    ctl->Clear();
    ctl->SendCommand(kCtlStop);
  }
  keeper.reset();  // joins the loop
  close_watch();
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  m_keeper_ctl.reset();
}

void VxPersistentPoolManager::close_watch() {
  std::lock_guard<std::mutex> lock(m_watch_mutex);
  if (m_epoll != -1) ::close(m_epoll);
  m_epoll = -1;
  m_watch.clear();
}

bool VxPersistentPoolManager::RunMaintainer() {
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  if (m_keeper_ctl || m_keeper) throw VxException("RunMaintainer - the maintainer is already running");
  m_down.store(false);
  m_keeper_ctl = std::make_shared<VxControl>(m_name + " PoolManager::GControl");
  {
    std::lock_guard<std::mutex> wl(m_watch_mutex);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll == -1) throw base::VxSystemError("multiplexor fails", errno);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;  // hang-up and errors are always reported
    ev.data.u64 = kControlKey;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_keeper_ctl->GetReadHandle(), &ev) != 0) {
      const int err = errno;
      ::close(m_epoll);
      m_epoll = -1;
      throw base::VxSystemError("multiplexor fails", err);
    }
    m_watch.clear();
  }
  m_keeper.reset(new VxMaintainThread(this, m_name));
  return true;
}

bool VxPersistentPoolManager::StopMaintainer() {
  StopLoop();
  return true;
}

void VxPersistentPoolManager::Shutdown() {
  VxSessionPoolManager::Shutdown();
  PokeWaiters();
  // Sleepers leave on the stop code; wake a WakeUpAll waiting for them too.
  boost::lock_guard<boost::mutex> lock(m_sleep_mutex);
  m_sleep_cond.notify_all();
}

void VxPersistentPoolManager::MaintainEnded() {
  VX_IPC_LOG(LogClass::kError, m_name + " the maintenance loop has ended: the pool is out of service");
  MarkDown();
  PokeWaiters();
}

bool VxPersistentPoolManager::Resume() {
  VxSessionPoolManager::Resume();
  SendControl(kCtlWakeUp);
  return true;
}

void VxPersistentPoolManager::NotifyMaintainer() { SendControl(kCtlWakeUp); }

void VxPersistentPoolManager::AddAddresses(const VxAddressList&) { NotifyMaintainer(); }

void VxPersistentPoolManager::WakeUpAll() {
  boost::unique_lock<boost::mutex> lock(m_sleep_mutex);
  VX_IPC_LOG(LogClass::kDebug, "WakeUpAll: num of sleeping threads = " + std::to_string(m_sleep_num));
  VxSessionPoolManager::WakeUpAll();
  while (m_sleep_num != 0 && !IsDown()) {
    m_sleep_cond.wait(lock);
    VX_IPC_LOG(LogClass::kDebug,
               "WakeUpAll: some thread wake up: check it (m_sleep_num=" + std::to_string(m_sleep_num) + ")");
  }
}

// A descriptor is read and armed under its connection's lock (taken before
// the watch lock, by every thread alike): a close meanwhile would free its
// number for an unrelated file, which an arming could then register.
bool VxPersistentPoolManager::ArmLocked(const VxIfIPCPtr& connection, short events, bool ready) {
  if (!connection) return false;
  bool armed = false;
  connection->WithOpenHandle([&](int fd) {
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    armed = arm_watched(connection, fd, events, ready);
  });
  return armed;
}

bool VxPersistentPoolManager::arm_watched(const VxIfIPCPtr& connection, int fd, short events, bool ready) {
  if (m_epoll == -1) return false;
  watch_t& w = m_watch[fd];
  const bool same = w.tag != 0 && w.connection.lock() == connection;
  const std::uint32_t wanted = static_cast<std::uint16_t>(events);
  if (same && w.armed && w.events == wanted && w.ready == ready) return true;
  if (++m_watch_tag == 0) m_watch_tag = 1;
  struct epoll_event ev = {};
  ev.events = wanted | EPOLLONESHOT;
  ev.data.u64 = watch_key(m_watch_tag, fd);
  // A descriptor number seen before belongs to a new connection when the
  // object differs: the old one's registration went with its close.
  const int err = EpollWatch(m_epoll, fd, !same, ev);
  if (err != 0) {
    m_watch.erase(fd);
    VX_IPC_LOG(LogClass::kWarn, "Maintain: polling exception - cannot watch " + connection->Describe() + ": " +
                                    base::ErrnoText(err));
    return false;
  }
  w.connection = connection;
  w.events = wanted;
  w.tag = m_watch_tag;
  w.armed = true;
  w.ready = ready;
  w.fixed = false;
  return true;
}

int VxPersistentPoolManager::EpollWatch(int epoll, int fd, bool add, struct epoll_event& ev) {
  int rc = ::epoll_ctl(epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  return rc == 0 ? 0 : errno;
}

bool VxPersistentPoolManager::WatchPeerClose(const VxIfIPCPtr& connection) {
  if (!connection) return false;
  bool watched = false;
  connection->WithOpenHandle([&](int fd) {
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    if (m_epoll == -1) return;
    if (++m_watch_tag == 0) m_watch_tag = 1;
    struct epoll_event ev = {};
    // Edge-triggered: the shut-down side reports once, and input, which only
    // the request threads wait for, never wakes the loop.
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = watch_key(m_watch_tag, fd);
    const int err = EpollWatch(m_epoll, fd, true, ev);
    if (err != 0) {
      m_watch.erase(fd);
      VX_IPC_LOG(LogClass::kWarn, "Maintain: polling exception - cannot watch " + connection->Describe() + ": " +
                                      base::ErrnoText(err));
      return;
    }
    watch_t& w = m_watch[fd];
    w.connection = connection;
    w.events = ev.events;
    w.tag = m_watch_tag;
    w.armed = true;
    w.ready = true;
    w.fixed = true;
    watched = true;
  });
  return watched;
}

void VxPersistentPoolManager::sync_watched(const VxWaitList& list, std::size_t n) {
  std::unordered_map<int, const VxIfIPC*> wanted;
  for (std::size_t i = 1; i < list.size(); ++i) {
    const VxIfIPCPtr& c = list[i].connection;
    if (!c) continue;
    const short events = i < n ? ReadyWatchEvents() : list[i].fd.events;
    c->WithOpenHandle([&](int fd) {
      std::lock_guard<std::mutex> lock(m_watch_mutex);
      arm_watched(c, fd, events, i < n);
      wanted[fd] = c.get();
    });
  }
  // What the lists no longer hold is quieted under its connection's lock,
  // taken outside the watch lock. The references are dropped last: the
  // last one of a connection closes it, which takes its lock.
  struct quiet_t {
    VxIfIPCPtr connection;
    int fd;
    std::uint32_t tag;
  };
  std::vector<VxIfIPCPtr> held;
  std::vector<quiet_t> quiet;
  {
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    for (auto it = m_watch.begin(); it != m_watch.end();) {
      VxIfIPCPtr c = it->second.connection.lock();
      if (!c || c->GetHandle() != it->first) {
        // Closed: its registration went with the descriptor.
        it = m_watch.erase(it);
        if (c) held.push_back(std::move(c));
        continue;
      }
      const auto found = wanted.find(it->first);
      if (it->second.armed && !(it->second.fixed && found == wanted.end()) &&
          (found == wanted.end() || found->second != c.get()))
        quiet.push_back({c, it->first, it->second.tag});
      held.push_back(std::move(c));
      ++it;
    }
  }
  // An entry armed again since (a new tag) or closed since is left alone.
  for (const quiet_t& q : quiet) {
    q.connection->WithOpenHandle([&](int fd) {
      if (fd != q.fd) return;
      std::lock_guard<std::mutex> lock(m_watch_mutex);
      const auto it = m_watch.find(fd);
      if (it == m_watch.end() || it->second.tag != q.tag || !it->second.armed) return;
      struct epoll_event ev = {};
      ev.events = EPOLLONESHOT;
      ev.data.u64 = watch_key(q.tag, fd);
      if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0)
        m_watch.erase(it);
      else
        it->second.armed = false;
    });
  }
}

bool VxPersistentPoolManager::take_report(std::uint64_t key, VxIfIPCPtr& connection, bool& ready) {
  std::lock_guard<std::mutex> lock(m_watch_mutex);
  const int fd = static_cast<int>(static_cast<std::uint32_t>(key));
  const auto it = m_watch.find(fd);
  if (it == m_watch.end() || it->second.tag != static_cast<std::uint32_t>(key >> 32)) return false;
  if (!it->second.fixed) it->second.armed = false;  // it reports once per arming
  connection = it->second.connection.lock();
  ready = it->second.ready;
  return connection != nullptr;
}

bool VxPersistentPoolManager::control_command(VxControl& ctl, short revents) {
  try {
    if (revents & POLLHUP) throw VxException("Maintain: hung up");
    const std::uint32_t code = ctl.ReadCommand();
    VX_IPC_LOG(LogClass::kDebug, "Maintain: got control command -> 0x" + hex_value(code));
    switch (code) {
      case kCtlStop:
        throw VxThreadCanceled("VxPersistentPoolManager::Maintain");
      case kCtlWakeUp:
      case kCtlConnReleased:
      case kCtlConnClosed:
        break;
      default:
        VX_IPC_LOG(LogClass::kError, "Maintain: unknown control command -> " + std::to_string(code));
    }
  } catch (const VxThreadCanceled&) {
    throw;
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kFatal, std::string("Maintain: control is broken - ") + e.what());
    return false;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    VX_IPC_LOG(LogClass::kFatal, "Maintain: control is down");
    return false;
  }
  return true;
}

// Each pass: the hooks' step, then the lists as they are now are watched
// (control pipe, ready list, the derived pool's entries), and one wait
// reports every ready descriptor at once. A watched connection reports once
// per arming, so connections in use stay quiet and a released one is armed
// again by the thread that releases it: no pass of the loop is needed for it.
void VxPersistentPoolManager::Maintain() {
  struct epoll_event reports[kReportsPerWait];
  for (;;) {
    OnMaintainStep();
    std::shared_ptr<VxControl> ctl = GetControl();
    if (!ctl) throw VxThreadCanceled("VxPersistentPoolManager::Maintain");
    int epoll_fd;
    {
      std::lock_guard<std::mutex> lock(m_watch_mutex);
      epoll_fd = m_epoll;
    }
    VxWaitList list;
    list.emplace_back(ctl->GetReadHandle(), POLLIN | POLLHUP);
    VxTimeout timeout = base::kTimeoutInfinite;
    // The derived pool's entries come first: it takes list locks of its own.
    VxWaitList appended_list;
    appended_list.emplace_back(-1, 0);
    const bool appended = AddPollEntries(appended_list);
    std::vector<VxIfIPCPtr> buffered;
    std::size_t n;
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      const bool watch_ready = LoopWatchesReady();
      for (const VxIfIPCPtr& c : m_ready) {
        if (!c || !watch_ready) continue;
        list.emplace_back(c->GetHandle(), POLLIN | POLLHUP, c);
        // Input already taken from the socket shows on no descriptor.
        if (c->BufferedInput() > 0) buffered.push_back(c);
      }
      SetPollTimeout(timeout);
      n = list.size();
      for (std::size_t i = 1; i < appended_list.size(); ++i) list.push_back(appended_list[i]);
      // Under the ready list's lock: a thread releasing a connection arms it
      // under the same lock, so no arming is undone here.
      sync_watched(list, n);
    }
    if (!buffered.empty()) {
      for (const VxIfIPCPtr& c : buffered) {
        VxWaitEntry entry(c->GetHandle(), POLLIN | POLLHUP, c);
        entry.fd.revents = POLLIN;
        ProcessEstablishedPool(entry);
      }
      continue;
    }
    int count = platform::retry_eintr(
        [&] { return ::epoll_wait(epoll_fd, reports, kReportsPerWait, wait_msec(timeout)); });
    if (count < 0) {
      const int err = errno;
      VX_IPC_LOG(LogClass::kError, "multiplexor waiting for " + std::to_string(list.size()) +
                                       " connections was failed : " + base::ErrnoText(err));
      VX_IPC_LOG(LogClass::kWarn, std::string("Maintain: polling exception - ") +
                                      base::VxSystemError("multiplexor fails", err).what());
      continue;
    }
    if (count == 0) {
      VX_IPC_LOG(LogClass::kDebug, "::SelectReady: waiting for " + std::to_string(list.size()) +
                                       " connections is timed out (timeout=" +
                                       boost::posix_time::to_simple_string(timeout.AsDuration()) + ")");
      if (!timeout.IsInfinite()) OnPollTimeout();
      continue;
    }
    // The control pipe first, as in a poll over the list in order.
    for (int i = 0; i < count; ++i)
      if (reports[i].data.u64 == kControlKey && !control_command(*ctl, static_cast<short>(reports[i].events)))
        return;
    bool accepted = false;
    for (int i = 0; i < count; ++i) {
      if (reports[i].data.u64 == kControlKey) continue;
      VxIfIPCPtr c;
      bool ready = false;
      if (!take_report(reports[i].data.u64, c, ready)) continue;
      VxWaitEntry entry(c->GetHandle(), ready ? (POLLIN | POLLHUP) : 0, c);
      entry.fd.revents = static_cast<short>(reports[i].events & 0xFFFF);
      if (ready) {
        entry.tag = kWaitTagPeerHangup;
        if (entry.fd.revents & POLLRDHUP) entry.fd.revents |= POLLIN;  // the end of the stream is readable
      }
      if (base::GetIpcLog().IsDebug()) {
        base::GetIpcLog().Write(LogClass::kDebug, "::SelectReady: an event(0x" +
                                                      hex_value(static_cast<std::uint16_t>(entry.fd.revents)) +
                                                      ") is occured for connection(fd=" +
                                                      std::to_string(entry.fd.fd) + ")");
      }
      if (ready) {
        // Only a connection still in the ready list: one taken or moved since
        // the report was made is no longer the loop's.
        bool listed;
        {
          boost::lock_guard<boost::mutex> lock(m_ready_mutex);
          listed = std::find(m_ready.begin(), m_ready.end(), c) != m_ready.end();
        }
        if (listed)
          ProcessEstablishedPool(entry);
        else
          ReportWhileTaken(entry);
      } else if (appended && !accepted) {
        // One of the derived pool's entries per pass: each may change what
        // the next pass watches (the accept limit). The others report again
        // when armed by the next pass.
        accepted = true;
        OnEntryReady(entry);
      }
    }
  }
}

void VxPersistentPoolManager::_WaitReady(const VxTimeout& timeout) {
  if (PassBeforeWait()) NotifyMaintainer();
  CheckCancelAndExitIfNeed();
  if (IsDown()) throw VxThreadCanceled("PP-Manager::GetReady - destroy");
  const bool sliced = IsSlicedWait();
  // A sliced wait without limit goes on one second at a time for as long as
  // it takes, poking the loop after every slice.
  const bool endless = sliced && timeout.IsInfinite();
  std::int32_t slices = 1;
  if (sliced && !timeout.IsInfinite() && timeout.AsUnit(VxTimeout::kSeconds) > 1)
    slices = timeout.AsUnit(VxTimeout::kSeconds);
  VX_IPC_LOG(LogClass::kDebug, "_WaitReady: num=" + std::to_string(slices) + " is infinite=" +
                                   (timeout.IsInfinite() ? "1" : "0") + " timeout=" + timeout.ToString());
  std::int32_t left = slices - 1;
  for (;;) {
    const base::VxDeadline deadline(sliced ? VxTimeout(1, VxTimeout::kSeconds) : timeout);
    VxEventValue value;
    try {
      value = m_event.Wait(deadline);
    } catch (const VxTimedOut&) {
      VX_IPC_LOG(LogClass::kDebug, "_WaitReady: timeout with num=" + std::to_string(left));
      if (IsDown()) throw VxThreadCanceled("PP-Manager::GetReady - destroy");
      if (left == 0 && !endless) throw;
      NotifyMaintainer();
      if (!endless) --left;
      continue;
    }
    switch (value.code) {
      case kEventStop:
        throw VxThreadCanceled("PP-Manager::GetReady - destroy");
      case kEventWakeup:
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - a state is changed, recall is nessessary");
        throw base::VxNeedRecall();
      case kEventConnectionReady:
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - a new connection is ready");
        return;
      case kEventConnectionClosed:
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - one connection is closed");
        return;
      case kEventCancelThread: {
        pthread_t id = 0;
        if (const pthread_t* p = boost::any_cast<pthread_t>(&value.argument)) id = *p;
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - got event for a cancelation of " + thread_text(id) +
                                         " thread");
        if (!pthread_equal(id, pthread_self())) return;
        {
          // The request may have been met already, by the check before a
          // wait: the broadcast still comes once to every thread then.
          std::lock_guard<std::mutex> lock(m_cancel_mutex);
          bool found = false;
          for (pthread_t t : m_cancel) found = found || pthread_equal(t, id);
          if (!found) return;
          m_cancel.remove_if([id](pthread_t t) { return pthread_equal(t, id); });
          m_ack.Set(VxEventValue(kEventCancelAck, base::kEventEmptyArg));
        }
        throw VxThreadCanceled("PP-Manager::GetReady");
      }
      default:
        throw VxException("PP-Manager::GetReady got unsupported event " + std::to_string(value.code));
    }
  }
}

bool VxPersistentPoolManager::Sleep(const base::VxDeadline& deadline, boost::unique_lock<boost::mutex>& lock) {
  VX_IPC_LOG(LogClass::kDebug, "VxPersistentPoolManager::Sleep: " + deadline.ToString());
  {
    boost::lock_guard<boost::mutex> sl(m_sleep_mutex);
    ++m_sleep_num;
  }
  struct leave_t {
    VxPersistentPoolManager* self;
    ~leave_t() {
      boost::lock_guard<boost::mutex> sl(self->m_sleep_mutex);
      --self->m_sleep_num;
      self->m_sleep_cond.notify_one();
    }
  } leave{this};
  VxEventValue value;
  for (;;) {
    CheckCancelAndExitIfNeed();
    if (IsDown()) {
      lock.unlock();
      throw VxThreadCanceled("VxPersistentPoolManager::Sleep");
    }
    lock.unlock();
    value = m_event.WaitFor(m_sleep_ids, deadline);
    if (value.code == kEventStop && IsDown()) throw VxThreadCanceled("VxPersistentPoolManager::Sleep");
    lock.lock();
    if (value.code != kEventCancelThread) break;
    pthread_t id = 0;
    if (const pthread_t* p = boost::any_cast<pthread_t>(&value.argument)) id = *p;
    VX_IPC_LOG(LogClass::kDebug,
               "VxPersistentPoolManager::Sleep - got event for a cancelation of " + thread_text(id) + " thread");
  }
  VX_IPC_LOG(LogClass::kDebug, "VxPersistentPoolManager::Sleep(): go out with signal " + std::to_string(value.code));
  return true;
}

bool VxPersistentPoolManager::_CancelThread(pthread_t thread) {
  if (thread == 0) return true;
  {
    std::lock_guard<std::mutex> lock(m_cancel_mutex);
    m_cancel.push_front(thread);
    m_event.Broadcast(VxEventValue(kEventCancelThread, boost::any(thread)));
  }
  PokeWaiters();
  VX_IPC_LOG(LogClass::kDebug, "request for cancelation of the thread " + thread_text(thread));
  try {
    m_ack.WaitFor(m_cancel_ids, base::VxDeadline(m_cancel_ack_timeout));
    return true;
  } catch (const VxTimedOut&) {
    VX_IPC_LOG(LogClass::kWarn,
               "a request for a cancelation of the " + thread_text(thread) + " thread is timed out");
    return false;
  }
}

void VxPersistentPoolManager::CheckCancelAndExitIfNeed() {
  const pthread_t self = pthread_self();
  std::lock_guard<std::mutex> lock(m_cancel_mutex);
  bool found = false;
  for (pthread_t t : m_cancel) found = found || pthread_equal(t, self);
  if (!found) return;
  VX_IPC_LOG(LogClass::kDebug, "CheckCancelAndExitIfNeed - find request for my cancel");
  m_cancel.remove_if([self](pthread_t t) { return pthread_equal(t, self); });
  m_ack.Set(VxEventValue(kEventCancelAck, base::kEventEmptyArg));
  throw VxThreadCanceled("PP-Manager::GetReady");
}

void VxPersistentPoolManager::ReleaseConnection(const VxIfIPCPtr& connection) {
  if (!connection) return;
  if (connection->IsOpen()) {
    try {
      bool pass;
      {
        boost::lock_guard<boost::mutex> lock(m_ready_mutex);
        m_ready.push_back(connection);
        m_active.Leave();
        if (ReleasedIsReady()) m_event.Set(VxEventValue(kEventConnectionReady, base::kEventEmptyArg));
        // Watched again at once; the loop is woken only when that is not
        // enough (or there is no loop to watch it, where the code is dropped).
        pass = !ArmLocked(connection, ReadyWatchEvents(), true) || ReleaseNeedsPass(connection);
      }
      if (pass) SendControl(kCtlConnReleased);
      return;
    } catch (const std::exception& e) {
      VX_IPC_LOG(LogClass::kError, "can`t release " + connection->Describe() + ": " + e.what());
    }
  }
  CloseConnection(connection);
}

void VxPersistentPoolManager::CloseConnection(const VxIfIPCPtr& connection) {
  VxSessionPoolManager::CloseConnection(connection);
  try {
    if (m_settings.statistics && connection) {
      std::lock_guard<std::mutex> lock(m_closed_mutex);
      ++m_closed;
    }
    SendControl(kCtlConnClosed);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, std::string("can`t notify a manager about closing a connection: ") + e.what());
  }
}

void VxPersistentPoolManager::CloseIdle(const VxIfIPCPtr& connection) {
  if (!connection) return;
  try {
    ICloseConnection(connection, false);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kWarn, std::string("Pool::CloseConnection - error ") + e.what());
  }
  try {
    if (m_settings.statistics) {
      std::lock_guard<std::mutex> lock(m_closed_mutex);
      ++m_closed;
    }
    SendControl(kCtlConnClosed);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, std::string("can`t notify a manager about closing a connection: ") + e.what());
  }
}

void VxPersistentPoolManager::ClearPools() {
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    for (const VxIfIPCPtr& c : m_ready)
      if (c) c->Close();
    m_ready.clear();
  }
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  for (const VxIfIPCPtr& c : m_second)
    if (c) c->Close();
  m_second.clear();
}

void VxPersistentPoolManager::CloseConnections(std::uint32_t count) {
  std::size_t second_size;
  {
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    const std::uint32_t n = std::min<std::size_t>(count, m_second.size());
    CloseFirst(m_second, n);
    count -= n;
    second_size = m_second.size();
  }
  (void)second_size;
  if (count > 0) {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    CloseFirst(m_ready, static_cast<std::uint32_t>(std::min<std::size_t>(count, m_ready.size())));
  }
}

void VxPersistentPoolManager::PrintStatistics(std::ostream& out, int period) {
  std::lock_guard<std::mutex> lock(m_closed_mutex);
  out << "closed: " << m_closed << " (" << static_cast<double>(m_closed) / period << " num/sec)\n";
  m_closed = 0;
}

bool VxPersistentPoolManager::IsPeerClosed(const VxIfIPCPtr& connection) {
  // Input already taken from the socket: the peer sent something.
  if (connection->BufferedInput() > 0) return false;
  // A look-ahead that does not wait answers both questions at once: nothing
  // to read yet (not closed), a byte (not closed), the end of the stream or
  // a failure (closed).
  const int fd = connection->GetHandle();
  char byte;
  ssize_t n = platform::retry_eintr([&] { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  return n <= 0;
}

}  // namespace ipc
}  // namespace vexil
