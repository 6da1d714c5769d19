// Turns a server spec list into one established connection: parses the
// list, explores its datagram endpoints, then connects to the stream
// endpoints one after the other and reports one result upward.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <list>
#include <string>

#include "net2/discovery/explorer.h"
#include "net2/layer_events.h"
#include "net2/transport_layer.h"

namespace net2 {

class discovery_layer : public boost::enable_shared_from_this<discovery_layer>,
                        public transport_layer_events,
                        boost::noncopyable {
 public:
  static boost::shared_ptr<discovery_layer> create(boost::asio::io_service& io, const layer_settings& settings);
  ~discovery_layer() override;

  void set_events_handler(const boost::weak_ptr<discovery_layer_events>& events);
  // Starts a connect to the first usable server of specs; the result comes
  // as exactly one on_connected (connection_refused when nothing could be
  // connected). Never raises for a list that yields nothing.
  void async_connect(const std::string& specs);
  // Connects again with the endpoints already known.
  void async_reconnect();
  // Gives up the endpoint whose connect is under way (a server that never
  // answers): the next endpoint is tried at once, or, with none left, the
  // refusal is reported as for a failed connect. True when another
  // endpoint's connect has started; false when no connect was under way or
  // none is left. On the link's strand, like the connect results.
  bool give_up_connect();
  void disconnect();
  // The transport's connection number, and a drop of that connection only.
  std::uint64_t connection_id();
  void disconnect_connection(std::uint64_t id);
  // The requests of queue that no connection takes are released unsent.
  void async_send(request_queue& queue, const boost::function<void()>& done);
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  std::string name();
  std::string remote_endpoint(bool prefix, bool resolve, bool port);
  void get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures, unsigned& send_failures);
  transport_layer::strand_ptr get_strand();
  void set_discovery_settings(const discovery::explorer::settings& settings);
  void attach_socket(const stream_socket& socket);
  std::size_t get_explorers_count();

  void on_connected(const boost::system::error_code& ec) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& queue) override;

 private:
  discovery_layer(boost::asio::io_service& io, const layer_settings& settings);

  void clear();
  void parse_and_start();
  void parse_token(const std::string& spec);
  void connect_next(bool reparse);
  void on_explorer_result(const boost::optional<discovery::explorer::record>& record,
                          const boost::system::error_code& ec, const boost::shared_ptr<discovery::explorer>& which);
  void report_refused();

  boost::asio::io_service& io_service_;
  discovery::explorer::settings explorer_settings_;
  boost::shared_ptr<transport_layer> transport_;
  boost::weak_ptr<discovery_layer_events> events_;
  boost::mutex mutex_;
  std::list<stream_endpoint> stream_endpoints_;
  std::list<stream_endpoint>::iterator current_;
  std::list<boost::shared_ptr<discovery::explorer> > explorers_;
  std::string spec_list_;
  bool connecting_;
  // Connect requests (async_connect, attach_socket) so far.
  std::uint64_t requests_;
};

}  // namespace net2
