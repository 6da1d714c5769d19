/*
 * Turns queued commands into numbered lines for the transformation layer and feeds the bytes
 * coming back to a parser, whose findings return through parser_owner_t and leave as signals.
 * Injected lines take the same way through a second, short-lived parser that shares the receive
 * counter. Sending is serialized by a mutex, while the receive counter belongs to the connection's
 * strand. Counters and parser start afresh with each connection, and ignore_input silences the
 * parser's reports until then.
 */
#include "net2/proto/text_protocol_layer.h"

#include <cstdio>
#include <cstring>

#include "kern/exceptions.h"
#include "kern/textutil.h"
#include "net2/detail/log.h"

namespace net2 {
namespace proto {

namespace {

// For misuse by the calling code, as opposed to a protocol error caused by the peer.
[[noreturn]] void broken(const char* text) { KERN_THROW(BUG_exception_shell_t, "%s", text); }

// Destroys the injected parser however the injection ends.
struct injected_parser_guard_t {
  // Refers to the layer's own pointer, so the reset also makes it null again, which inject_cmd and
  // set_body_writer test.
  std::unique_ptr<cmd_parser>& parser;
  ~injected_parser_guard_t() { parser.reset(); }
};

}  // namespace

std::string text_protocol_layer::parser_owner_t::name() { return layer_.name(); }

// Handed out by reference, so the main and the injected parser work on one counter.
std::uint32_t& text_protocol_layer::parser_owner_t::receive_counter() { return layer_.receive_counter_; }

void text_protocol_layer::parser_owner_t::on_header(std::uint32_t number, const std::string& word,
                                                    const body_size_t& size, const param_range_t& params) {
  // Tested in every report, because a listener may call ignore_input while the parser is still in
  // the middle of a block.
  if (layer_.input_ignored_) return;
  layer_.header_signal(number, word, size, params);
}

void text_protocol_layer::parser_owner_t::on_body_piece(std::uint64_t expected, std::uint64_t received) {
  if (layer_.input_ignored_) return;
  layer_.body_piece_signal(static_cast<unsigned long>(expected), static_cast<unsigned long>(received));
}

void text_protocol_layer::parser_owner_t::on_all_arrived(std::uint32_t number, const std::string& word,
                                                         const body_size_t& size, const param_range_t& params,
                                                         std::vector<char>& body) {
  if (layer_.input_ignored_) return;
  layer_.all_arrived_signal(number, word, size, params, body);
}

void text_protocol_layer::parser_owner_t::on_violation(const char* text) {
  if (layer_.input_ignored_) return;
  layer_.violation_signal(text);
}

text_protocol_layer::text_protocol_layer(boost::asio::io_service& io, const layer_settings& settings)
    : settings_(settings),
      lower_(transformation_layer::create(io, settings)),
      owner_(*this),
      receive_counter_(0),
      input_ignored_(false),
      send_counter_(0),
      parser_(new cmd_parser(owner_, settings.numbered_lines, "rcv")) {}

boost::shared_ptr<text_protocol_layer> text_protocol_layer::create(boost::asio::io_service& io,
                                                                   const layer_settings& settings) {
  boost::shared_ptr<text_protocol_layer> l(new text_protocol_layer(io, settings));
  // This cannot be done in the constructor, where no shared_ptr to the layer exists yet. The weak
  // pointer avoids a cycle, as the layer owns lower_.
  l->lower_->set_events_handler(boost::weak_ptr<transformation_layer_events>(l));
  return l;
}

text_protocol_layer::~text_protocol_layer() {
  // The parsers go first: they refer to owner_, whose name() still asks lower_.
  injected_cmd_parser_.reset();
  parser_.reset();
  lower_.reset();
}

unsigned int text_protocol_layer::async_send(request_queue& queue) {
  // An empty queue is refused before a number is taken, so it leaves no gap in the numbering.
  if (queue.data_size() == 0) broken("data.data_size()");
  boost::mutex::scoped_lock lock(send_mutex_);
  unsigned int number = 0;
  if (settings_.numbered_lines) {
    // fetch_add returns the old value, so the first command of a connection gets 0 and the next
    // one 1.
    number = send_counter_.fetch_add(1);
    // The number travels as a small request of its own: the command's
    // bytes are not copied.
    char text[16];
    // At most ten digits, a space and the closing NUL, 12 bytes in all, so the text fits.
    const int n = std::snprintf(text, sizeof text, "%u ", number);
    queue.prepend(make_cloned_request(text, static_cast<std::size_t>(n), request_queue::callback_t()));
  }
  // Logged before the hand-over, since the lower layer takes the queue over. The number is already
  // in front and shows in the log.
  log_sent(queue);
  lower_->async_send(queue);
  return number;
}

void text_protocol_layer::log_sent(const request_queue& queue) {
  if (!root_log_enabled(LL_TRACE3)) return;
  // The header line only: the body is never logged.
  std::string line;
  // The header line may be spread over several requests, so pieces are joined up to the first CR:
  // "7 " followed by "STOP\r\n" gives "7 STOP".
  for (request_queue::request* r = queue.first(); r; r = r->next()) {
    const boost::asio::const_buffer b = r->const_buffer();
    const char* p = static_cast<const char*>(b.data());
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', b.size()));
    line.append(p, cr ? cr : p + b.size());
    if (cr) break;
  }
  // Its parameters may be what a local client named (a user, a path), or
  // the id a registration reply granted.
  KERN_LOG(LL_TRACE3, "[Layer/TextProto] %s: snd <%s>", name().c_str(), loggable_sent_line(line).c_str());
}

void text_protocol_layer::inject_cmd(const std::string& line) {
  // A nested injection would replace the parser that is still running, so it is refused.
  if (injected_cmd_parser_) broken("\"Only one recursive call allowed\" && !injected_cmd_parser_");
  injected_cmd_parser_.reset(new cmd_parser(owner_, false, "inj"));
  injected_parser_guard_t guard{injected_cmd_parser_};
  // A listener's protocol error is reported by the parser and ends the
  // injection there.
  if (injected_cmd_parser_->process(line.data(), line.size())) injected_cmd_parser_->process("\r\n", 2);
}

void text_protocol_layer::set_body_writer(const boost::shared_ptr<writer_iface>& writer) {
  // While an injection runs, the header being handled is the injected one, so the writer belongs
  // to that parser.
  if (injected_cmd_parser_)
    injected_cmd_parser_->set_body_writer(writer);
  else
    parser_->set_body_writer(writer);
}

void text_protocol_layer::async_connect(const std::string& specs) { lower_->async_connect(specs); }
void text_protocol_layer::async_reconnect() { lower_->async_reconnect(); }
void text_protocol_layer::disconnect() { lower_->disconnect(); }
bool text_protocol_layer::give_up_connect() { return lower_->give_up_connect(); }
std::uint64_t text_protocol_layer::connection_id() { return lower_->connection_id(); }
void text_protocol_layer::disconnect_connection(std::uint64_t id) { lower_->disconnect_connection(id); }
void text_protocol_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  lower_->set_idle_timeout(timeout);
}
std::string text_protocol_layer::name() { return lower_->name(); }
transport_layer::strand_ptr text_protocol_layer::get_strand() { return lower_->get_strand(); }
void text_protocol_layer::add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter) {
  lower_->add_incoming_filter(filter);
}
void text_protocol_layer::add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter) {
  lower_->add_outcoming_filter(filter);
}
void text_protocol_layer::remove_incoming_filter() { lower_->remove_incoming_filter(); }
void text_protocol_layer::remove_outcoming_filter() { lower_->remove_outcoming_filter(); }
void text_protocol_layer::remove_all_filters() { lower_->remove_all_filters(); }
void text_protocol_layer::set_discovery_settings(const discovery::explorer::settings& settings) {
  lower_->set_discovery_settings(settings);
}
void text_protocol_layer::set_send_queue_limit(std::uint64_t bytes) { lower_->set_send_queue_limit(bytes); }
void text_protocol_layer::attach_socket(const stream_socket& socket) { lower_->attach_socket(socket); }
void text_protocol_layer::get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures,
                                         unsigned& send_failures) {
  lower_->get_statistics(reads, sends, read_failures, send_failures);
}
std::string text_protocol_layer::remote_endpoint(bool prefix, bool resolve, bool port) {
  return lower_->remote_endpoint(prefix, resolve, port);
}

void text_protocol_layer::on_connected(const boost::system::error_code& ec) {
  // Parser and flag are restored before the signal, so listeners start with a fresh receiving
  // side.
  parser_->reset();
  input_ignored_ = false;
  connected_signal(ec);
}

void text_protocol_layer::on_disconnected() {
  // Both counters return to zero before the listeners hear of the disconnect, so numbering starts
  // again at 0 for the next connection.
  send_counter_.store(0);
  receive_counter_ = 0;
  parser_->reset();
  input_ignored_ = false;
  disconnected_signal();
}

void text_protocol_layer::on_data_arrived(request_queue& queue) {
  // The flag is checked before each block, so ignore_input called from a listener also drops the
  // remaining blocks of this delivery.
  for (request_queue::request* r = queue.first(); r && !input_ignored_; r = r->next()) {
    const boost::asio::const_buffer b = r->const_buffer();
    // After a listener's protocol error the rest of this delivery is
    // dropped.
    if (!parser_->process(static_cast<const char*>(b.data()), b.size())) return;
  }
}

// A violation found by the layer below leaves through the same signal as one found by the parser,
// and is likewise dropped once input is ignored.
void text_protocol_layer::on_violation(const char* text) {
  if (input_ignored_) return;
  violation_signal(text);
}

void text_protocol_layer::on_incoming_traffic(unsigned long received, unsigned long decoded) {
  incoming_traffic_signal(received, decoded);
}

void text_protocol_layer::on_outcoming_traffic(unsigned long handed_in, unsigned long sent) {
  outcoming_traffic_signal(handed_in, sent);
}

}  // namespace proto
}  // namespace net2
