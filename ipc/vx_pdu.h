// Data units of the IPC protocol: big-endian values written to a buffer and
// pushed as one send; reads take their bytes straight from the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/vx_ipc.h"
#include "ipc/vx_time.h"

namespace vexil {
namespace ipc {

// Defines the message unit that IPC code fills, sends and reads, first as an abstract interface
// and then as VxDdpUnit, the implementation built on one connection. A sender gathers values with
// the Add calls, can look at the gathered bytes through GetData, and hands them over with Push or
// Flush. A receiver calls the Get methods in the order in which the peer wrote the values. The
// connection and the deadline are set on the unit and kept in it, while m_buffer holds the
// outgoing side.
class VxPDU {
 public:
  virtual ~VxPDU() {}
  virtual bool SetConnection(const VxIfIPCPtr& connection) = 0;
  virtual VxIfIPCPtr GetConnection() const = 0;
  virtual bool SetDeadline(const base::VxDeadline& deadline) = 0;
  virtual bool Clear() = 0;
  virtual bool Push() = 0;
  virtual bool Flush() = 0;
  virtual const std::string& GetData() const = 0;
  virtual bool AddBool(unsigned char value) = 0;
  virtual bool AddInt32(std::int32_t value) = 0;
  virtual bool AddInt64(std::int64_t value) = 0;
  virtual bool AddString(const std::string& text) = 0;
  virtual bool AddString(const char* data, std::size_t length) = 0;
  virtual bool AddVector(const std::vector<std::string>& list) = 0;
  virtual bool AddBuffer(const std::string& bytes) = 0;
  virtual bool AddBuffer(const void* data, std::size_t length) = 0;
  virtual bool AddFile(const std::string& path, bool local) = 0;
  // Offset and length are 64 bits wide, so a range beyond 4 GiB of a file can be named.
  virtual bool PushFile(const std::string& path, std::uint64_t offset, std::uint64_t length) = 0;
  virtual bool AddStringFromFile(const std::string& path) = 0;
  // The other unit arrives as a const reference to the interface, so GetData is the way to its
  // bytes, whatever class it has.
  virtual bool AddUnit(const VxPDU& other) = 0;
  virtual bool Reserved1() = 0;
  virtual bool Reserved2() = 0;
  virtual bool GetBool() = 0;
  // The result is the value itself, so no return value is left over to report a failed read.
  virtual std::int32_t GetInt32() = 0;
  virtual std::int64_t GetInt64() = 0;
  virtual std::string GetString() = 0;
  virtual void GetVector(std::vector<std::string>& list) = 0;
  virtual bool GetBuffer(void* data, std::size_t size) = 0;
  virtual bool GetBuffer(std::string& bytes) = 0;
  virtual bool Reserved3() = 0;
  virtual std::string GetLocalAddressAsString() const = 0;
  virtual std::string GetRemoteAddressAsString() const = 0;
};

class VxDdpUnit : public VxPDU {
 public:
  // Bounds on what a peer may announce: a longer string or a longer list is
  // refused with VxParameterError before anything is allocated for it.
  static constexpr std::uint32_t kMaxStringLength = 64u * 1024 * 1024;
  // This limits the number of elements, not bytes: 1024 * 1024 allows 1048576 strings, and the
  // length of a string has its own bound of 67108864 bytes.
  static constexpr std::uint32_t kMaxVectorCount = 1024u * 1024;
  // Announced sizes are never reserved beyond this; data grows as it arrives.
  static constexpr std::size_t kReadChunk = 64 * 1024;

  VxDdpUnit();
  ~VxDdpUnit() override;

  bool SetConnection(const VxIfIPCPtr& connection) override;
  VxIfIPCPtr GetConnection() const override { return m_connection; }
  bool SetDeadline(const base::VxDeadline& deadline) override;
  bool Clear() override;
  bool Push() override;
  // Flush has no behaviour of its own, so a change to Push changes both.
  bool Flush() override { return Push(); }
  // The reference is to the live buffer, so a caller that needs the bytes after the unit changes
  // must copy them.
  const std::string& GetData() const override { return m_buffer; }
  bool AddBool(unsigned char value) override;
  bool AddInt32(std::int32_t value) override;
  bool AddInt64(std::int64_t value) override;
  bool AddString(const std::string& text) override;
  bool AddString(const char* data, std::size_t length) override;
  bool AddVector(const std::vector<std::string>& list) override;
  bool AddBuffer(const std::string& bytes) override;
  bool AddBuffer(const void* data, std::size_t length) override;
  bool AddFile(const std::string& path, bool local) override;
  bool PushFile(const std::string& path, std::uint64_t offset, std::uint64_t length) override;
  bool AddStringFromFile(const std::string& path) override;
  bool AddUnit(const VxPDU& other) override;
  // The reserved slots do nothing and report success, here and in the two methods like it below.
  bool Reserved1() override { return true; }
  bool Reserved2() override { return true; }
  bool GetBool() override;
  std::int32_t GetInt32() override;
  std::int64_t GetInt64() override;
  std::string GetString() override;
  void GetVector(std::vector<std::string>& list) override;
  bool GetBuffer(void* data, std::size_t size) override;
  bool GetBuffer(std::string& bytes) override;
  bool Reserved3() override { return true; }
  std::string GetLocalAddressAsString() const override;
  std::string GetRemoteAddressAsString() const override;

 private:
  const VxIfIPCPtr& Need(const char* place) const;
  void Read(void* data, std::size_t size);
  std::int32_t ReadInt32(const char* place);

  std::string m_buffer;
  VxIfIPCPtr m_connection;
  base::VxDeadline m_deadline;
};

}  // namespace ipc
}  // namespace vexil
