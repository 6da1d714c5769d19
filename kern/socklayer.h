// Socket layer: select-driven threads ("layers") that run client, stream
// server and datagram server ports for an application.
//
// The facade runs one server layer (listening and datagram sockets) and a
// number of client layers (outgoing and accepted connections); each layer is
// one thread with its own poll engine. Data sent on a stream port is gathered
// in batches of at most 8192 bytes, compressed and enciphered when the port's
// switches are on and activated, and written with one sendmsg per batch set.
//
//   iolayer_sock_t layer(2);
//   layer.start();
//   base_n::if_ioport_t* p = layer.new_client(iopid_sock_t(text, n, nullptr, false), true);
//   p->bind(&app, 7);            // reading starts; app.receive gets the data
//   p->send(std::move(queue));
//   p->destroy();
//
// The agent itself runs no socket layer; only the ports' shared handlers are
// made at network start-up.
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kern/ioport_cc.h"
#include "kern/sockid.h"
#include "kern/sync.h"
#include "kern/thread.h"
#include "kern/timestamp.h"

namespace net_n {

// Descriptor set for select sized at run time: bit fd % 64 of 64-bit word
// fd / 64, so descriptors above the system's fixed limit work too.
class fd_set_t {
 public:
  explicit fd_set_t(int max_fd = 0);
  ~fd_set_t();
  fd_set_t(const fd_set_t&) = delete;
  fd_set_t& operator=(const fd_set_t&) = delete;

  // Grows to bytes (contents are not kept); never shrinks.
  void init(std::size_t bytes);
  // Makes room for fd, then clears every bit.
  void reset(int fd);
  void set(int fd);
  bool is_set(int fd) const;
  void clear(int fd);
  // Bytes asked for a highest descriptor: whole pages, one more than the
  // bare need when that is an exact multiple of the page.
  static std::size_t bytes_for(int max_fd, std::size_t page);
  // What select takes.
  ::fd_set* native() { return reinterpret_cast<::fd_set*>(bits); }

  d_uint64_t* bits;
  int max_fd;
  std::size_t len;

  // sysconf(_SC_PAGESIZE), 4096 when that yields 0; read once.
  static const std::size_t page_size;
};

// Host name, never empty ("localhost" when unknown).
std::string my_host_name();
void set_errno(int err);
// errno is EINPROGRESS.
bool in_progress();
// Shuts the socket down both ways and closes it (both retried while
// interrupted); the result of close.
int close_socket(SOCKET fd);
// The socket's pending error; getsockopt's errno when that fails.
int socket_error(SOCKET fd);
// EINVAL for a null port, EBADF for one without a socket; errno untouched.
int socket_error(base_n::if_ioport_t* port);
// FIONBIO off (blocking) or on; true on success.
bool set_blocking(SOCKET fd, bool blocking);

}  // namespace net_n

class iolayer_sock_t {
 public:
  // The layers' clock; tests move it to make entries idle.
  typedef std::function<timestamp_t()> clock_fn_t;
  class impl_t;

  // n client layers (0: one per CPU) and one server layer; none runs yet.
  explicit iolayer_sock_t(std::size_t n, clock_fn_t clock = clock_fn_t());
  ~iolayer_sock_t();
  iolayer_sock_t(const iolayer_sock_t&) = delete;
  iolayer_sock_t& operator=(const iolayer_sock_t&) = delete;

  void start();
  // Both log their errors and never raise.
  void stop();
  void reset();

  // Ports; socket and identifier errors reach the caller.
  base_n::if_ioport_t* new_client(const iopid_sock_t& id, bool nonblocking);
  base_n::if_ioport_t* new_server(base_n::if_iohub_t& hub, const iopid_sock_t& id);
  base_n::if_ioport_t* new_dg_server(base_n::if_ioapp_t& app, const iopid_sock_t& id);

  // The client layer with the fewest sockets (the earlier one on a tie).
  // With a locker, what it holds is released and lock is taken shared in it.
  impl_t* find_least_loaded(late_locker_t<rwlock_t>* locker);
  std::size_t used_socks();
  void track_timeout(bool on);
  void log_stat(const char* prefix, d_uint64_t period) const;

  timestamp_t now() const { return clock ? clock() : timestamp_t(); }
  static void destroy(impl_t* layer);

  mutable rwlock_t lock;
  std::size_t count;
  std::vector<impl_t*> clients;
  impl_t* server;
  clock_fn_t clock;
};

// One layer: a thread running one poll engine, and the layer's counters.
class iolayer_sock_t::impl_t : public thread_t {
 public:
  class engine_t;
  class socket_t;
  class sock_client_t;
  class sock_server_t;
  class sock_dg_server_t;
  class sock_client_io_t;
  class sock_server_io_t;
  class sock_dg_server_io_t;
  class dg_req_t;

  impl_t(iolayer_sock_t& owner, bool server);
  ~impl_t() override;

  // A new engine; raises "already initialized" when there is one.
  void init();
  void run() override;
  void safe_stop() override;
  // Stops the thread and drops the engine with every socket.
  void reset() override;

  void track_timeout(bool on);
  std::size_t used_socks() const;
  void log_stat(const char* prefix, d_uint64_t period) const;
  static void log_stat(const char* label, const char* prefix, d_uint64_t period,
                       std::size_t open_sockets, timegap_t sleep, timegap_t work, d_uint64_t srv,
                       d_uint64_t cln, d_uint64_t dg, d_uint64_t reads, d_uint64_t eos,
                       d_uint64_t writes, d_uint64_t delayed, d_uint64_t accepted,
                       d_uint64_t closed, d_uint64_t read_errors, d_uint64_t write_errors,
                       engine_t* engine);

  base_n::if_ioport_t* new_client(const iopid_sock_t& id, bool nonblocking);
  base_n::if_ioport_t* new_server(base_n::if_iohub_t& hub, const iopid_sock_t& id);
  base_n::if_ioport_t* new_dg_server(base_n::if_ioapp_t& app, const iopid_sock_t& id);

  timegap_t get_sleep_time() const { return timegap_t::from_ticks(sleep_ticks); }
  timegap_t get_work_time() const { return timegap_t::from_ticks(work_ticks); }

  iolayer_sock_t& owner;
  engine_t* engine;
  // Written by the engine thread only.
  std::atomic<d_int64_t> sleep_ticks;
  std::atomic<d_int64_t> work_ticks;
  std::atomic<d_uint64_t> srv_created;
  std::atomic<d_uint64_t> cln_created;
  std::atomic<d_uint64_t> dg_created;
  std::atomic<d_uint64_t> reads;
  std::atomic<d_uint64_t> eos_count;
  std::atomic<d_uint64_t> writes;
  std::atomic<d_uint64_t> delayed;
  std::atomic<d_uint64_t> accepted;
  std::atomic<d_uint64_t> closed;
  std::atomic<d_uint64_t> read_errors;
  std::atomic<d_uint64_t> write_errors;

  static std::atomic<d_uint32_t> iolayer_seq;
  static std::atomic<d_uint32_t> srvlayer_seq;
};

// The poll engine of one layer: its entries, the select loop and the
// control socket pair that wakes the loop.
class iolayer_sock_t::impl_t::engine_t : public virtual if_root_t {
 public:
  struct entry_t;

  // The shared, stateless handler of one entry kind.
  class io_t {
   public:
    virtual ~io_t() {}
    virtual void read(entry_t* entry, bool timeout) const = 0;
    virtual void write(entry_t* entry) const = 0;
    virtual void report_eos(entry_t* entry) const = 0;
  };

  enum : d_uint32_t {
    st_read = 0x1,
    st_write = 0x2,
    st_eos = 0x4,
    st_r_err = 0x8,
    st_w_err = 0x10,
    st_srv = 0x4000,
    st_del = 0x8000
  };

  // One socket. State and port change under the engine mutex; the queues
  // under the entry's lock (taken first when both are needed).
  struct entry_t {
    entry_t(int fd, int chunk, d_uint32_t state, const std::string& name, const io_t* io,
            engine_t* engine);
    ~entry_t();
    entry_t(const entry_t&) = delete;
    entry_t& operator=(const entry_t&) = delete;

    bool has(d_uint32_t bits) const { return (State.load() & bits) != 0; }
    void release_queues();

    int fd;
    socket_t* port;
    engine_t* engine;
    std::atomic<d_uint32_t> State;
    int chunk;
    fast_mutex_t lock;
    base_n::msg_queue_t pending;
    base_n::msg_queue_t send_queue;
    base_n::msg_queue_t accumulated;
    bool act;
    std::atomic<d_int64_t> last_io;
    std::string name;
    const io_t* io;
  };

  struct by_fd_t {
    typedef void is_transparent;
    bool operator()(const entry_t* a, const entry_t* b) const { return a->fd < b->fd; }
    bool operator()(const entry_t* a, int fd) const { return a->fd < fd; }
    bool operator()(int fd, const entry_t* b) const { return fd < b->fd; }
  };
  typedef std::set<entry_t*, by_fd_t> entries_t;

  explicit engine_t(impl_t* owner);
  ~engine_t() override;

  // A byte of code on the control socket; code 0 asks the loop to stop.
  void restart_poll(const char* what, char code);
  void attach_read(entry_t* entry, socket_t* port);
  void attach_write(entry_t* entry, bool wake);
  void detach_write(entry_t* entry, bool wake);
  void detach_read(entry_t* entry);
  void halt();

  void port_map(entry_t* entry);
  // Caller holds the mutex.
  void port_unmap(entry_t* entry, bool wake);
  void detach_write_and_unmap(entry_t* entry, bool wake, bool take_lock);
  // Queues messages and sends what the socket takes; false once writing failed.
  bool write(entry_t* entry, base_n::msg_queue_t messages);
  void process_entry(bool connect_check, bool readable, bool writable, bool timeout,
                     entry_t* entry, late_locker_t<fast_mutex_t>& engine_lock, timestamp_t now);
  bool unmap_done(entries_t::iterator& it, late_locker_t<fast_mutex_t>& lock);
  // The poll loop; returns once stopped.
  void watch();

  // Sets bits of the entry's State under the mutex.
  void set_state(entry_t* entry, d_uint32_t bits);
  std::size_t size();
  void log_stat(const char* prefix, const char* label);
  timestamp_t now() const;
  // true on the thread running watch().
  bool on_watch_thread();

  static timegap_t GeneralTimeout;

  impl_t* impl;
  fast_mutex_t mutex;
  pthread_t watch_thread;
  bool watching;
  std::atomic<bool> stop;
  entries_t entries;
  std::atomic<bool> track_timeout;
  int ctl[2];
};

// The application's handle on one entry.
class iolayer_sock_t::impl_t::socket_t : public net_n::ioport_allow_cc_t {
 public:
  // The marker queued behind the data that still goes out untransformed.
  class act_msg_t : public base_n::req_t {
   public:
    act_msg_t() : base_n::req_t(lstr_t(0, ""), c_ref, 0) {}
  };

  socket_t(engine_t* engine, engine_t::entry_t* entry, base_n::if_ioapp_t* app);
  ~socket_t() override;

  int get_socket() override;
  std::size_t get_chunk() override;
  bool is_alive() override;
  bool send(base_n::msg_queue_t messages) override;
  bool send_activate(base_n::msg_queue_t messages) override;

  // The switches never run while the entry's traffic is transformed.
  void do_crypt(bool on, d_uint32_t* sync, const std::string& key, bool exchange) override;
  bool do_crypt() const override { return ioport_allow_cc_t::do_crypt(); }
  void do_compress(bool on, std::size_t chunk) override;
  bool do_compress() const override { return ioport_allow_cc_t::do_compress(); }
  void activate() override;

  static void so_init();
  static void so_destroy();

  engine_t* engine;
  engine_t::entry_t* entry;
  socket_t** in_process;
  event_t* waiter;
  base_n::if_ioapp_t* app;

 protected:
  // Hand-shake with the engine thread; after it no callback for this port
  // runs. Every kind calls it first in its destructor.
  void detach();

 private:
  bool detached_;
};

class iolayer_sock_t::impl_t::sock_client_t : public socket_t {
 public:
  sock_client_t(engine_t* engine, engine_t::entry_t* entry, const iopid_sock_t& id,
                bool connected);
  ~sock_client_t() override;

  void destroy() override;
  void bind(base_n::if_ioapp_t* app, int tag) override;
  base_n::if_iopid_t* id(int) override;

  int tag;
  iopid_sock_t ident;
  std::atomic<bool> connected;

  static engine_t::io_t* io;
};

class iolayer_sock_t::impl_t::sock_server_t : public socket_t {
 public:
  sock_server_t(engine_t* engine, engine_t::entry_t* entry, base_n::if_iohub_t& hub,
                const iopid_sock_t& id);
  ~sock_server_t() override;

  bool send(base_n::msg_queue_t messages) override;
  void destroy() override;
  base_n::if_iopid_t* id(int) override;
  void bind(base_n::if_ioapp_t* app, int tag) override;

  iopid_sock_t ident;
  base_n::if_iohub_t* hub;

  static engine_t::io_t* io;
};

class iolayer_sock_t::impl_t::sock_dg_server_t : public socket_t {
 public:
  sock_dg_server_t(engine_t* engine, engine_t::entry_t* entry, base_n::if_ioapp_t& app);
  ~sock_dg_server_t() override;

  void destroy() override;
  void bind(base_n::if_ioapp_t* app, int tag) override;
  base_n::if_iopid_t* id(int) override;

  static engine_t::io_t* io;
};

// One datagram: its bytes, and the local and remote addresses (256-byte
// areas). A received one sent back through the port goes to its sender.
class iolayer_sock_t::impl_t::dg_req_t : public base_n::req_t, public iopid_sock_t {
 public:
  dg_req_t(std::size_t size, int chunk) : base_n::req_t(size, 0), iopid_sock_t(false, 256, chunk) {}
};

class iolayer_sock_t::impl_t::sock_client_io_t : public engine_t::io_t {
 public:
  // Laid out as the system's iovec.
  typedef iovec data_buf_t;

  void read(engine_t::entry_t* entry, bool timeout) const override;
  void write(engine_t::entry_t* entry) const override;
  void report_eos(engine_t::entry_t* entry) const override;

  static bool accumulate_request(engine_t::entry_t* entry, base_n::req_t* request);
  static void compress_accumulated(engine_t::entry_t* entry);
  static bool raw_send_queue(engine_t::entry_t* entry, std::size_t* sent);
  static void fill_bufs(engine_t::entry_t* entry, const base_n::msg_queue_t& queue,
                        std::vector<data_buf_t>& bufs);
  static bool send_bufs(engine_t::entry_t* entry, const std::vector<data_buf_t>& bufs,
                        std::size_t* written);
  static void push_front(base_n::msg_queue_t& queue, base_n::req_t* request);

  // Bytes one read call takes from the socket at most.
  static constexpr std::size_t read_budget = 65536;
  static constexpr std::size_t batch = 8192;
  static constexpr std::size_t max_bufs = 1024;
};

class iolayer_sock_t::impl_t::sock_server_io_t : public engine_t::io_t {
 public:
  void read(engine_t::entry_t* entry, bool timeout) const override;
  void write(engine_t::entry_t* entry) const override;
  void report_eos(engine_t::entry_t* entry) const override;
};

class iolayer_sock_t::impl_t::sock_dg_server_io_t : public engine_t::io_t {
 public:
  void read(engine_t::entry_t* entry, bool timeout) const override;
  void write(engine_t::entry_t* entry) const override;
  void report_eos(engine_t::entry_t* entry) const override;
};
