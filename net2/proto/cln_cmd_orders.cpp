#include "net2/proto/client_cmd_handlers.h"

namespace net2 {
namespace proto {
namespace a2s {

void register_order_cmd_handlers() {}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
