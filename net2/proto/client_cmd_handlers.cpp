#include "net2/proto/client_cmd_handlers.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "net2/proto/app_layer_base.h"

namespace net2 {
namespace proto {
namespace a2s {

void raise_cmd_violation(int line, const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  char small[256];
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, fmt, args);
  std::string text;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  va_end(args);
  text_protocol_error_shell_t e(text);
  e.make_reason("client_cmd_handlers", line, nullptr);
  throw e;
}

boost::shared_ptr<async_cmd> awaited_request_for(client& c, const char* word) {
  boost::shared_ptr<async_cmd> request = awaited_request<async_cmd>(c, word);
  if (request->expected_reply_word() != word) CLN_CMD_VIOLATION("unexpected %s", word);
  return request;
}

void complete_request(client& c, async_cmd& request) {
  request.done = true;
  c.fire_got_reply();
}

namespace cln_cmd {

// Every word the vocabulary lacks, also a known word in other letter case:
// a violation at its header, so nothing after it in the same data is
// dispatched.
class cmd_unknown_t : public cmd_handler_base<cmd_unknown_t, client, true> {
 public:
  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                 const boost::iterator_range<char*>& params) override {
    store_header(seq, word, body_size, params);
    // A word cut out of a line joined by other blanks than spaces may hold
    // the whole line: it is logged and sent back masked.
    CLN_CMD_VIOLATION("unknown command %s", loggable_line(word_).c_str());
  }
  void execute() {}
};

}  // namespace cln_cmd

void register_client_cmd_handlers() {
  cln_cmd::cmd_unknown_t::register_handler();
  register_reply_cmd_handlers();
  register_notice_cmd_handlers();
  register_order_cmd_handlers();
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
