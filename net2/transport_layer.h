// The lowest layer of the server link: at most one current connection to a
// server (TCP or unix stream, or an in-process loop), the strand on which the
// link's completions run, and the traffic totals of all its connections.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <string>

#include "net2/endpoints.h"
#include "net2/layer_events.h"
#include "net2/request_queue.h"

namespace net2 {

class transport_layer : public boost::enable_shared_from_this<transport_layer>, boost::noncopyable {
 public:
  typedef boost::shared_ptr<boost::asio::io_service::strand> strand_ptr;

  // One connection of the layer.
  class impl_iface {
   public:
    virtual ~impl_iface() {}
    // Takes over every request of queue and sends them; done (when set)
    // runs once the whole queue has been written.
    virtual void async_send(request_queue& queue, boost::function<void()> done) = 0;
    virtual std::string name() = 0;
    virtual std::string remote_endpoint(bool prefix, bool resolve, bool port) = 0;
    virtual void set_idle_timeout(const boost::posix_time::time_duration& timeout) = 0;
    // The counters since the previous call; each is reset to zero.
    virtual void take_counters(unsigned& reads, unsigned& sends, unsigned& read_failures,
                               unsigned& send_failures) = 0;
    // The layer has let go of the connection: from now on it passes no data
    // and no connect result up.
    virtual void unhook() = 0;
  };

  template <class Protocol>
  class impl;
  class loop_impl;

  static boost::shared_ptr<transport_layer> create(boost::asio::io_service& io, const layer_settings& settings);
  ~transport_layer();

  // Only connections created afterwards report to the new receiver.
  void set_events_handler(const boost::weak_ptr<transport_layer_events>& events);
  strand_ptr get_strand() const { return strand_; }

  // Replaces the current connection by a new one and starts its connect;
  // the result arrives as on_connected.
  void async_connect(const stream_endpoint& endpoint);
  // Replaces the current connection by one around a connected socket; no
  // on_connected follows.
  void attach_socket(const stream_socket& socket);
  // Installs a loop connection: what is sent comes back as received data.
  void connect_loop();
  // Folds the counters and drops the current connection.
  void disconnect();
  // The number of the current (or, without one, the latest) connection;
  // every connection the layer installs gets the next number, 0: none yet.
  std::uint64_t connection_id();
  // Drops the current connection only while it is the one numbered id: a
  // late request about an earlier connection leaves a newer one alone.
  void disconnect_connection(std::uint64_t id);
  // Without a connection the queue stays with the caller and done never runs.
  void async_send(request_queue& queue, const boost::function<void()>& done);
  // Stored for later connections and passed to the current one.
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  // The current connection's name, or "<unbounded>".
  std::string name();
  std::string remote_endpoint(bool prefix, bool resolve, bool port);
  void get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures, unsigned& send_failures);

  // A connection's own failure: drops it when it is still the current one.
  void disconnect_impl(const impl_iface* which);

 private:
  transport_layer(boost::asio::io_service& io, const layer_settings& settings);

  template <class Protocol>
  void connect_stream(const typename Protocol::endpoint& endpoint);
  template <class Protocol>
  void attach_stream(const boost::shared_ptr<typename Protocol::socket>& socket);
  // Takes the current connection out (under the mutex) and returns it so
  // that the caller releases it after unlocking.
  boost::shared_ptr<impl_iface> unhook_current(bool fold);
  // Under the mutex: makes c the current connection with the next number.
  void install(const boost::shared_ptr<impl_iface>& c);
  void fold_counters();

  struct connect_visitor;
  struct attach_visitor;

  boost::asio::io_service& io_service_;
  strand_ptr strand_;
  boost::posix_time::time_duration idle_timeout_;
  std::uint64_t read_buffer_size_;
  bool send_via_strand_;
  boost::shared_ptr<impl_iface> impl_;
  std::uint64_t impl_id_;
  boost::recursive_mutex mutex_;
  boost::weak_ptr<transport_layer_events> events_;
  unsigned reads_;
  unsigned sends_;
  unsigned read_failures_;
  unsigned send_failures_;
};

}  // namespace net2
