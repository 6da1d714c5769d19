/*
 * Keeps a process-wide list of live runnables and a per-thread map of named values, and reports on
 * threads and resource use. A runnable takes a sequence number and joins the list when
 * constructed, and leaves it when destroyed. The list is shared and guarded by one mutex, while
 * the current-runnable pointer and the value map are thread-local and need no lock. The usage
 * reports call getrusage() afresh each time and cover the whole process.
 */
#include "kern/runnable.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <map>
#include <new>

#include "kern/sync.h"
#include "platform/procmap.h"

#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "platform/fd.h"

namespace kern_n {

namespace {

// Orders keys by their characters, not their addresses, so two separate constants with the same
// text reach the same entry.
struct cstr_less_t {
  bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};
typedef std::map<const char*, if_root_t*, cstr_less_t> value_map_t;

// Per-thread slots. Plain pointers without destructors: a thread that ends
// without cleanup_tls leaves its map behind, threads of ours clean up.
thread_local runnable_t* t_self = nullptr;
// Null until the thread first sets a value, and null again after cleanup_tls(); the functions
// below treat null as an empty map.
thread_local value_map_t* t_values = nullptr;

// Created on first use and never destroyed, so that runnables living in
// static objects can still unregister during process exit.
mutex_t& runnables_guard() {
  static mutex_t* guard = new mutex_t;
  return *guard;
}

// Callers hold runnables_guard() while they read or change the list, for the whole of a walk.
std::list<runnable_t*>& runnables() {
  static std::list<runnable_t*>* list = new std::list<runnable_t*>;
  return *list;
}

void report_error(const char* fmt, const std::string& name, const char* reason,
                  const void* shell) {
  // The name goes into the format itself (before its "%s" for the reason):
  // keep any '%' of the name literal.
  std::string text;
  // Only the first "%s" is replaced; the second stays for the reason. A name "a%b" in "%s: Cleanup
  // TLS failed because of %s" gives "a%%b: Cleanup TLS failed because of %s", which prints the
  // name with its single '%'.
  bool named = false;
  for (const char* f = fmt; *f; ++f) {
    if (!named && f[0] == '%' && f[1] == 's') {
      for (char c : name) {
        text += c;
        if (c == '%') text += '%';
      }
      named = true;
      ++f;
    } else {
      text += *f;
    }
  }
  // The void pointer must come from a d_exception_t_shell_t pointer, as in the first handler of
  // RUNNABLE_CATCH_ALL, or be null for other exceptions; the cast back relies on it.
  pretty_print_exception(LL_ERROR, text.c_str(), reason, static_cast<const d_exception_t_shell_t*>(shell));
}

// Retries when a signal interrupts the call. On failure the structure is zeroed, so callers that
// ignore the result report zeros instead of uninitialized memory.
bool get_usage(struct rusage& ru) {
  if (platform::retry_eintr([&] { return getrusage(RUSAGE_SELF, &ru); }) != 0) {
    memset(&ru, 0, sizeof(ru));
    return false;
  }
  return true;
}

}  // namespace

const char* const runnable_t::unknown_name = "noname";
std::atomic<d_uint32_t> runnable_t::SeqIdCnt(0);
std::size_t runnable_t::MIN_STACK_SIZE = 262144;
std::size_t runnable_t::MAX_STACK_SIZE = 524288;

runnable_t::runnable_t() : handle(static_cast<pthread_t>(-1)), pid(0), seq_id(0) {
  // A failed exchange reloads prev with the current counter, so the loop needs no load of its own.
  // With the counter at 4, two racing threads end up with 5 and 6. The number is taken before the
  // list lock, so the list order may differ from the number order.
  d_uint32_t prev = SeqIdCnt.load();
  while (!SeqIdCnt.compare_exchange_weak(prev, prev + 1)) {
  }
  seq_id = prev + 1;
  xlocker_t<mutex_t> guard(runnables_guard());
  runnables().push_back(this);
}

// Catch-all reporting of the two destructor steps: a destructor never raises.
#define RUNNABLE_CATCH_ALL(fmt)                                    \
  catch (d_exception_t_shell_t & e) {                              \
    report_error(fmt, name, e.what(), &e);                         \
  }                                                                \
  catch (std::bad_alloc&) {                                        \
    report_error(fmt, name, "no enough memory", nullptr);          \
  }                                                                \
  catch (std::exception & e) {                                     \
    report_error(fmt, name, e.what(), nullptr);                    \
  }                                                                \
  catch (...) {                                                    \
    report_error(fmt, name, "general error", nullptr);             \
  }

// Each step has its own try block, so a failure while deleting values does not keep the object
// from leaving the list, where its pointer would dangle.
runnable_t::~runnable_t() {
  try {
    // Works on the values of the thread that runs the destructor, whichever thread this object
    // stands for.
    cleanup_tls();
  }
  RUNNABLE_CATCH_ALL("%s: Cleanup TLS failed because of %s")
  try {
    xlocker_t<mutex_t> guard(runnables_guard());
    std::list<runnable_t*>& list = runnables();
    for (std::list<runnable_t*>::iterator it = list.begin(); it != list.end(); ++it) {
      if (*it == this) {
        list.erase(it);
        // Erasing invalidates the iterator, so the loop has to stop here; the constructor added
        // the object just once.
        break;
      }
    }
  }
  RUNNABLE_CATCH_ALL("%s: Removing self failed because of %s")
  if (t_self == this) t_self = nullptr;
}

runnable_t* runnable_t::self() { return t_self; }

// Stores the pointer without taking ownership. The destructor clears it only when it runs on the
// same thread.
bool runnable_t::set_self(runnable_t* r) {
  t_self = r;
  return true;
}

const char* runnable_t::self_name() {
  runnable_t* r = t_self;
  // The returned text belongs to the runnable and is good only while that object lives and its
  // name is unchanged.
  return r ? r->name.c_str() : unknown_name;
}

if_root_t* runnable_t::get_tls_value(const char* key) {
  value_map_t* map = t_values;
  if (!map) return nullptr;
  value_map_t::iterator it = map->find(key);
  // A null result can mean no map, no such key or a stored null; callers cannot tell these apart.
  return it == map->end() ? nullptr : it->second;
}

void runnable_t::set_tls_value(const char* key, if_root_t* value) {
  if (!t_values) t_values = new value_map_t;
  value_map_t& map = *t_values;
  value_map_t::iterator it = map.find(key);
  if (it != map.end()) {
    // Setting the value that is already stored must do nothing, since deleting it would leave the
    // map with a dead pointer. Otherwise the new value goes in before the old one is deleted, so a
    // destructor that looks up the key finds the new value. The entry keeps its first key pointer,
    // so that is the one that must stay valid.
    if (it->second != value) {
      if_root_t* old = it->second;
      it->second = value;
      delete old;
    }
    return;
  }
  map.insert(value_map_t::value_type(key, value));
}

void runnable_t::cleanup_tls() {
  value_map_t* map = t_values;
  if (!map) return;
  // The map is detached before anything is deleted. A value's destructor that reads a thread value
  // then finds none, and one that sets a value starts a new map instead of changing the one being
  // walked.
  t_values = nullptr;
  for (value_map_t::iterator it = map->begin(); it != map->end(); ++it) {
    if_root_t* v = it->second;
    it->second = nullptr;
    delete v;
  }
  delete map;
}

std::string runnable_t::running_line() const {
  std::string line = kind_tag();
  line += "#";
  char buf[64];
  // Pads the pid to six decimal digits and the handle to eight hexadecimal ones: pid 1234 and
  // handle abcd give "001234/0000abcd". Longer numbers are printed in full, and the buffer has
  // room for them.
  snprintf(buf, sizeof(buf), "%06d/%08lx", static_cast<int>(pid), static_cast<unsigned long>(handle));
  line += buf;
  line += " ";
  // A name with a blank is put in quotes so that its end can be seen in the joined lines of
  // show_threads().
  if (name.find(' ') != std::string::npos) {
    line += "\"";
    line += name;
    line += "\"";
  } else {
    line += name;
  }
  return line;
}

void runnable_t::running_list(std::vector<std::string>& out) {
  // The lock is held until the last line is made, so no runnable can leave the list during the
  // walk.
  xlocker_t<mutex_t> guard(runnables_guard());
  std::list<runnable_t*>& list = runnables();
  for (std::list<runnable_t*>::iterator it = list.begin(); it != list.end(); ++it)
    out.push_back((*it)->running_line());
}

void runnable_t::show_threads() {
  memory_usage_t usage;
  memory_usage(usage);
  std::vector<std::string> lines;
  running_list(lines);
  if (!root_log_enabled(LL_NOTICE)) return;
  bool one = lines.size() == 1;
  KERN_LOG(LL_NOTICE, "[Stat] There %s %lu running thread%s (%u system)", one ? "is" : "are",
           static_cast<unsigned long>(lines.size()), one ? "" : "s", static_cast<unsigned>(usage.threads));
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    text += ", ";
    // Lines are gathered until the text passes 64 characters, and are never cut. Entries of 26
    // characters take 28 with the separator, so the sums run 28, 56, 84 and three go out together.
    // The resize drops the trailing ", ".
    if (text.size() > 64) {
      text.resize(text.size() - 2);
      KERN_LOG(LL_NOTICE, "[Stat] Threads: %s", text.c_str());
      text.clear();
    }
  }
  // Logs the rest that did not reach the limit; without it the last few threads would be missing.
  if (!text.empty()) {
    text.resize(text.size() - 2);
    KERN_LOG(LL_NOTICE, "[Stat] Threads: %s", text.c_str());
  }
}

void runnable_t::cpu_usage(d_uint64_t* user, d_uint64_t* system) {
  if (!user && !system) return;
  struct rusage ru;
  get_usage(ru);
  // Seconds and microseconds are brought to one unit of 10 nanoseconds: 1.5 s is 1 * 100000000 +
  // 500000 * 100 = 150000000.
  if (user)
    *user = static_cast<d_uint64_t>(ru.ru_utime.tv_sec) * 100000000ull +
            static_cast<d_uint64_t>(ru.ru_utime.tv_usec) * 100ull;
  if (system)
    *system = static_cast<d_uint64_t>(ru.ru_stime.tv_sec) * 100000000ull +
              static_cast<d_uint64_t>(ru.ru_stime.tv_usec) * 100ull;
}

void runnable_t::io_usage(d_uint64_t* in, d_uint64_t* out) {
  if (!in && !out) return;
  struct rusage ru;
  get_usage(ru);
  // These are counts of block operations, not bytes.
  if (in) *in = static_cast<d_uint64_t>(ru.ru_inblock);
  if (out) *out = static_cast<d_uint64_t>(ru.ru_oublock);
}

void runnable_t::paging_usage(d_uint64_t* minor, d_uint64_t* major, d_uint64_t* swaps) {
  if (!minor && !major && !swaps) return;
  struct rusage ru;
  get_usage(ru);
  if (minor) *minor = static_cast<d_uint64_t>(ru.ru_minflt);
  if (major) *major = static_cast<d_uint64_t>(ru.ru_majflt);
  if (swaps) *swaps = static_cast<d_uint64_t>(ru.ru_nswap);
}

void runnable_t::memory_usage(memory_usage_t& usage) {
  memset(&usage, 0, sizeof(usage));
  struct rusage ru;
  get_usage(ru);
  // On Linux ru_maxrss is in kilobytes, so the factor turns it into bytes.
  usage.peak_resident = static_cast<d_uint64_t>(ru.ru_maxrss) * 1024ull;
  usage.context_switches = static_cast<d_uint64_t>(ru.ru_nvcsw) + static_cast<d_uint64_t>(ru.ru_nivcsw);
  usage.page_faults = static_cast<d_uint64_t>(ru.ru_minflt) + static_cast<d_uint64_t>(ru.ru_majflt);
  usage.mapped = platform::mapped_bytes();
}

void runnable_t::log_stack_size() {
  if (!root_log_enabled(LL_TRACE)) return;
  pthread_attr_t attr;
  // Stays 0 if the attributes cannot be initialized, and the log then shows 0 for both figures.
  size_t def = 0;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &def);
    pthread_attr_destroy(&attr);
  }
  // Takes the smaller of the system default and the upper bound: a default of 8388608 is reported
  // as 524288. Nothing is set here, only logged.
  size_t used = def < MAX_STACK_SIZE ? def : MAX_STACK_SIZE;
  KERN_LOG(LL_TRACE, "[UNIX] Using %lu bytes stack (default is %lu)", static_cast<unsigned long>(used),
           static_cast<unsigned long>(def));
}

}  // namespace kern_n
