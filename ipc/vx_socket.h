// Stream socket connections: the socket operations shared by the UNIX-domain
// and the TCP connection classes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include <boost/system/error_code.hpp>

#include "ipc/vx_ipc.h"

namespace vexil {
namespace ipc {

typedef boost::shared_ptr<VxSocketAddress> VxSocketAddressPtr;

class VxSocket : public VxIPC {
 public:
  explicit VxSocket(const io_service_runner_ptr& runner);
  ~VxSocket() override;

  bool Connect(const base::VxTimeout& timeout) override;
  void Listen(std::uint32_t backlog) override;
  VxIfIPCPtr Accept(std::uint32_t backlog, const base::VxTimeout& timeout) override;
  void Send(const boost::asio::const_buffer& buffer, const base::VxTimeout& timeout) override;
  void SendBuffer(std::string& bytes, const base::VxTimeout& timeout) override;
  void Receive(const boost::asio::mutable_buffer& buffer, const base::VxTimeout& timeout) override;
  bool SendFile(const std::string& path, std::uint64_t offset, std::uint64_t length,
                const base::VxTimeout& timeout) override;
  void Close() override;
  std::int32_t GetHandle() const override;
  std::size_t BufferedInput() const override { return m_ahead_end - m_ahead_pos; }
  void NoteInputWaiting() override { m_sent_last = false; }
  bool WithOpenHandle(const std::function<void(int)>& use) override;
  VxReadAhead ReadAhead(std::size_t limit, std::size_t want = 0) override;
  const char* BufferedData() const override { return m_ahead.get() + m_ahead_pos; }
  std::size_t InputRoom() const override { return m_ahead_cap; }
  void TrimInput() override;
  void FailInput(std::exception_ptr error, std::size_t keep) override;
  void DeferOutput(std::size_t limit) override { m_out_limit = limit; }
  std::size_t PendingOutput() const override { return m_out.size() - m_out_pos; }
  std::size_t HeldOutput() const override { return m_out_pos < m_out.size() ? m_out.size() : 0; }
  int FlushOutput() override;
  std::int64_t OutputDeadline() const override { return m_out_deadline; }

  // Usual size of the read-ahead buffer: a receive takes up to this much
  // beyond what its caller asked for, so that the next small reads of a data
  // unit cost no system call. ReadAhead may let it grow for one request.
  static constexpr std::size_t kReadAhead = 8 * 1024;

  virtual VxSocketAddressPtr GetLocalAsSocketAddress() const;
  virtual VxSocketAddressPtr GetRemoteAsSocketAddress() const;
  virtual void AssignHandle(std::int32_t handle);
  virtual void PrepareAccepted(const VxSocket& listener);
  virtual bool ApplyOptions();
  virtual void SetOption(std::int32_t option, std::int32_t value);
  virtual void SetNonBlocking();
  virtual bool GetLocalSocketAddress();
  virtual bool GetRemoteSocketAddress();

  // Waits until the descriptor is readable (or has an error condition).
  void WaitReadable(const base::VxTimeout& timeout);

 protected:
  // Opens a close-on-exec stream socket and makes it this connection's
  // handle; place names the step in the raised VxSystemError.
  void OpenHandle(int family, int protocol, const char* place);

  // A connection of type Socket in this one's state, with empty addresses
  // of type Address.
  template <class Socket, class Address>
  VxIfIPCPtr CloneAs() const {
    boost::shared_ptr<Socket> c(new Socket(m_runner));
    c->SetLocalAddress(VxIpcAddressPtr(new Address(std::string())));
    c->SetRemoteAddress(VxIpcAddressPtr(new Address(std::string())));
    c->SetServerSide(IsServerSide());
    c->SetListening(IsListening());
    c->SetOpen(IsOpen());
    return c;
  }

  // The socket's own / peer name, read into an empty Address when none is set.
  template <class Address>
  bool GetLocalSocketAddressAs() {
    if (!GetLocalAddress()) SetLocalAddress(VxIpcAddressPtr(new Address(std::string())));
    return VxSocket::GetLocalSocketAddress();
  }
  template <class Address>
  bool GetRemoteSocketAddressAs() {
    if (!GetRemoteAddress()) SetRemoteAddress(VxIpcAddressPtr(new Address(std::string())));
    return VxSocket::GetRemoteSocketAddress();
  }

 private:
  class io_scope_t;

  void check_result(const std::string& place, const boost::system::error_code& ec,
                    const base::VxTimeout& timeout);
  // Sends `out` or fills `in` (the other is null) whole, on the calling
  // thread; see the definition.
  boost::system::error_code transfer(const io_scope_t& scope, const char* out, char* in, std::size_t size,
                                     const base::VxTimeout& timeout);
  // Send and SendBuffer: deferred output when the socket has it (`owner` as
  // for send_deferred), else a blocking transfer.
  void send_out(const char* data, std::size_t size, const base::VxTimeout& timeout, std::string* owner);
  // Sends what the peer takes at once and keeps the rest (deferred output),
  // in the storage of `owner` when given (`out` is then its data).
  boost::system::error_code send_deferred(const io_scope_t& scope, const char* out, std::size_t size,
                                          const base::VxTimeout& timeout, std::string* owner);
  // Moves the bytes read ahead into a buffer of `capacity` bytes.
  void resize_ahead(std::size_t capacity);
  // One non-blocking receive into `in` and, past it, into the read-ahead
  // buffer; returns what recvmsg returns, counting only the bytes for `in`.
  ssize_t receive_some(int fd, char* in, std::size_t size);
  // Waits on the calling thread until fd reports `events` (or a hang-up or
  // an error), until the monotonic deadline in microseconds when bounded.
  boost::system::error_code wait_ready(int fd, short events, bool bounded, std::int64_t deadline_usec) const;

  // The connection's descriptor. It is kept out of the runner's reactor:
  // registered there, every arrival of bytes would wake the runner thread.
  // Set under m_io_mutex; a pool's loop reads it unlocked to tell a closed
  // connection (a descriptor it uses goes through WithOpenHandle).
  std::atomic<int> m_handle{-1};
  // The last transfer was a send (used by the one caller of the connection).
  bool m_sent_last = false;
  // Bytes received ahead of the caller: [m_ahead_pos, m_ahead_end) of
  // m_ahead (m_ahead_cap bytes) are the next bytes of the stream. Allocated
  // on the first receive, dropped by Close.
  std::unique_ptr<char[]> m_ahead;
  std::size_t m_ahead_cap = 0;
  std::size_t m_ahead_pos = 0;
  std::size_t m_ahead_end = 0;
  // What a read past the bytes read ahead raises (FailInput).
  std::exception_ptr m_input_error;
  // Deferred output: with a limit, [m_out_pos, end) of m_out waits for the
  // peer until m_out_deadline (steady clock, microseconds; -1: no limit).
  std::size_t m_out_limit = 0;
  std::string m_out;
  std::size_t m_out_pos = 0;
  std::int64_t m_out_deadline = -1;

  // Send, Receive and WaitReadable run on their caller's thread; Close from
  // another thread must wake such a caller and may close the descriptor only
  // once it left.
  std::mutex m_io_mutex;
  std::condition_variable m_io_left;
  int m_io_callers = 0;
  std::atomic<bool> m_closing{false};
};

}  // namespace ipc
}  // namespace vexil
