/*
 * Holds the behaviour connections share whatever their transport: their description, expiry and
 * error text. Describe feeds both logs and VxIpcError.
 */
#include "ipc/vx_ipc.h"

#include <boost/asio/buffer.hpp>

namespace vexil {
namespace ipc {

// This default sends from the string's own storage and leaves `bytes` filled; an override may take
// the storage instead.
void VxIfIPC::SendBuffer(std::string& bytes, const base::VxTimeout& timeout) {
  Send(boost::asio::const_buffer(bytes.data(), bytes.size()), timeout);
}

VxIPC::VxIPC(const io_service_runner_ptr& runner)
    : m_runner(runner),
      m_listening(false),
      m_server_side(false),
      m_open(false),
      m_permanent(false),
      m_expiry(base::kTimeoutInfinite) {}

VxIPC::~VxIPC() {
  m_remote.reset();
  m_local.reset();
  m_runner.reset();
}

std::string VxIPC::Describe() const {
  std::string out;
  if (m_listening) out += "a listening ";
  out += "connection (fd->";
  const std::int32_t h = GetHandle();
  out += h == -1 ? std::string("invalid") : std::to_string(h);
  if (m_local) out += ", local->" + GetLocalAddressText();
  // The peer is named by its role: a server-side connection shows "client->", a client-side one
  // "server->".
  if (m_remote) out += std::string(m_server_side ? ", client->" : ", server->") + GetRemoteAddressText();
  out += ")";
  return out;
}

void VxIPC::RenewExpiry(std::int32_t seconds) {
  // A permanent connection keeps the expiry it had.
  if (m_permanent) return;
  m_expiry.SetNow();
  m_expiry += base::VxTimeout(seconds, base::VxTimeout::kSeconds);
}

std::string VxIPC::AddressToString(const VxIpcAddressPtr& address) const {
  if (!address || address->GetText().empty()) return "*";
  return address->GetText();
}

// The description is copied into the message now, so the error stays readable after the connection
// is gone.
VxIpcError::VxIpcError(const VxIfIPC* connection, const std::string& place, const std::string& text)
    : base::VxException(std::string()),
      m_message(place + (connection ? connection->Describe() : std::string()) + text) {}

}  // namespace ipc
}  // namespace vexil
