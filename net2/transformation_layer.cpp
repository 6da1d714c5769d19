#include "net2/transformation_layer.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cassert>
#include <string>

#include "kern/error_report.h"
#include "net2/detail/log.h"
#include "platform/memory.h"
#include "net2/detail/weak_binder.h"

namespace net2 {

using sys::detail::bind_weak;

namespace {

// A view on part of a request that is being cut; keeps the request alive.
class piece_request : public request_queue_request {
 public:
  piece_request(const boost::shared_ptr<request_queue>& holder, const char* data, std::size_t size)
      : request_queue_request(callback_t()), holder_(holder), data_(data), size_(size) {}
  boost::asio::const_buffer const_buffer() const override { return boost::asio::const_buffer(data_, size_); }
  operator boost::asio::mutable_buffer() override {
    return boost::asio::mutable_buffer(const_cast<char*>(data_), size_);
  }

 private:
  boost::shared_ptr<request_queue> holder_;
  const char* data_;
  std::size_t size_;
};

// Stands for a cut request in the batch that took its last piece: marked
// as sent with that batch, it marks the request, which reports when the
// last piece referring to it is released.
class cut_request_mark : public request_queue_request {
 public:
  explicit cut_request_mark(const boost::shared_ptr<request_queue>& holder)
      : request_queue_request(callback_t()), holder_(holder) {}
  ~cut_request_mark() override {
    if (is_sent() && holder_->first()) holder_->first()->mark_as_send();
  }
  boost::asio::const_buffer const_buffer() const override { return boost::asio::const_buffer(); }
  operator boost::asio::mutable_buffer() override { return boost::asio::mutable_buffer(); }

 private:
  boost::shared_ptr<request_queue> holder_;
};

void log_filter(const char* format, const std::string& name, const char* filter) {
  KERN_LOG(LL_TRACE3, format, name.c_str(), filter);
}

}  // namespace

transformation_layer::transformation_layer(boost::asio::io_service& io, const layer_settings& settings)
    : io_service_(io),
      settings_(settings),
      piece_offset_(0),
      batch_bytes_(0),
      in_flight_(false),
      batch_number_(0),
      queued_(0),
      crossing_(0),
      overflowed_(false),
      discovery_(discovery_layer::create(io, settings)) {}

boost::shared_ptr<transformation_layer> transformation_layer::create(boost::asio::io_service& io,
                                                                     const layer_settings& settings) {
  boost::shared_ptr<transformation_layer> l(new transformation_layer(io, settings));
  l->discovery_->set_events_handler(boost::weak_ptr<discovery_layer_events>(l));
  return l;
}

transformation_layer::~transformation_layer() {
  {
    boost::mutex::scoped_lock lock(events_mutex_);
    events_.reset();
  }
  discovery_.reset();
  assembly_.clear();
  untransformed_.clear();
  in_before_transforming_.clear();
  cutting_.reset();
  in_filters_.clear();
  out_filters_.clear();
}

void transformation_layer::set_events_handler(const boost::weak_ptr<transformation_layer_events>& events) {
  boost::mutex::scoped_lock lock(events_mutex_);
  events_ = events;
}

void transformation_layer::async_send(request_queue& queue) {
  try {
    request_queue dropped;
    bool first_overflow = false;
    std::uint64_t limit = 0;
    {
      boost::recursive_mutex::scoped_lock lock(send_mutex_);
      limit = settings_.send_queue_limit;
      std::uint64_t charge = 0;
      for (request_queue::request* r = queue.first(); r; r = r->next())
        charge += r->const_buffer().size() + layer_settings::send_request_overhead;
      if (overflowed_ || (queued_ + charge > limit && !taking_backlog(charge, limit))) {
        dropped = std::move(queue);
        first_overflow = !overflowed_;
        overflowed_ = true;
      } else {
        queued_ += charge;
        in_before_transforming_.append(queue);
      }
    }
    if (first_overflow) {
      // What waits is given back at once; the peer hears nothing more.
      reset();
      end_overflowed_connection(limit);
    }
    if (!dropped.empty()) return;  // released unsent here, outside the lock
    transform_and_send();
  } catch (...) {
    reset();
    discovery_->disconnect();
    throw;
  }
}

bool transformation_layer::taking_backlog(std::uint64_t charge, std::uint64_t limit) {
  // A batch on the wire that completes is the peer taking what is sent;
  // with none on the wire the next one goes down now.
  if (in_flight_ &&
      boost::posix_time::microsec_clock::universal_time() - last_progress_ >= settings_.send_stall_limit)
    return false;
  if (queued_ <= limit) {
    crossing_ = charge;
    return true;
  }
  // The requests behind the one that crossed: the agent hands its reports
  // over in bounded batches, so its own backlog stays within a quarter of
  // the limit past it; a peer that sends and does not read is cut there at
  // the latest.
  return queued_ + charge <= limit + crossing_ + limit / 4;
}

request_queue transformation_layer::get_next_request() {
  const std::size_t limit = settings_.piece_size;
  if (!cutting_) {
    assert(!in_before_transforming_.empty() && "!in_before_transforming_.empty()");
    const std::size_t length = in_before_transforming_.first()->const_buffer().size();
    if (limit == 0 || length <= limit) {
      queued_ -= std::min<std::uint64_t>(queued_, length + layer_settings::send_request_overhead);
      return in_before_transforming_.pop_front();
    }
    cutting_ = boost::make_shared<request_queue>(in_before_transforming_.pop_front());
    piece_offset_ = 0;
  }
  boost::asio::const_buffer whole = cutting_->first()->const_buffer();
  const std::size_t n = std::min<std::size_t>(limit, whole.size() - piece_offset_);
  request_queue piece(new piece_request(cutting_, static_cast<const char*>(whole.data()) + piece_offset_, n));
  piece_offset_ += n;
  // A request being cut waits until its last piece is taken.
  queued_ -= std::min<std::uint64_t>(
      queued_, n + (piece_offset_ >= whole.size() ? layer_settings::send_request_overhead : 0));
  if (piece_offset_ >= whole.size()) {
    untransformed_.append(request_queue(new cut_request_mark(cutting_)));
    cutting_.reset();
    piece_offset_ = 0;
  }
  return piece;
}

void transformation_layer::transform_and_send() {
  boost::unique_lock<boost::recursive_mutex> lock(send_mutex_);
  if (in_flight_ || !waiting()) return;
  const std::size_t limit = settings_.piece_size;
  unsigned long handed_in = 0;
  while (waiting() && (limit == 0 || batch_bytes_ < limit)) {
    request_queue chunk = get_next_request();
    handed_in += chunk.data_size();
    for (const boost::shared_ptr<outcoming_filter>& f : out_filters_) {
      request_queue next = f->process(chunk);
      untransformed_.append(chunk);
      chunk = std::move(next);
    }
    batch_bytes_ += chunk.data_size();
    assembly_.append(chunk);
  }
  if (!out_filters_.empty()) {
    request_queue data = out_filters_.front()->flush();
    for (std::size_t i = 1; i < out_filters_.size(); ++i) {
      request_queue next = out_filters_[i]->process(data);
      untransformed_.append(data);
      next.append(out_filters_[i]->flush());
      data = std::move(next);
    }
    batch_bytes_ += data.data_size();
    assembly_.append(data);
  }
  const unsigned long sent = batch_bytes_;
  in_flight_ = true;
  last_progress_ = boost::posix_time::microsec_clock::universal_time();
  batch_bytes_ = 0;
  const unsigned long number = ++batch_number_;
  request_queue batch(std::move(assembly_));
  lock.unlock();

  // Counted before the hand-down: once it is on its way, the completion
  // may assemble and report the next batch first.
  boost::shared_ptr<transformation_layer_events> events;
  {
    boost::mutex::scoped_lock l(events_mutex_);
    events = events_.lock();
  }
  if (events) events->on_outcoming_traffic(handed_in, sent);
  discovery_->async_send(batch, bind_weak<transformation_layer>(&transformation_layer::on_send_done,
                                                                shared_from_this(), number));
}

void transformation_layer::on_send_done(unsigned long batch) {
  request_queue done;
  {
    boost::recursive_mutex::scoped_lock lock(send_mutex_);
    // A batch dropped by a reset has no requests here any more.
    if (batch != batch_number_ || !in_flight_) return;
    in_flight_ = false;
    last_progress_ = boost::posix_time::microsec_clock::universal_time();
    done = std::move(untransformed_);
  }
  done.mark_all_sent();
  done.clear();
  try {
    transform_and_send();
  } catch (...) {
    const std::string line = "[Layer/Transformation] " + discovery_->name() + ": Cannot process more requests" +
                             " because of " + detail::current_exception_text();
    pretty_print_exception(LL_ERROR, nullptr, line.c_str(), nullptr);
    reset();
    discovery_->disconnect();
  }
}

void transformation_layer::reset() {
  request_queue assembly, untransformed, waiting;
  boost::shared_ptr<request_queue> cutting;
  {
    boost::recursive_mutex::scoped_lock lock(send_mutex_);
    piece_offset_ = 0;
    batch_bytes_ = 0;
    in_flight_ = false;
    ++batch_number_;
    queued_ = 0;
    crossing_ = 0;
    assembly = std::move(assembly_);
    untransformed = std::move(untransformed_);
    waiting = std::move(in_before_transforming_);
    cutting.swap(cutting_);
  }
  // Pieces still on the wire keep a cut request until its write ends; it
  // reports false then.
  assembly.clear();
  untransformed.clear();
  cutting.reset();
  waiting.clear();
}

void transformation_layer::end_overflowed_connection(std::uint64_t limit) {
  // Posted: a send may come from a command handler in the middle of the
  // received data, or from any sender's thread; the end of the connection
  // is reported on the strand like every other. A connection that has been
  // replaced meanwhile is left alone.
  const std::uint64_t connection = discovery_->connection_id();
  const boost::weak_ptr<transformation_layer> self = shared_from_this();
  get_strand()->post([self, connection, limit] {
    const boost::shared_ptr<transformation_layer> l = self.lock();
    if (!l || l->discovery_->connection_id() != connection) return;
    boost::shared_ptr<transformation_layer_events> events;
    {
      boost::mutex::scoped_lock lock(l->events_mutex_);
      events = l->events_.lock();
    }
    const std::string text =
        "the peer does not read: more than " + std::to_string(limit) + " bytes wait to be sent";
    if (events) events->on_violation(text.c_str());
    l->discovery_->disconnect_connection(connection);
  });
}

void transformation_layer::add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter) {
  {
    boost::mutex::scoped_lock lock(receive_mutex_);
    in_filters_.push_back(filter);
  }
  log_filter("[Layer/Transformation] %s: %s added to incoming stream", name(), filter->name());
}

void transformation_layer::add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter) {
  {
    boost::recursive_mutex::scoped_lock lock(send_mutex_);
    out_filters_.push_back(filter);
  }
  log_filter("[Layer/Transformation] %s: %s added to outcoming stream", name(), filter->name());
}

void transformation_layer::remove_incoming_filter() {
  boost::shared_ptr<incoming_filter> f;
  {
    boost::mutex::scoped_lock lock(receive_mutex_);
    assert(!in_filters_.empty());
    if (in_filters_.empty()) return;
    f = in_filters_.back();
    in_filters_.pop_back();
  }
  log_filter("[Layer/Transformation] %s: %s removed from incoming stream", name(), f->name());
}

void transformation_layer::remove_outcoming_filter() {
  boost::shared_ptr<outcoming_filter> f;
  {
    boost::recursive_mutex::scoped_lock lock(send_mutex_);
    assert(!out_filters_.empty());
    if (out_filters_.empty()) return;
    f = out_filters_.back();
    out_filters_.pop_back();
  }
  log_filter("[Layer/Transformation] %s: %s removed from outcoming stream", name(), f->name());
}

void transformation_layer::remove_all_filters() {
  std::vector<boost::shared_ptr<incoming_filter> > in;
  std::vector<boost::shared_ptr<outcoming_filter> > out;
  {
    boost::mutex::scoped_lock lock(receive_mutex_);
    in.swap(in_filters_);
  }
  {
    boost::recursive_mutex::scoped_lock lock(send_mutex_);
    out.swap(out_filters_);
  }
  KERN_LOG(LL_TRACE3, "[Layer/Transformation] %s: All filter removed from incoming and outcoming streams",
           name().c_str());
}

std::string transformation_layer::name() { return discovery_->name(); }
bool transformation_layer::give_up_connect() { return discovery_->give_up_connect(); }
void transformation_layer::disconnect() { discovery_->disconnect(); }
std::uint64_t transformation_layer::connection_id() { return discovery_->connection_id(); }
void transformation_layer::disconnect_connection(std::uint64_t id) { discovery_->disconnect_connection(id); }
void transformation_layer::get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures,
                                          unsigned& send_failures) {
  discovery_->get_statistics(reads, sends, read_failures, send_failures);
}
void transformation_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  discovery_->set_idle_timeout(timeout);
}
transport_layer::strand_ptr transformation_layer::get_strand() { return discovery_->get_strand(); }
std::string transformation_layer::remote_endpoint(bool prefix, bool resolve, bool port) {
  return discovery_->remote_endpoint(prefix, resolve, port);
}
void transformation_layer::async_connect(const std::string& specs) { discovery_->async_connect(specs); }
void transformation_layer::async_reconnect() { discovery_->async_reconnect(); }
void transformation_layer::attach_socket(const stream_socket& socket) { discovery_->attach_socket(socket); }
void transformation_layer::set_send_queue_limit(std::uint64_t bytes) {
  boost::recursive_mutex::scoped_lock lock(send_mutex_);
  settings_.send_queue_limit = bytes;
}

void transformation_layer::set_discovery_settings(const discovery::explorer::settings& settings) {
  discovery_->set_discovery_settings(settings);
}

void transformation_layer::on_connected(const boost::system::error_code& ec) {
  // A new connection starts with nothing in flight: a batch that a sender
  // handed down after the last disconnect went to no connection and will
  // never complete, and would hold back every later send.
  if (!ec) {
    reset();
    boost::recursive_mutex::scoped_lock lock(send_mutex_);
    overflowed_ = false;
  }
  boost::shared_ptr<transformation_layer_events> events;
  {
    boost::mutex::scoped_lock l(events_mutex_);
    events = events_.lock();
  }
  if (events) events->on_connected(ec);
}

void transformation_layer::on_disconnected() {
  reset();
  {
    boost::recursive_mutex::scoped_lock lock(send_mutex_);
    overflowed_ = false;
  }
  remove_all_filters();
  boost::shared_ptr<transformation_layer_events> events;
  {
    boost::mutex::scoped_lock l(events_mutex_);
    events = events_.lock();
  }
  if (events) events->on_disconnected();
  // What the connection held (sends that waited, a received body, the
  // filters' state) is free by now: the heap's free pages go back to the
  // system rather than staying resident until the next peak.
  platform::give_back_free_memory();
}

void transformation_layer::on_data_arrived(request_queue& queue) {
  if (queue.empty()) {
    assert(!"Empty queue from transport layer");
    return;
  }
  const unsigned long received = queue.data_size();
  request_queue data(std::move(queue));
  boost::shared_ptr<transformation_layer_events> events;
  {
    boost::mutex::scoped_lock l(events_mutex_);
    events = events_.lock();
  }
  {
    boost::mutex::scoped_lock lock(receive_mutex_);
    try {
      for (std::size_t i = in_filters_.size(); i-- > 0;) {
        request_queue next = in_filters_[i]->process(data);
        data = std::move(next);
        if (data.empty()) return;
      }
    } catch (const incoming_filter_error& e) {
      lock.unlock();
      if (events) events->on_violation(e.what());
      discovery_->disconnect();
      return;
    }
  }
  const unsigned long decoded = data.data_size();
  if (events) {
    events->on_data_arrived(data);
    events->on_incoming_traffic(received, decoded);
  }
}

}  // namespace net2
