// Factories of every command the agent sends to the server on its own
// initiative. A factory only stores its arguments; the wire form is made by
// build() for the server version stamped into the command.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "kern/timestamp.h"
#include "net2/proto/async_cmd.h"
#include "net2/proto/text_protocol_layer.h"

namespace net2 {
namespace proto {
namespace a2s {

// One product of the update registry as its state reports read it.
struct product_state_t {
  std::string name;
  std::uint64_t revision = 0;
  // 'S' after a successful update, 'F' after a failed one.
  char state = 'S';
  std::uint64_t attempted_revision = 0;
};

// Kind of a scanning child; carried as its number.
enum child_type_t : unsigned {};

namespace commands {

typedef boost::shared_ptr<async_cmd> cmd_ptr;
typedef boost::function<void(bool)> callback_t;

// Requests that wait for their reply.
cmd_ptr get_config(unsigned app);
cmd_ptr get_rights();
cmd_ptr get_install_list();
cmd_ptr get_schedule();
cmd_ptr virus(const std::string& a, const std::string& b, unsigned n1, unsigned n2, unsigned n3, unsigned n4,
              const std::string& c, const std::string& d, const std::string& e, const std::string& f,
              const callback_t& on_complete);
cmd_ptr statistics(const std::string& text, const callback_t& on_complete);
cmd_ptr begin(const std::string& a, const std::string& b, unsigned n1, const std::string& c, unsigned n2,
              unsigned n3, const callback_t& on_complete);
cmd_ptr end(const std::string& a, const std::string& b, unsigned n1, unsigned n2, const callback_t& on_complete);
cmd_ptr job_executed(unsigned n, const std::string& a, const std::string& b, const std::string& c,
                     const callback_t& on_complete);
cmd_ptr save_config(unsigned id, const std::string& text, const callback_t& on_complete);
cmd_ptr save_sknt_reg(const std::string& text, const callback_t& on_complete);
cmd_ptr environment(const std::string& a, const std::string& b, const callback_t& on_complete);

// Reports without reply.
cmd_ptr product_state(const std::string& platform, const std::vector<product_state_t>& products, bool anf,
                      bool flag2, bool flag3);
cmd_ptr c_start(unsigned n1, child_type_t type, unsigned n2, const std::string& a, const std::string& b);
cmd_ptr user_logon(const std::string& a, unsigned long n1, timestamp_t when, unsigned long n2,
                   const std::string& b, bool flag);
cmd_ptr iscan_state(const std::string& a, const std::string& b, const std::string& c);
cmd_ptr iscan_stat(const std::string& a, const std::string& b);
cmd_ptr deinstalled(const std::string& a, const std::string& b);
cmd_ptr q_file(const std::string& a, const std::string& b);
// The smart disconnect's goodbye: disconnect runs once the line is written,
// or when the deadline passes first while the command is still alive (both
// may happen; disconnect must tolerate a second run).
cmd_ptr stop(boost::asio::io_service& io, const boost::function<void()>& disconnect,
             long deadline_microseconds = 5000000);

// Notices: the word and one raw parameter.
cmd_ptr agent_status(const std::string& text);
cmd_ptr base_status(const std::string& text);
cmd_ptr virus_bases(const std::string& text);
cmd_ptr installed(const std::string& text);
cmd_ptr modules(const std::string& text);
cmd_ptr c_end(unsigned n);
cmd_ptr offline_done(const std::string& text);
cmd_ptr message_received(const std::string& text);
cmd_ptr environment_clean();
cmd_ptr netinst_id_check(const std::string& text);
cmd_ptr netinst_id(const std::string& text);
cmd_ptr q_change(const std::string& text);
cmd_ptr q_rescan_started(const std::string& text);
cmd_ptr q_rescan_result(const std::string& text);
cmd_ptr q_rescan_finished(const std::string& text);
cmd_ptr q_sync_check(unsigned long n);
cmd_ptr q_cleanack(const std::string& text);
cmd_ptr q_restoreack(const std::string& text);

// GETTIME: one object is sent once per sample of the server's clock.
class time_sync : public async_cmd {
 public:
  typedef boost::function<timestamp_t()> clock_t;
  static boost::shared_ptr<time_sync> create();
  // Tests give their own clock.
  static boost::shared_ptr<time_sync> create(const clock_t& clock);

  request_queue build() const override;
  bool wants_reply() const override { return true; }
  std::string expected_reply_word() const override { return "TIME"; }

  // sent_ticks: the send time the server echoed.
  void add_sample(std::int64_t sent_ticks);
  // The clock the samples are taken with.
  timestamp_t now() const;
  bool is_complete() const { return samples == 3; }
  std::int64_t average_half_rtt() const { return samples ? half_rtt_sum / samples : 0; }

  std::int64_t half_rtt_sum = 0;
  int samples = 0;

 private:
  explicit time_sync(const clock_t& clock) : clock_(clock) {}
  clock_t clock_;
};

// ARQ_UPDATE: asks for the files of one product revision; the reply's data
// goes to writer.
class update_download : public reported_async_cmd {
 public:
  static boost::shared_ptr<update_download> create(const std::string& product, unsigned long revision, int number,
                                                   const std::vector<char>& request,
                                                   const boost::shared_ptr<writer_iface>& writer,
                                                   const callback_t& on_complete);
  request_queue build() const override;
  bool wants_reply() const override { return true; }

  boost::shared_ptr<writer_iface> writer;
  std::string product;
  unsigned long revision;
  int number;
  std::vector<char> request;

 private:
  update_download(const std::string& product, unsigned long revision, int number, const std::vector<char>& request,
                  const boost::shared_ptr<writer_iface>& writer, const callback_t& on_complete);
};

}  // namespace commands
}  // namespace a2s
}  // namespace proto
}  // namespace net2
