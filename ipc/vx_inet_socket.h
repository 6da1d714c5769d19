// TCP addresses ("inet:" port "@" host specs) and connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "ipc/vx_socket.h"

namespace vexil {
namespace ipc {

// A TCP address kept both as text and as an endpoint ready for system calls. Parse goes from text
// to endpoint, SetNative from native bytes to endpoint and text.
class VxInetSocketAddress : public VxSocketAddress {
 public:
  explicit VxInetSocketAddress(const std::string& text);

  bool Parse() override;
  bool RebuildText() override;
  std::size_t GetNativeSize() const override;
  VxIpcAddress* Clone() const override;
  bool GetLocalSocketAddress(int fd) override;
  bool GetRemoteSocketAddress(int fd) override;
  bool SetNative(const void* bytes, std::size_t length) override;
  const struct sockaddr* GetNative() const override;
  virtual bool SetHost(const std::string& host, bool resolve);
  virtual bool SetPort(const std::string& port);
  // With false, accepts only a numeric m_host and does no lookup; with true, asks the resolver.
  // The port is kept either way.
  virtual bool Resolve(bool resolve);
  virtual const std::string& GetHost() const { return m_host; }

  const boost::asio::ip::tcp::endpoint& GetEndpoint() const { return m_endpoint; }

 private:
  // Private, so that copies are made through Clone.
  VxInetSocketAddress(const VxInetSocketAddress&) = default;
  std::string EndpointText() const;

  boost::asio::ip::tcp::endpoint m_endpoint;
  // Set by SetHost alone; SetNative leaves it unchanged.
  std::string m_host;
};

// Adds to VxSocket the TCP way of creating a socket and its address type.
class VxInetSocket : public VxSocket {
 public:
  explicit VxInetSocket(const io_service_runner_ptr& runner);
  ~VxInetSocket() override;

  bool Create() override;
  VxIfIPCPtr Clone() const override;
  void PrepareAccepted(const VxSocket& listener) override;
  bool GetLocalSocketAddress() override;
  bool GetRemoteSocketAddress() override;
};

}  // namespace ipc
}  // namespace vexil
