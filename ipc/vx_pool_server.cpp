#include "ipc/vx_pool_server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_socket.h"
#include "ipc/vx_unix_socket.h"
#include "platform/fd.h"
#include "platform/memory.h"

namespace vexil {
namespace ipc {

using base::LogClass;

namespace {

const short kBrokenMask = POLLERR | POLLHUP | POLLNVAL;

// The wake-up descriptor's key in the workers' wait; a connection's key
// holds the tag of its arming in the high half and its descriptor in the low.
const std::uint64_t kWakeKey = ~std::uint64_t(0);

std::uint64_t request_key(std::uint32_t tag, int fd) {
  return (static_cast<std::uint64_t>(tag) << 32) | static_cast<std::uint32_t>(fd);
}

// Whole milliseconds left, rounded down as the event's timed wait would end
// no later than the deadline; -1 without limit.
int request_wait_msec(const base::VxDeadline& deadline) {
  const base::VxTimeout left = deadline.Remaining();
  if (left.IsInfinite()) return -1;
  const std::int64_t ms = left.AsDuration().total_milliseconds();
  return ms < 0 ? 0 : (ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
}

std::int64_t steady_usec() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Memory a request held from which on its release is worth giving back to
// the system at once: the allocator keeps freed blocks of that size for
// later, and a few large requests in turn would leave the process that
// much larger for good.
const std::uint64_t kTrimAfter = 1u << 20;
const std::int64_t kTrimEvery = 1000000;  // microseconds

// What a closed connection gives back besides the memory counted for its
// request and its answer: its object, its buffers' least size, its records.
// Many connections closed at once (a row of stallers) add up to much.
const std::uint64_t kConnectionMemory = 16u << 10;

// How often (microseconds) workers gather the reported requests into the
// queue before serving from it, with several accounts connected.
const std::int64_t kGatherEvery = 250;

// Bytes the peer has sent that are still in the socket. The descriptor is
// used under the connection's lock: closed meanwhile, its number could
// already be another connection's.
std::size_t unread_input(const VxIfIPCPtr& c) {
  int n = 0;
  c->WithOpenHandle([&n](int fd) {
    if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) n = 0;
  });
  return static_cast<std::size_t>(n);
}

// What poll tells of the client's socket at once, without waiting.
short socket_events(const VxIfIPCPtr& c) {
  short revents = POLLNVAL;  // closed already
  c->WithOpenHandle([&revents](int fd) {
    struct pollfd p = {};
    p.fd = fd;
    p.events = POLLIN | POLLRDHUP;
    revents = ::poll(&p, 1, 0) == 1 ? p.revents : 0;
  });
  return revents;
}

// Whether the client is gone: an answer made for it would only meet a
// broken pipe. Only a hang-up of both directions or a failure says so. A
// client that shut its sending side only (POLLRDHUP: a local peer's
// shutdown(SHUT_WR), a TCP peer's FIN) has sent its whole request and may
// well read the answer: tools that send a request, shut their side and
// then read do just that. A TCP peer gone for good shows as a reset
// (POLLERR, POLLHUP) or once our own side is shut too; a FIN alone is
// taken for a half-close, as on a local socket.
bool hung_up(const VxIfIPCPtr& c) { return (socket_events(c) & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

// Whether the client sends nothing more: gone, or its sending side shut.
bool sends_no_more(const VxIfIPCPtr& c) {
  return (socket_events(c) & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

// Tells one request from another for what its answer will take: its size
// and the bytes of its head (a component asks for the same configuration
// in the same words each time).
std::uint64_t request_digest(const char* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull ^ size;
  const std::size_t head = std::min<std::size_t>(size, 4096);
  for (std::size_t i = 0; i < head; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  return h;
}

std::string revents_hex(short revents) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(static_cast<unsigned short>(revents)));
  return buf;
}

}  // namespace

VxPersistentServerPoolManager::VxPersistentServerPoolManager(VxIpcFactory* factory)
    : VxPersistentPoolManager(factory) {
  m_name = "(Server)";
  m_request_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_request_epoll == -1) throw base::VxSystemError("multiplexor fails", errno);
  m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;  // level-triggered: it wakes every waiting worker in turn
  ev.data.u64 = kWakeKey;
  if (m_wake_fd == -1 || ::epoll_ctl(m_request_epoll, EPOLL_CTL_ADD, m_wake_fd, &ev) != 0) {
    const int err = errno;
    if (m_wake_fd != -1) ::close(m_wake_fd);
    ::close(m_request_epoll);
    throw base::VxSystemError("multiplexor fails", err);
  }
  // The ledger is asked under m_info_mutex, and so are these.
  m_ledger.SetOnFreed([this](std::uint64_t bytes, bool waiters) {
    m_untrimmed.fetch_add(bytes);
    if (waiters) m_room_freed.store(true);
  });
  m_ledger.SetClock([] { return steady_usec(); });
  m_ledger.SetOnItsWay([this](VxMemoryLedger::Key key) {
    const auto it = m_info.find(static_cast<const VxIfIPC*>(key));
    if (it == m_info.end()) return false;
    const VxIfIPCPtr c = it->second.connection.lock();
    return c && unread_input(c) >= VxSocket::kReadAhead;
  });
  // A client that reads its answer slowly shows no room in its socket for a
  // long while; what the system holds for it unread going down shows it.
  // It is asked for every answer weighed, and answers are weighed for each
  // waiter: the system is asked again only a while after it last was.
  m_ledger.SetOnTaking([this](VxMemoryLedger::Key key) -> std::int64_t {
    const auto it = m_info.find(static_cast<const VxIfIPC*>(key));
    if (it == m_info.end()) return -1;
    conn_info_t& info = it->second;
    const std::int64_t now = steady_usec();
    if (info.unread < 0 || now - info.looked_at < kLookAgain) return info.took_at;
    info.looked_at = now;
    const VxIfIPCPtr c = info.connection.lock();
    const std::int64_t unread = c ? unread_output_locked(c, info) : -1;
    if (unread >= 0) {
      if (unread < info.unread) info.took_at = now;
      info.unread = unread;
    }
    return info.took_at;
  });
}

// Its client's socket holds what was sent and not read, counted to the
// byte: a client reading a few KiB at a time is seen taking its answer
// however large the writes were. The kernel's socket table names that
// socket; without it the connection's own count of what it wrote and its
// client holds is asked instead, which only goes down as the client
// finishes reading one of the kernel's buffers of the answer (up to some
// hundred KiB when the answer went out in one write), so a slow reader
// shows no taking for a long while.
std::int64_t VxPersistentServerPoolManager::unread_output_locked(const VxIfIPCPtr& c, conn_info_t& info) {
  if (!info.looked_local) {
    std::uint32_t own = 0;
    bool local = false;
    if (!c->WithOpenHandle([&own, &local](int fd) {
          int domain = 0;
          socklen_t size = sizeof(domain);
          local = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
          if (local) own = platform::socket_inode(fd);
        }))
      return -1;
    info.looked_local = true;
    info.local = local;
    // Asked once, outside the connection's lock: its peer never changes.
    if (local) info.peer = m_unix_queue.peer_of(own);
  }
  if (!info.local) return -1;
  // A client named once and no longer in the table has gone: nothing to
  // tell.
  if (info.peer != 0) return m_unix_queue.unread(info.peer);
  int n = -1;
  c->WithOpenHandle([&n](int fd) {
    if (::ioctl(fd, TIOCOUTQ, &n) != 0 || n < 0) n = -1;
  });
  return n;
}

VxPersistentServerPoolManager::~VxPersistentServerPoolManager() {
  StopLoop();
  ClearPools();
  ::close(m_wake_fd);
  ::close(m_request_epoll);
}

void VxPersistentServerPoolManager::PokeWaiters() {
  std::lock_guard<std::mutex> lock(m_notice_mutex);
  ++m_notice_epoch;
  // Workers that enter the wait later look at the state themselves first.
  m_unacked = m_in_wait;
  if (m_unacked == 0 || m_wake_set) return;
  const std::uint64_t one = 1;
  platform::retry_eintr([&] { return ::write(m_wake_fd, &one, sizeof(one)); });
  // EAGAIN: the counter is full, so it is readable anyway.
  m_wake_set = true;
}

std::uint64_t VxPersistentServerPoolManager::enter_wait() {
  std::lock_guard<std::mutex> lock(m_notice_mutex);
  ++m_in_wait;
  return m_notice_epoch;
}

bool VxPersistentServerPoolManager::leave_wait_locked(std::uint64_t epoch, bool woken,
                                                      std::unique_lock<std::mutex>& lock,
                                                      const base::VxDeadline& deadline) {
  --m_in_wait;
  if (epoch != m_notice_epoch) {
    // Counted by the last notice: the last of those counted quiets the
    // descriptor again.
    if (m_unacked > 0 && --m_unacked == 0 && m_wake_set) {
      std::uint64_t count;
      platform::retry_eintr([&] { return ::read(m_wake_fd, &count, sizeof(count)); });
      m_wake_set = false;
      m_notice_cond.notify_all();
    }
    return true;
  }
  if (!woken || !m_wake_set) return false;
  // Woken by a notice given before this worker entered: it has looked at
  // the state since. It waits for the workers counted to have seen the
  // notice (or for a new notice) rather than spin on the descriptor.
  const auto until = [this, epoch] { return !m_wake_set || m_notice_epoch != epoch; };
  const base::VxTimeout left = deadline.Remaining();
  if (left.IsInfinite()) {
    m_notice_cond.wait(lock, until);
  } else {
    const std::int64_t us = left.AsDuration().total_microseconds();
    m_notice_cond.wait_for(lock, std::chrono::microseconds(us < 0 ? 0 : us), until);
  }
  return false;
}

void VxPersistentServerPoolManager::WakeUpAll() {
  m_wake_generation.fetch_add(1);
  PokeWaiters();
  VxPersistentPoolManager::WakeUpAll();
}

bool VxPersistentServerPoolManager::next_arming_locked(const VxIfIPCPtr& connection, arming_t& arming) {
  const int fd = connection->GetHandle();
  if (fd < 0) return false;
  request_watch_t& w = m_request_watch[fd];
  // A descriptor number seen before belongs to a new connection when the
  // object differs: the old one's registration went with its close.
  arming.add = !(w.tag != 0 && w.connection == connection.get());
  if (++m_request_tag == 0) m_request_tag = 1;
  w.connection = connection.get();
  w.tag = m_request_tag;
  arming.fd = fd;
  arming.key = request_key(m_request_tag, fd);
  return true;
}

int VxPersistentServerPoolManager::arm_request(const arming_t& arming) {
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = arming.key;
  return EpollWatch(m_request_epoll, arming.fd, arming.add, ev);
}

void VxPersistentServerPoolManager::forget_arming_locked(const arming_t& arming) {
  const auto w = m_request_watch.find(arming.fd);
  if (w != m_request_watch.end() && request_key(w->second.tag, arming.fd) == arming.key) m_request_watch.erase(w);
}

bool VxPersistentServerPoolManager::arm_request_locked(const VxIfIPCPtr& connection) {
  arming_t arming;
  if (!next_arming_locked(connection, arming)) return false;
  const int err = arm_request(arming);
  if (err == 0) return true;
  forget_arming_locked(arming);
  VX_IPC_LOG(LogClass::kWarn, "cannot watch " + connection->Describe() + " for requests: " + base::ErrnoText(err));
  return false;
}

VxIfIPCPtr VxPersistentServerPoolManager::take_reported(std::uint64_t key) {
  const int fd = static_cast<int>(static_cast<std::uint32_t>(key));
  boost::lock_guard<boost::mutex> lock(m_ready_mutex);
  const auto w = m_request_watch.find(fd);
  if (w == m_request_watch.end() || w->second.tag != static_cast<std::uint32_t>(key >> 32)) return VxIfIPCPtr();
  const VxIfIPC* wanted = w->second.connection;
  const auto it =
      std::find_if(m_ready.begin(), m_ready.end(), [wanted](const VxIfIPCPtr& c) { return c.get() == wanted; });
  if (it == m_ready.end()) return VxIfIPCPtr();  // taken by the loop for its peer's close or its time
  VxIfIPCPtr c = *it;
  m_ready.erase(it);
  // Counted in use under the ready list's lock: the accept limit never sees
  // it in neither place.
  m_active.Increment();
  return c;
}

void VxPersistentServerPoolManager::queue_request(const VxIfIPCPtr& connection) {
  std::size_t size;
  {
    boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
    m_rpool.push_back(connection);
    size = m_rpool.size();
  }
  VX_IPC_LOG(LogClass::kInfo, connection->Describe() + " is placed into r-pool; size=" + std::to_string(size));
  PokeWaiters();
}

void VxPersistentServerPoolManager::close_taken(const VxIfIPCPtr& connection) {
  try {
    ICloseConnection(connection, true);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kWarn, std::string("Pool::CloseConnection - error ") + e.what());
  }
  SendControl(kCtlConnClosed);  // the accept limit may let a listener in again
}

bool VxPersistentServerPoolManager::address_dropped(const VxIfIPCPtr& connection) {
  if (!m_address_removed.load()) return false;
  const std::string text = connection->GetLocalAddressText();
  const VxAddressList addresses = GetAddresses();
  return std::find(addresses.begin(), addresses.end(), text) == addresses.end();
}

void VxPersistentServerPoolManager::ReleaseConnection(const VxIfIPCPtr& connection) {
  if (!connection) return;
  if (connection->IsOpen()) {
    try {
      // The decoded request is gone by now; what it held goes back, unless
      // a larger next request already begun keeps its connection's share.
      connection->TrimInput();
      const bool keeps_share = connection->InputRoom() > VxSocket::kReadAhead;
      const bool idle = connection->PendingOutput() == 0 && connection->BufferedInput() == 0;
      bool unreserved = false;
      std::uint64_t freed = 0;
      {
        std::lock_guard<std::mutex> lock(m_info_mutex);
        const auto it = m_info.find(connection.get());
        if (it != m_info.end()) {
          conn_info_t& info = it->second;
          if (!info.indexed) {
            // Its request is done: its time without one starts now.
            info.since = steady_usec();
            if (connection->PendingOutput() == 0 && m_ledger.Of(connection.get()).reserve > 0) {
              // Its answer went whole: what was reserved for it goes back,
              // and the same request's next answer is not reserved for.
              m_ledger.AnswerMade(connection.get(), 0, 0);
              unreserved = true;
            }
          }
          freed = m_ledger.RequestDone(connection.get(), keeps_share);
          if (idle && !info.indexed) {
            // Idle, it is among the connections that make room for
            // others, by the time since it last completed a request.
            info.progress = 0;
            info.indexed = true;
          }
        }
      }
      if (unreserved || freed > 0) room_freed();
      if (freed >= kTrimAfter) NotifyMaintainer();
      if (connection->PendingOutput() > 0) {
        keep_answer(connection);
        return;
      }
      if (connection->BufferedInput() > 0) {
        // The next request is already read, whole or in part: it shows on
        // no descriptor.
        switch (read_request(connection)) {
          case take_t::kServe: {
            boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
            m_rpool.push_back(connection);
            m_active.Leave();
            break;
          }
          case take_t::kIdle:
            park(connection, false);
            return;
          case take_t::kWait:
            park(connection, true);
            return;
          case take_t::kClose:
            CloseConnection(connection);
            return;
        }
        PokeWaiters();
        return;
      }
      release_idle(connection);
      return;
    } catch (const std::exception& e) {
      VX_IPC_LOG(LogClass::kError, "can`t release " + connection->Describe() + ": " + e.what());
    }
  }
  CloseConnection(connection);
}

void VxPersistentServerPoolManager::release_idle(const VxIfIPCPtr& connection, bool watch) {
  bool keyed = false, dropped, going, close_seen = false, granted = false;
  arming_t arming;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    if (!m_close_seen.empty()) {
      const auto m = m_close_seen.find(connection.get());
      if (m != m_close_seen.end()) {
        close_seen = m->second.lock() == connection;
        m_close_seen.erase(m);
      }
    }
    // In use while its address was dropped: the reconfiguration closed
    // the idle ones (under this lock) and leaves this one to its release.
    // Named to give way since it was taken, it was not found among the
    // idle ones: it goes now.
    dropped = address_dropped(connection);
    going = !dropped && named_going(connection);
    if (!dropped && !going) {
      m_ready.push_back(connection);
      m_active.Leave();
      if (!watch) {
        // Given its memory since it asked (the loop found it not yet
        // back): watched now, or, a whole request given room for its
        // answer, served.
        std::lock_guard<std::mutex> info_lock(m_info_mutex);
        const auto it = m_info.find(connection.get());
        const VxMemoryLedger::View v = m_ledger.Of(connection.get());
        watch = it == m_info.end() || !v.waiting;
        if (watch && it != m_info.end() && v.reserve > 0) {
          m_ready.pop_back();
          watch = false;
          granted = true;
        }
      }
      if (watch) keyed = next_arming_locked(connection, arming);
    }
  }
  if (granted) {
    {
      boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
      m_rpool.push_back(connection);
    }
    PokeWaiters();
    return;
  }
  if (dropped || going) {
    if (dropped)
      VX_IPC_LOG(LogClass::kInfo, connection->Describe() + " belongs to a dropped address");
    else
      shed_logged(connection);
    CloseConnection(connection);
    return;
  }
  if (!watch) {
    // Waits for memory: watched for requests again once it has some.
    if (close_seen) WatchPeerClose(connection);
    return;
  }
  // Armed outside the ready list's lock, which every worker takes for
  // each request; the descriptor cannot be closed (and its number given
  // to another connection) meanwhile. Once idle the connection may be
  // taken by the loop for its peer's close: that one then closes it.
  int err = EBADF;
  if (keyed)
    connection->WithOpenHandle([this, &arming, &err](int fd) {
      if (fd == arming.fd) err = arm_request(arming);
    });
  if (err == 0) {
    // Its peer's side went while it was in use: the loop looks at it
    // again, so the close is seen even when no worker waits.
    if (close_seen) WatchPeerClose(connection);
    return;
  }
  bool still_idle;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    if (keyed) forget_arming_locked(arming);
    const auto it = std::find(m_ready.begin(), m_ready.end(), connection);
    still_idle = it != m_ready.end();
    if (still_idle) m_ready.erase(it);
  }
  if (keyed)
    VX_IPC_LOG(LogClass::kWarn, "cannot watch " + connection->Describe() + " for requests: " + base::ErrnoText(err));
  if (still_idle) CloseIdle(connection);
  return;
}

bool VxPersistentServerPoolManager::arm_put_back(const VxIfIPCPtr& connection, const arming_t& arming) {
  int err = EBADF;
  connection->WithOpenHandle([this, &arming, &err](int fd) {
    if (fd == arming.fd) err = arm_request(arming);
  });
  if (err == 0) return true;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    forget_arming_locked(arming);
  }
  VX_IPC_LOG(LogClass::kWarn, "cannot watch " + connection->Describe() + " for requests: " + base::ErrnoText(err));
  return false;
}

bool VxPersistentServerPoolManager::WaitForChange(const base::VxDeadline&) {
  boost::unique_lock<boost::mutex> lock(m_rpool_mutex);
  return Sleep(base::kDeadlineInfinite, lock);
}

VxIfIPCPtr VxPersistentServerPoolManager::GetReady(const base::VxDeadline& deadline) {
  if (IsDown()) throw base::VxThreadCanceled("PP-Manager::GetReady - destroy");
  const std::uint32_t generation = m_wake_generation.load();
  struct waiting_t {
    std::atomic<std::int32_t>& n;
    explicit waiting_t(std::atomic<std::int32_t>& w) : n(w) { ++n; }
    ~waiting_t() { --n; }
  } waiting(m_waiting);
  for (;;) {
    VxIfIPCPtr c = wait_request(deadline, generation);
    if (c) return c;
  }
}

void VxPersistentServerPoolManager::check_leave(std::uint32_t wake_generation) {
  CheckCancelAndExitIfNeed();
  if (IsDown()) throw base::VxThreadCanceled("PP-Manager::GetReady - destroy");
  if (m_wake_generation.load() != wake_generation) {
    VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - a state is changed, recall is nessessary");
    throw base::VxNeedRecall();
  }
}

VxIfIPCPtr VxPersistentServerPoolManager::take_queued() {
  boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
  if (m_rpool.empty()) return VxIfIPCPtr();
  if (!m_rpool.front()) throw base::VxException("PSP-Manager::GetReady - cannot detaches a connection from r-pool");
  // In the ledger's order: making an answer for an account past its part
  // never keeps a worker from one within it for longer than one answer.
  auto pick = m_rpool.begin();
  if (m_rpool.size() > 1) {
    std::vector<VxMemoryLedger::Key> queued;
    queued.reserve(m_rpool.size());
    for (const VxIfIPCPtr& q : m_rpool) queued.push_back(q.get());
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(m_info_mutex);
      index = m_ledger.NextServed(queued);
    }
    std::advance(pick, static_cast<std::ptrdiff_t>(std::min(index, queued.size() - 1)));
  }
  VxIfIPCPtr c = *pick;
  if (!c) throw base::VxException("PSP-Manager::GetReady - cannot detaches a connection from r-pool");
  const auto at = m_rpool.erase(pick);
  boost::lock_guard<boost::mutex> cl(m_active.m_mutex);
  if (IsCanceled()) {
    m_rpool.insert(at, c);
    throw base::VxThreadCanceled("RefCounter");
  }
  ++m_active.m_count;
  return c;
}

VxIfIPCPtr VxPersistentServerPoolManager::wait_request(const base::VxDeadline& deadline,
                                                      std::uint32_t wake_generation) {
  // In the wait's count before looking at the state: a notice given after
  // the look wakes this worker.
  const std::uint64_t epoch = enter_wait();
  // With several accounts connected, several reports at once: the requests
  // among them are served one account at a time, not in the order their
  // bytes came. With one, each worker takes one report and serves it, and
  // the others are left to the other workers at once.
  const int kReports = 16;
  const int wanted = m_connected_accounts.load(std::memory_order_relaxed) > 1 ? kReports : 1;
  struct epoll_event reports[kReports];
  int n = 0;
  bool gather = false;
  try {
    check_leave(wake_generation);
    // With several accounts connected, the requests come since join a queue
    // before it is served from: its turns then go round every account, and
    // a queue kept full by one (answers let go as room is given back) does
    // not hold back the requests of another.
    // Gathering costs a look at the set for each request: it is done a few
    // times a millisecond at most, which is soon enough for another
    // account's request to have the next turn, and leaves a busy account's
    // stream of requests to the queue.
    if (wanted > 1) {
      const std::int64_t now = steady_usec();
      std::int64_t last = m_gathered.load(std::memory_order_relaxed);
      if (now - last >= kGatherEvery && m_gathered.compare_exchange_strong(last, now)) {
        boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
        gather = !m_rpool.empty();
      }
    }
    if (!gather) {
      // A request already read, or queued by the loop, goes first.
      VxIfIPCPtr queued = take_queued();
      if (queued) {
        {
          std::unique_lock<std::mutex> lock(m_notice_mutex);
          leave_wait_locked(epoch, false, lock, deadline);
        }
        return hand_out(queued);
      }
      n = platform::retry_eintr(
          [&] { return ::epoll_wait(m_request_epoll, reports, wanted, request_wait_msec(deadline)); });
    }
  } catch (...) {
    std::unique_lock<std::mutex> lock(m_notice_mutex);
    leave_wait_locked(epoch, false, lock, deadline);
    throw;
  }
  if (gather) {
    {
      std::unique_lock<std::mutex> lock(m_notice_mutex);
      leave_wait_locked(epoch, false, lock, deadline);
    }
    // Every report there is, a few rounds at most: a request of root's, or
    // of an account within its part, behind many others' is not left in
    // the system while the queue's are answered one by one.
    const int kRounds = 8;
    bool queued = false;
    for (int round = 0; round < kRounds; ++round) {
      const int got = platform::retry_eintr([&] { return ::epoll_wait(m_request_epoll, reports, wanted, 0); });
      if (got > 0 && queue_reported(reports, got)) queued = true;
      if (got < wanted) break;
    }
    if (queued) PokeWaiters();
    if (VxIfIPCPtr c = take_queued()) return hand_out(c);
    return VxIfIPCPtr();
  }
  const int err = errno;
  bool woken = false;
  for (int i = 0; i < n; ++i) woken = woken || reports[i].data.u64 == kWakeKey;
  bool noticed;
  {
    std::unique_lock<std::mutex> lock(m_notice_mutex);
    noticed = leave_wait_locked(epoch, woken && n == 1, lock, deadline);
  }
  if (n < 0) {
    VX_IPC_LOG(LogClass::kError, "multiplexor waiting for requests was failed : " + base::ErrnoText(err));
    throw base::VxSystemError("multiplexor fails", err);
  }
  if (n == 0) {
    if (deadline.Remaining().IsInfinite() || request_wait_msec(deadline) > 0) return VxIfIPCPtr();
    throw base::VxTimedOut("the 'PoolManager::GMultiEvent' event", deadline);
  }
  if (woken && n == 1) {
    // A stop, a cancellation or a change of state is seen at the next look;
    // so is a queued request. The deadline too.
    if (!deadline.Remaining().IsInfinite() && request_wait_msec(deadline) <= 0) {
      check_leave(wake_generation);
      if (VxIfIPCPtr queued = take_queued())
        if (VxIfIPCPtr c = hand_out(queued)) return c;
      throw base::VxTimedOut("the 'PoolManager::GMultiEvent' event", deadline);
    }
    return VxIfIPCPtr();
  }
  // A notice came with the requests: this worker may be the one to leave;
  // the requests then go back to the others, armed again.
  if (noticed || woken) {
    try {
      check_leave(wake_generation);
    } catch (...) {
      for (int i = 0; i < n; ++i)
        if (reports[i].data.u64 != kWakeKey)
          if (VxIfIPCPtr c = take_reported(reports[i].data.u64)) ReleaseConnection(c);
      throw;
    }
  }
  int reported = 0;
  for (int i = 0; i < n; ++i) reported += reports[i].data.u64 != kWakeKey;
  if (reported == 1) {
    for (int i = 0; i < n; ++i) {
      if (reports[i].data.u64 == kWakeKey) continue;
      const std::uint32_t events = reports[i].events;
      VxIfIPCPtr c = take_reported(reports[i].data.u64);
      if (!c || !check_reported(c, events)) return VxIfIPCPtr();
      return hand_out(c);
    }
  }
  if (!queue_reported(reports, n)) return VxIfIPCPtr();
  // The others waiting take the rest of the queue.
  PokeWaiters();
  if (VxIfIPCPtr c = take_queued()) return hand_out(c);
  return VxIfIPCPtr();
}

bool VxPersistentServerPoolManager::queue_reported(const struct epoll_event* reports, int n) {
  // Each taken in turn and put back (or queued) before the next: the others
  // stay idle meanwhile, among those a shortage may close.
  bool queued = false;
  for (int i = 0; i < n; ++i) {
    if (reports[i].data.u64 == kWakeKey) continue;
    const std::uint32_t events = reports[i].events;
    VxIfIPCPtr c = take_reported(reports[i].data.u64);
    if (!c || !check_reported(c, events)) continue;
    switch (read_request(c)) {
      case take_t::kServe: {
        boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
        m_rpool.push_back(c);
        m_active.Leave();
        queued = true;
        break;
      }
      case take_t::kIdle:
        park(c, false);
        break;
      case take_t::kWait:
        park(c, true);
        break;
      case take_t::kClose:
        VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
        close_taken(c);
        break;
    }
  }
  return queued;
}

VxIfIPCPtr VxPersistentServerPoolManager::hand_out(const VxIfIPCPtr& c) {
  switch (read_request(c)) {
    case take_t::kServe:
      // An answer is to be made into the room held for it: not for a client
      // gone meanwhile (a request without an answer's room, one-way among
      // them, is served whatever its client did since).
      if (answer_for_gone(c)) {
        close_taken(c);
        return VxIfIPCPtr();
      }
      break;
    case take_t::kIdle:
      park(c, false);
      return VxIfIPCPtr();
    case take_t::kWait:
      park(c, true);
      return VxIfIPCPtr();
    case take_t::kClose:
      VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
      close_taken(c);
      return VxIfIPCPtr();
  }
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    const auto it = m_info.find(c.get());
    if (it != m_info.end()) {
      ++it->second.served;
      // A request in hand: it is no longer among those a shortage closes
      // until it is idle again.
      it->second.indexed = false;
    }
  }
  c->NoteInputWaiting();
  if (IsCanceled()) {
    ReleaseConnection(c);
    throw base::VxThreadCanceled("RefCounter");
  }
  return c;
}

bool VxPersistentServerPoolManager::answer_for_gone(const VxIfIPCPtr& c) {
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    if (m_ledger.Of(c.get()).reserve == 0) return false;
  }
  if (!hung_up(c)) return false;
  VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken: its answer is not made");
  return true;
}

void VxPersistentServerPoolManager::fail_request(const VxIfIPCPtr& c, std::exception_ptr error, std::size_t keep) {
  c->FailInput(error, keep);
  std::lock_guard<std::mutex> lock(m_info_mutex);
  const auto it = m_info.find(c.get());
  if (it == m_info.end()) return;
  it->second.failed = true;
  it->second.deadline = -1;
  it->second.needed = 0;
}

VxPersistentServerPoolManager::take_t VxPersistentServerPoolManager::read_request(const VxIfIPCPtr& c) {
  std::shared_lock<std::shared_mutex> framing(m_framer_mutex);
  if (!m_framer) return take_t::kServe;
  std::size_t needed = 0;
  std::uint64_t share = 0;
  bool going = false;
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    const auto it = m_info.find(c.get());
    if (it != m_info.end()) {
      // In a worker's hands: its share is not a stalled request's. Named to
      // give way before the worker took it, it goes: its memory is promised
      // to another.
      going = !m_ledger.InHand(c.get());
      if (!going && it->second.failed) return take_t::kServe;
      needed = it->second.needed;
      share = m_ledger.Of(c.get()).share;
    }
  }
  if (going) {
    shed_logged(c);
    return take_t::kClose;
  }
  const auto remember = [this, &c](std::size_t n) {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    const auto it = m_info.find(c.get());
    if (it != m_info.end()) it->second.needed = n;
  };
  std::uint64_t decoded = 0;
  for (;;) {
    const std::size_t size = c->BufferedInput();
    if (size > 0 && size >= needed) {
      const VxFrame frame = m_framer(c->BufferedData(), size, m_limits);
      if (frame.kind == VxFrame::kRefused) {
        // Over a bound: refused where its server's reading refuses it,
        // before any more of it is read.
        fail_request(c, frame.error, frame.size);
        return take_t::kServe;
      }
      if (frame.kind == VxFrame::kWhole) {
        const std::uint64_t request = request_digest(c->BufferedData(), frame.size);
        std::uint64_t making = 0;
        if (m_answer_bound) {
          std::uint64_t parameters = 0;
          const std::uint64_t bytes = m_answer_bound(c->BufferedData(), frame.size, &parameters);
          making = bytes == 0 ? 0 : making_memory(bytes, parameters);
        }
        // A request within the usual read-ahead holds nothing counted; a
        // larger one keeps, of its share, what it takes: its buffer, what it
        // decodes into and the copy its handler is given.
        const std::size_t room_left =
            c->InputRoom() > VxSocket::kReadAhead ? c->InputRoom() - VxSocket::kReadAhead : 0;
        const std::uint64_t keep = room_left + 2 * frame.decoded;
        VxMemoryLedger::Decision d;
        {
          std::lock_guard<std::mutex> lock(m_info_mutex);
          const auto it = m_info.find(c.get());
          if (it == m_info.end()) return take_t::kServe;
          // The memory of its answer is reserved before the answer is made:
          // past its account's part, or past the bound with none holding
          // more to give way, it waits, as a request does for its share.
          d = m_ledger.RequestWhole(c.get(), request, making, keep);
          if (d.verdict == VxMemoryLedger::Verdict::kWaits) return take_t::kWait;
          it->second.needed = 0;
          it->second.deadline = -1;
        }
        if (d.verdict == VxMemoryLedger::Verdict::kGiveWay) give_way(d.give_way);
        room_freed();
        return take_t::kServe;
      }
      if (frame.kind == VxFrame::kUnknown) return take_t::kServe;
      needed = frame.needed;
      decoded = frame.decoded;
    }
    std::size_t limit = VxSocket::kReadAhead;
    if (needed > VxSocket::kReadAhead) {
      // Past the usual read-ahead a request reads on only with a share of
      // the memory for what its fields have announced so far, and for
      // reading ahead up to twice what is in hand: a request of many small
      // fields is then framed a few times, not once for each.
      limit = std::min<std::size_t>(request_buffer(m_limits), std::max(needed, 2 * size));
      const std::uint64_t want = share_for(limit, decoded, m_limits);
      if (want > share) {
        VxMemoryLedger::Decision d;
        {
          std::lock_guard<std::mutex> lock(m_info_mutex);
          const auto it = m_info.find(c.get());
          if (it == m_info.end()) return take_t::kClose;
          it->second.needed = needed;
          d = m_ledger.RequestBytes(c.get(), want);
        }
        if (d.verdict == VxMemoryLedger::Verdict::kWaits) return take_t::kWait;
        if (d.verdict == VxMemoryLedger::Verdict::kGiveWay) give_way(d.give_way);
        share = want;
      }
    } else if (share > 0) {
      limit = std::min<std::size_t>(request_buffer(m_limits), std::max(VxSocket::kReadAhead, 2 * size));
    }
    // The buffer grows with the bytes that come, not at once to what was
    // announced: a request that stalls holds little more than it sent.
    const VxReadAhead r = c->ReadAhead(limit);
    if (r.added > 0) continue;
    if (r.closed) return take_t::kClose;
    if (r.full) {
      // As much as the largest request is read and this one goes on.
      fail_request(c,
                   std::make_exception_ptr(base::VxParameterError("ServerSession", "request size",
                                                                  std::to_string(c->BufferedInput()))),
                   c->BufferedInput());
      return take_t::kServe;
    }
    remember(needed);
    return take_t::kIdle;
  }
}

void VxPersistentServerPoolManager::room_freed() {
  if (m_room_freed.load()) NotifyMaintainer();
}

void VxPersistentServerPoolManager::wake_for_turn(std::int64_t at) {
  const std::int64_t wake = m_loop_wake.load();
  if (wake < 0 || at < wake) NotifyMaintainer();
}

void VxPersistentServerPoolManager::park(const VxIfIPCPtr& c, bool waiting) {
  // A request begun (or one waiting for memory) must be whole within the
  // exchange timeout from its first bytes; it is among the connections a
  // shortage of descriptors closes, as one that never sent a request is.
  if (c->BufferedInput() > 0 || waiting) {
    {
      std::lock_guard<std::mutex> lock(m_info_mutex);
      const auto it = m_info.find(c.get());
      if (it != m_info.end()) {
        // Taken afresh with what it has sent so far: one begun is no
        // client at rest, and the least read goes first for memory.
        it->second.progress = c->BufferedInput();
        it->second.indexed = true;
        m_ledger.Parked(c.get(), it->second.progress);
      }
    }
    const std::int64_t exchange = exchange_usec();
    bool started;
    {
      std::lock_guard<std::mutex> lock(m_info_mutex);
      const auto it = m_info.find(c.get());
      started = it != m_info.end() && it->second.deadline >= 0;
    }
    if (!started && exchange >= 0) set_deadline(c, steady_usec() + exchange, false);
    // A waiter has more give way once it has waited a while: the loop must
    // not sleep past that.
    if (waiting) wake_for_turn(steady_usec() + VxMemoryLedger::kTaking);
  } else {
    set_deadline(c, -1, false);
  }
  release_idle(c, !waiting);
}

void VxPersistentServerPoolManager::keep_answer(const VxIfIPCPtr& c) {
  const std::uint64_t pending = c->PendingOutput();
  // Counted whole: what a TCP peer's system took at once (megabytes of it)
  // is still held here until the rest is sent.
  const std::uint64_t kept = c->HeldOutput();
  std::int64_t deadline = c->OutputDeadline();
  VxMemoryLedger::Decision d;
  std::uint64_t held = 0;
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    const auto it = m_info.find(c.get());
    if (it != m_info.end()) {
      it->second.unread = unread_output_locked(c, it->second);
      it->second.took_at = -1;
      it->second.looked_at = steady_usec();
      // The room reserved while it was made becomes its own; only an
      // answer larger than that room may find none and go.
      d = m_ledger.AnswerMade(c.get(), kept, steady_usec());
      held = m_ledger.Held();
    }
  }
  if (d.verdict == VxMemoryLedger::Verdict::kDrop) {
    room_freed();
    answer_dropped(c, pending, held, " does not fit the memory for requests and answers");
    close_taken(c);
    return;
  }
  if (d.verdict == VxMemoryLedger::Verdict::kGiveWay) give_way(d.give_way);
  if (deadline < 0 && exchange_usec() >= 0) deadline = steady_usec() + exchange_usec();
  set_deadline(c, deadline, true);
  bool going;
  {
    // Named to give way since it was made, it was not found among the
    // answers left with their clients: it goes now.
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    going = named_going(c);
    if (!going) {
      m_flushing.push_back(c);
      m_active.Leave();
    }
  }
  if (going) {
    answer_dropped(c, pending, held, " makes room for another");
    close_taken(c);
    return;
  }
  // Requests waiting for room may have this one give way once it is left.
  room_freed();
  // Watched from the loop's next pass on.
  SendControl(kCtlWakeUp);
}

void VxPersistentServerPoolManager::give_back_answer(const VxIfIPCPtr& c, bool taken) {
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    if (taken)
      m_ledger.AnswerTaken(c.get());
    else
      m_ledger.AnswerGivenUp(c.get());
  }
  room_freed();
}

void VxPersistentServerPoolManager::give_way(const std::vector<VxMemoryLedger::Key>& victims) {
  for (const VxMemoryLedger::Key key : victims) {
    VxIfIPCPtr victim;
    bool answer = false;
    std::uint64_t held = 0;
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      {
        std::lock_guard<std::mutex> info_lock(m_info_mutex);
        const auto it = m_info.find(static_cast<const VxIfIPC*>(key));
        if (it == m_info.end()) continue;
        victim = it->second.connection.lock();
        answer = m_ledger.Of(key).kept;
        held = m_ledger.Held();
      }
      if (!victim) continue;
      // Taken by a worker meanwhile: its own work decides.
      VxConnectionList& list = answer ? m_flushing : m_ready;
      const auto it = std::find(list.begin(), list.end(), victim);
      if (it == list.end()) continue;
      list.erase(it);
    }
    if (answer)
      answer_dropped(victim, victim->PendingOutput(), held, " makes room for another");
    else
      shed_logged(victim);
    CloseIdle(victim);
  }
}

bool VxPersistentServerPoolManager::named_going(const VxIfIPCPtr& c) {
  std::lock_guard<std::mutex> lock(m_info_mutex);
  return m_ledger.Of(c.get()).going;
}

void VxPersistentServerPoolManager::shed_logged(const VxIfIPCPtr& victim) {
  std::string count;
  if (base::GetIpcLog().IsWarn() && m_shed_log.Allow(count))
    base::GetIpcLog().Write(LogClass::kWarn, victim->Describe() + " has a request stalled: closed to make room" +
                                                 " for another's in the memory for requests and answers" + count);
}

bool VxPersistentServerPoolManager::flush_ready(const VxIfIPCPtr& c) {
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    const auto it = std::find(m_flushing.begin(), m_flushing.end(), c);
    if (it == m_flushing.end()) return false;  // a listener, or closed for its time meanwhile
    m_flushing.erase(it);
    m_active.Increment();
  }
  const std::size_t before = c->PendingOutput();
  const int err = c->FlushOutput();
  if (err == EAGAIN) {
    if (c->PendingOutput() < before) {
      // Its peer reads: its answer is not the one to go for want of room,
      // until it has taken nothing for a while; a waiter may have it give
      // way then.
      bool waiters;
      {
        std::lock_guard<std::mutex> lock(m_info_mutex);
        m_ledger.BytesSent(c.get(), steady_usec());
        waiters = m_ledger.HasWaiters();
        const auto it = m_info.find(c.get());
        if (it != m_info.end() && it->second.unread >= 0) it->second.unread = unread_output_locked(c, it->second);
      }
      if (waiters) wake_for_turn(steady_usec() + VxMemoryLedger::kTaking);
    }
    // Watched again by the next pass; named to give way while in hand, it
    // goes now.
    bool going;
    std::uint64_t held;
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      {
        std::lock_guard<std::mutex> info_lock(m_info_mutex);
        going = m_ledger.Of(c.get()).going;
        held = m_ledger.Held();
      }
      if (!going) m_flushing.push_back(c);
      m_active.Leave();
    }
    if (going) {
      answer_dropped(c, c->PendingOutput(), held, " makes room for another");
      CloseIdle(c);
    }
    return true;
  }
  // Taken whole, it leaves nothing reserved for the same request's next
  // answer.
  give_back_answer(c, err == 0);
  if (err != 0) {
    give_up(c, base::VxSystemError("VxSocket::Send", err).what(), true);
    return true;
  }
  set_deadline(c, -1, false);
  ReleaseConnection(c);
  // Its descriptor was watched for output meanwhile: the peer's close is
  // watched for again.
  WatchPeerClose(c);
  return true;
}

void VxPersistentServerPoolManager::answer_dropped(const VxIfIPCPtr& c, std::uint64_t pending, std::uint64_t held,
                                                   const char* why) {
  std::string count;
  if (base::GetIpcLog().IsError() && m_answer_log.Allow(count))
    base::GetIpcLog().Write(LogClass::kError, "error for address(es) [" + GetAddressText() + "]: " +
                                                  base::VxSystemError("VxSocket::Send", ENOBUFS).what() +
                                                  ": an answer of " + std::to_string(pending) + " bytes not taken by " +
                                                  c->Describe() + why + " (" + std::to_string(held) +
                                                  " bytes held)" + count);
}

void VxPersistentServerPoolManager::give_up(const VxIfIPCPtr& c, const std::string& why, bool counted) {
  VX_IPC_LOG(LogClass::kError, "error for address(es) [" + GetAddressText() + "]: " + why);
  if (counted)
    close_taken(c);
  else
    CloseIdle(c);
}

std::int64_t VxPersistentServerPoolManager::exchange_usec() const { return m_exchange_usec.load(); }

std::uint64_t VxPersistentServerPoolManager::share_of(const VxRequestLimits& limits) {
  return request_buffer(limits) + 2 * std::uint64_t(limits.request_size);
}

std::uint64_t VxPersistentServerPoolManager::share_for(std::size_t needed, std::uint64_t decoded,
                                                       const VxRequestLimits& limits) {
  return std::min<std::uint64_t>(share_of(limits), std::uint64_t(needed) + 2 * decoded);
}

std::size_t VxPersistentServerPoolManager::request_buffer(const VxRequestLimits& limits) {
  return std::size_t(limits.request_size) + kRequestSlack;
}

void VxPersistentServerPoolManager::set_deadline(const VxIfIPCPtr& c, std::int64_t deadline, bool answer) {
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    const auto it = m_info.find(c.get());
    if (it == m_info.end()) return;
    it->second.deadline = deadline;
    it->second.answer = answer;
  }
  if (deadline < 0) return;
  const std::int64_t wake = m_loop_wake.load();
  if (wake < 0 || deadline < wake) NotifyMaintainer();
}

void VxPersistentServerPoolManager::sweep_deadlines() {
  const std::int64_t now = steady_usec();
  struct due_t {
    boost::weak_ptr<VxIfIPC> connection;
    bool answer;
    // Its request may wait on: see below.
    bool may_wait;
  };
  std::vector<due_t> due;
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    for (const auto& entry : m_info) {
      const conn_info_t& info = entry.second;
      if (info.deadline < 0 || info.deadline > now) continue;
      // A request waiting for its share may wait on while memory is held
      // by others than requests waiting for theirs.
      const bool may_wait = !info.answer && m_ledger.MayWaitOn(entry.first);
      due.push_back({info.connection, info.answer, may_wait});
    }
  }
  if (due.empty()) return;
  const std::int64_t exchange = exchange_usec();
  const base::VxTimeout timeout(exchange < 0 ? -1 : static_cast<std::int32_t>(exchange / 1000),
                                base::VxTimeout::kMilliseconds);
  bool queued = false, trim = false;
  for (const auto& d : due) {
    const VxIfIPCPtr c = d.connection.lock();
    if (!c) continue;
    // A client with a read-ahead's worth of bytes not yet taken waits for
    // us, not we for it (the workers were busy, or its share waits for
    // memory that others hold and give back): its time starts afresh. One
    // that stalls has next to nothing unread, and goes. A whole request
    // waiting for room for its answer, and requests waiting only on each
    // other's memory, are not renewed: a hold lasts no longer than the
    // timeout, however many requests follow behind it.
    if (d.may_wait && exchange >= 0 && unread_input(c) >= VxSocket::kReadAhead) {
      set_deadline(c, now + exchange, false);
      continue;
    }
    bool idle = false;
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      VxConnectionList& list = d.answer ? m_flushing : m_ready;
      const auto it = std::find(list.begin(), list.end(), c);
      if (it != list.end()) {
        list.erase(it);
        idle = true;
      }
    }
    // Taken by a worker since: its own work decides.
    if (!idle) continue;
    if (d.answer) {
      give_up(c, base::VxTimedOut("VxSocket::Send", timeout).what(), false);
      continue;
    }
    // The request fails in the worker that takes it, as the read waiting
    // for its rest would have; its bytes and its share go back now, as
    // nothing of it is decoded.
    fail_request(c, std::make_exception_ptr(base::VxTimedOut("VxSocket::Receive", timeout)), 0);
    c->TrimInput();
    std::uint64_t freed = 0;
    {
      std::lock_guard<std::mutex> lock(m_info_mutex);
      const auto it = m_info.find(c.get());
      if (it != m_info.end()) {
        freed = m_ledger.Of(c.get()).share;
        m_ledger.RequestFailed(c.get());
      }
    }
    trim = trim || freed >= kTrimAfter;
    {
      boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
      m_rpool.push_back(c);
    }
    queued = true;
  }
  if (trim) NotifyMaintainer();
  if (queued) PokeWaiters();
}

void VxPersistentServerPoolManager::grant_waiters() {
  if (!m_room_freed.exchange(false)) {
    // An answer not taken in its time may give way to a waiter now.
    std::lock_guard<std::mutex> lock(m_info_mutex);
    const std::int64_t turn = m_ledger.NextTurn();
    if (turn < 0 || turn > steady_usec()) return;
  }
  // Whoever fits now goes on, one account at a time and in the order they
  // came within an account: a small request does not wait behind a large
  // one that does not fit, and an account with many waiting takes no more
  // turns than one with a single one.
  const int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    VxMemoryLedger::Grants g;
    {
      std::lock_guard<std::mutex> lock(m_info_mutex);
      g = m_ledger.RoomGranted();
    }
    // A whole request let go is already read: it goes to the workers.
    bool queued = false;
    for (const VxMemoryLedger::Key key : g.whole) {
      VxIfIPCPtr c;
      {
        boost::lock_guard<boost::mutex> lock(m_ready_mutex);
        const auto it = std::find_if(m_ready.begin(), m_ready.end(),
                                     [key](const VxIfIPCPtr& r) { return r.get() == key; });
        if (it == m_ready.end()) continue;
        c = *it;
        m_ready.erase(it);
      }
      // Its client gone while it waited: what it holds comes back now, not
      // once a worker is free to find it gone.
      if (answer_for_gone(c)) {
        CloseIdle(c);
        continue;
      }
      boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
      m_rpool.push_back(c);
      queued = true;
    }
    if (queued) PokeWaiters();
    std::vector<VxIfIPCPtr> gone;
    for (const VxMemoryLedger::Key key : g.shares) {
      // Watched for its bytes again: they wait in the system.
      VxIfIPCPtr c;
      arming_t arming;
      bool keyed = false;
      {
        boost::lock_guard<boost::mutex> lock(m_ready_mutex);
        const auto it = std::find_if(m_ready.begin(), m_ready.end(),
                                     [key](const VxIfIPCPtr& r) { return r.get() == key; });
        if (it != m_ready.end()) {
          c = *it;
          // A client gone, or done sending, with nothing more sent: its
          // request is never whole.
          if (sends_no_more(c) && unread_input(c) == 0) {
            m_ready.erase(it);
            gone.push_back(c);
            continue;
          }
          keyed = next_arming_locked(c, arming);
        }
      }
      if (keyed && !arm_put_back(c, arming)) {
        bool still;
        {
          boost::lock_guard<boost::mutex> lock(m_ready_mutex);
          const auto it = std::find(m_ready.begin(), m_ready.end(), c);
          still = it != m_ready.end();
          if (still) m_ready.erase(it);
        }
        if (still) CloseIdle(c);
      }
    }
    for (const VxIfIPCPtr& c : gone) {
      VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
      CloseIdle(c);
    }
    if (g.give_way.empty()) break;
    // Others' answers not taken made the room of a waiting request: they
    // go, and whoever else fits now goes on.
    give_way(g.give_way);
  }
}

bool VxPersistentServerPoolManager::shed_idle(std::uint64_t account, bool at_part) {
  VxIfIPCPtr victim;
  std::int64_t since = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    std::lock_guard<std::mutex> info_lock(m_info_mutex);
    // The idle connections, each with its account and its time.
    std::vector<VxSharePolicy::Candidate> idle;
    std::unordered_map<const void*, VxConnectionList::iterator> where;
    idle.reserve(m_ready.size());
    for (auto r = m_ready.begin(); r != m_ready.end(); ++r) {
      const auto it = *r ? m_info.find(r->get()) : m_info.end();
      if (it == m_info.end() || !it->second.indexed) continue;
      const conn_info_t& info = it->second;
      VxSharePolicy::Candidate c;
      c.account = info.account;
      c.since = info.since;
      c.key = r->get();
      c.served = info.served > 0 && info.progress == 0;
      idle.push_back(c);
      where.emplace(c.key, r);
    }
    const std::vector<VxSharePolicy::Candidate> order = m_ledger.Shares().ShedOrder(idle, account, at_part, 1);
    if (!order.empty()) {
      const auto r = where.at(order.front().key);
      victim = *r;
      since = order.front().since;
      m_ready.erase(r);
    }
  }
  if (!victim) return false;
  std::string count;
  if (base::GetIpcLog().IsWarn() && m_shed_log.Allow(count))
    base::GetIpcLog().Write(LogClass::kWarn, victim->Describe() + " has not completed a request for " +
                                                 std::to_string((steady_usec() - since) / 1000) +
                                                 " ms: closed to make room for a new connection" + count);
  CloseIdle(victim);
  return true;
}

std::uint64_t VxPersistentServerPoolManager::account_of(const VxIfIPCPtr& c) {
  const int fd = c->GetHandle();
  if (fd < 0) return kUnknownAccount;
  try {
    const platform::socket_peer_t peer = platform::socket_peer(fd);
    if (peer.local) return peer.uid;
    // A TCP peer on this host: the owner of its socket, when the kernel
    // tells it.
    uid_t uid;
    if (m_tcp_owner.find(fd, uid)) return uid;
  } catch (const std::exception&) {
    // Not a socket the system names a peer of: one of the unknown.
  }
  return kUnknownAccount;
}

std::uint32_t VxPersistentServerPoolManager::account_connections_cap(std::uint64_t account) {
  struct rlimit limit;
  std::uint64_t usable = 1u << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t soft = limit.rlim_cur;
    const std::uint64_t reserve =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(m_descriptor_reserve.load()), soft / 4);
    const std::uint64_t others = m_other_fds > 0 ? static_cast<std::uint64_t>(m_other_fds) : 0;
    usable = soft > reserve + others ? soft - reserve - others : 1;
  }
  if (m_settings.max != 0) usable = std::min<std::uint64_t>(usable, m_settings.max);
  std::lock_guard<std::mutex> lock(m_info_mutex);
  return m_ledger.Shares().ConnectionPart(account, usable);
}

bool VxPersistentServerPoolManager::in_reserve(int fd) {
  struct rlimit limit;
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const std::uint64_t soft = limit.rlim_cur;
  // A small limit keeps a quarter of it.
  const std::uint64_t reserve = std::min<std::uint64_t>(static_cast<std::uint64_t>(m_descriptor_reserve.load()), soft / 4);
  // New descriptors take the lowest free numbers: one in the reserve means
  // every number below it is taken. A connection closed to make room frees
  // a lower number, though, which the next one takes while the one in the
  // reserve stays: the count of what is open keeps to the bound as well.
  std::uint64_t connections;
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    connections = m_info.size() + 1;
  }
  const bool high = static_cast<std::uint64_t>(fd) >= soft - reserve;
  // Counted at the first accept, and again near the limit: the rest of the
  // process opens descriptors of its own meanwhile.
  if (m_other_fds < 0 || high) {
    std::uint64_t open = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++open;
      ::closedir(d);
      // The directory's own descriptor was counted too.
      m_other_fds = static_cast<int>(open > connections ? open - connections - 1 : 0);
    } else {
      m_other_fds = 0;
    }
  }
  return high || static_cast<std::uint64_t>(m_other_fds) + connections > soft - reserve;
}

void VxPersistentServerPoolManager::out_of_descriptors(const VxIfIPCPtr& listener, const std::string& error,
                                                       bool shed) {
  if (!shed) m_accept_resume = steady_usec() + m_accept_backoff_usec;
  std::string held;
  if (base::GetIpcLog().IsError() && m_shortage_log.Allow(held))
    base::GetIpcLog().Write(LogClass::kError, "can`t establishes new connection - " + error + " by " +
                                                  listener->Describe() + held);
}

void VxPersistentServerPoolManager::SetRequestFramer(const VxRequestFramer& framer) {
  std::unique_lock<std::shared_mutex> lock(m_framer_mutex);
  m_framer = framer;
}

void VxPersistentServerPoolManager::SetAnswerBound(const VxAnswerBound& bound) {
  std::unique_lock<std::shared_mutex> lock(m_framer_mutex);
  m_answer_bound = bound;
}

void VxPersistentServerPoolManager::SetListenerMode(const VxListenerMode& mode) {
  std::unique_lock<std::shared_mutex> lock(m_framer_mutex);
  m_listener_mode = mode;
}

void VxPersistentServerPoolManager::SetRequestBounds(const VxRequestLimits& limits, std::uint64_t memory) {
  std::unique_lock<std::shared_mutex> lock(m_framer_mutex);
  m_limits = limits;
  std::lock_guard<std::mutex> info_lock(m_info_mutex);
  m_ledger.SetBudget(memory, share_of(limits));
  m_output_limit.store(request_buffer(limits));
  m_room_freed.store(true);
}

void VxPersistentServerPoolManager::SetAccountShares(unsigned connections_percent, unsigned memory_percent) {
  std::lock_guard<std::mutex> lock(m_info_mutex);
  m_ledger.SetShares(connections_percent, memory_percent);
  m_room_freed.store(true);
}

void VxPersistentServerPoolManager::SetExchangeTimeout(const base::VxTimeout& timeout) {
  m_exchange_usec.store(timeout.IsInfinite() ? -1 : timeout.AsDuration().total_microseconds());
}

std::uint64_t VxPersistentServerPoolManager::GetHeldMemory() {
  std::lock_guard<std::mutex> lock(m_info_mutex);
  return m_ledger.Held();
}

std::uint64_t VxPersistentServerPoolManager::GetAccountMemory(std::uint64_t account) {
  std::lock_guard<std::mutex> lock(m_info_mutex);
  return m_ledger.Held(account);
}

void VxPersistentServerPoolManager::ICloseConnection(const VxIfIPCPtr& connection, bool counted) {
  std::uint64_t freed = 0;
  if (connection) {
    {
      std::lock_guard<std::mutex> lock(m_info_mutex);
      const auto it = m_info.find(connection.get());
      if (it != m_info.end()) {
        freed = m_ledger.Closed(connection.get());
        m_connected_accounts.store(m_ledger.Shares().ConnectedAccounts(), std::memory_order_relaxed);
        m_info.erase(it);
        m_untrimmed.fetch_add(kConnectionMemory);
      }
    }
    room_freed();
  }
  VxPersistentPoolManager::ICloseConnection(connection, counted);
  // Its buffers went with the close.
  if (freed >= kTrimAfter) NotifyMaintainer();
}

void VxPersistentServerPoolManager::SetPollTimeout(base::VxTimeout& timeout) {
  std::int64_t wake = -1;
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    for (const auto& entry : m_info)
      if (entry.second.deadline >= 0 && (wake < 0 || entry.second.deadline < wake)) wake = entry.second.deadline;
    const std::int64_t turn = m_ledger.NextTurn();
    if (turn >= 0 && (wake < 0 || turn < wake)) wake = turn;
  }
  const std::int64_t now = steady_usec();
  if (m_accept_resume > now && (wake < 0 || m_accept_resume < wake)) wake = m_accept_resume;
  // Memory given back waits for its trim.
  if (m_untrimmed.load() >= kTrimAfter) {
    const std::int64_t trim = m_trimmed_at + kTrimEvery;
    if (wake < 0 || trim < wake) wake = trim;
  }
  m_loop_wake.store(wake);
  if (wake < 0) return;
  // Rounded up: a wait that ends a little early would only find nothing due.
  const std::int64_t ms = wake > now ? (wake - now + 999) / 1000 : 0;
  const base::VxTimeout until(static_cast<std::int32_t>(std::min<std::int64_t>(ms, 0x7FFFFFFF)),
                              base::VxTimeout::kMilliseconds);
  if (timeout.IsInfinite() || until < timeout) timeout = until;
}

bool VxPersistentServerPoolManager::check_reported(const VxIfIPCPtr& c, std::uint32_t events) {
  if (base::GetIpcLog().IsDebug()) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(events & 0xFFFF));
    base::GetIpcLog().Write(LogClass::kDebug,
                            std::string("GetReady: an event(0x") + hex + ") is occured for " + c->Describe());
  }
  // A client may send a one-way request and hang up at once: its bytes and
  // the hang-up come together. What is readable is served first; the read
  // that meets the end of the stream closes the connection.
  const bool hung_up = (events & (EPOLLHUP | EPOLLERR)) != 0;
  if (hung_up && !(events & EPOLLIN)) {
    VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
    close_taken(c);
    return false;
  }
  Pause();
  // Input without the peer's side shut down needs no look-ahead.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && IsPeerClosed(c)) {
    if (hung_up)
      VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
    else
      VX_IPC_LOG(LogClass::kInfo, "ServProcessEstablishedPool: POLLIN and recv return <= 0");
    close_taken(c);
    return false;
  }
  return true;
}

void VxPersistentServerPoolManager::CreateListeners(VxAddressList::const_iterator first,
                                                    VxAddressList::const_iterator last) {
  for (; first != last; ++first) {
    const std::string& address = *first;
    VxIPCPtr c;
    try {
      c = m_factory->CreateIpc(address, std::string());
      if (!c) {
        VX_IPC_LOG(LogClass::kWarn, "can`t create a listening connection at " + address);
        continue;
      }
      c->SetServerSide(true);
      if (VxUnixSocket* u = dynamic_cast<VxUnixSocket*>(c.get())) {
        std::shared_lock<std::shared_mutex> lock(m_framer_mutex);
        const char* path = u->LocalPath();
        if (m_listener_mode && path) u->SetMode(m_listener_mode(path));
      }
      c->Create();
      c->Listen(static_cast<std::uint32_t>(m_listen_backlog));
      boost::lock_guard<boost::mutex> lock(m_second_mutex);
      m_second.push_back(c);
    } catch (const std::exception& e) {
      VX_IPC_LOG(LogClass::kError, "can`t create a listening connection at " + address + ": " + e.what());
      if (c) c->Close();
    }
  }
}

bool VxPersistentServerPoolManager::CreatePool(bool any, bool) {
  const VxAddressList addresses = GetAddresses();
  CreateListeners(addresses.begin(), addresses.end());
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  return any ? !m_second.empty() : m_second.size() == addresses.size();
}

void VxPersistentServerPoolManager::AddAddresses(const VxAddressList& addresses) {
  CreateListeners(addresses.begin(), addresses.end());
  VxPersistentPoolManager::AddAddresses(addresses);
}

void VxPersistentServerPoolManager::ClearPools() {
  VxPersistentPoolManager::ClearPools();
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_request_watch.clear();
    for (const VxIfIPCPtr& c : m_flushing)
      if (c) c->Close();
    m_flushing.clear();
  }
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    m_info.clear();
    m_ledger.Clear();
    m_connected_accounts.store(0, std::memory_order_relaxed);
  }
  boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
  for (const VxIfIPCPtr& c : m_rpool)
    if (c) c->Close();
  m_rpool.clear();
}

std::uint32_t VxPersistentServerPoolManager::GetConnectionsCount() {
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  return static_cast<std::uint32_t>(m_second.size());
}

void VxPersistentServerPoolManager::RemoveAddresses(const VxAddressList& addresses) {
  if (!addresses.empty()) m_address_removed.store(true);
  {
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    CloseByAddresses(m_second, addresses, true);
  }
  boost::lock_guard<boost::mutex> lock(m_ready_mutex);
  CloseByAddresses(m_ready, addresses, true);
}

void VxPersistentServerPoolManager::PrintStatistics(std::ostream& out, int period) {
  VxPersistentPoolManager::PrintStatistics(out, period);
  std::lock_guard<std::mutex> lock(m_stat_mutex);
  out << "total created = " << m_total << " (" << static_cast<double>(m_total) / period << " num/sec)\n";
  out << "max rea=" << m_rea << " est=" << m_est << " don=" << m_don << " act=" << m_act << "\n";
  m_total = m_est = m_don = m_act = m_rea = 0;
}

bool VxPersistentServerPoolManager::RemoveClose_(const VxIfIPCPtr& connection) {
  if (connection && connection->IsOpen()) return false;
  // Pooled connections are not in use: closing one leaves the count of
  // connections in use alone.
  VxIfIPCPtr copy = connection;
  CloseIdle(copy);
  return true;
}

void VxPersistentServerPoolManager::OnMaintainStep() {
  std::size_t r, e;
  {
    boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
    m_rpool.remove_if([this](const VxIfIPCPtr& c) { return RemoveClose_(c); });
    r = m_rpool.size();
  }
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.remove_if([this](const VxIfIPCPtr& c) { return RemoveClose_(c); });
    m_flushing.remove_if([this](const VxIfIPCPtr& c) { return RemoveClose_(c); });
    e = m_ready.size();
  }
  sweep_deadlines();
  grant_waiters();
  // Memory given back in many small pieces (a row of connections closed)
  // goes back to the system as a large piece does.
  // Trimming takes the allocator's locks and walks the heap: once a second
  // at most, so a stream of answers given back does not stall every thread.
  const std::int64_t now = steady_usec();
  if (m_untrimmed.load() >= kTrimAfter && now - m_trimmed_at >= kTrimEvery) {
    m_untrimmed.store(0);
    m_trimmed_at = now;
    platform::give_back_free_memory();
  }
  const bool debug = base::GetIpcLog().IsDebug();
  if (!debug && !m_settings.statistics) return;
  std::size_t d;
  {
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    d = m_second.size();
  }
  if (debug) {
    const std::int32_t a = m_active.Count();
    base::GetIpcLog().Write(LogClass::kDebug, "has started for (d=" + std::to_string(d) + ", e=" + std::to_string(e) +
                                                  ", r=" + std::to_string(r) + ", a=" + std::to_string(a) +
                                                  ", min=" + std::to_string(m_settings.min) + ") connections ...");
  }
  if (m_settings.statistics) {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    m_rea = std::max<std::uint32_t>(m_rea, static_cast<std::uint32_t>(r));
    m_don = std::max<std::uint32_t>(m_don, static_cast<std::uint32_t>(d));
    m_est = std::max<std::uint32_t>(m_est, static_cast<std::uint32_t>(e));
    m_act = std::max<std::uint32_t>(m_act, static_cast<std::uint32_t>(m_active.Count()));
  }
}

bool VxPersistentServerPoolManager::AddPollEntries(VxWaitList& list) {
  const std::size_t before = list.size();
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    for (const VxIfIPCPtr& c : m_flushing)
      if (c) list.emplace_back(c->GetHandle(), POLLOUT, c);
  }
  const bool flushing = list.size() != before;
  // Out of descriptors a moment ago: new clients wait in the backlog.
  if (m_accept_resume > steady_usec()) return flushing;
  if (at_accept_limit()) return flushing;
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  for (const VxIfIPCPtr& c : m_second)
    if (c) list.emplace_back(c->GetHandle(), POLLIN | POLLHUP, c);
  return flushing || !m_second.empty();
}

void VxPersistentServerPoolManager::OnEntryReady(VxWaitEntry& entry) {
  const VxIfIPCPtr listener = entry.connection;
  if (!listener) return;
  // The loop's other entries: answers waiting for their peers.
  if (flush_ready(listener)) return;
  if (entry.fd.revents & kBrokenMask) {
    VX_IPC_LOG(LogClass::kWarn,
               listener->Describe() + " has been closed (poll revent=0x" + revents_hex(entry.fd.revents) + ")");
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    m_second.remove(listener);
    return;
  }
  if (!(entry.fd.revents & POLLIN)) return;
  // The backlog is drained at once: the surplus of an account at its part
  // is closed as it comes, and the others' connections behind it are not
  // left waiting for the next passes (or, over TCP, their SYNs dropped).
  const int kAcceptBatch = 64;
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (i > 0) {
      struct pollfd more = {};
      more.fd = listener->GetHandle();
      more.events = POLLIN;
      if (more.fd < 0 || ::poll(&more, 1, 0) != 1 || !(more.revents & POLLIN)) return;
    }
    if (!accept_one(listener)) return;
  }
}

bool VxPersistentServerPoolManager::at_accept_limit() {
  if (m_settings.max == 0) return false;
  // One snapshot under both lists' locks: a connection moving between a
  // list and use moves under the lock of its list, so it is counted once.
  std::size_t used;
  {
    boost::lock_guard<boost::mutex> ready_lock(m_ready_mutex);
    boost::lock_guard<boost::mutex> rpool_lock(m_rpool_mutex);
    used = m_ready.size() + m_rpool.size() + m_flushing.size() + static_cast<std::size_t>(m_active.Count());
  }
  return used >= m_settings.max;
}

bool VxPersistentServerPoolManager::accept_one(const VxIfIPCPtr& listener) {
  if (m_accept_resume > steady_usec() || at_accept_limit()) return false;
  VX_IPC_LOG(LogClass::kInfo, "a new connection is ready to be established by " + listener->Describe());
  VxIfIPCPtr c;
  try {
    c = CreateServerConnection(this, listener);
  } catch (const base::VxThreadCanceled&) {
    VX_IPC_LOG(LogClass::kDebug, "catch stop thread..");
    return false;
  } catch (const base::VxSystemError& e) {
    if (!base::IsResourceShortage(e.GetErrno())) {
      VX_IPC_LOG(LogClass::kError,
                 std::string("can`t establishes new connection - ") + e.what() + " by " + listener->Describe());
      return false;
    }
    // Out of descriptors (or memory), the listener stays readable: an idle
    // connection makes room for the next one, or, with none, accepting
    // stops for a moment.
    const bool shed = shed_idle(VxSharePolicy::kNotYetKnown, false);
    out_of_descriptors(listener, e.what(), shed);
    return shed;
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError,
               std::string("can`t establishes new connection - ") + e.what() + " by " + listener->Describe());
    return false;
  }
  const std::uint64_t account = account_of(c);
  bool made_room = false;
  if (account != VxSharePolicy::kRoot) {
    std::uint32_t held = 0;
    {
      std::lock_guard<std::mutex> lock(m_info_mutex);
      held = m_ledger.Shares().Connections(account);
    }
    const std::uint32_t cap = account_connections_cap(account);
    if (held >= cap) {
      // Its account holds its part: one of its own makes room, or it goes.
      // Only that account's clients wait for it; accepting goes on.
      made_room = shed_idle(account, true);
      if (!made_room) {
        std::string count;
        if (base::GetIpcLog().IsError() && m_account_log.Allow(count))
          base::GetIpcLog().Write(LogClass::kError,
                                  "can`t establishes new connection - the peers of " +
                                      (account == kUnknownAccount ? std::string("unknown accounts")
                                                                  : "uid " + std::to_string(account)) +
                                      " hold their part of the connections (" + std::to_string(cap) + ") by " +
                                      listener->Describe() + count);
        CloseIdle(c);
        return true;
      }
    }
  }
  if (!made_room && in_reserve(c->GetHandle())) {
    // One too many: it stays only if a connection of the account holding
    // most goes instead.
    const bool shed = shed_idle(account, false);
    out_of_descriptors(listener, base::VxSystemError("Socket::Accept", EMFILE).what(), shed);
    if (!shed) {
      CloseIdle(c);
      return false;
    }
  }
  // Answers its peer does not take at once are left with it, not with a
  // worker.
  c->DeferOutput(m_output_limit.load());
  {
    std::lock_guard<std::mutex> lock(m_info_mutex);
    conn_info_t& info = m_info[c.get()];
    info = conn_info_t();
    info.connection = c;
    info.accepted = info.since = steady_usec();
    info.account = account;
    m_ledger.Opened(c.get(), account);
    m_connected_accounts.store(m_ledger.Shares().ConnectedAccounts(), std::memory_order_relaxed);
    info.indexed = true;
  }
  if (m_settings.statistics) {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    ++m_total;
  }
  bool armed;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.push_back(c);
    armed = arm_request_locked(c);
    if (!armed) m_ready.pop_back();
  }
  if (!armed) {
    CloseIdle(c);
    return true;
  }
  // Watched by the loop too, only for its peer's close: a close is then
  // reported even while no worker waits for requests.
  WatchPeerClose(c);
  VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is placed into the e-pool");
  return true;
}

// Released again since the loop looked, the connection is handled as any
// idle one; still taken, its report is kept for its release.
void VxPersistentServerPoolManager::ReportWhileTaken(VxWaitEntry& entry) { ProcessEstablishedPool(entry); }

void VxPersistentServerPoolManager::mark_close_seen_locked(const VxIfIPCPtr& c) {
  // In use (or queued) now: the report comes once, so it is kept for the
  // connection's release, which has the loop look again.
  if (!c->IsOpen()) return;
  if (m_close_seen.size() >= 256)
    for (auto m = m_close_seen.begin(); m != m_close_seen.end();)
      m = m->second.expired() ? m_close_seen.erase(m) : std::next(m);
  m_close_seen[c.get()] = c;
  VX_IPC_LOG(LogClass::kDebug, c->Describe() + " is in use: its peer's close is looked at on its release");
}

// The loop's report of an idle connection's peer shutting its side or of a
// failure; a waiting leader may take the same connection first.
void VxPersistentServerPoolManager::ProcessEstablishedPool(VxWaitEntry& entry) {
  const VxIfIPCPtr c = entry.connection;
  if (!c) return;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    const auto it = std::find(m_ready.begin(), m_ready.end(), c);
    if (it == m_ready.end()) {
      mark_close_seen_locked(c);
      return;
    }
    m_ready.erase(it);
  }
  const short revents = entry.fd.revents;
  if (revents & POLLNVAL) {
    VX_IPC_LOG(LogClass::kDebug, c->Describe() + " is already closed");
    ICloseConnection(c, false);
    return;
  }
  // A client may send a one-way request and hang up at once: poll then
  // reports its bytes and the hang-up together. What is readable is served
  // first; the read that meets the end of stream closes the connection.
  const bool hung_up = (revents & kBrokenMask) != 0;
  if (hung_up && !(revents & POLLIN)) {
    VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
    ICloseConnection(c, false);
    return;
  }
  if (!(revents & POLLIN)) {
    // Nothing to act on: idle again, its arming for requests unchanged.
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.push_back(c);
    return;
  }
  Pause();
  // Input reported without the peer's side shut down: the look-ahead would
  // only find that input.
  const bool maybe_closed = entry.tag != kWaitTagPeerHangup || (revents & (POLLRDHUP | kBrokenMask)) != 0;
  if (maybe_closed && IsPeerClosed(c)) {
    if (hung_up)
      VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
    else
      VX_IPC_LOG(LogClass::kInfo, "ServProcessEstablishedPool: POLLIN and recv return <= 0");
    ICloseConnection(c, false);
    return;
  }
  queue_request(c);
}

}  // namespace ipc
}  // namespace vexil
