// The layer of the server link that speaks in commands: numbers every
// outgoing command line and hands it to the transformation layer below, and
// parses the decoded bytes it receives into numbered commands that it
// reports through its signals. Everything else the lower layers offer is
// passed through unchanged.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net2/filters.h"
#include "net2/layer_events.h"
#include "net2/proto/cmd_parser.h"
#include "net2/transformation_layer.h"

namespace net2 {
namespace proto {

class text_protocol_layer : public transformation_layer_events,
                            public boost::enable_shared_from_this<text_protocol_layer>,
                            boost::noncopyable {
 public:
  typedef proto::cmd_parser cmd_parser;
  typedef proto::writer_iface writer_iface;
  typedef proto::internal_parser_violation internal_parser_violation;

  // The sequence number is the receive counter minus one when raised: for
  // an injected command, the number of the last command received
  // (4294967295 when none was received on this connection). The parameter
  // range points into the parser's header buffer and is valid only while
  // the signal runs; the body size is empty when the header had no size.
  typedef boost::signals2::signal<void(unsigned int, const std::string&, boost::optional<unsigned long>,
                                       const boost::iterator_range<char*>&)>
      header_signal_t;
  typedef boost::signals2::signal<void(unsigned int, const std::string&, boost::optional<unsigned long>,
                                       const boost::iterator_range<char*>&, std::vector<char>&)>
      all_arrived_signal_t;

  boost::signals2::signal<void(const boost::system::error_code&)> connected_signal;
  boost::signals2::signal<void()> disconnected_signal;
  header_signal_t header_signal;
  all_arrived_signal_t all_arrived_signal;
  // Announced body size, bytes received so far.
  boost::signals2::signal<void(unsigned long, unsigned long)> body_piece_signal;
  // A received line that breaks the protocol, reported once; its listener
  // ends the connection (the session layer tells the server first).
  boost::signals2::signal<void(const char*)> violation_signal;
  boost::signals2::signal<void(unsigned long, unsigned long)> incoming_traffic_signal;
  boost::signals2::signal<void(unsigned long, unsigned long)> outcoming_traffic_signal;

  static boost::shared_ptr<text_protocol_layer> create(boost::asio::io_service& io, const layer_settings& settings);
  ~text_protocol_layer() override;

  // Takes the queue over (it must hold bytes), puts the command's sequence
  // number in front and hands it down; returns that number (0 without
  // numbering). Errors of the lower layer reach the caller; the number is
  // used up.
  unsigned int async_send(request_queue& queue);
  unsigned int async_send(request_queue&& queue) { return async_send(queue); }

  // Parses a command line (no number, no CR LF) as if it had been received,
  // with a parser of its own; the main parser is not touched. Allowed from
  // the handling of a received command, not from that of an injected one.
  void inject_cmd(const std::string& line);

  // The body of the command being received goes to the writer: only from a
  // header listener of a command with a body, once per command.
  void set_body_writer(const boost::shared_ptr<writer_iface>& writer);

  void async_connect(const std::string& specs);
  void async_reconnect();
  void disconnect();
  // The discovery layer's: the next endpoint instead of an unanswered one.
  bool give_up_connect();
  // The transport's number of the current connection, and a drop of that
  // connection only (a newer one is left alone).
  std::uint64_t connection_id();
  void disconnect_connection(std::uint64_t id);
  // Received data is dropped from here on, the rest of the data being
  // handled included, until the connection ends: after a violation the
  // server's further commands are not acted on.
  void ignore_input() { input_ignored_ = true; }
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  std::string name();
  transport_layer::strand_ptr get_strand();
  void add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter);
  void add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter);
  void remove_incoming_filter();
  void remove_outcoming_filter();
  void remove_all_filters();
  void set_discovery_settings(const discovery::explorer::settings& settings);
  void set_send_queue_limit(std::uint64_t bytes);
  void attach_socket(const stream_socket& socket);
  void get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures, unsigned& send_failures);
  std::string remote_endpoint(bool prefix, bool resolve, bool port);

  // Events of the transformation layer, on the connection's strand.
  void on_connected(const boost::system::error_code& ec) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& queue) override;
  void on_violation(const char* text) override;
  void on_incoming_traffic(unsigned long received, unsigned long decoded) override;
  void on_outcoming_traffic(unsigned long handed_in, unsigned long sent) override;

 private:
  // What the parsers report to and read from the layer.
  class parser_owner_t : public cmd_parser_owner {
   public:
    explicit parser_owner_t(text_protocol_layer& layer) : layer_(layer) {}
    std::string name() override;
    std::uint32_t& receive_counter() override;
    void on_header(std::uint32_t number, const std::string& word, const body_size_t& size,
                   const param_range_t& params) override;
    void on_body_piece(std::uint64_t expected, std::uint64_t received) override;
    void on_all_arrived(std::uint32_t number, const std::string& word, const body_size_t& size,
                        const param_range_t& params, std::vector<char>& body) override;
    void on_violation(const char* text) override;

   private:
    text_protocol_layer& layer_;
  };

  text_protocol_layer(boost::asio::io_service& io, const layer_settings& settings);
  void log_sent(const request_queue& queue);

  layer_settings settings_;
  boost::shared_ptr<transformation_layer> lower_;
  parser_owner_t owner_;
  // Only touched on the connection's strand.
  std::uint32_t receive_counter_;
  std::atomic<bool> input_ignored_;
  std::atomic<std::uint32_t> send_counter_;
  std::unique_ptr<cmd_parser> parser_;
  std::unique_ptr<cmd_parser> injected_cmd_parser_;
  // Numbering, logging and the hand-over of one command are one step, so
  // commands reach the layer below in the order of their numbers.
  boost::mutex send_mutex_;
};

}  // namespace proto
}  // namespace net2
