// The reports the message queue keeps for the KS server: one object per
// report, made from the arguments of one queue operation and stamped with
// its creation time. Each turns itself into an outgoing command as often as
// the queue hands it over, and the queues are stored as text archives of
// these objects.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "agent/core/app_config.h"
#include "agent/core/ref_counted.h"
#include "kern/amtypes.h"
#include "net2/proto/async_cmd.h"

class cmd_t : public ref_counted_t {
 public:
  typedef boost::function<void(bool)> callback_t;
  typedef boost::shared_ptr<net2::proto::a2s::async_cmd> command_ptr;

  ~cmd_t() override;
  // A new outgoing command around the callback; the report is unchanged.
  virtual command_ptr make_command(const callback_t& on_complete) const = 0;
  // The bytes the report takes in its queue's stored form: its texts, with a
  // generous allowance for its numbers and the archive's framing. The
  // queues' bounds count these.
  virtual std::size_t stored_size() const;
  // The fewest bytes it takes there: its texts alone.
  std::size_t stored_floor() const;
  // The bytes of the command line the report makes (parameters quoted);
  // the most a size_t holds for one that cannot be made.
  std::size_t line_size() const;

  // "YYYYMMDDhhmmssmmm", UTC, of the moment the report was made; a loaded
  // report keeps the stamp it was stored with.
  std::string timestamp;
  // With the client and not answered yet (conf and jobx reports); never
  // stored.
  bool sent = false;
  // Taken by its queue and not yet in the queue's stored image (under the
  // queue's lock); never stored, so a loaded report is stored.
  bool unstored = false;
  // Accepted by the server while a newer report stood under its id (conf
  // reports): it must not stand again should the newer one not be stored.
  bool accepted = false;

 protected:
  cmd_t();
};

// An element of the stat queue. Not abstract: the stored form records this
// class as one that is written through pointers, and archives of earlier
// runs carry that record.
class stat_cmd_t : public cmd_t {
 public:
  // Only its kinds make commands; throws std::logic_error.
  command_ptr make_command(const callback_t& on_complete) const override;
};

class begin_cmd_t : public stat_cmd_t {
 public:
  begin_cmd_t() {}
  begin_cmd_t(const std::string& uuid, d_uint32_t app_id, const std::string& user, d_uint32_t engine_version,
              d_uint32_t virus_records);
  command_ptr make_command(const callback_t& on_complete) const override;
  std::size_t stored_size() const override;

  std::string uuid;
  d_uint32_t app_id = 0;
  std::string user;
  d_uint32_t engine_version = 0;
  d_uint32_t virus_records = 0;
};

class end_cmd_t : public stat_cmd_t {
 public:
  end_cmd_t() {}
  end_cmd_t(const std::string& uuid, d_uint32_t app_id, d_uint32_t end_code);
  command_ptr make_command(const callback_t& on_complete) const override;
  std::size_t stored_size() const override;

  std::string uuid;
  d_uint32_t app_id = 0;
  d_uint32_t end_code = 0;
};

class statistics_cmd_t : public stat_cmd_t {
 public:
  statistics_cmd_t() {}
  explicit statistics_cmd_t(const std::string& text);
  command_ptr make_command(const callback_t& on_complete) const override;
  std::size_t stored_size() const override;

  std::string text;
};

class virus_cmd_t : public stat_cmd_t {
 public:
  virus_cmd_t() {}
  // object, object_info and user are in the local code page and kept in
  // UTF-8; uuid and infection are kept as given.
  virus_cmd_t(const std::string& uuid, d_uint32_t app_id, d_uint32_t object_code, d_uint32_t infection_type,
              d_uint32_t result_flags, const std::string& infection, const std::string& object,
              const std::string& object_info, const std::string& user);
  command_ptr make_command(const callback_t& on_complete) const override;
  std::size_t stored_size() const override;

  std::string uuid;
  d_uint32_t app_id = 0;
  d_uint32_t object_code = 0;
  d_uint32_t infection_type = 0;
  d_uint32_t result_flags = 0;
  std::string infection;
  std::string object;
  std::string object_info;
  std::string user;
};

class conf_cmd_t : public cmd_t {
 public:
  conf_cmd_t() {}
  conf_cmd_t(d_uint32_t config_id, const app_config_t& config);
  command_ptr make_command(const callback_t& on_complete) const override;
  std::size_t stored_size() const override;

  d_uint32_t config_id = 0;
  std::string config_text;
};

class jobx_cmd_t : public cmd_t {
 public:
  jobx_cmd_t() {}
  jobx_cmd_t(bool ok, const std::string& task_id, const std::string& message);
  command_ptr make_command(const callback_t& on_complete) const override;
  std::size_t stored_size() const override;

  bool ok = false;
  std::string task_id;
  std::string message;
};

typedef boost::intrusive_ptr<stat_cmd_t> stat_cmd_ptr;
typedef boost::intrusive_ptr<conf_cmd_t> conf_cmd_ptr;
typedef boost::intrusive_ptr<jobx_cmd_t> jobx_cmd_ptr;
typedef std::deque<stat_cmd_ptr> stat_queue_t;
typedef std::map<unsigned int, conf_cmd_ptr> conf_queue_t;
typedef std::set<jobx_cmd_ptr> jobx_queue_t;

// The configuration as one line: "key value key value ...", every key and
// value converted to UTF-8 and %-quoted, so that the separating blanks are
// the line's only blanks.
std::string config_line(const app_config_t& config);
// The fewest bytes config_line can make of the configuration, counted
// without making it: converting and quoting never shorten a text.
std::size_t config_line_floor(const app_config_t& config);

// Whether a text can go out raw as a command's parameter: a line break or
// a NUL would end the command early, and the command builder refuses it.
bool raw_text_ok(const std::string& text);

// Keeps of a loaded queue only what this agent's reports can be: a damaged
// archive may hold empty entries, a raw text that would end its command
// early, or a configuration filed under another id.
// Each such report would fail at every hand-over, and the stat queue's head
// would hold the queue for ever. Returns the number dropped; bad_lines
// counts the statistics lines among them.
std::size_t keep_sendable(stat_queue_t& queue, std::size_t& bad_lines);
std::size_t keep_sendable(conf_queue_t& queue);
std::size_t keep_sendable(jobx_queue_t& queue);

// The text archive of a queue, and the queue of an archive text. Only the
// exact form the writer makes loads (header, library version, class and
// object ids, separators); any other text throws the archive's exception
// (derived from std::exception) and leaves the queue as it was.
std::string queue_archive(const stat_queue_t& queue);
std::string queue_archive(const conf_queue_t& queue);
std::string queue_archive(const jobx_queue_t& queue);
// The same text written to out as it is made, for a store that never holds
// it whole; the same queue gives the same bytes every time.
void write_queue_archive(std::ostream& out, const stat_queue_t& queue);
void write_queue_archive(std::ostream& out, const conf_queue_t& queue);
void write_queue_archive(std::ostream& out, const jobx_queue_t& queue);
void queue_from_archive(const std::string& text, stat_queue_t& queue);
void queue_from_archive(const std::string& text, conf_queue_t& queue);
void queue_from_archive(const std::string& text, jobx_queue_t& queue);
