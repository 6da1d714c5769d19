// Stream socket connections: the socket operations shared by the UNIX-domain
// and the TCP connection classes.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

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
  void Receive(const boost::asio::mutable_buffer& buffer, const base::VxTimeout& timeout) override;
  bool SendFile(const std::string& path, std::uint64_t offset, std::uint64_t length,
                const base::VxTimeout& timeout) override;
  void Close() override;
  std::int32_t GetHandle() const override;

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
  boost::asio::posix::stream_descriptor m_descriptor;

 private:
  void check_result(const std::string& place, const boost::system::error_code& ec,
                    const base::VxTimeout& timeout);
};

}  // namespace ipc
}  // namespace vexil
