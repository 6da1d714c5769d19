/*
 * Carries out update runs as the actions object of the state machine, on one strand. An
 * announcement becomes an SNF event; run_update_script then writes the list, starts the script and
 * waits for its answer, and judge_answer decides which files must come from the server. The bytes
 * of that download pass through append_impl into temporaries, which on_fetch_done renames when all
 * are good. After that notify_update_script gives the go-ahead, the script's exit arrives as
 * TERMINATED, and finish_update records the outcome. Callbacks carry the number of their run or
 * timer, so late ones are dropped.
 */
#include "agent/updater/updater_impl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/weak_ptr.hpp>

#include "agent/core/utils.h"
#include "kern/fdio.h"
#include "kern/logger.h"
#include "kern/textutil.h"
#include "net2/proto/a2s_commands.h"
#include "platform/ascii.h"

namespace upd {

namespace {

// An answer longer than this is no list of file names.
constexpr std::size_t max_answer_size = std::size_t(1) << 20;

bool tmp_suffix(const std::string& name) {
  if (name.size() < 4) return false;
  return platform::ascii_iends_with(name, ".tmp");
}

std::string lower(std::string text) {
  return platform::ascii_lower_copy(std::move(text));
}

// MD5 of a regular file, read in pieces; "" when it is missing or cannot be
// read (the file is then fetched again).
std::string local_md5(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO, which
  // the S_ISREG test then rejects.
  platform::unique_fd_t fd = kern_n::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  md5_t md5;
  char buf[65536];
  for (;;) {
    int err = 0;
    const std::size_t n = platform::read_full(fd.get(), buf, sizeof buf, &err);
    if (err != 0) return "";
    md5.update(n, buf);
    // A piece shorter than the buffer ends the file; one of exactly 65536 bytes takes a second
    // pass that adds nothing.
    if (n < sizeof buf) break;
  }
  md5.final();
  return md5.hex_digest();
}

}  // namespace

// Exit codes 0 and 60 to 63 count as success; 59, 64 or an end other than a normal exit do not.
bool script_exit_succeeded(const process::status_t& status) {
  return status.state == process::state_exited && (status.code == 0 || (status.code >= 60 && status.code <= 63));
}

impl_t::impl_t(const impl_env_t& env)
    : env_(env),
      strand_(*env.io),
      machine_(*this),
      alive_(false),
      offered_revision_(0),
      snf_value_(0),
      run_(0),
      timer_(*env.io),
      timer_armed_(false),
      timer_generation_(0),
      curr_file_(0),
      curr_offset_(0),
      out_failed_(false),
      write_error_(false) {
  if (!env_.timestamp) env_.timestamp = &utc_timestamp;
}

impl_t::~impl_t() {}

// Needs an object already owned by a boost::shared_ptr, so it cannot be used in the constructor.
// The copy in the handler keeps the object alive until the event has been handled.
void impl_t::post(const event_t& event) {
  boost::shared_ptr<impl_t> self = shared_from_this();
  strand_.post([self, event] { self->machine_.process(event); });
}

void impl_t::on_force_update(int mode) {
  event_t e(ev_force_update);
  e.mode = mode;
  post(e);
}

void impl_t::on_snf_update(const std::string& product, std::uint64_t revision, int value,
                           const std::vector<file_state_t>& files) {
  // The records belong to the strand: they are looked up there.
  boost::shared_ptr<impl_t> self = shared_from_this();
  strand_.post([self, product, revision, value, files] { self->announce(product, revision, value, files); });
}

void impl_t::announce(const std::string& product, std::uint64_t revision, int value,
                      const std::vector<file_state_t>& files) {
  product_ptr record;
  try {
    if (product == bases_product_id)
      record = registry.bases;
    else if (product == unix_product_id)
      record = registry.unix_product;
    else
      throw std::runtime_error("Unknown product: " + product);
  } catch (const std::exception&) {
    KERN_LOG(LL_ERROR, "[Updater] Update for unknown product: %s", log_field(product).c_str());
    return;
  }
  if (!record) {
    KERN_LOG(LL_ERROR, "[Updater] Update for product that is not managed: %s", log_field(product).c_str());
    return;
  }
  // Announced names become files of the download directory and lines of
  // the script's list: refuse the whole announcement rather than guess.
  const std::string bad = bad_file_list(files);
  if (!bad.empty()) {
    KERN_LOG(LL_ERROR, "[Updater] Invalid file in announcement of %s: %s", log_field(product).c_str(),
             log_field(bad).c_str());
    return;
  }
  // The event shares the registry's record instead of copying it: finish_update later changes the
  // product through this pointer.
  auto snf = std::make_shared<snf_t>();
  snf->product = record;
  snf->revision = revision;
  snf->value = value;
  snf->files = files;
  event_t e(ev_snf);
  e.snf = snf;
  // Already on the strand, so the machine is called directly instead of through post.
  machine_.process(e);
}

void impl_t::send_product_status() {
  boost::shared_ptr<net2::proto::a2s::client_iface> client = env_.client ? env_.client() : nullptr;
  if (!client) return;
  client->process_async_cmd(net2::proto::a2s::commands::product_state(platform, registry.states(), true, false, false));
}

void impl_t::gather_file_lists() { registry.gather_file_lists(paths, *env_.cache, env_.check_only); }

// With a registry that could not be read, the reset stays in memory, so the unread entry is not
// overwritten.
void impl_t::reset_product_state(int mode) {
  registry.reset(mode, *env_.cache, env_.check_only || !registry_read);
}

// Only a strictly newer revision passes: with 7 stored, 6 is logged as an error, 7 is skipped
// quietly and 8 is accepted. After a reset to 1, revision 2 is enough.
bool impl_t::snf_accepted(const snf_t& snf) {
  const std::uint64_t stored = snf.product->product.revision;
  const std::string& name = snf.product->product.name;
  if (snf.revision < stored) {
    KERN_LOG(LL_ERROR, "[Updater] Obsolete revision of %s: server offers %lu; we have %lu. Update failed.",
             name.c_str(), static_cast<unsigned long>(snf.revision), static_cast<unsigned long>(stored));
    return false;
  }
  if (snf.revision == stored) {
    KERN_LOG(LL_DEBUG2, "[Updater] Skipping pending update of %s because we already have this revision (%lu)",
             name.c_str(), static_cast<unsigned long>(stored));
    return false;
  }
  return true;
}

// Builds the script's work list: "+" lines for offered files with their digests, "-" lines for
// recorded files no longer offered. With a, b recorded and b, c offered it has "+" for b and c and
// "-" for a.
std::string impl_t::list_text() const {
  std::string text;
  std::set<std::string> offered;
  for (const file_state_t& f : offered_files_) {
    // Entered before the skip test, so that a skipped file still counts as offered and does not
    // turn up below as one to remove.
    offered.insert(f.name);
    if (skip_masks.skipped(f.name)) {
      KERN_LOG(LL_DEBUG2, "[Updater] Skipping %s", log_field(f.name).c_str());
      continue;
    }
    text += "+" + f.name + ", " + f.digest + "\n";
  }
  for (const file_state_t& f : current_product_->files) {
    if (offered.count(f.name)) continue;
    if (skip_masks.skipped(f.name)) {
      KERN_LOG(LL_DEBUG2, "[Updater] Skipping %s", log_field(f.name).c_str());
      continue;
    }
    // The registry is ours, but a damaged one must not add lines.
    if (!bad_file_name(f.name).empty()) continue;
    text += "-" + f.name + ",\n";
  }
  // The digest covers the very text notify_update_script writes later, so timestamp_ must not
  // change during a run.
  text += "+timestamp, " + md5_hex(timestamp_) + "\n";
  return text;
}

void impl_t::run_update_script(const snf_t& snf) {
  // A new number makes callbacks of an earlier run stale before anything of this one starts.
  ++run_;
  timestamp_ = env_.timestamp();
  current_product_ = snf.product;
  offered_revision_ = snf.revision;
  snf_value_ = snf.value;
  offered_files_ = snf.files;
  // The script sees and returns bare names, so the offered names are cut to match them in
  // judge_answer.
  for (file_state_t& f : offered_files_) f.name = last_component(f.name);

  const std::string list_path = path_of("update.lst");
  try {
    write_file(list_path, list_text());
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Updater] Failed to create lst file %s: %s", list_path.c_str(), e.what());
    raise(ev_error);
    return;
  }
  try {
    const std::vector<std::string> args = {"--ini=" + env_.ini_path, "--mode=agent", "--lst=" + list_path,
                                           "--download-dir=" + download_dir};
    // The exit callback holds a weak pointer, so a callback kept by the process manager does not
    // keep the updater alive; the read below holds a strong one until it ends.
    boost::weak_ptr<impl_t> weak = shared_from_this();
    const unsigned run = run_;
    process::exit_callback_t on_exit = strand_.wrap([weak, run](const process::status_t& status) {
      if (boost::shared_ptr<impl_t> self = weak.lock()) self->on_process_terminated(run, status);
    });
    process_ = env_.process_mgr->create_process(env_.script_path, args,
                                                {process::da_pipe, process::da_pipe, process::da_inherit}, on_exit);
    KERN_LOG(LL_DEBUG2, "[Updater] updater process started...");
    arm_timer(env_.answer_wait);
    // Shared with the handler, because the buffer has to outlive this function while the read is
    // pending.
    auto buffer = std::make_shared<boost::asio::streambuf>(max_answer_size);
    boost::shared_ptr<impl_t> self = shared_from_this();
    // The answer ends at an empty line. The handler's byte count includes that delimiter, and the
    // buffer may hold more behind it, which is why only that many bytes are judged.
    boost::asio::async_read_until(
        process_->out_stream(), *buffer, "\n\n",
        strand_.wrap([self, run, buffer](const boost::system::error_code& ec, std::size_t bytes) {
          self->read_updater_answer(run, ec, bytes, buffer);
        }));
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Updater] Failed to start updater: %s", e.what());
    raise(ev_error);
  }
}

void impl_t::read_updater_answer(unsigned run, const boost::system::error_code& ec, std::size_t bytes,
                                 const std::shared_ptr<boost::asio::streambuf>& buffer) {
  // Drops a read that was cancelled, belongs to an earlier run or ends after cleanup let the
  // process go; raising ERROR for it would hit the wrong run.
  if (ec == boost::asio::error::operation_aborted || run != run_ || !process_) return;
  KERN_LOG(LL_DEBUG2, "[Updater] Got answer from updater, %lu bytes", static_cast<unsigned long>(bytes));
  cancel_timer();
  if (ec) {
    // A full buffer ends the read as "not found": an answer too long to be
    // a list of names.
    KERN_LOG(LL_ERROR, "[Updater] Error reading answer from updater: %s", ec.message().c_str());
    raise(ev_error);
    return;
  }
  const char* begin = boost::asio::buffer_cast<const char*>(buffer->data());
  try {
    judge_answer(std::string(begin, bytes));
  } catch (const std::exception& e) {
    // The script waits for the go-ahead that will not come: end the run.
    KERN_LOG(LL_ERROR, "[Updater] Error reading answer from updater: %s", e.what());
    raise(ev_error);
  }
}

// Leads to one of three events: EMPTY_REQ when nothing has to come from the server, ERROR when a
// name was not offered, NEED_FETCH once the download has been requested. A throw from here becomes
// ERROR in read_updater_answer.
void impl_t::judge_answer(const std::string& answer) {
  std::vector<std::string> names;
  std::string::size_type begin = 0;
  while (begin < answer.size()) {
    std::string::size_type end = answer.find('\n', begin);
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(begin, end - begin);
    KERN_LOG(LL_DEBUG2, "[Updater] Updater requested to download \"%s\"", log_field(line).c_str());
    if (!line.empty()) names.push_back(line);
    begin = end + 1;
  }
  // The list names the timestamp in every run, but that file is written locally, so a request for
  // it alone needs no download.
  if (names.empty() || (names.size() == 1 && names[0] == "timestamp")) {
    KERN_LOG(LL_DEBUG2, "[Updater] Updater didn't requested anything from KS");
    raise(ev_empty_req);
    return;
  }
  requested_files_.clear();
  std::sort(names.begin(), names.end());
  std::string mask;
  // The mask has one digit per file in announced order, '1' for send. With c, a, b offered, a and
  // c requested and a good copy of a on disk, it is "100" and requested_files_ holds only c.
  for (const file_state_t& f : offered_files_) {
    if (!std::binary_search(names.begin(), names.end(), f.name)) {
      mask += '0';
      continue;
    }
    const std::string local = local_md5(path_of(f.name));
    if (!local.empty() && local == f.digest) {
      mask += '0';
    } else {
      mask += '1';
      requested_files_.push_back(f);
    }
  }
  // Must come after the mask, whose digits follow the announced order; requested_files_ keeps that
  // order too, since append_impl matches the incoming bytes to it.
  std::sort(offered_files_.begin(), offered_files_.end(),
            [](const file_state_t& a, const file_state_t& b) { return a.name < b.name; });
  bool unknown = false;
  for (const std::string& name : names) {
    if (name == "timestamp") continue;
    const bool offered = std::any_of(offered_files_.begin(), offered_files_.end(),
                                     [&](const file_state_t& f) { return f.name == name; });
    if (!offered) {
      KERN_LOG(LL_ERROR, "[Updater] updater requested unknown file: %s", log_field(name).c_str());
      unknown = true;
    }
  }
  // Checked after the loop, so that the log names each unknown file before the run ends.
  if (unknown) {
    raise(ev_error);
    return;
  }
  if (requested_files_.empty()) {
    KERN_LOG(LL_DEBUG2, "[Updater] Updater requested only locally available files.");
    raise(ev_empty_req);
    return;
  }
  boost::shared_ptr<net2::proto::a2s::client_iface> client = env_.client ? env_.client() : nullptr;
  if (!client) throw std::runtime_error("no connection to the server");
  // The download state is cleared before the command goes out, because data may start to arrive as
  // soon as it does.
  close_current();
  staged_.clear();
  curr_file_ = 0;
  curr_offset_ = 0;
  write_error_ = false;
  boost::shared_ptr<impl_t> self = shared_from_this();
  client->process_async_cmd(net2::proto::a2s::commands::update_download::create(
      current_product_->product.name, static_cast<unsigned long>(offered_revision_), snf_value_,
      std::vector<char>(mask.begin(), mask.end()), self, [self](bool done) { self->on_fetch_done(done); }));
  // Raised last: had the request thrown, the machine would get ERROR without first moving on to
  // the fetch.
  raise(ev_need_fetch);
}

void impl_t::close_current() {
  out_.reset();
  out_failed_ = false;
}

// Logs why the current file failed: the failing step and the system's error.
void impl_t::log_file_failure(const char* what, int err) {
  KERN_LOG(LL_ERROR, "[Updater] Cannot %s %s: %s", what, curr_path_.c_str(), std::strerror(err));
}

// Cuts one unbroken stream into files by their announced sizes; a piece may end anywhere. With
// sizes 5 and 3, a first piece of 6 bytes fills and completes the first file and leaves
// curr_offset_ at 1 in the second.
void impl_t::append_impl(const char* data, std::size_t n) {
  while (n > 0) {
    if (curr_file_ >= requested_files_.size()) {
      // More than the files announced: the data cannot be trusted.
      if (!write_error_)
        KERN_LOG(LL_ERROR, "[Updater] Server sent %lu bytes beyond the requested files",
                 static_cast<unsigned long>(n));
      write_error_ = true;
      return;
    }
    const file_state_t& entry = requested_files_[curr_file_];
    // Offset 0 means the file is not open yet. An empty file is opened here and completed below in
    // the same pass, using up no byte, and the loop goes on to the next.
    if (curr_offset_ == 0) open_current();
    // Compared in 64 bits and narrowed only when smaller than n, so a large file's size is not cut
    // off.
    const std::uint64_t left = entry.size - curr_offset_;
    const std::size_t take = left < n ? static_cast<std::size_t>(left) : n;
    if (take > 0) {
      if (!out_failed_ && !out_->write(data, take)) {
        out_failed_ = true;
        log_file_failure(kern_n::file_step_text(out_->failed_step()), errno == 0 ? EIO : errno);
      }
      // Counted even after a failed write: the offset must keep pace with the stream, or the
      // following files would begin at the wrong byte.
      out_md5_.update(take, data);
      curr_offset_ += take;
      data += take;
      n -= take;
    }
    if (curr_offset_ == entry.size) complete_current();
  }
}

void impl_t::open_current() {
  curr_path_ = path_of(requested_files_[curr_file_].name);
  out_md5_ = md5_t();
  out_failed_ = false;
  // The download directory is the one level that may be missing.
  if (::mkdir(download_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    KERN_LOG(LL_ERROR, "[Updater] Cannot create directory %s: %s", download_dir.c_str(), std::strerror(errno));
    out_failed_ = true;
  } else {
    // A private temporary beside the final name, renamed over it only once
    // the whole download is good. Its suffix lets the clean-up at the end
    // of every run find one that a crash left behind.
    out_.reset(new kern_n::file_replacement_t(curr_path_, 0644, ".tmp"));
    if (!out_->create()) {
      log_file_failure(kern_n::file_step_text(out_->failed_step()), errno);
      out_.reset();
      out_failed_ = true;
    }
  }
  if (out_failed_) {
    KERN_LOG(LL_ERROR, "[Updater] Unable to create file %s", curr_path_.c_str());
    write_error_ = true;
  }
}

// Closes one file with one of three results: a write failure, a mismatch, or a finished temporary
// moved to staged_. Digests are compared in lower case because valid_digest admits both.
void impl_t::complete_current() {
  const file_state_t& entry = requested_files_[curr_file_];
  out_md5_.final();
  const bool matches = lower(out_md5_.hex_digest()) == lower(entry.digest) && curr_offset_ == entry.size;
  if (!out_failed_ && matches && !out_->finish()) {
    out_failed_ = true;
    log_file_failure(kern_n::file_step_text(out_->failed_step()), errno);
  }
  if (out_failed_) {
    KERN_LOG(LL_ERROR, "[Updater] Error fetching file %s", curr_path_.c_str());
    write_error_ = true;
  } else if (!matches) {
    KERN_LOG(LL_ERROR, "[Updater] Downloaded file %s does not match its announced size or digest",
             curr_path_.c_str());
    write_error_ = true;
  } else {
    KERN_LOG(LL_DEBUG2, "[Updater] Fetch %s %lu %s", log_field(entry.name).c_str(),
             static_cast<unsigned long>(entry.size), log_field(entry.digest).c_str());
    // Named at the end of a download that is whole: a failed download
    // leaves none of its files under a final name.
    staged_.push_back(std::move(out_));
  }
  // After the move to staged_, or when the temporary was never created, out_ is empty, so only a
  // file that is not kept is discarded.
  if (out_ && !out_->discard())
    KERN_LOG(LL_ERROR, "[Updater] Failed to delete incomplete temporary file %s: %s", out_->temp_path().c_str(),
             std::strerror(errno));
  out_.reset();
  // Moves on after a failure too, so that the next bytes go to the file they belong to.
  ++curr_file_;
  curr_offset_ = 0;
}

void impl_t::on_fetch_done(bool done) {
  KERN_LOG(LL_DEBUG2, "[Updater] Finished downloading updated files.");
  // Empty files at the end of the list take no byte: they are complete now.
  if (done && !write_error_)
    while (curr_file_ < requested_files_.size() && curr_offset_ == 0 && requested_files_[curr_file_].size == 0) {
      open_current();
      complete_current();
    }
  // Taken after the empty files: a stream that stopped early, even in the middle of a file, leaves
  // curr_file_ short of the end.
  const bool incomplete = curr_file_ < requested_files_.size();
  close_current();
  if (done && !incomplete && !write_error_) {
    for (const std::unique_ptr<kern_n::file_replacement_t>& file : staged_) {
      // A failed rename does not stop the others. Files already renamed stay, and a later run
      // finds them by digest and does not request them again.
      if (!file->commit()) {
        KERN_LOG(LL_ERROR, "[Updater] Unable to reaname file %s: %s", file->path().c_str(), std::strerror(errno));
        write_error_ = true;
      }
    }
  }
  // Files not renamed lose their temporaries here.
  staged_.clear();
  if (write_error_) {
    KERN_LOG(LL_ERROR, "[Updater] Failed to save some files due to write errors.");
    // Posted, not handled at once, because this callback is not wrapped in the strand; the event
    // therefore waits until judge_answer has returned.
    post(event_t(ev_srs_fail));
  } else if (!done || incomplete) {
    KERN_LOG(LL_ERROR, "[Updater] SRS command was completed with no success.");
    post(event_t(ev_srs_fail));
  } else {
    post(event_t(ev_srs_ok));
  }
}

void impl_t::notify_update_script() {
  try {
    // Written before the go-ahead, since the script may look for the file as soon as it continues.
    write_file(path_of("timestamp"), timestamp_);
    if (!process_) throw std::runtime_error("the updater process is gone");
    // Exactly two bytes go out, a newline and a zero byte; the explicit length keeps the zero in.
    static const char proceed[2] = {'\n', '\0'};
    boost::asio::write(process_->in_stream(), boost::asio::buffer(proceed, 2));
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Updater] Failed to notify updater process: %s", e.what());
    raise(ev_error);
  }
  KERN_LOG(LL_DEBUG2, "[Updater] Waiting for updater to finish the update.");
  arm_timer(env_.finish_wait);
}

// A failure keeps the installed revision, so the same offer is accepted again: with 7 installed, a
// failed run to 9 leaves revision 7, state 'F' and attempted 9, a good one 9, 'S' and 9.
void impl_t::finish_update(bool ok) {
  product_descr_t& record = *current_product_;
  if (ok) {
    record.product.revision = offered_revision_;
    record.product.state = 'S';
    record.files.clear();
    for (const file_state_t& f : offered_files_)
      if (!skip_masks.skipped(f.name)) record.files.push_back(f);
  } else {
    record.product.state = 'F';
  }
  record.product.attempted_revision = offered_revision_;
  registry.save(*env_.cache, env_.check_only);
  // The first argument of the signal tells whether the run was for the bases, the second whether
  // it succeeded.
  const bool bases = current_product_ == registry.bases;
  if (env_.on_finished) {
    std::function<void(bool, bool)> signal = env_.on_finished;
    // Posted with copies, so the listener runs outside this action and does not depend on this
    // object.
    env_.io->post([signal, bases, ok] { signal(bases, ok); });
  }
  send_product_status();
}

void impl_t::cleanup() {
  // No download folder (updates disabled before one was named, or the
  // folder is gone) holds nothing to clean: a stop then logs no failure.
  const auto remove_leftovers = [this] {
    if (download_dir.empty()) return;
    DIR* d = ::opendir(download_dir.c_str());
    if (!d) {
      if (errno == ENOENT) return;
      throw std::runtime_error(std::strerror(errno));
    }
    // Closes the directory on the throw below as well.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
    while (struct dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // No announced file is lost here, because bad_file_name refuses this suffix in any case.
      if (!tmp_suffix(name)) continue;
      if (::unlink(path_of(name).c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error(path_of(name) + ": " + std::strerror(errno));
    }
  };
  try {
    remove_leftovers();
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Updater] Failed to clean up cache at %s: %s", download_dir.c_str(), e.what());
  }
  // Done even when the removal failed. With process_ empty, a late answer or exit of this script
  // is ignored.
  process_.reset();
  cancel_timer();
}

bool impl_t::script_succeeded(const process::status_t& status) { return script_exit_succeeded(status); }

void impl_t::on_process_terminated(unsigned run, const process::status_t& status) {
  if (run != run_ || !process_) return;  // a script already let go by the clean-up
  KERN_LOG(LL_DEBUG2, "[Updater] updater process terminated: %s", process::to_string(status).c_str());
  event_t e(ev_terminated);
  e.status = status;
  machine_.process(e);
}

// Each wait carries its own generation. If one armed as 5 expires just as cancel_timer raises the
// count to 6, its queued handler still holds 5 and on_timer drops it.
void impl_t::arm_timer(std::chrono::milliseconds wait) {
  cancel_timer();
  timer_.expires_from_now(boost::posix_time::milliseconds(wait.count()));
  const unsigned generation = ++timer_generation_;
  boost::shared_ptr<impl_t> self = shared_from_this();
  timer_.async_wait(
      strand_.wrap([self, generation](const boost::system::error_code& ec) { self->on_timer(generation, ec); }));
  timer_armed_ = true;
}

void impl_t::cancel_timer() {
  if (!timer_armed_) return;
  ++timer_generation_;  // a wait that already ended is stale too
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  timer_armed_ = false;
}

void impl_t::on_timer(unsigned generation, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted || generation != timer_generation_) return;
  // Cleared before the event is handled, because handling it may cancel the timer or arm a new
  // one.
  timer_armed_ = false;
  machine_.process(event_t(ev_timeout));
}

}  // namespace upd
