// A connection for the IPC fuzz targets: its peer sent the fuzz input and
// then closed; what is sent to it is dropped.
#pragma once

#include <cstring>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/shared_ptr.hpp>

#include "fuzz/fuzz_target.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_ipc.h"

namespace ipc_fuzz {

using vexil::base::VxTime;
using vexil::base::VxTimeout;
using vexil::ipc::VxIfIPC;
using vexil::ipc::VxIfIPCPtr;
using vexil::ipc::VxIpcErrorClosedByPeer;

// Hands out a caller's byte buffer through the connection interface, so that readers of data units
// run without a socket. Receive copies from the buffer and moves one cursor forward; pos and
// consumed_since let a target compare what a reader took with what it expected. The remaining
// overrides give fixed answers or do nothing. The bytes are not copied, so the buffer must outlive
// the connection.
class fuzz_conn_t : public VxIfIPC {
 public:
  fuzz_conn_t(const uint8_t* data, size_t size) : m_data(data), m_size(size), m_expiry(0, 0) {}

  size_t pos() const { return m_pos; }
  // Needs from to be no greater than the current position, usually an earlier pos(); otherwise the
  // unsigned length wraps.
  std::string consumed_since(size_t from) const {
    return std::string(reinterpret_cast<const char*>(m_data) + from, m_pos - from);
  }

  void Receive(const boost::asio::mutable_buffer& buffer, const VxTimeout&) override {
    const size_t n = boost::asio::buffer_size(buffer);
    // A receive is all or nothing: with 6 bytes, the cursor at 4 and 4 wanted, the 2 left are
    // skipped, not delivered, and pos() becomes 6. The cursor never passes m_size, so the
    // subtraction cannot wrap.
    if (m_size - m_pos < n) {
      m_pos = m_size;
      throw VxIpcErrorClosedByPeer(this, "Receive ", " - connection closed by peer");
    }
    if (n) std::memcpy(boost::asio::buffer_cast<void*>(buffer), m_data + m_pos, n);
    m_pos += n;
  }
  void Send(const boost::asio::const_buffer&, const VxTimeout&) override {}
  bool Create() override { return true; }
  bool Connect(const VxTimeout&) override { return true; }
  void Listen(std::uint32_t) override {}
  VxIfIPCPtr Accept(std::uint32_t, const VxTimeout&) override { return VxIfIPCPtr(); }
  bool SendFile(const std::string&, std::uint64_t, std::uint64_t, const VxTimeout&) override { return false; }
  void Close() override {}
  std::int32_t GetHandle() const override { return -1; }
  bool IsOpen() const override { return true; }
  bool IsServerSide() const override { return true; }
  bool IsClientSide() const override { return false; }
  std::string GetLocalAddressText() const override { return "local:fuzz"; }
  // The start request handler in ipc_unit_fuzz.cpp checks for this exact text.
  std::string GetRemoteAddressText() const override { return "local:peer"; }
  std::string Describe() const override { return "[fuzz]"; }
  VxTime& GetExpiry() override { return m_expiry; }
  void RenewExpiry(std::int32_t) override {}
  void SetPermanent() override {}
  bool IsPermanent() const override { return false; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  VxTime m_expiry;
};

typedef boost::shared_ptr<fuzz_conn_t> fuzz_conn_ptr_t;

}  // namespace ipc_fuzz
