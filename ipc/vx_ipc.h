// The connection interface of the IPC library and its flag/address base.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ipc/io_runner_fwd.h"
#include "ipc/vx_address.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_time.h"

namespace vexil {
namespace ipc {

class VxIfIPC;
typedef boost::shared_ptr<VxIfIPC> VxIfIPCPtr;
typedef boost::shared_ptr<VxIpcAddress> VxIpcAddressPtr;

// What reading ahead found on a connection (VxIfIPC::ReadAhead).
struct VxReadAhead {
  // Bytes taken from the system.
  std::size_t added = 0;
  // The end of the stream, or a failure (`error` then holds its number).
  bool closed = false;
  int error = 0;
  // The buffer holds as much as it may and the system may hold more.
  bool full = false;
};

class VxIfIPC {
 public:
  virtual ~VxIfIPC() {}

  virtual bool Create() = 0;
  virtual bool Connect(const base::VxTimeout& timeout) = 0;
  virtual void Listen(std::uint32_t backlog) = 0;
  virtual VxIfIPCPtr Accept(std::uint32_t backlog, const base::VxTimeout& timeout) = 0;
  virtual void Send(const boost::asio::const_buffer& buffer, const base::VxTimeout& timeout) = 0;
  // Sends `bytes` as Send does; what is left for later (DeferOutput) may be
  // kept by taking the string's storage rather than a copy of it, and
  // `bytes` is then left empty. A large answer is thus held once.
  virtual void SendBuffer(std::string& bytes, const base::VxTimeout& timeout);
  virtual void Receive(const boost::asio::mutable_buffer& buffer, const base::VxTimeout& timeout) = 0;
  virtual bool SendFile(const std::string& path, std::uint64_t offset, std::uint64_t length,
                        const base::VxTimeout& timeout) = 0;
  virtual void Close() = 0;
  virtual std::int32_t GetHandle() const = 0;
  virtual bool IsOpen() const = 0;
  virtual bool IsServerSide() const = 0;
  virtual bool IsClientSide() const = 0;
  virtual std::string GetLocalAddressText() const = 0;
  virtual std::string GetRemoteAddressText() const = 0;
  virtual std::string Describe() const = 0;
  virtual base::VxTime& GetExpiry() = 0;
  virtual void RenewExpiry(std::int32_t seconds) = 0;
  virtual void SetPermanent() = 0;
  virtual bool IsPermanent() const = 0;
  // Bytes the connection has already taken from the system for its next
  // Receive calls. They no longer show on the descriptor, so a check of
  // readiness on the descriptor must count them as readable input.
  virtual std::size_t BufferedInput() const { return 0; }
  // Told by the one that hands the connection out that input is waiting on
  // the descriptor: the next Receive reads at once instead of waiting first.
  virtual void NoteInputWaiting() {}
  // Runs `use` with the open descriptor, which no Close can release while
  // `use` runs; false, without running it, when the connection is closed.
  virtual bool WithOpenHandle(const std::function<void(int)>& use) {
    const int fd = GetHandle();
    if (fd < 0) return false;
    use(fd);
    return true;
  }

  // Reading ahead for a server that hands a request to a worker only once
  // it has arrived whole: takes what the system holds for the connection,
  // without waiting, into the read-ahead buffer, letting it grow up to
  // `limit` bytes (at once to `want` bytes, when more than it holds are
  // known to come). The bytes are then the next ones Receive gives.
  virtual VxReadAhead ReadAhead(std::size_t, std::size_t = 0) { return VxReadAhead(); }
  // The bytes read ahead (BufferedInput of them).
  virtual const char* BufferedData() const { return nullptr; }
  // Bytes the read-ahead buffer holds room for.
  virtual std::size_t InputRoom() const { return 0; }
  // Gives back room beyond the usual size that the bytes held no longer need.
  virtual void TrimInput() {}
  // The input ends with `error` after the first `keep` bytes read ahead
  // (the rest is dropped): a Receive that needs more raises it. A request
  // refused, or whose time ran out, so fails in its reader where it would
  // have failed reading.
  virtual void FailInput(std::exception_ptr, std::size_t) {}

  // Answers left for later: with a limit, a Send that the peer does not
  // take at once keeps what is left (up to `limit` bytes waiting, beyond
  // which it fails) and returns; FlushOutput sends it on without waiting.
  virtual void DeferOutput(std::size_t) {}
  virtual std::size_t PendingOutput() const { return 0; }
  // What the answer left for later holds in this process: the bytes the
  // peer's system took stay with those still to send until all are sent.
  virtual std::size_t HeldOutput() const { return PendingOutput(); }
  // 0 once nothing is left, EAGAIN while the peer takes no more, otherwise
  // the error that ended the connection.
  virtual int FlushOutput() { return 0; }
  // The steady-clock time (microseconds) by which what is left must be
  // taken, from the timeout of the Send that left it; -1 without limit.
  virtual std::int64_t OutputDeadline() const { return -1; }
};

class VxIPC : public VxIfIPC {
 public:
  explicit VxIPC(const io_service_runner_ptr& runner);
  ~VxIPC() override;
  VxIPC(const VxIPC&) = delete;
  VxIPC& operator=(const VxIPC&) = delete;

  bool IsOpen() const override { return m_open; }
  bool IsServerSide() const override { return m_server_side; }
  bool IsClientSide() const override { return !m_server_side; }
  std::string GetLocalAddressText() const override { return AddressToString(m_local); }
  std::string GetRemoteAddressText() const override { return AddressToString(m_remote); }
  std::string Describe() const override;
  base::VxTime& GetExpiry() override { return m_expiry; }
  void RenewExpiry(std::int32_t seconds) override;
  void SetPermanent() override { m_permanent = true; }
  bool IsPermanent() const override { return m_permanent; }

  virtual bool IsListening() const { return m_listening; }
  virtual void SetServerSide(bool on) { m_server_side = on; }
  virtual void SetOpen(bool on) { m_open = on; }
  virtual VxIpcAddressPtr GetLocalAddress() const { return m_local; }
  virtual VxIpcAddressPtr GetRemoteAddress() const { return m_remote; }
  virtual VxIfIPCPtr Clone() const = 0;
  virtual void SetListening(bool on) { m_listening = on; }
  virtual void SetLocalAddress(const VxIpcAddressPtr& address) { m_local = address; }
  virtual void SetRemoteAddress(const VxIpcAddressPtr& address) { m_remote = address; }
  virtual std::string AddressToString(const VxIpcAddressPtr& address) const;

  const io_service_runner_ptr& GetRunner() const { return m_runner; }

 protected:
  io_service_runner_ptr m_runner;

 private:
  bool m_listening;
  bool m_server_side;
  std::atomic<bool> m_open;  // read by a pool's loop while a worker closes
  bool m_permanent;
  VxIpcAddressPtr m_local;
  VxIpcAddressPtr m_remote;
  base::VxTime m_expiry;
};

typedef boost::shared_ptr<VxIPC> VxIPCPtr;

// Errors of one connection: the message carries the connection's description.
class VxIpcError : public base::VxException {
 public:
  VxIpcError(const VxIfIPC* connection, const std::string& place, const std::string& text);
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

class VxIpcErrorClosed : public VxIpcError {
 public:
  using VxIpcError::VxIpcError;
};

class VxIpcErrorClosedByPeer : public VxIpcErrorClosed {
 public:
  using VxIpcErrorClosed::VxIpcErrorClosed;
};

}  // namespace ipc
}  // namespace vexil
