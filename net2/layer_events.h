// What the layers of the server link share: the upward event interfaces and
// the settings record that travels down the stack when it is built.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

#include "net2/discovery/explorer_settings.h"
#include "net2/request_queue.h"

namespace net2 {

// Events of the transport layer's connections, received by the layer above.
class transport_layer_events {
 public:
  // A connect attempt has ended; an empty code means connected.
  virtual void on_connected(const boost::system::error_code& ec) = 0;
  // An established connection has ended, whatever the cause.
  virtual void on_disconnected() = 0;
  // Bytes have arrived; the receiver may move the requests out.
  virtual void on_data_arrived(request_queue& queue) = 0;
  virtual ~transport_layer_events() {}
};

// The same events, passed up by the discovery layer.
class discovery_layer_events : public transport_layer_events {};

struct layer_settings {
  layer_settings()
      : idle_timeout(boost::posix_time::seconds(60)),
        read_buffer_size(8192),
        send_via_strand(false),
        piece_size(8192),
        numbered_lines(true),
        send_queue_limit(32u << 20),
        send_stall_limit(boost::posix_time::seconds(5)) {
    explorer_settings.m_timeout = boost::posix_time::seconds(3);
    explorer_settings.m_retries = 3;
    explorer_settings.m_stop_when_found = false;
  }

  // Allowed silence on a connection; pos_infin means none.
  boost::posix_time::time_duration idle_timeout;
  std::uint64_t read_buffer_size;
  // Send completions run through the connection strand.
  bool send_via_strand;
  discovery::explorer_settings explorer_settings;
  // Largest piece an outgoing request is cut into above the transport; 0:
  // not cut.
  std::uint64_t piece_size;
  bool numbered_lines;
  // Most bytes that may wait to be sent on one connection, each request
  // counted with send_request_overhead on top of its bytes (what keeping a
  // small request costs besides its bytes). A peer that lets more pile up
  // (it sends and does not read) has its connection ended as a violation.
  std::uint64_t send_queue_limit;
  // How long the batch on the wire may make no progress before a send queue
  // past its limit counts as the peer's fault: while the peer takes what is
  // written, the agent's own backlog (one report larger than the limit, and
  // the small ones behind it) is sent, up to a quarter of the limit past
  // the request that first crossed it. Zero: any batch still on the wire
  // counts.
  boost::posix_time::time_duration send_stall_limit;
  static constexpr std::uint64_t send_request_overhead = 128;
};

}  // namespace net2
