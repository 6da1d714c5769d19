// Ports of the socket layer, their factories and the three shared I/O
// handlers (streams, stream servers, datagram servers).
#include <errno.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "kern/conv.h"
#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/socklayer.h"
#include "platform/fd.h"

// Connects application objects to sockets through entries that an engine drives. A factory opens a
// socket, wraps its descriptor in an entry together with the shared handler for that kind of port,
// maps the entry and builds a port on it. The handlers work from the entry: they find the port
// through it, pass received messages to the port's application or hub, and write out the messages
// queued for sending. The engine's mutex covers the link between port and entry, while the entry's
// lock covers the encryption and compression state. so_init() has to run before a factory is used.
typedef iolayer_sock_t::impl_t impl_t;
typedef impl_t::engine_t engine_t;
typedef engine_t::entry_t entry_t;
typedef impl_t::socket_t socket_t;
typedef impl_t::sock_client_t sock_client_t;
typedef impl_t::sock_server_t sock_server_t;
typedef impl_t::sock_dg_server_t sock_dg_server_t;

// Null until so_init() has run and again after so_destroy(); require_handlers() tests for exactly
// that.
engine_t::io_t* sock_client_t::io = nullptr;
engine_t::io_t* sock_server_t::io = nullptr;
engine_t::io_t* sock_dg_server_t::io = nullptr;

namespace {

// A format for pretty_print_exception: the entry's name goes in as text
// (its '%' doubled), the reason stays the one "%s".
std::string named_format(const char* before, const std::string& name, const char* after) {
  std::string f = before;
  for (char c : name) {
    f += c;
    // A name such as "a%b" becomes "a%%b" and prints as "a%b". The texts before and after are
    // copied unchanged, so the "%s" in them still works as a conversion.
    if (c == '%') f += '%';
  }
  f += after;
  return f;
}

// Logs the error in flight at ERROR with fmt (one "%s" for the reason).
void log_current_error(const std::string& fmt) {
  try {
    // Rethrows the exception being handled just to sort it by type, so this must be called from
    // inside a catch block; with no exception in flight a bare throw ends the process. bad_alloc
    // is tested before std::exception because it derives from it.
    throw;
  } catch (d_exception_t_shell_t& e) {
    pretty_print_exception(LL_ERROR, fmt.c_str(), e.what(), &e);
  } catch (std::bad_alloc&) {
    pretty_print_exception(LL_ERROR, fmt.c_str(), no_memory_error, nullptr);
  } catch (std::exception& e) {
    pretty_print_exception(LL_ERROR, fmt.c_str(), e.what(), nullptr);
  } catch (...) {
    pretty_print_exception(LL_ERROR, fmt.c_str(), general_error, nullptr);
  }
}

// Bytes waiting on the socket; 1536 when they cannot be counted.
std::size_t waiting_bytes(int fd) {
  int n = 0;
  int rc = platform::retry_eintr([&] { return ::ioctl(fd, FIONREAD, &n); });
  // The fallback is a positive guess and not 0, because the stream reader takes 0 waiting bytes
  // for the end of the stream.
  if (rc != 0 || n < 0) return 1536;
  return static_cast<std::size_t>(n);
}

// ENOBUFS counts as a passing shortage: the senders then keep their queue for a later attempt
// instead of reporting a write error.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// The marker is a request of size 0 without data. The stream handler puts it last in the queue it
// delivers, carrying the port's tag so that the application can tell which port ended.
base_n::req_t* eos_marker(int tag) {
  return new base_n::req_t(lstr_t(0, nullptr), base_n::req_t::c_ref, tag);
}

// All three are tested whichever factory asks, since a stream server also needs the client handler
// for the connections it accepts.
void require_handlers() {
  if (!sock_client_t::io || !sock_server_t::io || !sock_dg_server_t::io)
    KERN_THROW(BUG_exception_shell_t, "socket layer handlers have not been created");
}

// Maps a new entry; on failure the entry (and its descriptor) is dropped.
void map_entry(engine_t* engine, entry_t* e) {
  try {
    // Once an entry exists it is responsible for its descriptor. The callers therefore close the
    // descriptor themselves only when building the entry failed, and must not close it again after
    // a failure here.
    engine->port_map(e);
  } catch (...) {
    delete e;
    throw;
  }
}

// Gives up a mapped entry whose port could not be made.
void unmap_orphan(engine_t* engine, entry_t* e) {
  // port_unmap() is called with the engine's mutex held, here as in detach().
  xlocker_t<fast_mutex_t> guard(engine->mutex);
  engine->port_unmap(e, true);
}

}  // namespace

// ---- ports ----

socket_t::socket_t(engine_t* e, entry_t* en, base_n::if_ioapp_t* a)
    : engine(e), entry(en), in_process(nullptr), waiter(nullptr), app(a), detached_(false) {}

socket_t::~socket_t() { detach(); }

// Cuts the port off from its entry, once. The way depends on who calls: on the engine's own thread
// or with no processing under way the entry is unmapped at once, otherwise the caller waits for
// the running processing to end.
void socket_t::detach() {
  if (detached_) return;
  detached_ = true;
  event_t done(false, false);
  late_locker_t<fast_mutex_t> lock(&engine->mutex);
  if (engine->on_watch_thread()) {
    // A callback of this port destroys it: the running processing sees it gone.
    if (in_process) {
      *in_process = nullptr;
      in_process = nullptr;
    }
    engine->port_unmap(entry, true);
  } else if (in_process) {
    waiter = &done;
    // The mutex has to be free during the wait, as other threads need it, for example in send().
    // The wait has no time limit, so whoever ends the processing must signal the event through
    // waiter; the event lives on this stack frame until then.
    lock.release();
    done.wait(timegap_t::infinite());
  } else {
    engine->port_unmap(entry, true);
  }
}

int socket_t::get_socket() { return entry->fd; }

std::size_t socket_t::get_chunk() { return static_cast<std::size_t>(entry->chunk); }

// A single one of these states is enough to make the port dead, so a stream whose reading has
// ended counts as dead even if no write has failed.
bool socket_t::is_alive() {
  return !entry->has(engine_t::st_eos | engine_t::st_r_err | engine_t::st_w_err |
                     engine_t::st_del);
}

bool socket_t::send(base_n::msg_queue_t messages) {
  {
    xlocker_t<fast_mutex_t> guard(engine->mutex);
    // Never bound: the entry is not ours to drive yet.
    if (entry->port != this) return false;
  }
  return engine->write(entry, std::move(messages));
}

bool socket_t::send_activate(base_n::msg_queue_t messages) {
  // The activation message goes last, so everything queued before it is taken first. The stream
  // write handler recognises it by type and switches activation on for the sending that follows.
  messages.push(new act_msg_t());
  return send(std::move(messages));
}

void socket_t::do_crypt(bool on, d_uint32_t* sync, const std::string& key, bool exchange) {
  // The read handler decrypts and the write handler encrypts under this same lock, so the settings
  // cannot change in the middle of a batch.
  xlocker_t<fast_mutex_t> guard(entry->lock);
  ioport_allow_cc_t::do_crypt(on, sync, key, exchange);
}

void socket_t::do_compress(bool on, std::size_t chunk) {
  xlocker_t<fast_mutex_t> guard(entry->lock);
  ioport_allow_cc_t::do_compress(on, chunk);
}

void socket_t::activate() {
  // Takes the entry's lock, so it must not be called from code that already holds it, such as the
  // write path.
  xlocker_t<fast_mutex_t> guard(entry->lock);
  ioport_allow_cc_t::activate();
}

void socket_t::so_init() {
  // Creates only what is missing, so a repeated call keeps the handlers that existing entries
  // point to.
  if (!sock_client_t::io) sock_client_t::io = new impl_t::sock_client_io_t();
  if (!sock_server_t::io) sock_server_t::io = new impl_t::sock_server_io_t();
  if (!sock_dg_server_t::io) sock_dg_server_t::io = new impl_t::sock_dg_server_io_t();
}

void socket_t::so_destroy() {
  // Entries are built with these pointers, so no entry may still be in use here. Clearing the
  // pointers afterwards lets so_init() create new handlers and makes the factories refuse to work
  // until it does.
  delete sock_client_t::io;
  delete sock_server_t::io;
  delete sock_dg_server_t::io;
  sock_client_t::io = nullptr;
  sock_server_t::io = nullptr;
  sock_dg_server_t::io = nullptr;
}

// Does not attach the port to its entry: a client port stays passive, and send() returns false,
// until bind() names an application.
sock_client_t::sock_client_t(engine_t* e, entry_t* en, const iopid_sock_t& id, bool c)
    : socket_t(e, en, nullptr), tag(0), ident(id), connected(c) {}

// Detaches here and not only in the base class, because the members of this class are gone by the
// time the base destructor runs, and a handler still at work may read tag. The second call from
// the base returns at once.
sock_client_t::~sock_client_t() { detach(); }

void sock_client_t::destroy() { delete this; }

void sock_client_t::bind(base_n::if_ioapp_t* a, int t) {
  if (!a) KERN_THROW(BUG_exception_shell_t, "binding to NULL");
  if (app) KERN_THROW(BUG_exception_shell_t, "already bound port");
  // The application and tag are set before attach_read(), since the read handler may use both as
  // soon as the port is attached.
  app = a;
  tag = t;
  engine->attach_read(entry, this);
}

base_n::if_iopid_t* sock_client_t::id(int) { return &ident; }

sock_server_t::sock_server_t(engine_t* e, entry_t* en, base_n::if_iohub_t& h,
                             const iopid_sock_t& id)
    : socket_t(e, en, nullptr), ident(id), hub(&h) {
  // Attached in the constructor body, after ident and hub are set: a connection may be accepted
  // before the constructor has returned.
  engine->attach_read(entry, this);
}

sock_server_t::~sock_server_t() { detach(); }

bool sock_server_t::send(base_n::msg_queue_t) {
  KERN_THROW(BUG_exception_shell_t, "sending into server port");
}

void sock_server_t::destroy() { delete this; }

base_n::if_iopid_t* sock_server_t::id(int) { return &ident; }

void sock_server_t::bind(base_n::if_ioapp_t*, int) {
  KERN_THROW(BUG_exception_shell_t, "binding of server port");
}

sock_dg_server_t::sock_dg_server_t(engine_t* e, entry_t* en, base_n::if_ioapp_t& a)
    : socket_t(e, en, &a) {
  // The application is known from the start, so unlike a client this port needs no bind() and can
  // receive immediately.
  engine->attach_read(entry, this);
}

sock_dg_server_t::~sock_dg_server_t() { detach(); }

void sock_dg_server_t::destroy() { delete this; }

void sock_dg_server_t::bind(base_n::if_ioapp_t*, int) {
  KERN_THROW(BUG_exception_shell_t, "binding of dg_server port");
}

base_n::if_iopid_t* sock_dg_server_t::id(int) {
  KERN_THROW(BUG_exception_shell_t, "unimplemented id() of dg_server port");
}

// ---- factories ----

base_n::if_ioport_t* impl_t::new_client(const iopid_sock_t& id, bool nonblocking) {
  if (!engine) KERN_THROW(BUG_exception_shell_t, "socket layer has not been initialized");
  require_handlers();
  // Works on a copy, as opening the socket goes through this object and the caller's identity is
  // const. The copy is what the port later returns from id().
  iopid_sock_t ident(id);
  bool connected = false;
  // The connected flag ends up in the port, where raw_send_queue() treats a send error on a port
  // not yet connected as a delay and not as a failure.
  const int fd = ident.create_client_socket(nonblocking, connected);
  entry_t* e;
  try {
    std::string name;
    ident.r_addr(name);
    e = new entry_t(fd, ident.chunk, 0, name, sock_client_t::io, engine);
  } catch (...) {
    // No entry exists yet to take care of the descriptor, so it is closed by hand.
    net_n::close_socket(fd);
    throw;
  }
  map_entry(engine, e);
  ++cln_created;
  try {
    return new sock_client_t(engine, e, ident, connected);
  } catch (...) {
    unmap_orphan(engine, e);
    throw;
  }
}

base_n::if_ioport_t* impl_t::new_server(base_n::if_iohub_t& hub, const iopid_sock_t& id) {
  if (!engine) KERN_THROW(BUG_exception_shell_t, "socket layer has not been initialized");
  require_handlers();
  // Checked before the socket is opened, so a refusal leaves nothing to undo.
  if (!id.stream)
    KERN_THROW(network_exception_shell_t, "cannot create stream server for datagram protocol");
  const int fd = id.create_server_socket();
  entry_t* e;
  try {
    std::string name;
    id.l_addr(name);
    e = new entry_t(fd, id.chunk, engine_t::st_srv, name, sock_server_t::io, engine);
  } catch (...) {
    net_n::close_socket(fd);
    throw;
  }
  map_entry(engine, e);
  ++srv_created;
  try {
    return new sock_server_t(engine, e, hub, id);
  } catch (...) {
    unmap_orphan(engine, e);
    throw;
  }
}

base_n::if_ioport_t* impl_t::new_dg_server(base_n::if_ioapp_t& app, const iopid_sock_t& id) {
  if (!engine) KERN_THROW(BUG_exception_shell_t, "socket layer has not been initialized");
  require_handlers();
  if (id.stream)
    KERN_THROW(network_exception_shell_t, "cannot create datagram server for stream protocol");
  const int fd = id.create_server_socket();
  entry_t* e;
  try {
    std::string name;
    id.l_addr(name);
    name += '-';
    id.r_addr(name);
    e = new entry_t(fd, id.chunk, engine_t::st_srv, name, sock_dg_server_t::io, engine);
  } catch (...) {
    net_n::close_socket(fd);
    throw;
  }
  map_entry(engine, e);
  ++dg_created;
  try {
    return new sock_dg_server_t(engine, e, app);
  } catch (...) {
    unmap_orphan(engine, e);
    throw;
  }
}

// ---- streams: receiving ----

void impl_t::sock_client_io_t::read(entry_t* entry, bool timeout) const {
  // The end of the stream is reported once; later events for the entry are ignored.
  if (entry->has(engine_t::st_eos)) return;
  engine_t* engine = entry->engine;
  impl_t* layer = engine->impl;
  socket_t* port = entry->port;
  const int tag = port ? static_cast<sock_client_t*>(port)->tag : 0;
  base_n::if_ioapp_t* app = port ? port->app : nullptr;

  base_n::msg_queue_t raw;
  if (!timeout && !entry->has(engine_t::st_r_err)) {
    // One call takes at most read_budget bytes: a peer that keeps sending
    // must not hold this thread, and the next readiness event goes on.
    std::size_t total = 0;
    while (total < read_budget) {
      std::size_t n = waiting_bytes(entry->fd);
      // Zero on the first pass means the peer has closed. After data was taken it only means the
      // socket is drained: with 300 bytes waiting, the first pass reads them, and a second pass
      // sees 0 and leaves without counting an end.
      if (n == 0) {
        if (raw.empty()) ++layer->eos_count;
        break;
      }
      // With 5000 bytes waiting and 1000 left of the budget, this pass asks for 1000 and is the
      // last one if they all arrive.
      n = std::min(n, read_budget - total);
      std::unique_ptr<base_n::req_t> r(new base_n::req_t(n, tag));
      ssize_t k = platform::retry_eintr([&] { return ::recv(entry->fd, r->data, n, 0); });
      if (k < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        ++layer->read_errors;
        KERN_LOG(LL_WARNING, "[Socket] %s: cannot recieve data because of %s", entry->name.c_str(),
                 get_last_error().c_str());
        // Data read before the error is kept: it is still delivered below, with the end marker
        // behind it.
        engine->set_state(entry, engine_t::st_r_err);
        break;
      }
      // The buffer was sized by the waiting count or by the fallback, so it is cut to what came
      // in: 200 bytes read into a 1536 byte buffer leave a size of 200.
      r->size = static_cast<std::size_t>(k);
      if (k > 0) {
        ++layer->reads;
        if (app) app->on_raw_read(r->size);
      } else {
        ++layer->eos_count;
      }
      raw.push(r.release());
      total += static_cast<std::size_t>(k);
      if (k == 0) break;
    }
  }

  const bool read_nothing = raw.empty();
  base_n::msg_queue_t deliver;
  if (!raw.empty()) {
    if (port) {
      try {
        xlocker_t<fast_mutex_t> guard(entry->lock);
        deliver = port->decrypt_and_expand(raw);
      } catch (...) {
        log_current_error(named_format("[Socket] ", entry->name,
                                       ": decrypt and expand recieved data failed because of %s"));
        // Returns without delivering anything, because what follows undecodable data in the stream
        // cannot be decoded either; the entry is marked for removal.
        engine->set_state(entry, engine_t::st_del | engine_t::st_r_err);
        return;
      }
    } else {
      // With no port attached nobody can decode or receive the bytes, so they are dropped.
      raw.clear();
    }
  }
  // A timeout skips the reading above, so it arrives here with nothing read and ends the stream
  // just as a closing peer does.
  if (read_nothing || entry->has(engine_t::st_r_err)) {
    deliver.push(eos_marker(tag));
    engine->set_state(entry, engine_t::st_eos);
  }
  if (port && app) {
    app->on_plain_read(net_n::msgs_size(deliver.head));
    try {
      // The entry's lock is free again by now, so the application may call do_crypt() or
      // activate() from here. It may also destroy the port, which is why the port is not used
      // after this call.
      app->receive(deliver);
    } catch (...) {
      log_current_error("[Socket] Application layer call failed because of %s");
    }
  }
}

void impl_t::sock_client_io_t::report_eos(entry_t* entry) const {
  if (entry->has(engine_t::st_eos)) return;
  socket_t* port = entry->port;
  if (!port) return;
  base_n::msg_queue_t q;
  q.push(eos_marker(static_cast<sock_client_t*>(port)->tag));
  // Set before the application is called, so that a further read or report for this entry returns
  // early.
  entry->engine->set_state(entry, engine_t::st_eos);
  if (!port->app) return;
  try {
    port->app->receive(q);
  } catch (...) {
    log_current_error("[Socket] Application layer call failed because of %s");
  }
}

// ---- streams: sending ----

void impl_t::sock_client_io_t::push_front(base_n::msg_queue_t& queue, base_n::req_t* request) {
  // Putting A before a queue of B and C gives A, B, C. The write loop uses this to return a
  // request it has popped but could not finish, keeping the byte order.
  base_n::msg_queue_t rest(std::move(queue));
  queue.push(request);
  queue.append(rest);
}

void impl_t::sock_client_io_t::write(entry_t* entry) const {
  // The end of reading stops writing too: whatever is still queued is thrown away.
  if (entry->has(engine_t::st_w_err | engine_t::st_eos)) {
    entry->release_queues();
    return;
  }
  // Gathers requests into a batch and sends it when it is full, when an empty request asks for a
  // flush, or when nothing is left pending.
  for (;;) {
    base_n::msg_t* m = entry->pending.pop();
    if (!m) {
      raw_send_queue(entry, nullptr);
      return;
    }
    base_n::req_t* r = dynamic_cast<base_n::req_t*>(m);
    if (!r) {
      delete m;
      continue;
    }
    // Set anew for each request, so activation lasts only until the next request is taken.
    entry->act = dynamic_cast<socket_t::act_msg_t*>(r) != nullptr;
    if (r->size == 0 && (!entry->send_queue.empty() || !entry->accumulated.empty())) {
      if (!raw_send_queue(entry, nullptr)) {
        // The flush is not complete, so its request goes back to the front and the next call
        // repeats it before touching later data.
        push_front(entry->pending, r);
        return;
      }
      delete r;
      continue;
    }
    if (accumulate_request(entry, r)) continue;
    // What did not fit returns to the front. If the batch goes out completely, the loop takes the
    // rest up again, otherwise it waits for the next call.
    push_front(entry->pending, r);
    if (!raw_send_queue(entry, nullptr)) return;
  }
}

bool impl_t::sock_client_io_t::accumulate_request(entry_t* entry, base_n::req_t* request) {
  const std::size_t sum =
      net_n::msgs_size(entry->send_queue.head) + net_n::msgs_size(entry->accumulated.head);
  // Guarantees at least one byte of room and keeps the unsigned subtraction below from wrapping.
  if (sum > batch - 1) return false;
  const std::size_t room = batch - sum;
  // Fills the batch exactly by splitting the request. If the batch were 1000 with 900 already
  // queued, a request of 250 would give 100 bytes to the batch and keep 150, and false tells the
  // caller to flush first.
  if (request->size > room) {
    const base_n::req_t::c_type how =
        request->is_ref() ? base_n::req_t::c_ref : base_n::req_t::c_copy;
    entry->accumulated.push(new base_n::req_t(lstr_t(room, request->data), how, request->tag));
    request->data += room;
    request->size -= room;
    return false;
  }
  entry->accumulated.push(request);
  return true;
}

void impl_t::sock_client_io_t::compress_accumulated(entry_t* entry) {
  socket_t* port = entry->port;
  if (!port || entry->accumulated.empty()) return;
  // The plain data leaves accumulated before it is processed, so it can never be encrypted a
  // second time. The result joins send_queue, which holds bytes ready for the wire, and partial
  // sends only ever shorten that queue.
  base_n::msg_queue_t batch_q(std::move(entry->accumulated));
  std::size_t produced = 0, consumed = 0;
  try {
    base_n::msg_queue_t out = port->compress_and_encrypt(std::move(batch_q), produced, consumed);
    entry->send_queue.append(out);
  } catch (...) {
    log_current_error(named_format("[Socket] ", entry->name,
                                   ": encrypt and compress sending data failed because of %s"));
    entry->engine->set_state(entry, engine_t::st_del | engine_t::st_w_err);
    return;
  }
  if (port->app) {
    port->app->on_plain_written(consumed);
    port->app->on_raw_written(produced);
  }
}

void impl_t::sock_client_io_t::fill_bufs(entry_t*, const base_n::msg_queue_t& queue,
                                         std::vector<data_buf_t>& bufs) {
  const std::size_t nbufs = net_n::count_msgs(queue.head, max_bufs);
  // The queue must not be empty; raw_send_queue() ensures this through its loop condition.
  if (!nbufs) KERN_THROW(BUG_exception_shell_t, "assertion failed: !nbufs");
  bufs.clear();
  // A message whose Next points to itself ends the walk, as null does. Messages beyond max_bufs
  // wait for the next pass of the sending loop.
  for (base_n::msg_t* m = queue.head; m && bufs.size() < max_bufs;
       m = m->Next == m ? nullptr : m->Next) {
    base_n::req_t* r = dynamic_cast<base_n::req_t*>(m);
    if (!r || !r->data || r->size == 0) continue;
    data_buf_t b;
    b.iov_base = r->data;
    b.iov_len = std::min<std::size_t>(r->size, 4294967295u);
    bufs.push_back(b);
  }
}

bool impl_t::sock_client_io_t::send_bufs(entry_t* entry, const std::vector<data_buf_t>& bufs,
                                         std::size_t* written) {
  *written = 0;
  // Happens when the messages looked at are all empty: success with 0 written makes the caller
  // remove the empty head.
  if (bufs.empty()) return true;
  msghdr msg = {};
  msg.msg_iov = const_cast<data_buf_t*>(bufs.data());
  msg.msg_iovlen = bufs.size();
  // Never SIGPIPE: a peer that went away is a write error like any other.
  const ssize_t k = platform::retry_eintr([&] { return ::sendmsg(entry->fd, &msg, MSG_NOSIGNAL); });
  // The caller reads errno next, so nothing may be added here that could change it.
  if (k < 0) return false;
  *written = static_cast<std::size_t>(k);
  return true;
}

// Returns true when the send queue is empty at the end, and false when data is left for a later
// call or the write failed.
bool impl_t::sock_client_io_t::raw_send_queue(entry_t* entry, std::size_t* sent) {
  std::size_t ignored;
  if (!sent) sent = &ignored;
  *sent = 0;
  socket_t* port = entry->port;
  if (!port) {
    entry->release_queues();
    return true;
  }
  impl_t* layer = entry->engine->impl;
  compress_accumulated(entry);
  std::vector<data_buf_t> bufs;
  while (!entry->send_queue.empty()) {
    fill_bufs(entry, entry->send_queue, bufs);
    // Called unlocked: the caller holds the entry's lock already.
    if (entry->act) port->ioport_allow_cc_t::activate();
    std::size_t written = 0;
    if (!send_bufs(entry, bufs, &written)) {
      // Saved first, because the calls below may overwrite errno.
      const int err = errno;
      // The attempt sent nothing, so activation is taken back; a later attempt with the flag set
      // switches it on again.
      if (entry->act) port->deactivate();
      sock_client_t* client = dynamic_cast<sock_client_t*>(port);
      if (would_block(err) || (client && !client->connected)) {
        ++layer->delayed;
        return false;
      }
      KERN_LOG(LL_WARNING, "[Socket] %s: cannot send data because of %s", entry->name.c_str(),
               get_last_error(err).c_str());
      entry->engine->set_state(entry, engine_t::st_w_err);
      ++layer->write_errors;
      entry->release_queues();
      return false;
    }
    *sent += written;
    if (written > 0) {
      ++layer->writes;
      std::size_t left = written;
      bool partial = false;
      // Removes what was sent. With requests of 100, 200 and 300 and 250 written, the first is
      // deleted, the second moves on by 150 and keeps 50, and the third is untouched. With 300
      // written, the first two are deleted and the outer loop sends the third.
      while (base_n::msg_t* m = entry->send_queue.head) {
        base_n::req_t* r = dynamic_cast<base_n::req_t*>(m);
        if (!r || !r->data || r->size == 0) {
          delete entry->send_queue.pop();
          continue;
        }
        if (left == 0) break;
        if (r->size <= left) {
          left -= r->size;
          delete entry->send_queue.pop();
          continue;
        }
        r->data += left;
        r->size -= left;
        partial = true;
        break;
      }
      // A short write means the socket takes no more for now, so trying again at once would be
      // pointless.
      if (partial) break;
    } else {
      // An empty request at the head is removed so that the loop gets ahead; a head that still has
      // data ends the loop, which would otherwise spin without progress.
      base_n::req_t* head = dynamic_cast<base_n::req_t*>(entry->send_queue.head);
      if (!head || !head->data) {
        entry->release_queues();
      } else if (head->size == 0) {
        delete entry->send_queue.pop();
      } else {
        break;
      }
    }
  }
  // Delays and errors return earlier and leave last_io as it was.
  entry->last_io = entry->engine->now().ticks();
  return entry->send_queue.empty();
}

// ---- stream servers ----

void impl_t::sock_server_io_t::read(entry_t* entry, bool timeout) const {
  if (timeout) KERN_THROW(BUG_exception_shell_t, "server port timeout");
  engine_t* engine = entry->engine;
  impl_t* layer = engine->impl;
  // Accepts until no connection is waiting. The listening socket has to be nonblocking, or the
  // last accept4() would hold this thread.
  for (;;) {
    sock_server_t* server = static_cast<sock_server_t*>(entry->port);
    iopid_sock_t ident(true, 256, server ? server->ident.chunk : 1024);
    socklen_t rl = 256;
    int fd = platform::retry_eintr(
        [&] { return ::accept4(entry->fd, reinterpret_cast<sockaddr*>(ident.remote), &rl, SOCK_CLOEXEC); });
    if (fd < 0) {
      if (!would_block(errno))
        KERN_LOG(LL_TRACE, "[SrvSocket] %s: cannot accept socket because of %s",
                 entry->name.c_str(), get_last_error().c_str());
      return;
    }
    // accept4() reports the full address length even when it had to cut the address, so the length
    // is limited to the 256 bytes available. The local address below gets the same treatment.
    ident.remote_len = rl > 256 ? 256 : rl;
    const int family = ident.remote_family();
    // Nagle's algorithm exists only on IP: unix connections skip the option.
    if (family == AF_INET || family == AF_INET6) {
      try {
        net_n::set_nodelay(fd);
      } catch (d_exception_t_shell_t& e) {
        KERN_LOG(LL_TRACE, "[SrvSocket] %s: cannot set TCP_NODELAY flag for socket because of %s",
                 entry->name.c_str(), e.what());
        net_n::close_socket(fd);
        return;
      }
    }
    // The stream handlers call recv() and sendmsg() without a nonblocking flag and rely on EAGAIN,
    // so a blocking descriptor could stall the engine's thread.
    if (!net_n::set_nonblock(fd, nullptr)) {
      KERN_LOG(LL_TRACE, "[SrvSocket] %s: cannot set FIONBIO flag for socket because of %s",
               entry->name.c_str(), get_last_error().c_str());
      net_n::close_socket(fd);
      return;
    }
    socklen_t ll = 256;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(ident.local), &ll) != 0) {
      KERN_LOG(LL_TRACE, "[SrvSocket] %s: cannot get local port address socket because of %s",
               entry->name.c_str(), get_last_error().c_str());
      net_n::close_socket(fd);
      return;
    }
    ident.local_len = ll > 256 ? 256 : ll;
    if (!server) {
      net_n::close_socket(fd);
      return;
    }
    // The facade's owner may hold its lock while it stops this very thread:
    // never block on it, give up once this engine is asked to stop.
    rwlock_t& facade_lock = layer->owner.lock;
    while (!facade_lock.try_slock()) {
      if (engine->stop) {
        net_n::close_socket(fd);
        return;
      }
      sched_yield();
    }
    // Releases the lock on each way out of this pass, including exceptions, and so holds it
    // through the choice of the engine and the call into the hub.
    struct hold_t {
      rwlock_t& l;
      ~hold_t() { l.unlock(); }
    } hold{facade_lock};
    ++layer->accepted;
    if (!server->hub) {
      net_n::close_socket(fd);
      return;
    }
    try {
      // The chosen engine may differ from the one that accepted, so the entry, its mapping and the
      // port all use target.
      impl_t* target = layer->owner.find_least_loaded(nullptr);
      std::string name;
      ident.r_addr(name);
      entry_t* ce;
      try {
        ce = new entry_t(fd, server->ident.chunk, 0, name, sock_client_t::io, target->engine);
      } catch (...) {
        net_n::close_socket(fd);
        throw;
      }
      map_entry(target->engine, ce);
      sock_client_t* port;
      try {
        port = new sock_client_t(target->engine, ce, ident, true);
      } catch (...) {
        unmap_orphan(target->engine, ce);
        throw;
      }
      // The port is not attached to its entry yet; reading starts when somebody binds an
      // application to it.
      server->hub->accept(port);
    } catch (...) {
      // A connection that could not be set up is logged, and the loop goes on with the next one.
      log_current_error("[SrvSocket] Cannot create client because of %s");
    }
  }
}

// Server ports refuse send(), so a call here is a program error; the queues are still emptied
// before it is reported.
void impl_t::sock_server_io_t::write(entry_t* entry) const {
  entry->release_queues();
  KERN_THROW(BUG_exception_shell_t, "write() called for server port");
}

void impl_t::sock_server_io_t::report_eos(entry_t*) const {
  KERN_THROW(BUG_exception_shell_t, "report_eos called in sock_server_io_t");
}

// ---- datagram servers ----

void impl_t::sock_dg_server_io_t::read(entry_t* entry, bool timeout) const {
  impl_t* layer = entry->engine->impl;
  // Here the count sizes the buffer for the single datagram that one call reads.
  const std::size_t n = waiting_bytes(entry->fd);
  std::unique_ptr<dg_req_t> r(new dg_req_t(n, entry->chunk));
  socklen_t ll = 256;
  if (::getsockname(entry->fd, reinterpret_cast<sockaddr*>(r->local), &ll) != 0) {
    KERN_LOG(LL_TRACE, "[SrvSocket] %s: cannot get local address for DG socket because of %s",
             entry->name.c_str(), get_last_error().c_str());
    return;
  }
  r->local_len = ll > 256 ? 256 : ll;
  base_n::msg_queue_t q;
  if (timeout) {
    KERN_LOG(LL_DEBUG3, "[SrvSocket] %s: general I/O timeout detected", entry->name.c_str());
    // Silence is normal for datagrams: a timeout is only logged, and no end marker is sent.
    return;
  }
  socklen_t rl = 256;
  ssize_t k = platform::retry_eintr(
      [&] { return ::recvfrom(entry->fd, r->data, n, 0, reinterpret_cast<sockaddr*>(r->remote), &rl); });
  // A length of 0 is a valid empty datagram, not an end as it is for streams.
  if (k >= 0) {
    r->size = static_cast<std::size_t>(k);
    r->remote_len = rl > 256 ? 256 : rl;
    q.push(r.release());
    ++layer->reads;
  } else if (would_block(errno)) {
    return;
  } else {
    ++layer->read_errors;
  }
  socket_t* port = entry->port;
  if (!port || !port->app) return;
  try {
    port->app->receive(q);
  } catch (...) {
    log_current_error(named_format("[SrvSocket] ", entry->name,
                                   ": DG data deliverly failed because of %s"));
  }
}

void impl_t::sock_dg_server_io_t::write(entry_t* entry) const {
  impl_t* layer = entry->engine->impl;
  // Looks at the head without removing it, so a datagram that cannot go out yet keeps its place.
  while (base_n::msg_t* m = entry->pending.head) {
    dg_req_t* r = dynamic_cast<dg_req_t*>(m);
    if (!r) {
      // Only datagrams carry a destination.
      KERN_LOG(LL_WARNING, "[SrvSocket] %s: cannot send data because of %s", entry->name.c_str(),
               "no destination address");
      ++layer->write_errors;
      delete entry->pending.pop();
      continue;
    }
    const std::size_t len = std::min<std::size_t>(r->size, 2147483647u);
    const socklen_t rl = std::min<d_uint32_t>(r->remote_len, 65535u);
    ssize_t k = platform::retry_eintr([&] {
      return ::sendto(entry->fd, r->data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(r->remote), rl);
    });
    if (k >= 0) {
      ++layer->writes;
      entry->last_io = entry->engine->now().ticks();
      // A datagram is sent as one unit, so the missing part is only logged and the request is
      // dropped as done.
      if (static_cast<std::size_t>(k) < r->size)
        KERN_LOG(LL_WARNING, "[SrvSocket] %s: only %lu bytes sent from %lu", entry->name.c_str(),
                 static_cast<unsigned long>(k), static_cast<unsigned long>(r->size));
      delete entry->pending.pop();
      continue;
    }
    if (would_block(errno)) {
      ++layer->delayed;
      return;
    }
    // Taken before decode_name(), which could change errno.
    const std::string why = get_last_error();
    std::string to;
    iopid_sock_t::decode_name(r->remote, static_cast<int>(rl), to);
    KERN_LOG(LL_WARNING, "[SrvSocket] %s: cannot send data to '%s' because of %s",
             entry->name.c_str(), to.c_str(), why.c_str());
    ++layer->write_errors;
    delete entry->pending.pop();
    return;
  }
}

void impl_t::sock_dg_server_io_t::report_eos(entry_t*) const {
  KERN_THROW(BUG_exception_shell_t, "report_eos called in sock_dg_server_io_t");
}
