// Declares the runner of the IPC library's io_service without Asio's
// headers, for headers that only pass a runner along.
#pragma once

#include <boost/shared_ptr.hpp>

namespace boost {
namespace asio {
class const_buffer;
class mutable_buffer;
}  // namespace asio
}  // namespace boost

namespace vexil {
namespace ipc {

struct io_service_runner_t;
typedef boost::shared_ptr<io_service_runner_t> io_service_runner_ptr;

}  // namespace ipc
}  // namespace vexil
