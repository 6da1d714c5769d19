// The updater's working part: the actions of its state machine. One update
// run starts the update script with the list of the announced files, reads
// the names of the files it wants, downloads the missing ones from the KS
// server into the download directory, tells the script to go on and judges
// its exit. Everything runs on one strand of the agent's io_service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "agent/interfaces/process_mgr.h"
#include "agent/updater/machine.h"
#include "agent/updater/registry.h"
#include "kern/fdio.h"
#include "kern/md5.h"
#include "net2/proto/a2s_client.h"

namespace upd {

// What the updater needs of the agent, and the fixed paths and waits that
// tests replace.
struct impl_env_t {
  boost::asio::io_service* io = nullptr;
  process_mgr_t* process_mgr = nullptr;
  cache_t* cache = nullptr;
  // The server link's client; null while there is none.
  std::function<boost::shared_ptr<net2::proto::a2s::client_iface>()> client;
  // Raised through the io_service at the end of every run: (the run was for
  // the bases product, it succeeded).
  std::function<void(bool, bool)> on_finished;
  bool check_only = false;
  std::string script_path;
  std::string ini_path;
  std::chrono::milliseconds answer_wait{20000};
  std::chrono::milliseconds finish_wait{120000};
  // The run's time stamp text.
  std::function<std::string()> timestamp;
};

class impl_t : public machine_actions_t,
               public net2::proto::writer_iface,
               public boost::enable_shared_from_this<impl_t> {
 public:
  explicit impl_t(const impl_env_t& env);
  ~impl_t() override;

  // Settings (written while no event is being handled).
  std::string download_dir;
  std::string platform;
  product_paths_t paths;
  skip_masks_t skip_masks;
  registry_t registry;
  // False when the stored registry could not be read: a reset must not
  // replace it with what little is in memory.
  bool registry_read = true;

  // Hands the event to the strand.
  void post(const event_t& event);
  // The server's announcement of a product revision; refused ones are
  // logged and never become events.
  void on_snf_update(const std::string& product, std::uint64_t revision, int value,
                     const std::vector<file_state_t>& files);
  void on_connected() { post(event_t(ev_connected)); }
  void on_force_update(int mode);
  // End of the download command.
  void on_fetch_done(bool done);

  bool is_alive() const { return alive_; }
  int state() const { return machine_.state(); }
  boost::asio::io_service::strand& strand() { return strand_; }

  // Body writer of the download: the requested files' bytes in order.
  void append_impl(const char* data, std::size_t n) override;

  // machine_actions_t
  void set_alive(bool alive) override { alive_ = alive; }
  void send_product_status() override;
  void gather_file_lists() override;
  void reset_product_state(int mode) override;
  bool snf_accepted(const snf_t& snf) override;
  void run_update_script(const snf_t& snf) override;
  void notify_update_script() override;
  void finish_update(bool ok) override;
  void cleanup() override;
  bool script_succeeded(const process::status_t& status) override;

 private:
  void announce(const std::string& product, std::uint64_t revision, int value,
                const std::vector<file_state_t>& files);
  void raise(event_kind_t kind) { machine_.process(event_t(kind)); }
  void arm_timer(std::chrono::milliseconds wait);
  void cancel_timer();
  void on_timer(unsigned generation, const boost::system::error_code& ec);
  void on_process_terminated(unsigned run, const process::status_t& status);
  void read_updater_answer(unsigned run, const boost::system::error_code& ec, std::size_t bytes,
                           const std::shared_ptr<boost::asio::streambuf>& buffer);
  void judge_answer(const std::string& answer);
  std::string list_text() const;
  std::string path_of(const std::string& name) const { return download_dir + "/" + name; }
  void close_current();
  void open_current();
  void complete_current();
  void log_file_failure(const char* what, int err);

  impl_env_t env_;
  boost::asio::io_service::strand strand_;
  machine_t machine_;
  bool alive_;

  // The run.
  product_ptr current_product_;
  std::uint64_t offered_revision_;
  int snf_value_;
  std::vector<file_state_t> offered_files_;
  std::string timestamp_;
  boost::shared_ptr<process::process_t> process_;
  unsigned run_;
  boost::asio::deadline_timer timer_;
  bool timer_armed_;
  unsigned timer_generation_;

  // The download, used on the server connection's side from the sending of
  // the command until its end.
  std::vector<file_state_t> requested_files_;
  std::size_t curr_file_;
  std::uint64_t curr_offset_;
  std::unique_ptr<kern_n::file_replacement_t> out_;
  bool out_failed_;
  md5_t out_md5_;
  bool write_error_;
  std::string curr_path_;
  // The files complete, checked and synced, still under their temporary
  // names.
  std::vector<std::unique_ptr<kern_n::file_replacement_t>> staged_;
};

// Exit 0 and 60 to 63 count as success.
bool script_exit_succeeded(const process::status_t& status);

}  // namespace upd
