// Telling from the bytes a connection has received so far whether a whole
// request has arrived, without decoding it. The server reads ahead on a
// connection and gives a request to a worker only once it is whole, so no
// worker ever waits for a slow or silent client; the same walk bounds what
// one request may announce before anything is kept for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace vexil {
namespace ipc {

// Bounds on one request a peer sends; the defaults are the data unit's own.
struct VxRequestLimits {
  // What one request decodes into: the bytes of its texts plus a fixed
  // charge per text and per list element (VxRequestBudget's measure).
  std::uint32_t request_size = 64u << 20;
  // Bytes of one name (any text of a request but a configuration value).
  std::uint32_t text_size = 64u << 20;
  // Elements of one list of a request.
  std::uint32_t records = 1024u * 1024;
};

// Walks the fields of one request over the bytes received so far, in the
// order the request's server reads them. A field that goes on past those
// bytes ends the walk with Short; a text or list announced beyond the limits
// ends it with VxParameterError naming the field, the same error the server
// raises for it, before anything is kept for it.
class VxRequestScan {
 public:
  // The request goes on past the bytes received so far.
  struct Short {};
  // What each text and each list element is charged besides its bytes.
  static constexpr std::uint64_t kElementCharge = 16;

  VxRequestScan(const char* data, std::size_t size, const VxRequestLimits& limits);

  // Names the request in the errors of its bounds ("IAmServer").
  void SetOwner(const char* owner) { m_owner = owner; }
  std::int32_t Int32();
  // A name, bounded by the name limit, and a configuration value, bounded
  // only by what the whole request may decode into.
  void Text(const char* field) { Bytes(field, true); }
  void Value(const char* field) { Bytes(field, false); }
  // A list count taken as unsigned; every element takes at least
  // `min_bytes` on the wire.
  std::uint32_t Count(const char* field, std::size_t min_bytes);

  // Bytes walked so far.
  std::size_t Used() const { return m_pos; }
  // After Short: the request takes at least this many bytes.
  std::size_t Needed() const { return m_needed; }
  // What the request decodes into, in the measure of its size bound (after
  // Short: what the fields announced so far decode into).
  std::uint64_t Decoded() const { return m_decoded; }

 private:
  void Bytes(const char* field, bool name);
  // Takes `bytes` more, or throws Short.
  void Take(std::size_t bytes);
  void Charge(std::uint64_t bytes, const char* field, std::uint64_t announced);
  void Refuse(const char* field, std::uint64_t announced) const;

  const char* m_data;
  std::size_t m_size;
  VxRequestLimits m_limits;
  const char* m_owner = "ServerSession";
  std::size_t m_pos = 0;
  // The smallest size the lists announced so far leave the request.
  std::uint64_t m_floor = 0;
  std::size_t m_needed = 0;
  std::uint64_t m_decoded = 0;
};

// What the bytes received on a connection hold.
struct VxFrame {
  enum Kind {
    kShort,    // a request has begun and is not whole yet
    kWhole,    // a whole request of `size` bytes, its command id included
    kUnknown,  // a request whose layout the server does not know: served as it comes
    kRefused,  // a request over a bound: `error`, raised after its first `size` bytes
  };
  Kind kind = kShort;
  std::size_t size = 0;
  // kShort: the request takes at least this many bytes, its id included.
  std::size_t needed = 0;
  // kWhole: what the request decodes into, in the measure of its size bound;
  // kShort: what the fields announced so far decode into.
  std::uint64_t decoded = 0;
  std::exception_ptr error;

  static VxFrame Whole(std::size_t size, std::uint64_t decoded) {
    VxFrame f;
    f.kind = kWhole;
    f.size = size;
    f.decoded = decoded;
    return f;
  }
  static VxFrame ShortOf(std::size_t needed, std::uint64_t decoded = 0) {
    VxFrame f;
    f.needed = needed;
    f.decoded = decoded;
    return f;
  }
  static VxFrame Unknown() {
    VxFrame f;
    f.kind = kUnknown;
    return f;
  }
  static VxFrame Refused(std::size_t size, std::exception_ptr error) {
    VxFrame f;
    f.kind = kRefused;
    f.size = size;
    f.error = error;
    return f;
  }
};

// Frames the bytes received on a connection (data, size) under the limits.
typedef std::function<VxFrame(const char* data, std::size_t size, const VxRequestLimits& limits)> VxRequestFramer;

}  // namespace ipc
}  // namespace vexil
