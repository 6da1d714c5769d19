/*
 * Collects outgoing values in a memory buffer and reads incoming ones straight from the
 * connection. The Add calls append big-endian numbers and strings with their length in front, and
 * Push sends what has gathered. Calls that send file contents push the buffer first and then
 * stream the file. The bytes carry no type marks, so the Get calls must follow the order and types
 * the sender used. Both directions share one connection and one deadline.
 */
#include "ipc/vx_pdu.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>

#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::ErrnoText;
using base::LogClass;
using base::VxException;
using base::VxParameterError;
using base::VxSystemError;

namespace {

// Writes the highest byte first: 258 in four bytes gives 00 00 01 02.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Sizes travel in 32-bit fields; anything from 2^31 on cannot be represented.
const std::uint64_t kMaxWireSize = 0x7FFFFFFF;

}  // namespace

VxDdpUnit::VxDdpUnit() : m_deadline(base::kTimeoutInfinite) {}

VxDdpUnit::~VxDdpUnit() {}

bool VxDdpUnit::SetConnection(const VxIfIPCPtr& connection) {
  m_connection = connection;
  return true;
}

bool VxDdpUnit::SetDeadline(const base::VxDeadline& deadline) {
  m_deadline = deadline;
  return true;
}

// Drops the unsent bytes only; connection and deadline stay.
bool VxDdpUnit::Clear() {
  m_buffer.clear();
  return true;
}

// Gives the connection or throws, with place naming the call in the error.
const VxIfIPCPtr& VxDdpUnit::Need(const char* place) const {
  if (!m_connection) throw VxParameterError(place, "connection", "null");
  return m_connection;
}

bool VxDdpUnit::Push() {
  const VxIfIPCPtr& c = Need("DdpUnit::Push");
  // The deadline covers the whole exchange, so each step gets only the time left. The buffer is
  // emptied after the send has returned; if that throws, the bytes are still held.
  c->SendBuffer(m_buffer, m_deadline.Remaining());
  m_buffer.clear();
  return true;
}

// Takes four bytes with the value in the last, the form of a 32-bit number, which is how GetBool
// reads it.
bool VxDdpUnit::AddBool(unsigned char value) {
  const char bytes[4] = {0, 0, 0, static_cast<char>(value)};
  m_buffer.append(bytes, 4);
  return true;
}

bool VxDdpUnit::AddInt32(std::int32_t value) {
  put_be(m_buffer, static_cast<std::uint32_t>(value), 4);
  return true;
}

bool VxDdpUnit::AddInt64(std::int64_t value) {
  put_be(m_buffer, static_cast<std::uint64_t>(value), 8);
  return true;
}

bool VxDdpUnit::AddString(const std::string& text) { return AddString(text.data(), text.size()); }

// "abc" becomes 00 00 00 03 61 62 63, with no terminator. A text too long is refused before
// anything is appended.
bool VxDdpUnit::AddString(const char* data, std::size_t length) {
  if (length > kMaxWireSize) return false;  // would not fit the length field
  AddInt32(static_cast<std::int32_t>(length));
  if (length) m_buffer.append(data, length);
  return true;
}

// The count goes first, then each string with its own length: "a" and an empty string give the
// numbers 2 and 1, the byte 61, and the number 0.
bool VxDdpUnit::AddVector(const std::vector<std::string>& list) {
  if (list.size() > kMaxWireSize) return false;
  if (!AddInt32(static_cast<std::int32_t>(list.size()))) return false;
  for (const std::string& s : list)
    if (!AddString(s)) return false;
  return true;
}

bool VxDdpUnit::AddBuffer(const std::string& bytes) { return AddBuffer(bytes.data(), bytes.size()); }

// Appends raw bytes without a length, so the reader must know the size by other means.
bool VxDdpUnit::AddBuffer(const void* data, std::size_t length) {
  if (length) m_buffer.append(static_cast<const char*>(data), length);
  return true;
}

bool VxDdpUnit::AddUnit(const VxPDU& other) {
  m_buffer += other.GetData();
  return true;
}

// Sends name, size and contents; in local mode a size of 0 stands after the name and no contents
// follow.
bool VxDdpUnit::AddFile(const std::string& path, bool local) {
  m_buffer.reserve(m_buffer.size() + 4 + path.size() + 4);
  if (!AddString(path)) throw VxException("AddFile: AddString");
  if (local) {
    if (!AddInt32(0)) throw VxException("AddFile: AddInt32 in local mode");
    return true;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Kept at once, as building and writing the log line may change errno.
    const int e = errno;
    VX_IPC_LOG(LogClass::kError, "AddFile(" + path + " " + "0" + ") - failed to stat file: " + ErrnoText(e));
    throw VxSystemError("AddFile(" + path + ")", e);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxWireSize || !AddInt32(static_cast<std::int32_t>(size))) throw VxException("AddFile: AddInt32");
  // SendFile goes directly to the connection, so name and size must leave first or the contents
  // would overtake them. Push also throws without a connection, which makes the use of
  // m_connection below valid.
  Push();
  if (!m_connection->SendFile(path, 0, size, m_deadline.Remaining())) throw VxException("AddFile: SendFile");
  return true;
}

bool VxDdpUnit::PushFile(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  Push();
  return m_connection->SendFile(path, offset, length, m_deadline.Remaining());
}

// On the wire this is an ordinary string, length and then contents, so GetString can read it
// within its limit.
bool VxDdpUnit::AddStringFromFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    VX_IPC_LOG(LogClass::kError, "AddStringFromFile(" + path + ") - failed to stat file: " + ErrnoText(e));
    throw VxSystemError("AddStringFromFile(" + path + ")", e);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxWireSize || !AddInt32(static_cast<std::int32_t>(size)))
    throw VxException("AddStringFromFile: AddInt32");
  Push();
  if (!m_connection->SendFile(path, 0, size, m_deadline.Remaining()))
    throw VxException("AddStringFromFile: SendFile");
  return true;
}

// Uses m_connection untested; every caller checks it first.
void VxDdpUnit::Read(void* data, std::size_t size) {
  // Bytes the connection already holds need no time: the clock is read only
  // for a receive that may have to wait.
  const base::VxTimeout timeout = m_connection->BufferedInput() >= size
                                      ? base::VxTimeout(0, base::VxTimeout::kMilliseconds)
                                      : m_deadline.Remaining();
  m_connection->Receive(boost::asio::mutable_buffer(data, size), timeout);
}

std::int32_t VxDdpUnit::ReadInt32(const char* place) {
  Need(place);
  unsigned char b[4];
  Read(b, 4);
  // Each byte is widened to unsigned before the shift, as 0x80 or more moved up by 24 would not
  // fit a signed int.
  const std::uint32_t v = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
                          (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
  return static_cast<std::int32_t>(v);
}

std::int32_t VxDdpUnit::GetInt32() { return ReadInt32("DdpUnit::GetInt32"); }

bool VxDdpUnit::GetBool() { return ReadInt32("DdpUnit::GetInt32") != 0; }

std::int64_t VxDdpUnit::GetInt64() {
  Need("DdpUnit::GetInt64");
  unsigned char b[8];
  Read(b, 8);
  std::uint64_t v = 0;
  // Each step moves the earlier bytes up by eight bits, so the first byte read ends as the
  // highest.
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<std::int64_t>(v);
}

std::string VxDdpUnit::GetString() {
  // Read as unsigned so that one upper limit also catches negative lengths: -1 turns into
  // 4294967295.
  const std::uint32_t n = static_cast<std::uint32_t>(ReadInt32("DdpUnit::GetString"));
  if (n > kMaxStringLength) throw VxParameterError("DdpUnit::GetString", "length", std::to_string(n));
  std::string out;
  if (n == 0) {
    char dummy;
    m_connection->Receive(boost::asio::mutable_buffer(&dummy, 0), m_deadline.Remaining());
    return out;
  }
  // Grow with what arrives, not with what was announced.
  std::size_t got = 0;
  while (got < n) {
    const std::size_t chunk = std::min<std::size_t>(n - got, kReadChunk);
    out.resize(got + chunk);
    Read(&out[got], chunk);
    got += chunk;
  }
  return out;
}

void VxDdpUnit::GetVector(std::vector<std::string>& list) {
  const std::uint32_t c = static_cast<std::uint32_t>(ReadInt32("DdpUnit::GetVector"));
  // Emptied before the count is judged, so a refused count leaves no old items behind.
  list.clear();
  if (c > kMaxVectorCount) throw VxParameterError("DdpUnit::GetVector", "count", std::to_string(c));
  // Reserves for 1024 items at most, whatever count was announced; beyond that the list grows as
  // items arrive.
  list.reserve(std::min<std::size_t>(c, 1024));
  // The items together are held to the limit of one string, so that one
  // malformed unit cannot take more memory than a single large string.
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < c; ++i) {
    list.push_back(GetString());
    total += list.back().size();
    // Tested after each item, so the total can pass the limit by at most one string before the
    // call throws.
    if (total > kMaxStringLength)
      throw VxParameterError("DdpUnit::GetVector", "length", std::to_string(total));
  }
}

bool VxDdpUnit::GetBuffer(void* data, std::size_t size) {
  const std::string place = "DdpUnit::GetBuffer(" + std::to_string(size) + ")";
  if (!data) throw VxParameterError(place, "buffer");
  if (!m_connection) throw VxParameterError(place, "connection", "null");
  Read(data, size);
  return true;
}

// The size of bytes on entry says how many to read.
bool VxDdpUnit::GetBuffer(std::string& bytes) {
  const std::string place = "DdpUnit::GetBuffer(" + std::to_string(bytes.size()) + ")";
  if (!m_connection) throw VxParameterError(place, "connection", "null");
  // Read into a separate string and swapped in at the end, so a failed receive leaves the caller's
  // bytes as they were.
  std::string in(bytes.size(), '\0');
  if (!in.empty()) Read(&in[0], in.size());
  bytes.swap(in);
  return true;
}

std::string VxDdpUnit::GetLocalAddressAsString() const {
  return Need("DdpUnit::GetLocalAddressAsString")->GetLocalAddressText();
}

std::string VxDdpUnit::GetRemoteAddressAsString() const {
  return Need("DdpUnit::GetRemoteAddressAsString")->GetRemoteAddressText();
}

}  // namespace ipc
}  // namespace vexil
