// The pool of a server session: listeners, accepted connections waiting
// for a request (e-pool) and connections with a request waiting (r-pool).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/weak_ptr.hpp>

#include "ipc/vx_ledger.h"
#include "ipc/vx_log.h"
#include "ipc/vx_pool_persistent.h"
#include "ipc/vx_pool_policy.h"
#include "platform/peer.h"
#include "platform/unix_queue.h"

struct epoll_event;

namespace vexil {
namespace ipc {

// Idle workers wait on the connections themselves, all at once: every idle
// connection is registered once in one epoll set (one-shot, so exactly one
// worker gets its request; it is armed again when it is released) beside a
// wake-up descriptor that stays readable while any waiting worker has yet
// to see a stop, a cancellation, a change of state or a queued request, so
// each of them wakes and looks. The maintenance loop accepts new
// connections (keeping the accept limit) and sees idle connections closed
// by their peers, so a close is reported even while no worker waits.
//
// No client's slowness holds a worker. With a framer (the session's), the
// worker that a connection's bytes wake reads what has arrived without
// waiting and takes the request only once it is whole; a request begun is
// otherwise left with its connection, which is watched again, and it must
// be whole within the exchange timeout. An answer the peer does not take at
// once is left with its connection too and sent on by the workers as the
// peer takes it, within the same timeout. The loop closes connections whose
// time ran out.
//
// Requests being read and answers waiting for their peers share one memory
// bound. A request beyond the usual read-ahead holds a share of it for what
// its length fields announce (its bytes, what they decode into and the copy
// its handler is given), grown as further fields arrive; one that cannot
// have it waits, unread, until memory is given back, and one whose time ran
// out gives its bytes back at once. An answer that does not fit closes its
// connection: the peer that does not read pays, not the others.
//
// Peers are told apart by their local account (the peer's user on a local
// socket, the owner of the peer's socket over TCP from this host, one group
// for the peers that cannot be told): one account's connections may hold
// only a part of the descriptors and of the memory bound, and the accounts
// together leave room for root and for an account holding little (see
// VxSharePolicy). At its account's part, the account's connection that has
// gone longest without completing a request makes room for the new one;
// out of descriptors, one of the account holding most does. With none to
// close, the new one is. Workers take queued requests, and memory goes to
// waiting requests, one account at a time.
class VxPersistentServerPoolManager : public VxPersistentPoolManager {
 public:
  explicit VxPersistentServerPoolManager(VxIpcFactory* factory);
  ~VxPersistentServerPoolManager() override;

  bool CancelThread(pthread_t thread) override { return _CancelThread(thread); }
  bool WaitForChange(const base::VxDeadline& deadline) override;
  VxIfIPCPtr GetReady(const base::VxDeadline& deadline) override;
  void ReleaseConnection(const VxIfIPCPtr& connection) override;
  void WakeUpAll() override;
  bool CreatePool(bool any, bool ok_if_none) override;
  void AddAddresses(const VxAddressList& addresses) override;
  void ClearPools() override;
  std::uint32_t GetConnectionsCount() override;
  void RemoveAddresses(const VxAddressList& addresses) override;
  void PrintStatistics(std::ostream& out, int period) override;
  void OnMaintainStep() override;
  bool AddPollEntries(VxWaitList& list) override;
  void OnEntryReady(VxWaitEntry& entry) override;
  void ProcessEstablishedPool(VxWaitEntry& entry) override;
  bool IsSlicedWait() override { return false; }
  // The loop watches listeners and idle connections all the time, and a
  // waiting worker changes nothing it looks at: no pass is needed.
  bool PassBeforeWait() override { return false; }
  // A released connection goes back to be watched until its next request;
  // waking the workers would find nothing new.
  bool ReleasedIsReady() override { return false; }
  bool LoopWatchesReady() override { return false; }
  void PokeWaiters() override;
  virtual void CreateListeners(VxAddressList::const_iterator first, VxAddressList::const_iterator last);

  void ReportWhileTaken(VxWaitEntry& entry) override;
  bool RemoveClose_(const VxIfIPCPtr& connection);
  // Request threads waiting for a request now.
  std::int32_t GetWaitingWorkers() const { return m_waiting.load(); }

  void SetRequestFramer(const VxRequestFramer& framer) override;
  // How large the answer to a whole request (its bytes, command id first)
  // can be at most, and into how many parameters (VxParamMap entries) it is
  // made at most (the function sets them); 0 for one that is small. Room
  // for what making the answer holds is reserved before it is made.
  typedef std::function<std::uint64_t(const char* data, std::size_t size, std::uint64_t* parameters)> VxAnswerBound;
  void SetAnswerBound(const VxAnswerBound& bound);
  // The mode of the socket file of a UNIX-domain listener created from now
  // on, by its path (0770 until set); it is the file's from the moment it
  // is bound.
  typedef std::function<std::uint16_t(const std::string& path)> VxListenerMode;
  void SetListenerMode(const VxListenerMode& mode);
  // An answer being made takes its parameters, their encoding (grown in
  // steps, so at times twice over) and at last its bytes on their way out.
  static constexpr std::uint64_t kMakingCopies = 3;
  // Each parameter besides its bytes: its node of the map (two strings and
  // the tree's links) and the allocator's own overhead of that block and of
  // each string too long to be held in place.
  static constexpr std::uint64_t kBlockOverhead = 32;
  static constexpr std::uint64_t kParameterMaking = sizeof(std::pair<const std::string, std::string>) +
                                                    4 * sizeof(void*) + 3 * kBlockOverhead;
  // What making an answer of that bound holds at most.
  static std::uint64_t making_memory(std::uint64_t bytes, std::uint64_t parameters) {
    return kMakingCopies * bytes + parameters * kParameterMaking;
  }
  void SetRequestBounds(const VxRequestLimits& limits, std::uint64_t memory) override;
  void SetAccountShares(unsigned connections_percent, unsigned memory_percent) override;
  void SetExchangeTimeout(const base::VxTimeout& timeout) override;
  void ICloseConnection(const VxIfIPCPtr& connection, bool counted) override;
  void SetPollTimeout(base::VxTimeout& timeout) override;
  // Memory held for requests in flight and answers left for their peers.
  std::uint64_t GetHeldMemory();
  // Memory held by the connections of one account (a user id).
  std::uint64_t GetAccountMemory(std::uint64_t account);
  // The largest share of memory a request beyond the usual read-ahead may
  // take: the bytes of the largest request, what such a request may decode
  // into and the copy of that its handler is given.
  static std::uint64_t share_of(const VxRequestLimits& limits);
  // The share of a request that announced `needed` bytes decoding into
  // `decoded`: its bytes, what they decode into and the copy.
  static std::uint64_t share_for(std::size_t needed, std::uint64_t decoded, const VxRequestLimits& limits);
  // The account of the peers that cannot be told apart (TCP peers whose
  // socket's owner is not known, other kinds of connections).
  static constexpr std::uint64_t kUnknownAccount = std::uint64_t(1) << 32;
  // The bytes of the largest request: its size bound counts what it decodes
  // into, which its command id and a few fixed fields exceed on the wire.
  static std::size_t request_buffer(const VxRequestLimits& limits);
  static constexpr std::size_t kRequestSlack = 64;
  // How long accepting stops once the system is out of descriptors.
  void SetAcceptBackoff(const base::VxTimeout& pause) { m_accept_backoff_usec = pause.AsDuration().total_microseconds(); }
  // Descriptors below the process's limit that connections never take:
  // the rest of the process needs some for its own files, connections and
  // children, and a connection accepted into them counts as one too many.
  void SetDescriptorReserve(int count) { m_descriptor_reserve.store(count); }

 private:
  struct request_watch_t {
    const VxIfIPC* connection = nullptr;
    std::uint32_t tag = 0;  // tells a report of this arming from a stale one
  };
  // What the pool keeps of an accepted connection.
  struct conn_info_t {
    boost::weak_ptr<VxIfIPC> connection;
    std::int64_t accepted = 0;   // steady clock, microseconds
    // Since when (steady microseconds) it has not completed a request: its
    // accept, or the end of its last request.
    std::int64_t since = 0;
    bool indexed = false;        // without a request in hand: may make room for a new one
    std::size_t progress = 0;    // bytes of the request begun when it was last put back
    std::uint64_t account = kUnknownAccount;
    std::uint64_t served = 0;    // requests handed to workers
    std::int64_t deadline = -1;  // a request begun, or an answer left, is done by then
    bool answer = false;         // the deadline is an answer's
    std::size_t needed = 0;      // bytes the request begun takes at least
    bool failed = false;         // its request ends in an error (FailInput)
    // Of an answer left to a local client: what the system held of it
    // unread when last looked at, and when that was seen to go down (steady
    // clock), or -1.
    std::int64_t unread = -1;
    std::int64_t took_at = -1;
    std::int64_t looked_at = 0;
    // Whether it is a local connection, and the inode of its client's
    // socket (0: not named by the system), once looked at.
    bool looked_local = false;
    bool local = false;
    std::uint32_t peer = 0;
  };
  // How long what the system holds unread of an answer is not asked again.
  static constexpr std::int64_t kLookAgain = 100000;
  // What the system holds of a local connection's answer, unread by its
  // client, or -1 (another kind of socket: a TCP peer's system takes bytes
  // whether or not its client reads them; or a client gone). Under
  // m_info_mutex; takes the connection's lock.
  std::int64_t unread_output_locked(const VxIfIPCPtr& c, conn_info_t& info);
  // What a worker makes of the bytes of a connection it took: serve them
  // (a request whole, or one whose reading is to fail), watch the connection
  // again, let it wait for memory, or close it (its peer is gone).
  enum class take_t { kServe, kIdle, kWait, kClose };
  // One wait of a worker in the request set; an empty result sends the
  // caller round again.
  VxIfIPCPtr wait_request(const base::VxDeadline& deadline, std::uint32_t wake_generation);
  // Throws what a waiting worker must leave on: its cancellation, the stop,
  // a change of state.
  void check_leave(std::uint32_t wake_generation);
  // Takes a queued request, if any, counted in use.
  VxIfIPCPtr take_queued();
  // Takes the connections of reports of requests, each read ahead: queued
  // when whole, else put back; true when one was queued.
  bool queue_reported(const struct epoll_event* reports, int n);
  // Whether a connection taken for a report still has its peer; closes it
  // (reporting the close) when not.
  bool check_reported(const VxIfIPCPtr& connection, std::uint32_t events);
  // Takes the idle connection a report is about, counted in use; empty when
  // the report is stale or the connection is no longer idle.
  VxIfIPCPtr take_reported(std::uint64_t key);
  // One arming of an idle connection's report of a request.
  struct arming_t {
    int fd = -1;
    std::uint64_t key = 0;
    bool add = false;  // registered afresh rather than changed
  };
  // Takes the key of a connection's next arming (ready list's lock held);
  // false when it has no descriptor.
  bool next_arming_locked(const VxIfIPCPtr& connection, arming_t& arming);
  // Arms outside the ready list's lock a connection put back under it;
  // false (with a WARN line) when the arming failed.
  bool arm_put_back(const VxIfIPCPtr& connection, const arming_t& arming);
  // A connection given back idle: watched for its next request (unless
  // `watch` is false: it waits for memory).
  void release_idle(const VxIfIPCPtr& connection, bool watch = true);
  // A connection a worker took, handed out when its request is whole.
  VxIfIPCPtr hand_out(const VxIfIPCPtr& connection);
  // Whether room is held for the answer of a connection whose client has
  // hung up: it is to be closed, not answered.
  bool answer_for_gone(const VxIfIPCPtr& connection);
  // Arms the report; 0 or the error number.
  int arm_request(const arming_t& arming);
  // A taken connection's request: reads ahead and frames it (see take_t).
  take_t read_request(const VxIfIPCPtr& connection);
  // Has the worker that takes a connection fail its request with `error`,
  // as its reading would have failed: the same texts reach the same logs.
  void fail_request(const VxIfIPCPtr& connection, std::exception_ptr error, std::size_t keep);
  // A taken connection whose request is not whole goes back to be watched
  // (or, kWait, to wait for memory).
  void park(const VxIfIPCPtr& connection, bool waiting);
  // A released connection with an answer left: the loop watches it until
  // its peer takes it.
  void keep_answer(const VxIfIPCPtr& connection);
  // The loop sends on the answer of a connection whose peer takes more;
  // false when the connection has no answer waiting.
  bool flush_ready(const VxIfIPCPtr& connection);
  // The memory held for a connection's answer goes back (it went out, or
  // it is given up). `taken`: its peer took it whole, and the same
  // request's next answer has nothing reserved for it.
  void give_back_answer(const VxIfIPCPtr& connection, bool taken = false);
  // Logs (once a second at most) an answer given up for want of memory.
  void answer_dropped(const VxIfIPCPtr& connection, std::uint64_t pending, std::uint64_t held, const char* why);
  // Logs the one line of a connection given up and closes it.
  void give_up(const VxIfIPCPtr& connection, const std::string& why, bool counted);
  // The loop fails the requests (and closes the connections of the answers)
  // whose time ran out, and gives waiting connections the memory given back.
  void sweep_deadlines();
  void grant_waiters();
  // Closes, to make room for a new connection of `account`, an idle
  // connection the policy names (at the account's part, or at a shortage
  // of descriptors); false when there is none.
  bool shed_idle(std::uint64_t account, bool at_part);
  // Closes the connections the ledger named to give way (a stalled request
  // idle, or an answer not taken), those still idle; a worker that took one
  // meanwhile closes it when it looks (the ledger says it goes).
  void give_way(const std::vector<VxMemoryLedger::Key>& victims);
  // Logs that a stalled request was closed to make room.
  void shed_logged(const VxIfIPCPtr& victim);
  // Whether the ledger named it to give way (takes m_info_mutex; called
  // with m_ready_mutex held, as give_way looks for it under that lock).
  bool named_going(const VxIfIPCPtr& c);
  // The local account of a new connection's peer (loop thread).
  std::uint64_t account_of(const VxIfIPCPtr& connection);
  // Connections one account may hold, from the descriptors the pool may use.
  std::uint32_t account_connections_cap(std::uint64_t account);
  // Accepts one connection of a listener the loop found readable; false
  // when accepting is to stop for this pass.
  bool accept_one(const VxIfIPCPtr& listener);
  // Whether the pool holds as many connections as it may (loop thread).
  bool at_accept_limit();
  // Memory was given back: the loop looks at the waiting connections.
  void room_freed();
  // The ledger's next turn may come at `at` (or sooner): the loop wakes
  // then if it would sleep past it.
  void wake_for_turn(std::int64_t at);
  // Whether an accepted descriptor lies in the reserve: its number does,
  // or the descriptors open (the process's others and the pool's
  // connections with this one) reach into it.
  bool in_reserve(int fd);
  // A connection could not be had for want of descriptors (`error`): unless
  // one was shed to make room, accepting stops for a moment; the line is
  // written once a second at most.
  void out_of_descriptors(const VxIfIPCPtr& listener, const std::string& error, bool shed);
  std::int64_t exchange_usec() const;
  // Sets the deadline of a request begun (or an answer left) and wakes the
  // loop when it would sleep past it.
  void set_deadline(const VxIfIPCPtr& connection, std::int64_t deadline, bool answer);
  // Drops the record of an arming that failed, unless a later one replaced it.
  void forget_arming_locked(const arming_t& arming);
  // Keeps a report of a peer's close that came while the connection was not
  // idle for its release (ready list's lock held).
  void mark_close_seen_locked(const VxIfIPCPtr& connection);
  // Arms an idle connection's one report of a request (ready list's lock held).
  bool arm_request_locked(const VxIfIPCPtr& connection);
  void queue_request(const VxIfIPCPtr& connection);
  // Whether a connection's local address is no longer among the pool's.
  bool address_dropped(const VxIfIPCPtr& connection);
  // A connection taken for a report and found closed.
  void close_taken(const VxIfIPCPtr& connection);
  // A worker enters and leaves the request set's wait (notice lock held on
  // leaving; true when a notice came since it entered); see m_notice_epoch.
  std::uint64_t enter_wait();
  bool leave_wait_locked(std::uint64_t epoch, bool woken, std::unique_lock<std::mutex>& lock,
                         const base::VxDeadline& deadline);

  boost::mutex m_rpool_mutex;
  VxConnectionList m_rpool;
  std::mutex m_stat_mutex;
  std::uint32_t m_total = 0, m_est = 0, m_don = 0, m_act = 0, m_rea = 0;
  // The workers' wait: idle connections (one report per arming) and the
  // wake-up descriptor. Both live as long as the pool, so a worker never
  // waits on a closed descriptor.
  int m_request_epoll = -1;
  int m_wake_fd = -1;
  std::unordered_map<int, request_watch_t> m_request_watch;  // guarded by the ready list's lock
  // Connections whose peer's close the loop saw while they were in use
  // (guarded by the ready list's lock).
  std::unordered_map<const VxIfIPC*, boost::weak_ptr<VxIfIPC>> m_close_seen;
  std::uint32_t m_request_tag = 0;
  std::atomic<std::uint32_t> m_wake_generation{0};
  // Set once a reconfiguration dropped an address: from then on a released
  // connection is checked against the addresses kept.
  std::atomic<bool> m_address_removed{false};
  std::atomic<std::int32_t> m_waiting{0};
  // Accounts holding connections (a copy of the policy's count, read
  // without its lock).
  std::atomic<std::size_t> m_connected_accounts{0};
  // A notice (PokeWaiters) starts a new epoch and counts the workers then in
  // the wait; the wake-up descriptor stays readable until each of them has
  // left the wait once, so every one of them sees the notice. A worker that
  // entered after it wakes on the same descriptor and waits for the count to
  // run out instead of spinning.
  std::mutex m_notice_mutex;
  std::condition_variable m_notice_cond;
  std::uint64_t m_notice_epoch = 0;
  std::int32_t m_in_wait = 0;
  std::int32_t m_unacked = 0;
  bool m_wake_set = false;

  // Framing and the bounds (m_framer_mutex: shared while framing).
  std::shared_mutex m_framer_mutex;
  VxRequestFramer m_framer;
  VxAnswerBound m_answer_bound;
  VxRequestLimits m_limits;
  std::atomic<std::int64_t> m_exchange_usec{-1};
  // Memory held (m_info_mutex): shares of requests, answers made and left.
  VxMemoryLedger m_ledger;
  // When workers last gathered reports into the queue (steady microseconds).
  std::atomic<std::int64_t> m_gathered{0};
  // Set when memory is given back while connections wait for some.
  std::atomic<bool> m_room_freed{false};
  // How much of an answer may wait for its peer.
  std::atomic<std::size_t> m_output_limit{request_buffer(VxRequestLimits())};
  // The pool's connections (m_info_mutex, taken after the ready list's lock
  // and before no other but a connection's own, WithOpenHandle, whose
  // holders take no lock of the pool's but the watch lock).
  std::mutex m_info_mutex;
  std::unordered_map<const VxIfIPC*, conn_info_t> m_info;
  // The system's socket table of local sockets (m_info_mutex).
  platform::unix_queue_t m_unix_queue;
  // Connections whose answer waits for the peer (ready list's lock); the
  // loop watches them beside the listeners.
  VxConnectionList m_flushing;
  // The nearest deadline the loop wakes for (steady microseconds, -1 none).
  std::atomic<std::int64_t> m_loop_wake{-1};
  // Accepting stops until then after the system ran out of descriptors
  // (loop thread only).
  std::int64_t m_accept_resume = 0;
  std::int64_t m_accept_backoff_usec = 100000;
  // Memory given back since the heap was last trimmed, and when that was
  // (steady microseconds; loop thread).
  std::atomic<std::uint64_t> m_untrimmed{0};
  std::int64_t m_trimmed_at = 0;
  std::atomic<int> m_descriptor_reserve{64};
  VxListenerMode m_listener_mode;  // under m_framer_mutex
  // Descriptors the process holds besides the pool's connections, counted
  // at the first accept and near the limit (loop thread only); -1 until then.
  int m_other_fds = -1;
  base::VxLogThrottle m_shortage_log;
  base::VxLogThrottle m_account_log;
  base::VxLogThrottle m_shed_log;
  base::VxLogThrottle m_answer_log;
  // Tells the owner of a TCP peer's socket (loop thread only).
  platform::tcp_peer_owner_t m_tcp_owner;
};

}  // namespace ipc
}  // namespace vexil
