// UNIX-domain addresses ("local:" / "unix:" specs) and connections.
#pragma once

#include <sys/types.h>

#include "ipc/vx_socket.h"
#include "platform/unix_addr.h"

namespace vexil {
namespace ipc {

class VxUnixSocketAddress : public VxSocketAddress {
 public:
  explicit VxUnixSocketAddress(const std::string& text);
  // Copies another UNIX-domain address; anything else gives an empty one of domain 0.
  explicit VxUnixSocketAddress(const VxIpcAddress* other);

  bool Parse() override;
  bool RebuildText() override;
  std::size_t GetNativeSize() const override;
  VxIpcAddress* Clone() const override;
  bool GetLocalSocketAddress(int fd) override;
  bool GetRemoteSocketAddress(int fd) override;
  bool SetNative(const void* bytes, std::size_t length) override;
  const struct sockaddr* GetNative() const override;
  virtual const char* GetPath();

 private:
  VxUnixSocketAddress(const VxUnixSocketAddress&) = default;

  platform::unix_endpoint_t m_endpoint;
  std::string m_path;
};

class VxUnixSocket : public VxSocket {
 public:
  explicit VxUnixSocket(const io_service_runner_ptr& runner);
  ~VxUnixSocket() override;

  bool Create() override;
  void Close() override;
  VxIfIPCPtr Clone() const override;
  bool GetLocalSocketAddress() override;
  bool GetRemoteSocketAddress() override;
  virtual bool IsStalled();
  // The mode the socket file is created with by a server-side Create
  // (0770 unless set), whatever the umask.
  virtual void SetMode(std::uint16_t mode) { m_mode = mode; }
  // The path of its socket file; null without a local address.
  const char* LocalPath();

 private:
  void Unlink();

  bool m_owns_file;
  std::uint16_t m_mode;
};

}  // namespace ipc
}  // namespace vexil
