/*
 * Runs the process start-up once, undoes part of it at exit and writes the start-up report.
 * base_startup passes run_startup through a once-flag; that fills the file-scope state (banner
 * text, trace key, started flag) along with the root logger and platform_t::base, and registers
 * base_shutdown as its last step. base_shutdown acts only while the started flag is set. The
 * report functions run after start-up, since they log through the root logger and print the
 * platform record passed to them. platform_name stands apart: it decodes a packed number into text
 * and touches none of this state.
 */
#include "kern/startup.h"
#include "kern/codepage.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kern/atomic.h"
#include "kern/conv.h"
#include "kern/logger.h"
#include "kern/loggers.h"
#include "kern/random.h"
#include "kern/runnable.h"
#include "kern/sync.h"
#include "kern/timestamp.h"
#include "kern/users.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/sysinfo.h"

// Field order is code, description, short_name, system_name, machine. The texts equal what
// fill_from leaves when uname fails, so a reader that comes before start-up sees the same fallback
// record.
platform_t platform_t::base = {platform::platform_code, "", "fbsd", "", "i386"};
const char* virtual_vm = "";

namespace {

std::string banner_text;
pthread_key_t callstack_key;
// Set near the end of run_startup and cleared by base_shutdown, which makes a second shutdown call
// do nothing.
bool started = false;
std::once_flag start_once;

// Appends src to a fixed field, cutting what does not fit.
void append_field(char* field, std::size_t size, const char* src) {
  // A field without room for one more character is left as it is.
  std::size_t used = std::strlen(field);
  if (used + 1 >= size) return;
  // strncat writes a terminator after the characters it copies, hence the extra one subtracted.
  // With "i386" in a 32-byte field at most 27 characters are added: 4 + 27 + 1 = 32.
  std::strncat(field, src, size - used - 1);
}

void copy_field(char* field, std::size_t size, const char* src) {
  field[0] = 0;
  append_field(field, size, src);
}

// Blocks from this size on are mapped apart and given back when freed:
// requests, answers and stored queues of a megabyte and more, not the
// small allocations of every request.
const std::size_t kLargeBlock = 1024 * 1024;

// Runs under start_once. The order matters: allocation is tuned first, the trace key exists before
// the steps that may raise errors, and the exit handler is registered last.
void run_startup() {
  select_atomic_backend(false);
  // Before any other thread allocates: a long-running daemon gives its
  // peaks back instead of keeping them for good.
  platform::map_large_blocks(kLargeBlock);

  // The call-trace list's per-thread slot; without it errors cannot be raised
  // safely, so the process gives up. The message goes to standard error:
  // standard output carries the start report to the component monitor.
  if (pthread_key_create(&callstack_key, nullptr) != 0) {
    // base_shutdown is not registered yet at this point, so this exit does not run it.
    std::fputs("Cannot initialize exception engine", stderr);
    std::fflush(stderr);
    std::exit(1);
  }

  // Locks read this flag under their own separate mutexes, which do not guard a process-wide
  // value, so it is set here, before threads compete for locks.
  rwlock_t::write_prefered = kern_n::rwlock_write_prefered_from_env();
  kern_n::runnable_t::MIN_STACK_SIZE = kern_n::stack_size_from_env("VXLCS_MIN_STACK_SIZE", 262144);
  kern_n::runnable_t::MAX_STACK_SIZE = kern_n::stack_size_from_env("VXLCS_MAX_STACK_SIZE", 524288);

  // A root logger installed before start-up is kept; otherwise one on descriptor 2, standard
  // error, is created.
  if (!if_logger_t::Log) if_logger_t::Log = new fd_logger_t(2);

  // Guards of the user and group caches exist from now on.
  unxs_n::unx_sec_user_guard();
  unxs_n::unx_sec_group_guard();

  platform_t::fill(platform_t::base);
  virtual_vm = "";

  sysrnd();
  tzset();
  // Sets the process locale from the environment and fixes the local code page.
  init_local_codepage();

  // Built once, so kern_banner can return a pointer into the string without allocating.
  banner_text = "Vexil OS Abstraction Layer  Build 7.00.0.201209120 (";
  banner_text += platform::system_name();
  banner_text += "/x64)";

  // Set only after the steps above went through, so base_shutdown never takes down a half-built
  // state. Exit handlers run before the destructors of static objects constructed earlier, so
  // banner_text is still alive when base_shutdown clears it.
  started = true;
  std::atexit(kern_n::base_shutdown);
}

}  // namespace

// ---- platform record ----

void platform_t::fill_from(platform_t& r, const char* sysname, const char* release,
                           const char* version, const char* machine) {
  // The defaults go in first, so the early return for a null argument still leaves a complete
  // record. With sysname "S", release "R", version "a b" and machine "amd64" the result is
  // description "S R amd64 (b)", short_name "fbsd-amd64" and machine "amd64".
  r.code = platform::platform_code;
  r.description[0] = 0;
  r.system_name[0] = 0;
  copy_field(r.short_name, sizeof r.short_name, "fbsd");
  copy_field(r.machine, sizeof r.machine, "i386");
  if (!sysname || !release || !version || !machine) return;
  append_field(r.short_name, sizeof r.short_name, "-");
  append_field(r.description, sizeof r.description, sysname);
  append_field(r.description, sizeof r.description, " ");
  append_field(r.description, sizeof r.description, release);
  append_field(r.description, sizeof r.description, " ");
  copy_field(r.system_name, sizeof r.system_name, sysname);
  append_field(r.short_name, sizeof r.short_name, machine);
  append_field(r.description, sizeof r.description, machine);
  copy_field(r.machine, sizeof r.machine, machine);
  // Only the last word of the version text is kept; a version without a blank adds no parentheses.
  const char* blank = std::strrchr(version, ' ');
  if (blank) {
    append_field(r.description, sizeof r.description, " (");
    append_field(r.description, sizeof r.description, blank + 1);
    append_field(r.description, sizeof r.description, ")");
  }
}

void platform_t::fill(platform_t& record) {
  platform::uname_info_t u;
  // The pointers passed on belong to u, which outlives the call. A failed read passes nulls, which
  // selects the defaults.
  if (platform::read_uname(u))
    fill_from(record, u.sysname.c_str(), u.release.c_str(), u.version.c_str(), u.machine.c_str());
  else
    fill_from(record, nullptr, nullptr, nullptr, nullptr);
}

// ---- start-up ----

namespace kern_n {

// Concurrent callers block until the first one has finished. If run_startup throws, the flag stays
// unset and the next call starts again from its first step.
void base_startup() { std::call_once(start_once, run_startup); }

void base_shutdown() {
  if (!started) return;
  started = false;
  // The global pointer is cleared before the delete, so code looking at Log meanwhile finds null
  // and not an object under destruction.
  if_logger_t* root = if_logger_t::Log;
  if_logger_t::Log = nullptr;
  // An exception that left an exit handler would end the process through std::terminate, so it
  // stops here.
  try {
    delete root;
  } catch (...) {
  }
  // The key has no destructor and deleting it calls none, so values still in thread slots are not
  // freed here.
  pthread_key_delete(callstack_key);
  banner_text.clear();
}

std::size_t stack_size_from_env(const char* var, std::size_t def) {
  const char* v = std::getenv(var);
  if (!v) return def;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  // Rejects text without digits, text with anything behind the digits, and values up to 16384. So
  // "65536" gives 65536, while "64k" and "16384" both give def.
  if (end == v || *end != 0 || n <= 16384) return def;
  return static_cast<std::size_t>(n);
}

bool rwlock_write_prefered_from_env() {
  return std::getenv("VXLCS_RWLOCK_READPREFERED") != nullptr;
}

std::string command_line_text(int argc, char** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (i) out += ' ';
    // A null entry is treated as an empty argument.
    const char* a = argv[i] ? argv[i] : "";
    bool quote = false;
    // Bytes are read as unsigned so that those from 0x80 up compare above '~' and cause quoting.
    // The arguments prog and a b come out as prog "a b"; an empty argument has no bytes to test
    // and gets no quotes.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(a); *p; ++p)
      if (*p < '!' || *p > '~') quote = true;
    if (quote) out += '"';
    out += a;
    if (quote) out += '"';
  }
  return out;
}

}  // namespace kern_n

// The pointer leads into banner_text, so it must not be kept across base_shutdown. The text is
// empty before start-up.
const char* kern_banner() { return banner_text.c_str(); }

// ---- reports ----

void log_startup_info(const platform_t& platform, int argc, char** argv) {
  // The level is tested first so that the host and account lookups are made only when their lines
  // will be written.
  if (root_log_enabled(LL_NOTICE)) {
    std::string host = get_host_name();
    KERN_LOG(LL_NOTICE, "Running at %s\"%s\" computer under \"%s\" operating system", virtual_vm,
             host.c_str(), platform.description);
    std::string account;
    // Effective ids are used: the account whose rights the process has now, which can differ from
    // the one that launched it.
    account_name(geteuid(), getegid(), account);
    KERN_LOG(LL_NOTICE, "Running under \"%s\" account", account.c_str());
  }
  kern_n::runnable_t::log_stack_size();
  log_system_info();
  if (root_log_enabled(LL_NOTICE)) {
    std::string line = kern_n::command_line_text(argc, argv);
    KERN_LOG(LL_NOTICE, "Using command line: %s", line.c_str());
  }
}

void log_system_info() {
  if (!root_log_enabled(LL_NOTICE)) return;
  const char* tag = platform::sysinfo_tag;
  std::int64_t up = 0;
  // A failed uptime or load query drops only its own line, while failed memory data ends the
  // report.
  if (platform::uptime_seconds(&up)) {
    std::string text;
    interval_to_clock_text(timegap_t::from_ticks(up * timegap_t::ticks_per_second), text);
    KERN_LOG(LL_NOTICE, "%s System uptime is %s", tag, text.c_str());
  }
  double load[3];
  if (platform::load_average(load))
    KERN_LOG(LL_NOTICE, "%s Load average: %.2f %.2f %.2f", tag, load[0], load[1], load[2]);
  platform::meminfo_t m;
  if (!platform::read_meminfo(m)) return;
  // Memory in use is the total less the available amount, or less the free amount when available
  // is 0. With 8388608 kB total and 2097152 kB available it is 6291456 kB, printed as 6144MB.
  typedef unsigned long long ull;
  // meminfo counts kB; report whole MB.
  ull in_use = (m.total - (m.available ? m.available : m.free)) >> 10;
  KERN_LOG(LL_NOTICE, "%s Physical memory: %lluMB in use, %lluMB free, %lluMB active, %lluMB shared", tag,
           in_use, static_cast<ull>(m.free >> 10), static_cast<ull>(m.active >> 10),
           static_cast<ull>(m.shared >> 10));
  // Free swap is capped at the swap total so that the subtraction cannot go below zero. A total of
  // 1048576 kB with 262144 kB free prints 768MB used.
  KERN_LOG(
      LL_NOTICE, "%s Virtual memory: %lluMB total, %lluMB committed, %lluMB swap used", tag,
      static_cast<ull>((m.total + m.swap_total) >> 10), static_cast<ull>(m.committed >> 10),
      static_cast<ull>((m.swap_total - (m.swap_free < m.swap_total ? m.swap_free : m.swap_total)) >> 10));
}

// ---- platform names ----

namespace {

// Returns null for 0 and for numbers not listed; platform_name then writes its unknown text.
const char* nt_version(unsigned v) {
  switch (v) {
    case 1: return "NT 3.51";
    case 2: return "NT 4.0";
    case 3: return "2000";
    case 4: return "XP";
    case 5: return "2003";
    case 6: return "Vista";
    case 7: return "7";
    case 8: return "Server 2008";
    case 9: return "Server 2008 R2";
    default: return nullptr;
  }
}

// Indexed by edition number minus one, so the order is part of the code format and new names can
// only go at the end.
const char* const nt_editions[] = {
    "Workstation",      "Server",         "Advanced Server", "Enterprise Server",
    "Datacenter Server", "Home Edition",  "Professional",    "Standard Edition",
    "Web Edition",      "Enterprise Edition", "Datacenter Edition", "Storage Server",
    "Compute Cluster",  "Starter",        "Basic",           "Home Premium",
    "Enterprise",       "Business",       "Ultimate",        "Brand new"};

}  // namespace

void platform_name(std::string& out, unsigned code) {
  // Bits 24-30 hold the family, 16-30 the system (family included), 8-15 the variant and 0-6 the
  // edition. For 0x02230701 these are family 2, system 0x0223, variant 7 and edition 1, which
  // gives "Windows 7 Workstation x64".
  unsigned family = (code >> 24) & 0x7F;
  if (family == 0) {
    out += "unknown";
    return;
  }
  if (family == 3) {
    out += "Netware";
    return;
  }
  unsigned sys = (code >> 16) & 0x7FFF;
  unsigned variant = (code >> 8) & 0xFF;
  switch (sys) {
    case 0x0100: out += "Posix/unknown"; return;
    case 0x0101: out += "Linux"; return;
    case 0x0102: out += "SunOS"; return;
    case 0x0103: out += "HP-UX"; return;
    case 0x0104: out += "AIX"; return;
    case 0x0105:
      out += "Android";
      if (variant == 1) out += " Phone";
      else if (variant == 2) out += " Tabblet";
      else if (variant != 0) out += " Unknown";
      return;
    case 0x0180: out += "FreeBSD"; return;
    case 0x0181: out += "NetBSD"; return;
    case 0x0182: out += "OpenBSD"; return;
    case 0x0183: out += "MacOS "; return;
    default: break;
  }
  const char* cpu = sys == 0x0223 ? " x64" : sys == 0x0213 ? " IA64" : " x86";
  if (family == 2) {
    // Only the low four bits select the Windows line; the bits above them tell the processors
    // apart, so 0x0213 and 0x0223 both arrive at case 3.
    unsigned os = (code >> 16) & 0x0F;
    switch (os) {
      case 0: out += "Windows/unknown"; return;
      case 1: out += variant == 1 ? "Windows CE" : "Win32s"; return;
      case 2:
        out += variant == 1 ? "Windows 95"
               : variant == 2 ? "Windows 98"
               : variant == 3 ? "Windows Me"
                              : "Windows9x/unknown";
        return;
      case 3: {
        const char* version = nt_version(variant);
        if (!version) {
          out += "Windows NT/unknown";
          out += cpu;
          return;
        }
        out += "Windows ";
        out += version;
        unsigned edition = code & 0x7F;
        // Edition 0 and numbers past the table add no edition text.
        if (edition >= 1 && edition <= sizeof nt_editions / sizeof nt_editions[0]) {
          out += ' ';
          out += nt_editions[edition - 1];
        }
        out += cpu;
        return;
      }
      default: break;
    }
  }
  out += cpu;
}
