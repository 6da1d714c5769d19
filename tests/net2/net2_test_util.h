// Helpers of the server link tests: a locked logger that keeps message texts,
// an io_service run by three threads that log a handler's exception and run
// on (as the agent's do), an events receiver that can be waited on, and
// plain-socket peers on loopback.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/logger.h"
#include "net2/layer_events.h"

namespace net2_test {

// Keeps the message of every logged line (no header), one entry per line.
class message_logger_t : public if_logger_t {
 public:
  message_logger_t() { set_level(12); }
  void format(int, std::string& out, const char* fmt, va_list args) override {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, args);
    out = buf;
  }
  std::size_t write(const char* text) override {
    std::lock_guard<std::mutex> l(m_);
    lines_.push_back(text);
    cv_.notify_all();
    return 0;
  }
  // Every line so far, joined by "\n".
  std::string text() {
    std::lock_guard<std::mutex> l(m_);
    std::string out;
    for (const std::string& s : lines_) out += s + "\n";
    return out;
  }
  std::size_t count(const std::string& part) {
    std::string t = text();
    std::size_t n = 0;
    for (std::size_t p = t.find(part); p != std::string::npos; p = t.find(part, p + part.size())) ++n;
    return n;
  }
  bool wait_for(const std::string& part, int ms = 30000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (const std::string& s : lines_)
        if (s.find(part) != std::string::npos) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Installs a logger as the root for the scope.
struct log_scope_t {
  explicit log_scope_t(if_logger_t* l) : saved(if_logger_t::Log) { if_logger_t::Log = l; }
  ~log_scope_t() { if_logger_t::Log = saved; }
  if_logger_t* saved;
};

// An io_service with three worker threads; an exception out of a handler is
// counted and the thread runs on.
class io_runner_t {
 public:
  explicit io_runner_t(int threads = 3) : work_(new boost::asio::io_service::work(io)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            std::lock_guard<std::mutex> l(m_);
            ++handler_errors;
            cv_.notify_all();
          }
        }
      });
  }
  ~io_runner_t() { stop(); }
  void stop() {
    work_.reset();
    io.stop();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  // Waits until n exceptions have left handlers.
  bool wait_errors(int n, int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return handler_errors.load() >= n; });
  }

  boost::asio::io_service io;
  std::atomic<int> handler_errors{0};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::unique_ptr<boost::asio::io_service::work> work_;
  std::vector<std::thread> threads_;
};

// Records the events it receives; tests wait on them.
class recorder_t : public net2::discovery_layer_events {
 public:
  void on_connected(const boost::system::error_code& ec) override {
    if (on_connect_hook) on_connect_hook(ec);
    std::lock_guard<std::mutex> l(m_);
    connected.push_back(ec);
    cv_.notify_all();
  }
  void on_disconnected() override {
    if (on_disconnect_hook) on_disconnect_hook();
    std::lock_guard<std::mutex> l(m_);
    ++disconnected;
    cv_.notify_all();
  }
  void on_data_arrived(net2::request_queue& q) override {
    if (on_data_hook) on_data_hook();
    std::lock_guard<std::mutex> l(m_);
    std::size_t requests = 0;
    for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      data.append(static_cast<const char*>(b.data()), b.size());
      ++requests;
    }
    chunks.push_back(q.data_size());
    chunk_requests.push_back(requests);
    cv_.notify_all();
  }

  // Wakes the waiters after a change they look at outside the recorder.
  void poke() {
    std::lock_guard<std::mutex> l(m_);
    cv_.notify_all();
  }
  bool wait(const std::function<bool()>& done, int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), done);
  }
  bool wait_connected(std::size_t n = 1, int ms = 10000) {
    return wait([&] { return connected.size() >= n; }, ms);
  }
  bool wait_disconnected(int n = 1, int ms = 10000) {
    return wait([&] { return disconnected >= n; }, ms);
  }
  bool wait_data(std::size_t n, int ms = 10000) {
    return wait([&] { return data.size() >= n; }, ms);
  }
  // Reads a field under the lock.
  template <class T>
  T get(const T& field) {
    std::lock_guard<std::mutex> l(m_);
    return field;
  }

  std::function<void(const boost::system::error_code&)> on_connect_hook;
  std::function<void()> on_disconnect_hook;
  std::function<void()> on_data_hook;
  std::vector<boost::system::error_code> connected;
  int disconnected = 0;
  std::string data;
  std::vector<std::size_t> chunks;
  std::vector<std::size_t> chunk_requests;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// ---------------------------------------------------------- socket peers

inline int bound_socket(int type, int* port, int family = AF_INET) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(*port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
  } else {
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(*port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin6_port);
  }
  return fd;
}

inline sockaddr_un unix_address(const std::string& path, socklen_t* len) {
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] ? 1 : 0));
  return a;
}

// A listening stream socket on loopback (TCP) or at a unix path.
struct listener_t {
  explicit listener_t(int family = AF_INET, int backlog = 16) {
    fd = bound_socket(SOCK_STREAM, &port, family);
    if (fd >= 0) ::listen(fd, backlog);
  }
  listener_t(const std::string& path, int type = SOCK_STREAM) {
    fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    socklen_t len;
    sockaddr_un a = unix_address(path, &len);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    if (type == SOCK_STREAM) ::listen(fd, 16);
  }
  ~listener_t() {
    if (fd >= 0) ::close(fd);
  }
  // The next connection, or -1 after ms without one.
  int accept(int ms = 10000) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int fd = -1;
  int port = 0;
};

// A loopback port that takes no connection: its listener's queue (of one)
// is full, so the kernel leaves later connects unanswered, as a server that
// drops them does.
struct unanswered_port_t {
  unanswered_port_t() : listener(AF_INET, 0) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener.port));
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p = {filler, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    filled = ::poll(&p, 1, 10000) == 1 && ::getsockopt(filler, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ~unanswered_port_t() { ::close(filler); }
  int port() const { return listener.port; }

  listener_t listener;
  int filler = -1;
  // The queue is full: the port answers no more.
  bool filled = false;
};

// Reads until n bytes arrived, the peer closed or ms passed without data.
inline std::string read_bytes(int fd, std::size_t n, int ms = 10000) {
  std::string out;
  while (out.size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    char buf[65536];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

inline void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

// Closes with a reset instead of an orderly end.
inline void reset_close(int fd) {
  linger l = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace net2_test

namespace net2_test {

// Answers request datagrams that arrive on its first socket: every
// answerer sends its answer to the request's sender, once per request.
class datagram_responder_t {
 public:
  struct answerer_t {
    int fd;
    std::string answer;
  };

  explicit datagram_responder_t(int fd) : fd_(fd) {
    answerers.push_back(answerer_t{fd, "ok"});
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      stop_r_ = p[0];
      stop_w_ = p[1];
    }
  }
  ~datagram_responder_t() {
    stop();
    for (const answerer_t& a : answerers)
      if (a.fd != fd_) ::close(a.fd);
    ::close(fd_);
    ::close(stop_r_);
    ::close(stop_w_);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    char c = 0;
    (void)::write(stop_w_, &c, 1);
    thread_.join();
  }
  void answers_from_first(const std::string& answer) { answerers[0].answer = answer; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }

  std::vector<answerer_t> answerers;

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      char buf[2048];
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> l(m_);
        requests_.push_back(std::string(buf, static_cast<std::size_t>(n)));
      }
      for (const answerer_t& a : answerers)
        ::sendto(a.fd, a.answer.data(), a.answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_;
  int stop_r_ = -1;
  int stop_w_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

}  // namespace net2_test
