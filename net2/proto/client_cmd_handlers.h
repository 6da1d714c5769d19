// The server's vocabulary as the agent's protocol client understands it.
// Every handler class joins the client's table through one of the functions
// below; the client calls register_client_cmd_handlers() once, before its
// first instance takes handlers from the table.
#pragma once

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

}  // namespace a2s
}  // namespace proto
}  // namespace net2
