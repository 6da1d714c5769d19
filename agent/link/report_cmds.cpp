#include "agent/link/report_cmds.h"

#include <sstream>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

// The library's own instances serve the plain text archive: with the
// template definitions above in view, this unit must not make copies of
// its serializer map, or registrations would go to a map the library never
// reads.
extern template class boost::archive::detail::archive_serializer_map<boost::archive::text_iarchive>;
extern template class boost::archive::basic_text_iarchive<boost::archive::text_iarchive>;
extern template class boost::archive::text_iarchive_impl<boost::archive::text_iarchive>;

#include "agent/core/intrusive_serialization.h"
#include "kern/codepage.h"
#include "kern/logger.h"
#include "kern/quoting.h"
#include "kern/timestamp.h"
#include "net2/proto/a2s_commands.h"

namespace cmds = net2::proto::a2s::commands;

cmd_t::cmd_t() : timestamp(timestamp_t().str17()) {}

cmd_t::~cmd_t() { KERN_LOG(LL_DEBUG2, "[Msg queue] command destroyed."); }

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

namespace {

// The stored queues are read with a text archive whose strings cannot be
// longer than the whole text, nor its collections hold more elements than
// the text has room for: a length damaged on disk would otherwise have
// the reader allocate and clear that much memory before it finds the text
// too short. A string cut short by the end of the text is damage too. Only
// the report classes of the queue being read are accepted by name: another
// class's object would be made before the library finds that it does not
// fit the queue, and then never freed.
class report_iarchive_t : public boost::archive::text_iarchive_impl<report_iarchive_t> {
 public:
  report_iarchive_t(std::istream& in, std::size_t limit, const std::set<std::string>& classes)
      : boost::archive::text_iarchive_impl<report_iarchive_t>(in, 0), limit_(limit), classes_(classes) {
    init();
  }

 protected:
  friend class boost::archive::detail::interface_iarchive<report_iarchive_t>;
  friend class boost::archive::load_access;
  using boost::archive::text_iarchive_impl<report_iarchive_t>::load;

  void load(std::string& s) {
    std::size_t size = 0;
    *this->This() >> size;
    if (size > limit_) damaged(boost::archive::archive_exception::input_stream_error);
    // The blank before the characters.
    is.get();
    s.resize(size);
    if (size > 0 && !is.read(&s[0], static_cast<std::streamsize>(size)))
      damaged(boost::archive::archive_exception::input_stream_error);
  }

  template <class T>
  void load_override(T& t) {
    boost::archive::text_iarchive_impl<report_iarchive_t>::load_override(t);
  }
  // Every element of a collection takes at least a token and its blank:
  // a count that the rest of the text cannot hold is damage, refused before
  // the library makes room for that many elements.
  void load_override(boost::serialization::collection_size_type& t) {
    boost::archive::text_iarchive_impl<report_iarchive_t>::load_override(t);
    if (static_cast<std::size_t>(t) > limit_ / 2) damaged(boost::archive::archive_exception::input_stream_error);
  }
  void load_override(boost::archive::class_name_type& t) {
    boost::archive::text_iarchive_impl<report_iarchive_t>::load_override(t);
    const char* name = t;
    if (classes_.count(name) == 0) damaged(boost::archive::archive_exception::unregistered_class);
  }

 private:
  static void damaged(boost::archive::archive_exception::exception_code code) {
    boost::serialization::throw_exception(boost::archive::archive_exception(code));
  }

  std::size_t limit_;
  const std::set<std::string>& classes_;

 public:
  // A reference to every report made while reading, dropped with the
  // archive: the library frees none of them when the text turns out damaged
  // halfway, and this frees what no queue entry took.
  std::vector<boost::intrusive_ptr<cmd_t>> made;
};

template <class T, typename std::enable_if<std::is_base_of<cmd_t, T>::value, int>::type = 0>
void load_construct_data(report_iarchive_t& ar, T* t, const unsigned int) {
  ::new (t) T();
  ar.made.push_back(boost::intrusive_ptr<cmd_t>(t));
}

const std::set<std::string> stat_classes = {"begin_cmd_t", "end_cmd_t", "statistics_cmd_t", "virus_cmd_t"};
const std::set<std::string> conf_classes = {"conf_cmd_t"};
const std::set<std::string> jobx_classes = {"jobx_cmd_t"};

}  // namespace

BOOST_SERIALIZATION_REGISTER_ARCHIVE(report_iarchive_t)

namespace boost {
namespace archive {
template class detail::archive_serializer_map<report_iarchive_t>;
template class basic_text_iarchive<report_iarchive_t>;
template class text_iarchive_impl<report_iarchive_t>;
}  // namespace archive
}  // namespace boost

// Registered in the unit that reads and writes the archives, so that static
// linking always keeps them.
BOOST_CLASS_EXPORT_GUID(begin_cmd_t, "begin_cmd_t")
BOOST_CLASS_EXPORT_GUID(end_cmd_t, "end_cmd_t")
BOOST_CLASS_EXPORT_GUID(statistics_cmd_t, "statistics_cmd_t")
BOOST_CLASS_EXPORT_GUID(virus_cmd_t, "virus_cmd_t")
BOOST_CLASS_EXPORT_GUID(conf_cmd_t, "conf_cmd_t")
BOOST_CLASS_EXPORT_GUID(jobx_cmd_t, "jobx_cmd_t")

namespace {

template <class Queue>
std::string archive_of(const Queue& queue) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive ar(out);
    ar << queue;
  }
  return out.str();
}

// The queue is replaced only by a whole archive.
template <class Queue>
void read_archive(const std::string& text, const std::set<std::string>& classes, Queue& queue) {
  std::istringstream in(text);
  report_iarchive_t ar(in, text.size(), classes);
  Queue read;
  ar >> read;
  queue.swap(read);
}

}  // namespace

std::string queue_archive(const stat_queue_t& queue) { return archive_of(queue); }
std::string queue_archive(const conf_queue_t& queue) { return archive_of(queue); }
std::string queue_archive(const jobx_queue_t& queue) { return archive_of(queue); }
void queue_from_archive(const std::string& text, stat_queue_t& queue) { read_archive(text, stat_classes, queue); }
void queue_from_archive(const std::string& text, conf_queue_t& queue) { read_archive(text, conf_classes, queue); }
void queue_from_archive(const std::string& text, jobx_queue_t& queue) { read_archive(text, jobx_classes, queue); }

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
