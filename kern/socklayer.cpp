/*
 * Hands requests for new ports to a layer and adds up the layers' counters, beside small helpers
 * for select sets, errno and closing sockets. A port request holds the facade's lock shared and
 * goes to the server layer or to the client layer with the fewest sockets. Calls that build,
 * start, stop or drop layers hold the lock exclusively, so a layer cannot vanish during a request.
 * Within a layer, init makes the engine, run loops in it on the layer's thread, and reset ends the
 * thread before deleting the engine. After a reset a layer needs init before it can run again.
 */
#include "kern/socklayer.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "kern/conv.h"
#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/uuid.h"
#include "platform/fd.h"

namespace net_n {

namespace {

// sysconf reports failure as -1, so the value is tested while still signed; converted first, it
// would become a huge page size.
std::size_t read_page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

}  // namespace

const std::size_t fd_set_t::page_size = read_page_size();

std::size_t fd_set_t::bytes_for(int max_fd, std::size_t page) {
  // Bits 0 to max_fd need max_fd / 8 + 1 bytes. With 4096-byte pages, max_fd 1023 needs 128 bytes
  // and gets one page; 32767 needs exactly 4096 and gets two.
  const std::size_t need = (static_cast<std::size_t>(max_fd) + 8) / 8;
  return page * (need / page + 1);
}

// bits and len must be null and zero before init runs, because init compares against len and
// deletes bits. A negative descriptor counts as 0.
fd_set_t::fd_set_t(int fd) : bits(nullptr), max_fd(fd < 0 ? 0 : fd), len(0) {
  init(bytes_for(max_fd, page_size));
  std::memset(bits, 0, len);
}

fd_set_t::~fd_set_t() { delete[] bits; }

void fd_set_t::init(std::size_t bytes) {
  if (len >= bytes) return;
  // Whole 64-bit words; pages are always a multiple of eight bytes.
  d_uint64_t* fresh = new (std::nothrow) d_uint64_t[(bytes + 7) / 8];
  // The old array is still in place here, so a failed allocation leaves bits and len as they were.
  // On success the new words are uninitialised, which is why both callers clear them afterwards.
  if (!fresh) KERN_THROW(d_exception_t_shell_t, "no enough memory");
  delete[] bits;
  bits = fresh;
  len = bytes;
}

void fd_set_t::reset(int fd) {
  if (fd > max_fd) {
    max_fd = fd;
    init(bytes_for(max_fd, page_size));
  }
  std::memset(bits, 0, len);
}

// fd must lie between 0 and max_fd; reset makes the room. Descriptor 70 is bit 6 of word 1. The 1
// is widened to 64 bits before the shift, since shifts go up to 63.
void fd_set_t::set(int fd) {
  bits[static_cast<unsigned>(fd) / 64] |= d_uint64_t(1) << (static_cast<unsigned>(fd) % 64);
}

bool fd_set_t::is_set(int fd) const {
  return (bits[static_cast<unsigned>(fd) / 64] >> (static_cast<unsigned>(fd) % 64)) & 1;
}

void fd_set_t::clear(int fd) {
  bits[static_cast<unsigned>(fd) / 64] &= ~(d_uint64_t(1) << (static_cast<unsigned>(fd) % 64));
}

std::string my_host_name() {
  char buf[4096];
  if (gethostname(buf, sizeof buf) != 0) return "localhost";
  // gethostname may leave a truncated name without a terminator, so the last byte is set by hand.
  buf[sizeof buf - 1] = 0;
  return buf[0] ? std::string(buf) : std::string("localhost");
}

void set_errno(int err) { errno = err; }

// Meaningful only straight after the failed call, before anything else changes errno.
bool in_progress() { return errno == EINPROGRESS; }

int close_socket(SOCKET fd) {
  // The result is ignored: a socket that was never connected fails here and still has to be
  // closed.
  platform::retry_eintr([&] { return ::shutdown(fd, SHUT_RDWR); });
  int rc;
  // A close interrupted on Linux has still released the descriptor.
  rc = ::close(fd);
  // An interrupted close therefore counts as success. Calling close again could hit a descriptor
  // that another thread has just been given under the same number.
  if (rc != 0 && errno == EINTR) rc = 0;
  return rc;
}

// Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has arrived; keep
// the result.
int socket_error(SOCKET fd) {
  int err = 0;
  socklen_t n = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return errno;
  return err;
}

int socket_error(base_n::if_ioport_t* port) {
  if (!port) return EINVAL;
  const int fd = port->get_socket();
  if (fd == -1) return EBADF;
  const int saved = errno;
  const int err = socket_error(fd);
  errno = saved;
  return err;
}

bool set_blocking(SOCKET fd, bool blocking) {
  // FIONBIO switches non-blocking mode on, hence the inverted flag.
  int on = blocking ? 0 : 1;
  return ::ioctl(fd, FIONBIO, &on) == 0;
}

}  // namespace net_n

// ---- the facade ----

namespace {

// Rethrows the exception to sort it by type; bad_alloc comes first because it is also a
// std::exception. The what() text is copied into keep, as the exception may be gone once this
// returns, so the result must not outlive keep.
const char* reason_of(std::exception_ptr p, std::string& keep) {
  try {
    std::rethrow_exception(p);
  } catch (std::bad_alloc&) {
    return no_memory_error;
  } catch (std::exception& e) {
    keep = e.what();
    return keep.c_str();
  } catch (...) {
    return general_error;
  }
}

}  // namespace

iolayer_sock_t::iolayer_sock_t(std::size_t n, clock_fn_t c)
    : count(n), server(nullptr), clock(std::move(c)) {
  // With n = 0 on four CPUs this gives four client layers, and the log line counts five engines
  // with the server's. An unknown CPU count falls back to one.
  if (count == 0) {
    long cpus = get_cpu_count();
    count = cpus > 0 ? static_cast<std::size_t>(cpus) : 1;
  }
  if (count == 1)
    KERN_LOG(LL_TRACE, "[Socket] Using of single CPUs I/O implementation");
  else
    KERN_LOG(LL_TRACE, "[Socket] Using of SMP I/O implementation (%s engines)",
             std::to_string(count + 1).c_str());
  xlocker_t<rwlock_t> guard(lock);
  try {
    server = new impl_t(*this, true);
    // Reserving first means push_back cannot fail after a layer has been allocated, which would
    // leak it.
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) clients.push_back(new impl_t(*this, false));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the layers made so
    // far are deleted here. server may still be null, which delete accepts.
    for (impl_t* l : clients) destroy(l);
    clients.clear();
    destroy(server);
    server = nullptr;
    throw;
  }
}

iolayer_sock_t::~iolayer_sock_t() {
  // reset takes the lock itself, so it has to finish before the guard below takes it again.
  reset();
  xlocker_t<rwlock_t> guard(lock);
  destroy(server);
  server = nullptr;
  for (impl_t* l : clients) destroy(l);
  clients.clear();
}

void iolayer_sock_t::destroy(impl_t* layer) { delete layer; }

void iolayer_sock_t::start() {
  xlocker_t<rwlock_t> guard(lock);
  // Client layers start first and the server layer stops first, so the layers that carry accepted
  // connections are running while the server layer listens.
  for (impl_t* l : clients) l->start();
  server->start();
}

void iolayer_sock_t::stop() {
  xlocker_t<rwlock_t> guard(lock);
  try {
    if (server) server->stop();
    for (impl_t* l : clients) l->stop();
  } catch (...) {
    std::string keep;
    const char* why = reason_of(std::current_exception(), keep);
    KERN_LOG(LL_ERROR, "[Socket] Unable to stop layers because of %s", why);
  }
}

// The layer objects stay, but without engines: they then count no sockets, and track_timeout
// raises.
void iolayer_sock_t::reset() {
  xlocker_t<rwlock_t> guard(lock);
  try {
    if (server) server->reset();
    for (impl_t* l : clients) l->reset();
  } catch (...) {
    std::string keep;
    const char* why = reason_of(std::current_exception(), keep);
    KERN_LOG(LL_ERROR, "[Socket] Unable to reset layers because of %s", why);
  }
}

base_n::if_ioport_t* iolayer_sock_t::new_client(const iopid_sock_t& id, bool nonblocking) {
  slocker_t<rwlock_t> guard(lock);
  // Null is passed because the shared lock is already held here; it also keeps the chosen layer
  // alive until the port is made.
  return find_least_loaded(nullptr)->new_client(id, nonblocking);
}

base_n::if_ioport_t* iolayer_sock_t::new_server(base_n::if_iohub_t& hub, const iopid_sock_t& id) {
  slocker_t<rwlock_t> guard(lock);
  return server->new_server(hub, id);
}

base_n::if_ioport_t* iolayer_sock_t::new_dg_server(base_n::if_ioapp_t& app,
                                                   const iopid_sock_t& id) {
  slocker_t<rwlock_t> guard(lock);
  return server->new_dg_server(app, id);
}

// A caller passing null must already hold lock. Otherwise the locker still holds it on return,
// which keeps the result valid. Counts of 3, 1 and 1 pick the second layer, as only a strictly
// smaller count replaces the best. Counts can change meanwhile, so the choice is approximate.
iolayer_sock_t::impl_t* iolayer_sock_t::find_least_loaded(late_locker_t<rwlock_t>* locker) {
  if (locker) locker->arm(&lock);
  impl_t* best = nullptr;
  std::size_t best_n = 0;
  for (impl_t* l : clients) {
    const std::size_t n = l->used_socks();
    if (!best || n < best_n) {
      best = l;
      best_n = n;
    }
  }
  if (!best) KERN_THROW(BUG_exception_shell_t, "cannot find the least loaded layer");
  return best;
}

std::size_t iolayer_sock_t::used_socks() {
  slocker_t<rwlock_t> guard(lock);
  std::size_t n = server ? server->used_socks() : 0;
  for (impl_t* l : clients) n += l->used_socks();
  return n;
}

void iolayer_sock_t::track_timeout(bool on) {
  KERN_LOG(LL_TRACE3, "[Socket] Will%s track global timeout condition", on ? "" : " not");
  xlocker_t<rwlock_t> guard(lock);
  if (server) server->track_timeout(on);
  for (impl_t* l : clients) l->track_timeout(on);
}

// Takes the lock anew for the layer count, the totals and the per-layer lines, so figures may
// shift slightly between them. Returning early spares the summing when notices are off.
void iolayer_sock_t::log_stat(const char* prefix, d_uint64_t period) const {
  {
    slocker_t<rwlock_t> guard(lock);
    if (!root_log_enabled(LL_NOTICE)) return;
    const std::size_t layers = count + 1;
    KERN_LOG(LL_NOTICE, "%s Now there %s %s layer%s running", prefix, layers == 1 ? "is" : "are",
             std::to_string(layers).c_str(), layers == 1 ? "" : "s");
  }
  {
    slocker_t<rwlock_t> guard(lock);
    std::vector<impl_t*> all;
    if (server) all.push_back(server);
    all.insert(all.end(), clients.begin(), clients.end());
    std::size_t open = 0;
    timegap_t sleep, work;
    d_uint64_t c[11] = {};
    for (impl_t* l : all) {
      open += l->used_socks();
      sleep += l->get_sleep_time();
      work += l->get_work_time();
      c[0] += l->srv_created;
      c[1] += l->cln_created;
      c[2] += l->dg_created;
      c[3] += l->reads;
      c[4] += l->eos_count;
      c[5] += l->writes;
      c[6] += l->delayed;
      c[7] += l->accepted;
      c[8] += l->closed;
      c[9] += l->read_errors;
      c[10] += l->write_errors;
    }
    // The order of c must match the parameters of the static log_stat. The engine is null because
    // totals belong to no single one.
    impl_t::log_stat("", prefix, period, open, sleep, work, c[0], c[1], c[2], c[3], c[4], c[5],
                     c[6], c[7], c[8], c[9], c[10], nullptr);
  }
  slocker_t<rwlock_t> guard(lock);
  if (server) server->log_stat(prefix, period);
  for (impl_t* l : clients) l->log_stat(prefix, period);
}

// ---- one layer ----

std::atomic<d_uint32_t> iolayer_sock_t::impl_t::iolayer_seq(0);
std::atomic<d_uint32_t> iolayer_sock_t::impl_t::srvlayer_seq(0);

namespace {

// Servers and clients are numbered apart, from 0, across all facades in the process: "srv:0",
// "cln:0", "cln:1".
std::string layer_name(bool server) {
  const d_uint32_t n = server ? iolayer_sock_t::impl_t::srvlayer_seq++
                              : iolayer_sock_t::impl_t::iolayer_seq++;
  return (server ? "srv:" : "cln:") + std::to_string(n);
}

}  // namespace

iolayer_sock_t::impl_t::impl_t(iolayer_sock_t& o, bool server)
    : thread_t(layer_name(server).c_str(), scope_system, boost::function<void()>()),
      owner(o), engine(nullptr), sleep_ticks(0), work_ticks(0), srv_created(0), cln_created(0),
      dg_created(0), reads(0), eos_count(0), writes(0), delayed(0), accepted(0), closed(0),
      read_errors(0), write_errors(0) {
  init();
}

// Runs while the engine and counters still exist; left to the base destructor, the thread could
// outlive them. After an earlier reset there is no engine left to delete.
iolayer_sock_t::impl_t::~impl_t() { reset(); }

void iolayer_sock_t::impl_t::init() {
  if (engine) KERN_THROW(BUG_exception_shell_t, "already initialized");
  thread_t::init(nullptr, scope_system, boost::function<void()>());
  engine = new engine_t(this);
}

void iolayer_sock_t::impl_t::run() { engine->watch(); }

void iolayer_sock_t::impl_t::safe_stop() {
  if (engine) engine->halt();
}

void iolayer_sock_t::impl_t::reset() {
  // The thread must end first, since run is using the engine. Clearing the pointer afterwards
  // makes a repeated reset harmless and lets init work again.
  thread_t::reset();
  delete engine;
  engine = nullptr;
}

void iolayer_sock_t::impl_t::track_timeout(bool on) {
  if (!engine) KERN_THROW(BUG_exception_shell_t, "socket layer has not been initialized");
  engine->track_timeout = on;
}

std::size_t iolayer_sock_t::impl_t::used_socks() const {
  return engine ? engine->size() : 0;
}

void iolayer_sock_t::impl_t::log_stat(const char* prefix, d_uint64_t period) const {
  // The leading space is needed because the log lines join prefix and label directly.
  const std::string label = " [" + get_name() + "]";
  log_stat(label.c_str(), prefix, period, used_socks(), get_sleep_time(), get_work_time(),
           srv_created, cln_created, dg_created, reads, eos_count, writes, delayed, accepted,
           closed, read_errors, write_errors, engine);
}

void iolayer_sock_t::impl_t::log_stat(const char* label, const char* prefix, d_uint64_t period,
                                      std::size_t open, timegap_t sleep, timegap_t work,
                                      d_uint64_t srv, d_uint64_t cln, d_uint64_t dg,
                                      d_uint64_t rd, d_uint64_t eos, d_uint64_t wr,
                                      d_uint64_t del, d_uint64_t acc, d_uint64_t cl,
                                      d_uint64_t rerr, d_uint64_t werr, engine_t* eng) {
  if (root_log_enabled(LL_NOTICE)) {
    typedef unsigned long ul;
    KERN_LOG(LL_NOTICE, "%s%s Now there %s %lu opened network socket%s", prefix, label,
             open == 1 ? "is" : "are", static_cast<ul>(open), open == 1 ? "" : "s");
    // period must be in the same ticks as work. 250 ticks of work in a period of 1000 print 25%.
    // Negative work counts as 0, and a zero period gives 0 instead of a division by zero. In the
    // totals work is summed over layers, so two fully busy ones print 200%.
    const unsigned pct =
        period ? static_cast<unsigned>(static_cast<d_uint64_t>(work.ticks() < 0 ? 0 : work.ticks()) *
                                       100 / period)
               : 0;
    KERN_LOG(LL_NOTICE, "%s%s Sleep time %s and work time %s (%u%%)", prefix, label,
             sleep.str().c_str(), work.str().c_str(), pct);
    KERN_LOG(LL_NOTICE, "%s%s Total %lu server, %lu client, %lu dg-server sockets created", prefix,
             label, static_cast<ul>(srv), static_cast<ul>(cln), static_cast<ul>(dg));
    KERN_LOG(LL_NOTICE, "%s%s Total %lu reads, %lu end-of-stream", prefix, label,
             static_cast<ul>(rd), static_cast<ul>(eos));
    KERN_LOG(LL_NOTICE, "%s%s Total %lu writes, %lu delayed", prefix, label, static_cast<ul>(wr),
             static_cast<ul>(del));
    KERN_LOG(LL_NOTICE, "%s%s Total %lu accepted, %lu closed sockets", prefix, label,
             static_cast<ul>(acc), static_cast<ul>(cl));
    KERN_LOG(LL_NOTICE, "%s%s Total %lu read and %lu write errors", prefix, label,
             static_cast<ul>(rerr), static_cast<ul>(werr));
  }
  // Null for the totals; a layer's own report ends with its engine's lines.
  if (eng) eng->log_stat(prefix, label);
}
