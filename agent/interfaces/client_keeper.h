// Keeps track of the local components connected to the agent: which run of
// which application each connection belongs to, what configuration and
// rights it was told, and its notification link.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "agent/core/app_config.h"
#include "agent/core/subsystem.h"
#include "agent/interfaces/stat_source.h"
#include "kern/rights.h"

class client_keeper_t : public subsystem_base_t<ck_name> {
 public:
  // A component connected on the descriptor: an empty record for it.
  virtual void client_connected(int fd) = 0;
  // The connection on the descriptor is being dropped: its record goes.
  virtual void client_disconnected(int fd) = 0;
  // The component told who it is (IAm). False when the start of its run
  // was to be reported to the server and the report was not taken.
  virtual bool client_identified(int fd, int app_id, int pid, const std::string& user,
                                 const std::string& cmdline) = 0;
  // The component's configuration, or with diff what changed since this
  // connection last got it.
  virtual boost::shared_ptr<app_config_t> get_config(int fd, int app_id, const std::string& component,
                                                     bool diff, int pid) = 0;
  // How many bytes the answer to a Config request for the component can
  // take at most, told before the answer is made: the name is read by the
  // rule get_config reads it by, a failure's bound is its header's, and
  // with diff the keys a connection may be told are gone count too. With
  // `parameters`, how many parameters making that answer holds at once at
  // most (a differences answer holds its own and their copy).
  virtual std::uint64_t config_answer_bound(int app_id, const std::string& component, bool diff,
                                            std::uint64_t* parameters = nullptr) = 0;
  // The component stores a configuration of its own.
  virtual void set_config(int fd, int app_id, const std::string& component, const app_config_t& config) = 0;
  // The values of the asked rights that exist.
  virtual void get_rights(int fd, const std::vector<unsigned>& ids, rights_t& out) = 0;
  // The component listens for notifications on the socket at path.
  virtual void subscribe(int fd, const std::string& path) = 0;
  // The component monitor started or stopped an application.
  virtual void app_started(int app_id, int pid, const std::string& user, const std::string& cmdline) = 0;
  virtual void app_stopped(int app_id, int pid) = 0;
  // Whose statistics the connection reports.
  virtual void stat_source(int fd, stat_source_t& out) = 0;
};

// New, not yet configured; the caller takes the first reference.
client_keeper_t* create_client_keeper(agent_t& agent);
