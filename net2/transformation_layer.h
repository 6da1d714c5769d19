// The layer between the text protocol and the discovery layer: collects the
// queues to send, cuts large requests into pieces, passes them through the
// outgoing filter chain in batches of about the batch limit (one batch on
// the wire at a time, each ending with a flush of the chain), and passes
// received queues through the incoming chain in reverse order.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "net2/discovery_layer.h"
#include "net2/filters.h"
#include "net2/layer_events.h"

namespace net2 {

class transformation_layer_events {
 public:
  virtual void on_connected(const boost::system::error_code& ec) = 0;
  virtual void on_disconnected() = 0;
  // Decoded received bytes.
  virtual void on_data_arrived(request_queue& queue) = 0;
  // The received bytes cannot be decoded; the connection ends.
  virtual void on_violation(const char* text) = 0;
  // Byte counts of one received queue.
  virtual void on_incoming_traffic(unsigned long received, unsigned long decoded) {
    (void)received;
    (void)decoded;
  }
  // Byte counts of one batch.
  virtual void on_outcoming_traffic(unsigned long handed_in, unsigned long sent) {
    (void)handed_in;
    (void)sent;
  }
  virtual ~transformation_layer_events() {}
};

class transformation_layer : public boost::enable_shared_from_this<transformation_layer>,
                             public discovery_layer_events,
                             boost::noncopyable {
 public:
  class internal_error : public std::runtime_error {
   public:
    explicit internal_error(const std::string& text) : std::runtime_error(text) {}
  };

  static boost::shared_ptr<transformation_layer> create(boost::asio::io_service& io,
                                                        const layer_settings& settings);
  ~transformation_layer() override;

  void set_events_handler(const boost::weak_ptr<transformation_layer_events>& events);

  // Takes queue over. An error while sending resets the layer, drops the
  // connection and reaches the caller. Past the settings' send queue limit,
  // when the batch on the wire has made no progress for the stall limit (or
  // the backlog passes the limit by more than the request that first
  // crossed it and a quarter of the limit), the queue is dropped with
  // everything still waiting, and the connection ends as a violation by the
  // peer.
  void async_send(request_queue& queue);
  void async_send(request_queue&& queue) { async_send(queue); }

  // An incoming filter applies from the next received queue; an outgoing
  // one to every request not yet taken into a batch.
  void add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter);
  void add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter);
  // Each removes the chain's last filter; the chain must not be empty.
  void remove_incoming_filter();
  void remove_outcoming_filter();
  void remove_all_filters();

  std::string name();
  void disconnect();
  std::uint64_t connection_id();
  void disconnect_connection(std::uint64_t id);
  void get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures, unsigned& send_failures);
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  transport_layer::strand_ptr get_strand();
  std::string remote_endpoint(bool prefix, bool resolve, bool port);
  void async_connect(const std::string& specs);
  void async_reconnect();
  // The discovery layer's: the next endpoint instead of an unanswered one.
  bool give_up_connect();
  void attach_socket(const stream_socket& socket);
  void set_discovery_settings(const discovery::explorer::settings& settings);
  // Takes effect for what is sent from now on.
  void set_send_queue_limit(std::uint64_t bytes);

  void on_connected(const boost::system::error_code& ec) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& queue) override;

 private:
  transformation_layer(boost::asio::io_service& io, const layer_settings& settings);

  // Under the send lock: whether a request of charge bytes that takes the
  // queue past the limit is the agent's own backlog, sent while the peer
  // takes what is written.
  bool taking_backlog(std::uint64_t charge, std::uint64_t limit);
  request_queue get_next_request();
  void transform_and_send();
  void on_send_done(unsigned long batch);
  void reset();
  // Reports the violation and ends the connection, on the strand.
  void end_overflowed_connection(std::uint64_t limit);
  bool waiting() const { return cutting_ || !in_before_transforming_.empty(); }

  boost::asio::io_service& io_service_;
  layer_settings settings_;
  std::vector<boost::shared_ptr<outcoming_filter> > out_filters_;
  std::vector<boost::shared_ptr<incoming_filter> > in_filters_;
  // The request being cut: pieces on the wire share it, so its bytes stay
  // valid until every write that refers to them has ended.
  boost::shared_ptr<request_queue> cutting_;
  std::size_t piece_offset_;
  request_queue in_before_transforming_;
  request_queue untransformed_;
  request_queue assembly_;
  std::size_t batch_bytes_;
  bool in_flight_;
  // Tells a late completion of a batch dropped by a reset from the current
  // one.
  unsigned long batch_number_;
  // What waits to be taken into a batch, as the send queue limit counts it.
  std::uint64_t queued_;
  // The charge of the request that took the queue past the limit, until
  // the queue is back within it.
  std::uint64_t crossing_;
  // When the wire last made progress: a batch completed, or one was handed
  // down with none on the wire.
  boost::posix_time::ptime last_progress_;
  // The limit was passed on this connection: later sends are dropped until
  // it has ended.
  bool overflowed_;
  boost::recursive_mutex send_mutex_;
  boost::mutex receive_mutex_;
  boost::shared_ptr<discovery_layer> discovery_;
  boost::weak_ptr<transformation_layer_events> events_;
  boost::mutex events_mutex_;
};

}  // namespace net2
