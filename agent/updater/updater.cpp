// The updater's factory and its link to the server's orders: announcements
// of new product revisions and forced updates arrive as signals of the
// protocol client that the connector owns.
#include "agent/interfaces/updater.h"

#include <boost/pointer_cast.hpp>

#include "agent/updater/updater_subsystem.h"
#include "net2/proto/client.h"

namespace upd {

std::vector<file_state_t> announced_files(const std::vector<net2::proto::a2s::file_state_t>& files) {
  std::vector<file_state_t> out;
  out.reserve(files.size());
  for (const net2::proto::a2s::file_state_t& f : files) {
    file_state_t s;
    s.name = f.name;
    s.size = f.size;
    s.digest = f.digest;
    out.push_back(s);
  }
  return out;
}

std::vector<boost::signals2::connection> connect_client_orders(
    const boost::shared_ptr<net2::proto::a2s::client_iface>& client, const boost::weak_ptr<impl_t>& impl) {
  std::vector<boost::signals2::connection> hooks;
  // Only the real client raises the server's orders; a test's recording
  // client has none to offer.
  boost::shared_ptr<net2::proto::a2s::client> real = boost::dynamic_pointer_cast<net2::proto::a2s::client>(client);
  if (!real) return hooks;
  // Both run on the connection's thread and only hand the order to the
  // updater's strand; the client may outlive the updater.
  hooks.push_back(real->on_force_update.connect([impl](net2::proto::a2s::update_mode_ mode) {
    if (boost::shared_ptr<impl_t> i = impl.lock()) i->on_force_update(static_cast<int>(mode));
  }));
  hooks.push_back(real->on_snf_update.connect(
      [impl](const std::string& product, unsigned long revision, int value,
             std::vector<net2::proto::a2s::file_state_t>& files) {
        if (boost::shared_ptr<impl_t> i = impl.lock())
          i->on_snf_update(product, revision, value, announced_files(files));
      }));
  return hooks;
}

}  // namespace upd

updater_t* updater_t::create(agent_t& agent) { return new upd::updater_subsystem_t(agent, upd::updater_options_t()); }
