// Address objects of IPC connections.
#pragma once

#include <cstddef>
#include <string>

#include <sys/socket.h>

namespace vexil {
namespace ipc {

enum VxIpcAddressDomain { kIpcDomainNone = 0, kIpcDomainUnix = 1, kIpcDomainInet = 2 };

class VxIpcAddress {
 public:
  // Only stores the text. Parse is pure virtual and cannot run from here, so an address built from
  // a spec needs a separate Parse call, as in VxIpcFactory::CreateAddress.
  VxIpcAddress(const std::string& text, VxIpcAddressDomain domain) : m_text(text), m_domain(domain) {}
  virtual ~VxIpcAddress() {}

  virtual bool Parse() = 0;
  virtual bool RebuildText() = 0;
  virtual std::string ToString() const { return m_text; }
  virtual const std::string& GetText() const { return m_text; }
  virtual VxIpcAddressDomain GetDomain() const { return m_domain; }
  virtual std::size_t GetNativeSize() const = 0;
  virtual VxIpcAddress* Clone() const = 0;
  // The text is replaced before it is parsed, so a false result leaves the rejected text in place.
  virtual bool SetText(const std::string& text) {
    m_text = text;
    return Parse();
  }
  virtual bool GetLocalSocketAddress(int fd) = 0;
  virtual bool GetRemoteSocketAddress(int fd) = 0;
  virtual bool SetNative(const void* bytes, std::size_t length) = 0;

 protected:
  // Protected so that an address cannot be sliced through the base; Clone copies one of unknown
  // concrete type.
  VxIpcAddress(const VxIpcAddress&) = default;
  VxIpcAddress& operator=(const VxIpcAddress&) = default;

  std::string m_text;
  VxIpcAddressDomain m_domain;
};

class VxSocketAddress : public VxIpcAddress {
 public:
  using VxIpcAddress::VxIpcAddress;
  virtual const struct sockaddr* GetNative() const = 0;
};

}  // namespace ipc
}  // namespace vexil
