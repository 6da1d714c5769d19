// The server's vocabulary as the agent's protocol client understands it.
// Every handler class joins the client's table through one of the functions
// below; the client calls register_client_cmd_handlers() once, before its
// first instance takes handlers from the table.
//
// Handlers report a server command that is malformed or out of turn with
// CLN_CMD_VIOLATION: the agent then sends VIOLATION with the text and closes
// the connection. A parameter that does not decode (a number, %-quoting,
// rights or settings text) is a violation as well, named by the command
// framework. Any other exception out of a handler, and whatever a listener
// throws, closes the connection without a VIOLATION line.
#pragma once

#include <boost/shared_ptr.hpp>

#include "kern/exceptions.h"
#include "net2/proto/async_cmd.h"
#include "net2/proto/client.h"

namespace net2 {
namespace proto {
namespace a2s {

// All of the client's words, and the handler of words it does not know.
void register_client_cmd_handlers();

// Replies to the agent's requests: configurations, rights, install list,
// schedule, time and acceptances.
void register_reply_cmd_handlers();
// Change notices, OFFLINE, SRS_UPDATE, quarantine and message words.
void register_notice_cmd_handlers();
// Scan, update, uninstall, reboot and expiration orders.
void register_order_cmd_handlers();

// Throws text_protocol_error_shell_t with the formatted text; its reason
// names the handlers as its source, at the given line.
[[noreturn]] void raise_cmd_violation(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The pending request a reply `word` answers, when it is a T. A reply with
// no request pending, or with one of another class, is the server's fault:
// "unexpected WORD".
template <class T = async_cmd>
boost::shared_ptr<T> awaited_request(client& c, const char* word);

// The same for a reply that also must be the word the pending request
// waits for (CONFIG for GETCONFIG, ...).
boost::shared_ptr<async_cmd> awaited_request_for(client& c, const char* word);

// The pending request is answered: done, and the requests held back behind
// it go out.
void complete_request(client& c, async_cmd& request);

}  // namespace a2s
}  // namespace proto
}  // namespace net2

// raise_cmd_violation at this line:
//   CLN_CMD_VIOLATION("invalid number of parameters in %s command", "OFFLINE");
#define CLN_CMD_VIOLATION(...) ::net2::proto::a2s::raise_cmd_violation(__LINE__, __VA_ARGS__)

namespace net2 {
namespace proto {
namespace a2s {

template <class T>
boost::shared_ptr<T> awaited_request(client& c, const char* word) {
  boost::shared_ptr<T> request = c.get_cur_cmd<T>();
  if (!request) CLN_CMD_VIOLATION("unexpected %s", word);
  return request;
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
