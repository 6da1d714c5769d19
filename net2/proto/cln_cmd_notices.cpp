// The server's change notices, OFFLINE, the update file data (SRS_UPDATE)
// and the quarantine, message and grouping words. The notices make the
// client fetch again what changed; the quarantine and message words go to
// the client's callbacks, which nothing may have set.
#include <boost/lexical_cast.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <locale>
#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "net2/detail/log.h"
#include "net2/proto/a2s_commands.h"
#include "net2/proto/alive_sender.h"
#include "net2/proto/client.h"
#include "net2/proto/client_cmd_handlers.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace cln_cmd {

namespace {

bool has_line_breaks(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Whether the text protocol layer takes `line` as one complete command with
// nothing to wait for: no size field, or one that announces no body. A
// replayed line that announced a body would leave its parser waiting for
// bytes that never come.
bool is_complete_line(const std::string& line) {
  const std::locale loc;
  std::size_t end = line.size();
  while (end && std::isspace(line[end - 1], loc)) --end;
  std::size_t begin = 0;
  while (begin < end && std::isspace(line[begin], loc)) ++begin;
  if (begin == end) return false;
  const std::size_t blank = line.find(' ', begin);
  if (blank == std::string::npos || blank >= end) return true;
  const std::size_t token = blank + 1;
  std::size_t token_end = line.find(' ', token);
  if (token_end == std::string::npos || token_end > end) token_end = end;
  const std::string size_field = line.substr(token, token_end - token);
  if (size_field.empty() || size_field[0] != 'T') return true;
  return size_field == "T0";
}

}  // namespace

// ---- change notices -------------------------------------------------------

class cmd_config_changed : public cmd_handler_base<cmd_config_changed, client> {
 public:
  static constexpr const char* command_word = "CONFIGCHANGED";
  void execute() {
    const std::vector<std::string> p = split_params(params_);
    if (p.empty()) CLN_CMD_VIOLATION("invalid number of parameters in %s command", command_word);
    layer()->process_async_cmd(commands::get_config(boost::lexical_cast<unsigned>(p[0])));
  }
};

class cmd_rights_changed : public cmd_handler_base<cmd_rights_changed, client> {
 public:
  static constexpr const char* command_word = "RIGHTSCHANGED";
  void execute() { layer()->process_async_cmd(commands::get_rights()); }
};

class cmd_install_list_changed : public cmd_handler_base<cmd_install_list_changed, client> {
 public:
  static constexpr const char* command_word = "INSTALLCHANGED";
  void execute() { layer()->process_async_cmd(commands::get_install_list()); }
};

class cmd_schedule_changed : public cmd_handler_base<cmd_schedule_changed, client> {
 public:
  static constexpr const char* command_word = "SCHEDULECHANGED";
  void execute() { layer()->process_async_cmd(commands::get_schedule()); }
};

// Accepted for the server's sake; the agent's start-up is not the server's
// to change.
class cmd_set_agent_startup : public cmd_handler_base<cmd_set_agent_startup, client> {
 public:
  static constexpr const char* command_word = "SETAGENTSTARTUP";
  void execute() {}
};

// ---- OFFLINE --------------------------------------------------------------

// A command the server kept while the agent was away, replayed as if it had
// just arrived, then acknowledged. One level only: the replay shares this
// handler object, so a nested OFFLINE is refused before it can touch the
// outer command's fields.
class cmd_offline : public cmd_handler_base<cmd_offline, client> {
 public:
  static constexpr const char* command_word = "OFFLINE";

  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                 const boost::iterator_range<char*>& params) override {
    if (replaying_) CLN_CMD_VIOLATION("nested OFFLINE command");
    store_header(seq, word, body_size, params);
  }

  void execute() {
    const std::vector<std::string> p = split_params(params_);
    if (p.size() < 2) CLN_CMD_VIOLATION("invalid number of parameters in %s command", command_word);
    const std::string& id = p[0];
    const std::string& line = p[1];
    if (has_line_breaks(id) || has_line_breaks(line) || !is_complete_line(line))
      CLN_CMD_VIOLATION("invalid OFFLINE command");
    {
      struct replay_guard_t {
        bool& flag;
        ~replay_guard_t() { flag = false; }
      } guard{replaying_};
      replaying_ = true;
      layer()->inject_cmd(line);
    }
    layer()->process_async_cmd(commands::offline_done(id));
  }

 private:
  bool replaying_ = false;
};

// ---- SRS_UPDATE -----------------------------------------------------------

namespace {

// The one progress watcher of the update data handler: forwards to the
// keep-alive sender of the body being received, if any.
class keepalive_slot_t : public progress_watcher_iface {
 public:
  void set_received(unsigned long received) override {
    if (sender) sender->set_received(received);
  }
  void set_rate(unsigned long rate) override {
    if (sender) sender->set_rate(rate);
  }
  boost::shared_ptr<alive_sender> sender;
};

}  // namespace

// The bytes of the files of the pending update download, in one or more
// bodies. From protocol 2.9 on each body carries its byte range and the
// download's total size, and is acknowledged; the body whose range ends at
// the total completes the download. Older servers send a single body.
class cmd_srs_update_t : public cmd_handler_base<cmd_srs_update_t, client> {
 public:
  static constexpr const char* command_word = "SRS_UPDATE";

  cmd_srs_update_t() : keepalive_(new keepalive_slot_t) { add_progress_watcher(keepalive_); }

  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                 const boost::iterator_range<char*>& params) override {
    store_header(seq, word, body_size, params);
    // A keep-alive of an earlier body never outlives the next header.
    keepalive_->sender.reset();
    const std::vector<std::string> p = split_params(params_);
    const boost::shared_ptr<commands::update_download> download = pending_download();
    ranged_ = layer()->server_proto_ge(2, 9);
    if (ranged_ && (p.size() < 3 || p[1].empty() || p[2].empty()))
      CLN_CMD_VIOLATION("invalid number of parameters in %s command", command_word);
    if (!body_size_ || *body_size_ == 0) CLN_CMD_VIOLATION("SRS_UPDATE without body");
    if (ranged_) {
      range_text_ = p[1];
      size_text_ = p[2];
      const std::string range = range_text_.substr(1);
      const std::size_t colon = range.find(':');
      const std::string start = range.substr(0, colon);
      std::string end;
      if (colon != std::string::npos) end = range.substr(colon + 1, range.find(':', colon + 1) - colon - 1);
      range_start_ = boost::lexical_cast<std::uint64_t>(start);
      range_end_ = boost::lexical_cast<std::uint64_t>(end);
      total_ = boost::lexical_cast<std::uint64_t>(size_text_.substr(1));
    }
    if (download->writer) layer()->set_body_writer(access_tag(), download->writer);
    watch_connection_loss();
    const boost::weak_ptr<client> owner = layer()->shared_from_this();
    const client::access_tag_t tag = access_tag();
    keepalive_->sender = alive_sender::create(
        layer()->lower()->get_strand()->context(), "update",
        [owner, tag](request_queue q) {
          if (const boost::shared_ptr<client> c = owner.lock()) c->async_send(tag, q);
        },
        layer()->update_keepalive_period);
  }

  void execute() {
    keepalive_->sender.reset();
    if (ranged_) {
      cmd_builder b("ACK_RANGE", false);
      b.reserve(1 + cmd_builder::param_size(static_cast<std::uint64_t>(seq_)) + 1 +
                cmd_builder::param_size(range_text_, quote_mode::quoted) + 2);
      b.append(' ');
      b.append(static_cast<std::uint64_t>(seq_));
      b.append(' ');
      b.append(range_text_, quote_mode::quoted);
      request_queue q = b.finish();
      layer()->async_send(access_tag(), q);
      if (range_end_ != total_) return;
    }
    const boost::shared_ptr<commands::update_download> download = pending_download();
    download->done = true;
    layer()->fire_got_reply();
  }

 private:
  boost::shared_ptr<commands::update_download> pending_download() {
    return awaited_request<commands::update_download>(*layer(), command_word);
  }

  // A lost connection ends the body, and with it the keep-alive.
  void watch_connection_loss() {
    if (loss_watch_.connected()) return;
    const boost::weak_ptr<keepalive_slot_t> slot = keepalive_;
    loss_watch_ = layer()->lower()->on_connection_lost.connect([slot] {
      if (const boost::shared_ptr<keepalive_slot_t> s = slot.lock()) s->sender.reset();
    });
  }

  std::string range_text_;
  std::string size_text_;
  std::uint64_t range_start_ = 0;
  std::uint64_t range_end_ = 0;
  std::uint64_t total_ = 0;
  bool ranged_ = false;
  boost::shared_ptr<keepalive_slot_t> keepalive_;
  boost::signals2::scoped_connection loss_watch_;
};

// ---- quarantine, message and grouping words -------------------------------

namespace {

// QCLEAN, QRESCAN and QSENDFILE: two texts and a number.
void quarantine_file(const boost::iterator_range<char*>& params, const char* word,
                     const client::quarantine_file_cb_t& callback) {
  const std::vector<std::string> p = split_params(params);
  if (p.size() != 3) {
    KERN_LOG(LL_ERROR, "[A2SClient] Wrong params number in command %s", word);
    return;
  }
  if (!callback) return;
  callback(p[0], p[1], boost::lexical_cast<unsigned long>(p[2]));
}

}  // namespace

class cmd_qclean : public cmd_handler_base<cmd_qclean, client> {
 public:
  static constexpr const char* command_word = "QCLEAN";
  void execute() { quarantine_file(params_, command_word, layer()->on_qclean); }
};

class cmd_qrescan : public cmd_handler_base<cmd_qrescan, client> {
 public:
  static constexpr const char* command_word = "QRESCAN";
  void execute() { quarantine_file(params_, command_word, layer()->on_qrescan); }
};

class cmd_qsendfile : public cmd_handler_base<cmd_qsendfile, client> {
 public:
  static constexpr const char* command_word = "QSENDFILE";
  void execute() { quarantine_file(params_, command_word, layer()->on_qsendfile); }
};

class cmd_qrestore : public cmd_handler_base<cmd_qrestore, client> {
 public:
  static constexpr const char* command_word = "QRESTORE";
  void execute() {
    const std::vector<std::string> p = split_params(params_);
    if (p.size() != 4) {
      KERN_LOG(LL_ERROR, "[A2SClient] Wrong params number in command QRESTORE");
      return;
    }
    // The third parameter means nothing to the agent.
    if (layer()->on_qrestore) layer()->on_qrestore(p[0], p[1], p[3]);
  }
};

// The pair is kept from the header of every QCHANGEACK and cleared first,
// so a malformed one never repeats the previous command's pair.
class cmd_qchange_ack : public cmd_handler_base<cmd_qchange_ack, client> {
 public:
  static constexpr const char* command_word = "QCHANGEACK";

  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                 const boost::iterator_range<char*>& params) override {
    store_header(seq, word, body_size, params);
    first_.clear();
    second_.clear();
    const std::vector<std::string> p = split_params(params_);
    if (p.size() != 2) return;
    first_ = p[0];
    second_ = p[1];
  }

  void execute() {
    if (layer()->on_qchange_ack && !first_.empty() && !second_.empty()) layer()->on_qchange_ack(first_, second_);
  }

 private:
  std::string first_;
  std::string second_;
};

class cmd_qsyncreq : public cmd_handler_base<cmd_qsyncreq, client> {
 public:
  static constexpr const char* command_word = "QSYNCREQ";
  void execute() {
    if (layer()->on_qsync_request) layer()->on_qsync_request();
  }
};

class cmd_rate_group : public cmd_handler_base<cmd_rate_group, client> {
 public:
  static constexpr const char* command_word = "RATEGROUP";
  void execute() {
    const std::vector<std::string> p = split_params(params_);
    if (p.size() != 2) {
      KERN_LOG(LL_ERROR, "[A2SClient] Wrong params number in command RATEGROUP: expected 2, received: %d",
               static_cast<int>(p.size()));
      return;
    }
    if (layer()->on_rate_group) layer()->on_rate_group(p[0], p[1] == "1");
  }
};

class cmd_netinst_id_resync : public cmd_handler_base<cmd_netinst_id_resync, client> {
 public:
  static constexpr const char* command_word = "NETINSTIDRESYNC";
  void execute() {
    if (layer()->on_netinst_id_resync) layer()->on_netinst_id_resync();
  }
};

class cmd_message : public cmd_handler_base<cmd_message, client> {
 public:
  static constexpr const char* command_word = "MESSAGE";
  void execute() {
    const std::vector<std::string> p = split_params(params_);
    if (p.size() != 3) {
      KERN_LOG(LL_ERROR, "[A2SClient] Wrong params number in command MESSAGE (3 required got %lu)",
               static_cast<unsigned long>(p.size()));
      return;
    }
    if (layer()->on_message) layer()->on_message(p[0], p[1], p[2]);
  }
};

}  // namespace cln_cmd

void register_notice_cmd_handlers() {
  cln_cmd::cmd_config_changed::register_handler();
  cln_cmd::cmd_rights_changed::register_handler();
  cln_cmd::cmd_install_list_changed::register_handler();
  cln_cmd::cmd_schedule_changed::register_handler();
  cln_cmd::cmd_set_agent_startup::register_handler();
  cln_cmd::cmd_offline::register_handler();
  cln_cmd::cmd_srs_update_t::register_handler();
  cln_cmd::cmd_qclean::register_handler();
  cln_cmd::cmd_qrescan::register_handler();
  cln_cmd::cmd_qsendfile::register_handler();
  cln_cmd::cmd_qrestore::register_handler();
  cln_cmd::cmd_qchange_ack::register_handler();
  cln_cmd::cmd_qsyncreq::register_handler();
  cln_cmd::cmd_rate_group::register_handler();
  cln_cmd::cmd_netinst_id_resync::register_handler();
  cln_cmd::cmd_message::register_handler();
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
