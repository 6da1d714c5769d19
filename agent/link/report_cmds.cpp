#include "agent/link/report_cmds.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "agent/core/app_config_serialization.h"
#include "agent/core/archive_text_reader.h"
#include "agent/core/intrusive_serialization.h"
#include "kern/codepage.h"
#include "kern/logger.h"
#include "kern/quoting.h"
#include "kern/timestamp.h"
#include "net2/proto/a2s_commands.h"

namespace cmds = net2::proto::a2s::commands;

cmd_t::cmd_t() : timestamp(timestamp_t().str17()) {}

cmd_t::~cmd_t() { KERN_LOG(LL_DEBUG2, "[Msg queue] command destroyed."); }

namespace {
// Numbers, lengths, separators and object ids of one report in the archive,
// and the command's own words on the wire: far below this.
const std::size_t report_framing = 256;
}  // namespace

std::size_t cmd_t::stored_size() const { return timestamp.size() + report_framing; }

std::size_t cmd_t::stored_floor() const { return stored_size() - report_framing; }

std::size_t cmd_t::line_size() const {
  try {
    return make_command(callback_t())->build().data_size();
  } catch (const std::exception&) {
    return std::numeric_limits<std::size_t>::max();
  }
}

std::size_t begin_cmd_t::stored_size() const { return cmd_t::stored_size() + uuid.size() + user.size(); }

std::size_t end_cmd_t::stored_size() const { return cmd_t::stored_size() + uuid.size(); }

std::size_t statistics_cmd_t::stored_size() const { return cmd_t::stored_size() + text.size(); }

std::size_t virus_cmd_t::stored_size() const {
  return cmd_t::stored_size() + uuid.size() + infection.size() + object.size() + object_info.size() + user.size();
}

std::size_t conf_cmd_t::stored_size() const { return cmd_t::stored_size() + config_text.size(); }

std::size_t jobx_cmd_t::stored_size() const { return cmd_t::stored_size() + task_id.size() + message.size(); }

cmd_t::command_ptr stat_cmd_t::make_command(const callback_t&) const {
  throw std::logic_error("A statistics report of no kind");
}

begin_cmd_t::begin_cmd_t(const std::string& uuid, d_uint32_t app_id, const std::string& user,
                         d_uint32_t engine_version, d_uint32_t virus_records)
    : uuid(uuid), app_id(app_id), user(user), engine_version(engine_version), virus_records(virus_records) {}

cmd_t::command_ptr begin_cmd_t::make_command(const callback_t& on_complete) const {
  return cmds::begin(timestamp, uuid, app_id, user, engine_version, virus_records, on_complete);
}

end_cmd_t::end_cmd_t(const std::string& uuid, d_uint32_t app_id, d_uint32_t end_code)
    : uuid(uuid), app_id(app_id), end_code(end_code) {}

cmd_t::command_ptr end_cmd_t::make_command(const callback_t& on_complete) const {
  return cmds::end(timestamp, uuid, app_id, end_code, on_complete);
}

statistics_cmd_t::statistics_cmd_t(const std::string& text) : text(text) {}

cmd_t::command_ptr statistics_cmd_t::make_command(const callback_t& on_complete) const {
  return cmds::statistics(timestamp + ' ' + text, on_complete);
}

virus_cmd_t::virus_cmd_t(const std::string& uuid, d_uint32_t app_id, d_uint32_t object_code,
                         d_uint32_t infection_type, d_uint32_t result_flags, const std::string& infection,
                         const std::string& object, const std::string& object_info, const std::string& user)
    : uuid(uuid),
      app_id(app_id),
      object_code(object_code),
      infection_type(infection_type),
      result_flags(result_flags),
      infection(infection) {
  local_to_utf8(this->object, object);
  local_to_utf8(this->object_info, object_info);
  local_to_utf8(this->user, user);
}

cmd_t::command_ptr virus_cmd_t::make_command(const callback_t& on_complete) const {
  return cmds::virus(timestamp, uuid, app_id, object_code, infection_type, result_flags, infection, object,
                     object_info, user, on_complete);
}

namespace {

void append_quoted_utf8(const std::string& local, std::string& line) {
  std::string utf8;
  local_to_utf8(utf8, local);
  std::string quoted;
  quote_string(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), quoted);
  line += quoted;
}

}  // namespace

std::string config_line(const app_config_t& config) {
  std::string line;
  for (const app_config_t::value_type& entry : config) {
    if (!line.empty()) line += ' ';
    append_quoted_utf8(std::string(entry.first.data(), entry.first.size()), line);
    line += ' ';
    append_quoted_utf8(entry.second, line);
  }
  return line;
}

std::size_t config_line_floor(const app_config_t& config) {
  std::size_t bytes = 0;
  for (const app_config_t::value_type& entry : config) bytes += entry.first.size() + entry.second.size() + 2;
  return bytes;
}

conf_cmd_t::conf_cmd_t(d_uint32_t config_id, const app_config_t& config)
    : config_id(config_id), config_text(config_line(config)) {}

cmd_t::command_ptr conf_cmd_t::make_command(const callback_t& on_complete) const {
  return cmds::save_config(config_id, config_text, on_complete);
}

jobx_cmd_t::jobx_cmd_t(bool ok, const std::string& task_id, const std::string& message)
    : ok(ok), task_id(task_id), message(message) {}

cmd_t::command_ptr jobx_cmd_t::make_command(const callback_t& on_complete) const {
  return cmds::job_executed(ok ? 1u : 0u, task_id, timestamp, message, on_complete);
}

// The stored form: each class writes its base part, then its own fields in
// declared order. The reference count and the sent flag are not stored.
namespace boost {
namespace serialization {

template <class Archive>
void serialize(Archive& ar, cmd_t& c, const unsigned int) {
  ar& c.timestamp;
}

template <class Archive>
void serialize(Archive& ar, stat_cmd_t& c, const unsigned int) {
  ar& boost::serialization::base_object<cmd_t>(c);
}

template <class Archive>
void serialize(Archive& ar, begin_cmd_t& c, const unsigned int) {
  ar& boost::serialization::base_object<stat_cmd_t>(c);
  ar& c.uuid;
  ar& c.app_id;
  ar& c.user;
  ar& c.engine_version;
  ar& c.virus_records;
}

template <class Archive>
void serialize(Archive& ar, end_cmd_t& c, const unsigned int) {
  ar& boost::serialization::base_object<stat_cmd_t>(c);
  ar& c.uuid;
  ar& c.app_id;
  ar& c.end_code;
}

template <class Archive>
void serialize(Archive& ar, statistics_cmd_t& c, const unsigned int) {
  ar& boost::serialization::base_object<stat_cmd_t>(c);
  ar& c.text;
}

template <class Archive>
void serialize(Archive& ar, virus_cmd_t& c, const unsigned int) {
  ar& boost::serialization::base_object<stat_cmd_t>(c);
  ar& c.uuid;
  ar& c.app_id;
  ar& c.object_code;
  ar& c.infection_type;
  ar& c.result_flags;
  ar& c.infection;
  ar& c.object;
  ar& c.object_info;
  ar& c.user;
}

template <class Archive>
void serialize(Archive& ar, conf_cmd_t& c, const unsigned int) {
  ar& boost::serialization::base_object<cmd_t>(c);
  ar& c.config_id;
  ar& c.config_text;
}

template <class Archive>
void serialize(Archive& ar, jobx_cmd_t& c, const unsigned int) {
  ar& boost::serialization::base_object<cmd_t>(c);
  ar& c.ok;
  ar& c.task_id;
  ar& c.message;
}

}  // namespace serialization
}  // namespace boost

BOOST_SERIALIZATION_ASSUME_ABSTRACT(cmd_t)

// Registered in the unit that writes the archives, so that static linking
// always keeps them.
BOOST_CLASS_EXPORT_GUID(begin_cmd_t, "begin_cmd_t")
BOOST_CLASS_EXPORT_GUID(end_cmd_t, "end_cmd_t")
BOOST_CLASS_EXPORT_GUID(statistics_cmd_t, "statistics_cmd_t")
BOOST_CLASS_EXPORT_GUID(virus_cmd_t, "virus_cmd_t")
BOOST_CLASS_EXPORT_GUID(conf_cmd_t, "conf_cmd_t")
BOOST_CLASS_EXPORT_GUID(jobx_cmd_t, "jobx_cmd_t")

namespace {

template <class Queue>
void write_archive(std::ostream& out, const Queue& queue) {
  boost::archive::text_oarchive ar(out);
  ar << queue;
}

template <class Queue>
std::string archive_of(const Queue& queue) {
  std::ostringstream out;
  write_archive(out, queue);
  return out.str();
}

// The stored queues are read by a reader of exactly the text the writer
// above makes (agent/core/archive_text_reader.h), not by the library's own
// reader: a forged class or object id made that one index past its tables or
// hand out an object that is not a report (a reference to the queue itself,
// for one). Besides the tokens, this reader checks:
//  - class ids given in the order the writer hands them out: the container,
//    the map's pair, the pointer wrapper, the pointer's declared class, then
//    each report class when its first object is written and the common base
//    right after the first object's own class; a class's tracking flag and
//    version follow its first use and hold the values the writer gives;
//  - each pointer as the null tag, a report object in full, or a reference
//    to a report of the same class read before (the writer writes a
//    pointer it has already written that way);
//  - the map's ids in ascending order, no report twice in the set.
// Nothing is allocated for a count before the text is seen to hold it.
enum report_kind_t {
  BEGIN_REPORT,
  END_REPORT,
  STATISTICS_REPORT,
  VIRUS_REPORT,
  CONF_REPORT,
  JOBX_REPORT,
  REPORT_KINDS
};

const char* const report_class_names[REPORT_KINDS] = {"begin_cmd_t", "end_cmd_t",  "statistics_cmd_t",
                                                      "virus_cmd_t", "conf_cmd_t", "jobx_cmd_t"};

// The report classes a queue's pointers may hold. The stat queue points to
// the common base of its four classes, so each object's class is written by
// name the first time it appears; the other two point to their one class.
struct queue_classes_t {
  std::vector<report_kind_t> kinds;
  bool by_name;
};

const queue_classes_t stat_classes = {{BEGIN_REPORT, END_REPORT, STATISTICS_REPORT, VIRUS_REPORT}, true};
const queue_classes_t conf_classes = {{CONF_REPORT}, false};
const queue_classes_t jobx_classes = {{JOBX_REPORT}, false};

class report_archive_reader_t : public archive_text_reader_t {
 public:
  report_archive_reader_t(const std::string& text, const queue_classes_t& classes)
      : archive_text_reader_t(text), classes_(classes) {}

  // The header and the container's own preamble; the element count.
  std::size_t container() {
    header();
    next_class_id_ = 1;
    class_info(0, 0);
    const std::size_t count = number(' ', std::numeric_limits<std::size_t>::max());
    // Every element takes at least a blank and a digit.
    if (count > text_.size() / 2) damaged();
    // The elements' class version.
    if (number(' ', 0) != 0) damaged();
    return count;
  }

  // The key of a map element, after the pair's preamble on its first use.
  unsigned int key() {
    if (pair_class_id_ < 0) {
      pair_class_id_ = next_class_id_++;
      class_info(0, 0);
    }
    return static_cast<unsigned int>(number(' ', std::numeric_limits<unsigned int>::max()));
  }

  // One element's pointer: null, a new report, or one read before.
  boost::intrusive_ptr<cmd_t> pointer() {
    if (wrapper_class_id_ < 0) {
      wrapper_class_id_ = next_class_id_++;
      class_info(0, 0);
    }
    // The writer registers the declared class before it looks at the
    // pointer, a null one too.
    if (declared_class_id_ < 0) {
      declared_class_id_ = next_class_id_++;
      if (!classes_.by_name) class_ids_[classes_.kinds[0]] = declared_class_id_;
    }
    separator(' ');
    if (at("-1")) {
      pos_ += 2;
      return boost::intrusive_ptr<cmd_t>();
    }
    const int class_id = static_cast<int>(number(0, REPORT_KINDS + 8));
    report_kind_t kind = REPORT_KINDS;
    bool first_use = false;
    if (classes_.by_name && class_id == next_class_id_) {
      const std::string name = string_field();
      for (report_kind_t k : classes_.kinds)
        if (class_ids_[k] < 0 && name == report_class_names[k]) kind = k;
      if (kind == REPORT_KINDS) unknown_class();
      class_ids_[kind] = next_class_id_++;
      first_use = true;
    } else {
      for (report_kind_t k : classes_.kinds)
        if (class_ids_[k] >= 0 && class_ids_[k] == class_id) kind = k;
      if (kind == REPORT_KINDS) unknown_class();
      first_use = !class_ready_[kind];
    }
    if (first_use) {
      class_info(1, 0);
      class_ready_[kind] = true;
    }

    if (pos_ < text_.size() && text_[pos_] == ' ') {
      // A report read before, of the same class.
      if (objects_.empty()) damaged();
      const std::size_t id = number(' ', objects_.size() - 1);
      if (!objects_[id].report || objects_[id].kind != kind) damaged();
      return objects_[id].report;
    }
    const std::size_t id = objects_.size();
    if (number('\n', id) != id) damaged();
    objects_.push_back(object_t());
    const boost::intrusive_ptr<cmd_t> made = report(kind);
    objects_[id].report = made;
    objects_[id].kind = kind;
    return made;
  }

 private:
  struct object_t {
    boost::intrusive_ptr<cmd_t> report;
    report_kind_t kind = REPORT_KINDS;
  };

  // The object's bases, then its own fields in the order the writer writes
  // them.
  boost::intrusive_ptr<cmd_t> report(report_kind_t kind) {
    switch (kind) {
      case BEGIN_REPORT: {
        boost::intrusive_ptr<begin_cmd_t> r(new begin_cmd_t());
        stat_base(*r);
        r->uuid = string_field();
        r->app_id = u32_field();
        r->user = string_field();
        r->engine_version = u32_field();
        r->virus_records = u32_field();
        return r;
      }
      case END_REPORT: {
        boost::intrusive_ptr<end_cmd_t> r(new end_cmd_t());
        stat_base(*r);
        r->uuid = string_field();
        r->app_id = u32_field();
        r->end_code = u32_field();
        return r;
      }
      case STATISTICS_REPORT: {
        boost::intrusive_ptr<statistics_cmd_t> r(new statistics_cmd_t());
        stat_base(*r);
        r->text = string_field();
        return r;
      }
      case VIRUS_REPORT: {
        boost::intrusive_ptr<virus_cmd_t> r(new virus_cmd_t());
        stat_base(*r);
        r->uuid = string_field();
        r->app_id = u32_field();
        r->object_code = u32_field();
        r->infection_type = u32_field();
        r->result_flags = u32_field();
        r->infection = string_field();
        r->object = string_field();
        r->object_info = string_field();
        r->user = string_field();
        return r;
      }
      case CONF_REPORT: {
        boost::intrusive_ptr<conf_cmd_t> r(new conf_cmd_t());
        cmd_base(*r);
        r->config_id = u32_field();
        r->config_text = string_field();
        return r;
      }
      case JOBX_REPORT: {
        boost::intrusive_ptr<jobx_cmd_t> r(new jobx_cmd_t());
        cmd_base(*r);
        r->ok = number(' ', 1) != 0;
        r->task_id = string_field();
        r->message = string_field();
        return r;
      }
      case REPORT_KINDS:
        break;
    }
    unknown_class();
    return boost::intrusive_ptr<cmd_t>();
  }

  // The stat part is an object of its own to the writer: its class's
  // preamble on first use, then an object id of its own.
  void stat_base(cmd_t& report) {
    if (!stat_base_ready_) {
      class_info(1, 0);
      stat_base_ready_ = true;
    }
    if (number('\n', objects_.size()) != objects_.size()) damaged();
    objects_.push_back(object_t());
    cmd_base(report);
  }

  // The common part: untracked, so only its preamble on first use.
  void cmd_base(cmd_t& report) {
    if (!cmd_base_ready_) {
      ++next_class_id_;
      class_info(0, 0);
      cmd_base_ready_ = true;
    }
    report.timestamp = string_field();
  }

  d_uint32_t u32_field() { return static_cast<d_uint32_t>(number(' ', 0xFFFFFFFFu)); }

  const queue_classes_t& classes_;
  int next_class_id_ = 0;
  int pair_class_id_ = -1;
  int wrapper_class_id_ = -1;
  int declared_class_id_ = -1;
  int class_ids_[REPORT_KINDS] = {-1, -1, -1, -1, -1, -1};
  bool class_ready_[REPORT_KINDS] = {};
  bool stat_base_ready_ = false;
  bool cmd_base_ready_ = false;
  // Every object id the text gave, the stat parts' ids with no report.
  std::vector<object_t> objects_;
};

}  // namespace

// Each queue is replaced only by a whole archive.
void queue_from_archive(const std::string& text, stat_queue_t& queue) {
  report_archive_reader_t reader(text, stat_classes);
  stat_queue_t read;
  for (std::size_t n = reader.container(); n > 0; --n)
    read.push_back(boost::static_pointer_cast<stat_cmd_t>(reader.pointer()));
  reader.end();
  queue.swap(read);
}

void queue_from_archive(const std::string& text, conf_queue_t& queue) {
  report_archive_reader_t reader(text, conf_classes);
  conf_queue_t read;
  for (std::size_t n = reader.container(); n > 0; --n) {
    const unsigned int id = reader.key();
    const conf_cmd_ptr report = boost::static_pointer_cast<conf_cmd_t>(reader.pointer());
    if (!read.empty() && id <= read.rbegin()->first)
      throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
    read.emplace_hint(read.end(), id, report);
  }
  reader.end();
  queue.swap(read);
}

void queue_from_archive(const std::string& text, jobx_queue_t& queue) {
  report_archive_reader_t reader(text, jobx_classes);
  jobx_queue_t read;
  for (std::size_t n = reader.container(); n > 0; --n) {
    if (!read.insert(boost::static_pointer_cast<jobx_cmd_t>(reader.pointer())).second)
      throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
  }
  reader.end();
  queue.swap(read);
}

std::string queue_archive(const stat_queue_t& queue) { return archive_of(queue); }
std::string queue_archive(const conf_queue_t& queue) { return archive_of(queue); }
std::string queue_archive(const jobx_queue_t& queue) { return archive_of(queue); }
void write_queue_archive(std::ostream& out, const stat_queue_t& queue) { write_archive(out, queue); }
void write_queue_archive(std::ostream& out, const conf_queue_t& queue) { write_archive(out, queue); }
void write_queue_archive(std::ostream& out, const jobx_queue_t& queue) { write_archive(out, queue); }

bool raw_text_ok(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

namespace {

// A stored report that a damaged disk changed (a line break or NUL in a raw
// text or a stamp, a report of no kind) may no longer make a command line:
// sent as the head of its queue it would fail at every connection and hold
// back every report behind it.
bool command_builds(const cmd_t& report) {
  try {
    const cmd_t::command_ptr command = report.make_command(cmd_t::callback_t());
    if (!command) return false;
    command->build();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::size_t keep_sendable(stat_queue_t& queue, std::size_t& bad_lines) {
  bad_lines = 0;
  stat_queue_t kept;
  for (const stat_cmd_ptr& s : queue) {
    if (!s) continue;
    const statistics_cmd_t* line = dynamic_cast<const statistics_cmd_t*>(s.get());
    if (!command_builds(*s)) {
      if (line) ++bad_lines;
      continue;
    }
    kept.push_back(s);
  }
  const std::size_t dropped = queue.size() - kept.size();
  queue.swap(kept);
  return dropped;
}

std::size_t keep_sendable(conf_queue_t& queue) {
  std::size_t dropped = 0;
  for (conf_queue_t::iterator it = queue.begin(); it != queue.end();) {
    if (it->second && it->second->config_id == it->first && command_builds(*it->second)) {
      ++it;
    } else {
      it = queue.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

std::size_t keep_sendable(jobx_queue_t& queue) {
  std::size_t dropped = 0;
  for (jobx_queue_t::iterator it = queue.begin(); it != queue.end();) {
    if (*it && command_builds(**it)) {
      ++it;
    } else {
      it = queue.erase(it);
      ++dropped;
    }
  }
  return dropped;
}
