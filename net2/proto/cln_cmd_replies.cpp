// Handlers of the server's replies to the agent's requests. Each one takes
// the pending request, completes it, then hands the reply's content to the
// client's signals.
#include "net2/proto/cln_cmd_replies.h"

#include <boost/lexical_cast.hpp>

#include <string>
#include <vector>

#include "kern/logger.h"
#include "kern/rights.h"
#include "kern/timestamp.h"
#include "net2/proto/a2s_commands.h"
#include "net2/proto/app_layer_base.h"
#include "net2/proto/client.h"
#include "net2/proto/client_cmd_handlers.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {

namespace {
constexpr std::int64_t ticks_per_second = 100000000;

std::int64_t magnitude(std::int64_t v) {
  if (v == INT64_MIN) return INT64_MAX;
  return v < 0 ? -v : v;
}
}  // namespace

time_verdict_t judge_time_offset(std::int64_t half, std::int64_t offset) {
  const std::int64_t distance = magnitude(offset);
  if (distance < half) return time_verdict_t::within_half_rtt;
  if (distance < ticks_per_second) return time_verdict_t::too_small;
  return time_verdict_t::report;
}

std::string ticks_as_micros(std::int64_t ticks) {
  std::int64_t micros = ticks / 100;
  if (micros == 0 && ticks != 0) micros = ticks < 0 ? -1 : 1;
  return std::to_string(micros);
}

namespace cln_cmd {

namespace {

template <class Cmd>
using reply_base = cmd_handler_base<Cmd, client>;

}  // namespace

class cmd_config : public reply_base<cmd_config> {
 public:
  static constexpr const char* command_word = "CONFIG";
  void execute() {
    std::vector<std::string> params = split_params(params_);
    if (params.size() < 2) CLN_CMD_VIOLATION("invalid number of parameters in CONFIG command");
    const boost::shared_ptr<async_cmd> request = awaited_request_for(*layer(), command_word);
    unsigned int first = 0, second = 0;
    try {
      first = boost::lexical_cast<unsigned int>(params[0]);
      second = boost::lexical_cast<unsigned int>(params[1]);
    } catch (const boost::bad_lexical_cast&) {
      CLN_CMD_VIOLATION("cannot convert first two CONFIG parameters to numbers");
    }
    params.erase(params.begin(), params.begin() + 2);
    complete_request(*layer(), *request);
    layer()->on_config(first, second, params);
  }
};

class cmd_install_list : public reply_base<cmd_install_list> {
 public:
  static constexpr const char* command_word = "INSTALLLIST";
  void execute() {
    std::vector<std::string> items = split_params(params_);
    const boost::shared_ptr<async_cmd> request = awaited_request_for(*layer(), command_word);
    complete_request(*layer(), *request);
    layer()->on_install_list(items);
  }
};

class cmd_schedule : public reply_base<cmd_schedule> {
 public:
  static constexpr const char* command_word = "SCHEDULE";
  void execute() {
    const boost::shared_ptr<async_cmd> request = awaited_request_for(*layer(), command_word);
    complete_request(*layer(), *request);
    layer()->on_schedule(std::string(params_.begin(), params_.end()));
  }
};

class cmd_rights : public reply_base<cmd_rights> {
 public:
  static constexpr const char* command_word = "RIGHTS";
  void execute() {
    const boost::shared_ptr<async_cmd> request = awaited_request_for(*layer(), command_word);
    complete_request(*layer(), *request);
    // The loader decodes its tokens itself; a text it refuses is a
    // violation, after the request was completed.
    rights_t rights;
    rights.load(std::string(params_.begin(), params_.end()));
    layer()->on_rights(rights);
  }
};

// The acceptance words complete whatever is pending, whatever reply word it
// named: JOBEXECUTED names none.
class cmd_accepted : public reply_base<cmd_accepted> {
 public:
  static constexpr const char* command_word = "ACCEPTED";
  void execute() {
    const boost::shared_ptr<async_cmd> request = awaited_request(*layer(), command_word);
    complete_request(*layer(), *request);
  }
};

// "FAILED" in place of "OK" still answers the request: the server got the
// data and will not take it again.
class cmd_config_accepted : public reply_base<cmd_config_accepted> {
 public:
  static constexpr const char* command_word = "CONFIGACCEPTED";
  void execute() {
    split_params(params_);
    const boost::shared_ptr<async_cmd> request = awaited_request(*layer(), command_word);
    complete_request(*layer(), *request);
  }
};

class cmd_environment_accepted : public reply_base<cmd_environment_accepted> {
 public:
  static constexpr const char* command_word = "ENVIRONMENTACCEPTED";
  void execute() {
    const std::vector<std::string> params = split_params(params_);
    const boost::shared_ptr<async_cmd> request = awaited_request(*layer(), command_word);
    if (!params.empty() && params[0] == "FAILED" && layer()->on_options_check_failed)
      layer()->on_options_check_failed(params.size() > 1 ? params[1] : std::string());
    complete_request(*layer(), *request);
  }
};

// One time exchange is three GETTIME/TIME round trips of one request. The
// clock is never set here: a far-off clock is only reported.
class cmd_time : public reply_base<cmd_time> {
 public:
  static constexpr const char* command_word = "TIME";
  void execute() {
    const std::vector<std::string> params = split_params(params_);
    if (params.size() < 2) CLN_CMD_VIOLATION("invalid number of parameters in TIME command");
    const boost::shared_ptr<commands::time_sync> request = awaited_request<commands::time_sync>(*layer(), command_word);
    std::int64_t sent = 0, server = 0;
    try {
      sent = boost::lexical_cast<std::int64_t>(params[0]);
      server = boost::lexical_cast<std::int64_t>(params[1]);
    } catch (const boost::bad_lexical_cast&) {
      CLN_CMD_VIOLATION("bad TIME command params");
    }
    request->add_sample(sent);
    if (!request->is_complete()) {
      // Held back while this answer is pending, sent anew (with a fresh
      // time) once it is completed.
      layer()->process_async_cmd(request);
      layer()->fire_got_reply();
      return;
    }
    const std::int64_t now = request->now().ticks();
    const std::int64_t half = request->average_half_rtt();
    request->done = true;
    KERN_LOG(LL_DEBUG, "[A2sClient] Timesync. Server UTC time is %s. Client UTC time is %s",
             timestamp_t::from_ticks(server).str().c_str(), timestamp_t::from_ticks(sent).str().c_str());
    // Positive when the agent's clock is ahead.
    const std::int64_t offset = saturating_sub_ticks(now, server);
    KERN_LOG(LL_DEBUG, "[A2SClient] Timesync. RTT is %s mks, offset is %s mks", ticks_as_micros(half).c_str(),
             ticks_as_micros(offset).c_str());
    switch (judge_time_offset(half, offset)) {
      case time_verdict_t::within_half_rtt:
        KERN_LOG(LL_DEBUG3, "[A2SClient] Timesync. Offset is less than half of RTT, keep time as is");
        break;
      case time_verdict_t::too_small:
        KERN_LOG(LL_DEBUG3, "[A2SClient] Timesync. Offset is too small, keep time as is");
        break;
      case time_verdict_t::report:
        layer()->on_time_offset(static_cast<long>(offset));
        break;
    }
    layer()->fire_got_reply();
  }
};

}  // namespace cln_cmd

void register_reply_cmd_handlers() {
  cln_cmd::cmd_accepted::register_handler();
  cln_cmd::cmd_config_accepted::register_handler();
  cln_cmd::cmd_config::register_handler();
  cln_cmd::cmd_install_list::register_handler();
  cln_cmd::cmd_rights::register_handler();
  cln_cmd::cmd_schedule::register_handler();
  cln_cmd::cmd_time::register_handler();
  cln_cmd::cmd_environment_accepted::register_handler();
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
