// The poll engine of a socket layer: entries, the select loop and the
// processing of one ready entry.
#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "kern/conv.h"
#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/socklayer.h"
#include "platform/fd.h"

// Runs a select loop over a set of socket entries and leaves the reading and writing to each
// entry's io handler. Callers change an entry's state bits under the engine mutex and can then
// send a byte over a control socketpair, which wakes select so that the next pass builds its
// descriptor sets anew. An entry leaves in two steps: port_unmap marks it and clears its port, and
// the loop later erases and deletes it. The mutex is free while an entry is processed; a separate
// lock in the entry covers its output queues.
typedef iolayer_sock_t::impl_t::engine_t engine_t;
typedef engine_t::entry_t entry_t;

// The idle limit: a bound entry that is not st_srv and has seen no activity for three minutes is
// processed as timed out.
timegap_t engine_t::GeneralTimeout(3, timegap_t::minute);

// ---- entries ----

entry_t::entry_t(int f, int c, d_uint32_t state, const std::string& n, const io_t* handler,
                 engine_t* e)
    : fd(f), port(nullptr), engine(e), State(state), chunk(c), act(false),
      last_io(e->now().ticks()), name(n), io(handler) {}

// The entry owns its descriptor, so deleting the entry closes the socket. A negative fd means
// there is none to close.
entry_t::~entry_t() {
  if (fd >= 0) {
    net_n::close_socket(fd);
    if (engine && engine->impl) ++engine->impl->closed;
  }
  release_queues();
}

// Drops all output that has not been sent. write() takes these three queues being empty as the
// sign that nothing remains, so a further queue would have to be cleared here and tested there.
void entry_t::release_queues() {
  accumulated.clear();
  send_queue.clear();
  pending.clear();
}

// ---- the engine ----

engine_t::engine_t(impl_t* owner)
    : impl(owner), watch_thread(), watching(false), stop(false), track_timeout(true),
      ctl{-1, -1} {
  // The loop watches ctl[0], and restart_poll sends to ctl[1].
  int rc = platform::retry_eintr([&] { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl); });
  if (rc != 0) {
    ctl[0] = ctl[1] = -1;
    KERN_THROW(module_init_exception_shell_t, "cannot create control socketpair because of %s",
               get_last_error().c_str());
  }
  for (int i = 0; i < 2; ++i) {
    // Both ends must be nonblocking: the loop reads ctl[0] until nothing is left and would hang
    // there on a blocking socket.
    if (!net_n::set_nonblock(ctl[i], nullptr)) {
      // The text is taken first because close may change errno. Both ends are closed by hand,
      // since the destructor does not run when a constructor throws.
      const std::string why = get_last_error();
      ::close(ctl[0]);
      ::close(ctl[1]);
      KERN_THROW(module_init_exception_shell_t, "cannot set non-block socketpair/%d mode because of %s",
                 i, why.c_str());
    }
  }
}

// Deletes the remaining entries without taking the mutex, so watch() must have returned before
// this runs.
engine_t::~engine_t() {
  for (int i = 0; i < 2; ++i) {
    if (ctl[i] < 0) continue;
    // On Linux an interrupted close has still released the descriptor, so EINTR is neither retried
    // nor reported.
    if (::close(ctl[i]) != 0 && errno != EINTR)
      KERN_LOG(LL_WARNING, "[Socket] Cannot close socketpair/%d because of %s", i,
               get_last_error().c_str());
    ctl[i] = -1;
  }
  for (entry_t* e : entries) delete e;
  entries.clear();
}

timestamp_t engine_t::now() const { return impl->owner.now(); }

// Wakes the loop with one byte. Code 0 also stops it, and the flag is set before the send so that
// the woken loop already sees it; any other code just starts a new pass.
void engine_t::restart_poll(const char* what, char code) {
  if (code == 0) stop = true;
  ssize_t rc = platform::retry_eintr([&] { return ::send(ctl[1], &code, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
  // A full buffer is no error: the unread bytes in it already make ctl[0] readable, so the loop
  // wakes anyway.
  if (rc < 0 && errno != EAGAIN && errno != ENOBUFS)
    KERN_LOG(LL_ERROR, "[Socket] Cannot %s because of %s", what, get_last_error().c_str());
}

void engine_t::halt() { restart_poll("stop poll thread", 0); }

// watch_thread has a meaning only while watching is set, so the flag is tested first.
bool engine_t::on_watch_thread() {
  return watching && pthread_equal(watch_thread, pthread_self());
}

// Binds a port to the entry and starts watching for input. State, port and last_io change under
// one lock because watch() reads them together when it builds a pass.
void engine_t::attach_read(entry_t* entry, socket_t* port) {
  if (!port) KERN_THROW(BUG_exception_shell_t, "assertion failed: !c");
  if (!entry) KERN_THROW(BUG_exception_shell_t, "assertion failed: !entry");
  {
    xlocker_t<fast_mutex_t> guard(mutex);
    entry->State |= st_read;
    entry->port = port;
    // Idle time counts from the start of watching: a port bound late must
    // not time out on the wake-up of its own binding.
    entry->last_io = now().ticks();
  }
  restart_poll("poll for read", 1);
}

// With wake false, a select already asleep does not notice the new bit; it counts from the next
// pass on.
void engine_t::attach_write(entry_t* entry, bool wake) {
  if (!entry) KERN_THROW(BUG_exception_shell_t, "assertion failed: !entry");
  {
    xlocker_t<fast_mutex_t> guard(mutex);
    entry->State |= st_write;
  }
  if (wake) restart_poll("poll for write", 1);
}

// The bit must go once the output is sent: a socket with room in its buffer counts as writable,
// and select would return at once on each pass.
void engine_t::detach_write(entry_t* entry, bool wake) {
  if (!entry) KERN_THROW(BUG_exception_shell_t, "assertion failed: !entry");
  {
    xlocker_t<fast_mutex_t> guard(mutex);
    entry->State &= ~static_cast<d_uint32_t>(st_write);
  }
  if (wake) restart_poll("reset poll for write", 1);
}

void engine_t::detach_read(entry_t* entry) {
  if (!entry) KERN_THROW(BUG_exception_shell_t, "assertion failed: !entry");
  xlocker_t<fast_mutex_t> guard(mutex);
  entry->State &= ~static_cast<d_uint32_t>(st_read);
}

// Adds bits and leaves those already set; st_write and st_read are cleared by the detach methods.
void engine_t::set_state(entry_t* entry, d_uint32_t bits) {
  xlocker_t<fast_mutex_t> guard(mutex);
  entry->State |= bits;
}

std::size_t engine_t::size() {
  xlocker_t<fast_mutex_t> guard(mutex);
  return entries.size();
}

// Takes a new entry into the loop's set; a state bit other than st_srv is refused. There is no
// wake here, since an entry without st_read or st_write gives select nothing to watch; the attach
// methods do that.
void engine_t::port_map(entry_t* entry) {
  if (!entry) KERN_THROW(BUG_exception_shell_t, "assertion failed: !entry");
  const d_uint32_t s = entry->State;
  if (s & ~static_cast<d_uint32_t>(st_srv))
    KERN_THROW(BUG_exception_shell_t, "assertion failed: entry->State=%08x", s);
  // A chunk of -1 asks for the size of the socket's send buffer, with 1536 when that cannot be
  // read. The result is then held between 64 and 4096: a buffer of 212992 gives 4096, a given
  // chunk of 10 gives 64.
  if (entry->chunk == -1) {
    int sndbuf = 1536;
    socklen_t n = sizeof sndbuf;
    if (::getsockopt(entry->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &n) != 0) sndbuf = 1536;
    entry->chunk = sndbuf;
  }
  if (entry->chunk > 4096) entry->chunk = 4096;
  if (entry->chunk <= 64) entry->chunk = 64;
  xlocker_t<fast_mutex_t> guard(mutex);
  entries.insert(entry);
}

// Marks the entry and cuts it from its port but does not delete it; unmap_done does that in the
// loop. The callers here already hold the mutex, so it is not taken again.
void engine_t::port_unmap(entry_t* entry, bool wake) {
  if (!entry) KERN_THROW(BUG_exception_shell_t, "assertion failed: !entry");
  entry->State |= st_del;
  entry->port = nullptr;
  if (wake) restart_poll("poll for unmap", 1);
}

void engine_t::detach_write_and_unmap(entry_t* entry, bool wake, bool take_lock) {
  {
    late_locker_t<fast_mutex_t> lock;
    // write() passes take_lock as false because it already holds this lock when the entry has a
    // port; process_entry passes true.
    if (take_lock && entry->port) lock.arm(&entry->lock);
    entry->release_queues();
  }
  if (entry->has(st_write)) detach_write(entry, wake);
  // An entry that still has a port stays in the set, even with its output dropped.
  if (!entry->port) {
    xlocker_t<fast_mutex_t> guard(mutex);
    port_unmap(entry, wake);
  }
}

// Queues the messages, lets the handler send what it can, and then decides by what is left whether
// select must watch for writing. False means the entry can send no more.
bool engine_t::write(entry_t* entry, base_n::msg_queue_t messages) {
  // process_entry passes an empty queue, which leaves wake false: it runs inside the loop, which
  // builds its sets anew anyway.
  const bool wake = !messages.empty();
  socket_t* port;
  {
    xlocker_t<fast_mutex_t> guard(mutex);
    port = entry->port;
  }
  late_locker_t<fast_mutex_t> lock;
  if (port) lock.arm(&entry->lock);
  if (entry->has(st_w_err | st_eos)) {
    entry->release_queues();
    return false;
  }
  while (base_n::msg_t* m = messages.pop()) {
    base_n::req_t* r = dynamic_cast<base_n::req_t*>(m);
    if (r && r->data) {
      entry->pending.push(m);
      continue;
    }
    // A message without data aborts: nothing queued goes out any more.
    entry->release_queues();
    delete m;
    // With the queue emptied, the next pop returns null and ends the loop.
    messages.clear();
  }
  entry->io->write(entry);
  bool result;
  // Everything is out. An entry without a port is also marked for removal here, so its last data
  // is sent before it goes.
  if (entry->pending.empty() && entry->send_queue.empty() && entry->accumulated.empty()) {
    result = !entry->has(st_w_err);
    detach_write_and_unmap(entry, wake, false);
  } else if (entry->has(st_w_err)) {
    detach_write_and_unmap(entry, wake, false);
    result = false;
  } else if (entry->has(st_write)) {
    result = true;
  } else {
    // The rest waits until select reports the socket writable and process_entry calls write()
    // again.
    attach_write(entry, wake);
    result = !entry->has(st_w_err);
  }
  return result;
}

// Handles one ready or timed out entry. It is entered and left with the engine mutex held, but
// runs the handlers without it.
void engine_t::process_entry(bool connect_check, bool readable, bool writable, bool timeout,
                             entry_t* entry, late_locker_t<fast_mutex_t>& engine_lock,
                             timestamp_t at) {
  socket_t* port = entry->port;
  // The port gets the address of this local variable, through which it can be cleared while the
  // mutex is free. That is why port is tested again at the end.
  if (port) port->in_process = &port;
  engine_lock.release();
  entry->last_io = at.ticks();

  // A nonblocking connect reports its end, good or bad, by making the socket writable. Setting
  // connected first makes this check run once per client.
  if (connect_check && port && !entry->has(st_srv)) {
    sock_client_t* client = dynamic_cast<sock_client_t*>(port);
    if (client && !client->connected) {
      client->connected = true;
      const int err = net_n::socket_error(entry->fd);
      if (err != 0) {
        errno = err;
        KERN_LOG(LL_ERROR, "[Socket] %s: socket #%04u: async connection failed with code %d (%s)",
                 entry->name.c_str(), static_cast<unsigned>(entry->fd), err,
                 get_last_error(err).c_str());
      }
    }
  }
  // A timeout also goes through read, with the flag set, so that the handler learns of it.
  if ((readable || timeout) && !entry->has(st_eos) && port) entry->io->read(entry, timeout);
  if (writable && !entry->has(st_w_err)) write(entry, base_n::msg_queue_t());
  if (entry->has(st_write) && entry->has(st_w_err)) detach_write_and_unmap(entry, false, true);
  if (timeout || entry->has(st_eos | st_w_err)) {
    if (entry->has(st_read)) detach_read(entry);
    // This bit also lets the last step below unmap an entry that has no port.
    set_state(entry, st_r_err);
    entry->io->report_eos(entry);
  }

  engine_lock.arm(&mutex);
  if (port) {
    port->in_process = nullptr;
    // Somebody waits for this processing to end, so the entry is cut from the port before the
    // signal.
    if (port->waiter) {
      port_unmap(entry, false);
      port->waiter->signal();
    }
  } else if (entry->has(st_r_err | st_w_err)) {
    port_unmap(entry, false);
  }
}

// Deletes an entry that is marked and has no port. On true the iterator already stands at the next
// entry, so the caller must not advance it. The mutex is free during the delete, which closes the
// socket.
bool engine_t::unmap_done(entries_t::iterator& it, late_locker_t<fast_mutex_t>& lock) {
  entry_t* e = *it;
  if (e->port || !e->has(st_del)) return false;
  it = entries.erase(it);
  lock.release();
  delete e;
  lock.arm(&mutex);
  return true;
}

namespace {

d_int64_t ticks_between(timestamp_t a, timestamp_t b) { return (a - b).ticks(); }

}  // namespace

void engine_t::watch() {
  {
    xlocker_t<fast_mutex_t> guard(mutex);
    watch_thread = pthread_self();
    watching = true;
  }
  net_n::fd_set_t rd, wr;
  timestamp_t last = now();
  while (!stop) {
    int max_fd = ctl[0];
    bool have_earliest = false;
    timestamp_t earliest;
    {
      xlocker_t<fast_mutex_t> guard(mutex);
      // The set is ordered by descriptor, so its last entry has the highest one, which select
      // needs.
      if (!entries.empty() && (*entries.rbegin())->fd > max_fd) max_fd = (*entries.rbegin())->fd;
      rd.reset(max_fd);
      wr.reset(max_fd);
      rd.set(ctl[0]);
      const bool tracking = track_timeout;
      for (entry_t* e : entries) {
        const d_uint32_t s = e->State;
        if (s & (st_read | st_write)) {
          // At end of stream a socket stays readable, and select would return at once on each
          // pass, so st_eos takes it out of the read set.
          if (!(s & st_eos)) rd.set(e->fd);
          if (s & st_write) wr.set(e->fd);
        }
        // An entry without a port belongs to a port not yet bound (or is
        // on its way out): it must not time out, or it would be unmapped
        // under the port that still refers to it.
        if (tracking && !(s & st_srv) && e->port) {
          const timestamp_t t = timestamp_t::from_ticks(e->last_io);
          if (!have_earliest || t < earliest) earliest = t;
          have_earliest = true;
        }
      }
    }
    timestamp_t t = now();
    impl->work_ticks += ticks_between(t, last);
    last = t;
    if (stop) break;

    timeval tv;
    timeval* tvp = nullptr;
    if (track_timeout && have_earliest) {
      // The entry idle for longest sets the wait: last used 50 seconds ago, it leaves 180 - 50 =
      // 130 seconds. An overdue one gives a second, and the floor below keeps select from spinning
      // on a zero timeout.
      timegap_t left = GeneralTimeout + (earliest - now());
      if (left.ticks() < 0) left = timegap_t(1, timegap_t::second);
      long secs = left.get_rounded(timegap_t::second, 0);
      if (secs < 1) secs = 1;
      if (secs > 4294967295L) secs = 4294967295L;
      tv.tv_sec = secs;
      tv.tv_usec = 0;
      tvp = &tv;
    }
    int n;
    // Retried here and not through retry_eintr, so that a signal arriving after stop was set ends
    // the wait.
    do {
      n = ::select(max_fd + 1, rd.native(), wr.native(), nullptr, tvp);
    } while (n < 0 && errno == EINTR && !stop);
    if (stop) break;
    t = now();
    impl->sleep_ticks += ticks_between(t, last);
    last = t;
    if (n < 0) {
      KERN_LOG(LL_WARNING, "[Socket] Wait for socket events failed because of %s",
               get_last_error().c_str());
      // The sets are unreliable after a failure: handle no entry this pass.
      rd.reset(max_fd);
      wr.reset(max_fd);
    }
    if (rd.is_set(ctl[0])) {
      char buf[1024];
      // Reading until nothing is left folds many wake-ups into one pass. A zero byte anywhere
      // among them is the stop request of halt().
      while (!stop) {
        ssize_t got = platform::retry_eintr([&] { return ::read(ctl[0], buf, sizeof buf); });
        if (got < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK)
            KERN_LOG(LL_ERROR, "[Socket] Cannot read control message because of %s",
                     get_last_error().c_str());
          break;
        }
        if (got == 0) {
          // Nobody can wake this loop any more: stop rather than spin.
          KERN_LOG(LL_ERROR, "[Socket] Cannot read control message because of %s",
                   "end of stream");
          stop = true;
          break;
        }
        if (std::memchr(buf, 0, static_cast<std::size_t>(got))) stop = true;
      }
      if (stop) break;
    }
    const timestamp_t at = now();
    late_locker_t<fast_mutex_t> lock(&mutex);
    // Entries marked since the last pass go first, so that they are not processed again.
    for (entries_t::iterator it = entries.begin(); it != entries.end() && !stop;)
      if (!unmap_done(it, lock)) ++it;
    for (entries_t::iterator it = entries.begin(); it != entries.end() && !stop;) {
      entry_t* e = *it;
      ++it;
      const bool readable = rd.is_set(e->fd);
      const bool writable = wr.is_set(e->fd);
      // An entry counts as idle only if select reported nothing for it: last used at 10:00:00, it
      // times out from 10:03:00 on.
      const bool timed_out = !readable && !writable && !e->has(st_srv) && e->port && track_timeout &&
                             at >= timestamp_t::from_ticks(e->last_io) + GeneralTimeout;
      if (!readable && !writable && !timed_out) continue;
      // Processing releases the mutex: the next entry may go away meanwhile,
      // so carry on from the first descriptor above this one.
      const int fd = e->fd;
      process_entry(writable, readable, writable, timed_out, e, lock, at);
      it = entries.upper_bound(fd);
    }
    // A second sweep closes the sockets of entries unmapped in this pass now, not after the next
    // select.
    for (entries_t::iterator it = entries.begin(); it != entries.end() && !stop;)
      if (!unmap_done(it, lock)) ++it;
    lock.release();
    t = now();
    impl->work_ticks += ticks_between(t, last);
    last = t;
  }
  xlocker_t<fast_mutex_t> guard(mutex);
  watching = false;
}

// Counts under the mutex and logs after releasing it, so that the log does not hold up the loop.
// An entry may count under several states, so the figures need not add up to the total.
void engine_t::log_stat(const char* prefix, const char* label) {
  unsigned total = 0, srv = 0, free_ = 0, rd = 0, wr = 0, eos = 0, rerr = 0, werr = 0, del = 0,
           nofd = 0;
  {
    xlocker_t<fast_mutex_t> guard(mutex);
    for (entry_t* e : entries) {
      const d_uint32_t s = e->State;
      ++total;
      if (s & st_srv) ++srv;
      if (s == 0) ++free_;
      if (s != 0 && (s & st_read)) ++rd;
      if (s != 0 && (s & st_write)) ++wr;
      if (s & st_eos) ++eos;
      if (s & st_r_err) ++rerr;
      if (s & st_w_err) ++werr;
      if (s & st_del) ++del;
      // Despite its label in the log, st_nofd counts entries without a port.
      if (!e->port) ++nofd;
    }
  }
  KERN_LOG(LL_NOTICE, "%s%s Total %u sockets by their states:", prefix, label, total);
  KERN_LOG(LL_NOTICE, "%s%s   st_srv: %u, st_free: %u, st_read: %u, st_write: %u, st_eos: %u",
           prefix, label, srv, free_, rd, wr, eos);
  KERN_LOG(LL_NOTICE, "%s%s   st_r_err: %u, st_w_err: %u, st_del: %u, st_nofd: %u", prefix, label,
           rerr, werr, del, nofd);
}
