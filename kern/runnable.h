// Registry of the process's threads of execution and per-thread named values.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "kern/amtypes.h"

namespace kern_n {

// Resource figures of the process (memory_usage).
struct memory_usage_t {
  d_uint64_t threads;          // system thread count; not measured here, 0
  d_uint64_t mapped;           // bytes of all mapped regions
  d_uint64_t peak_resident;    // ru_maxrss * 1024
  d_uint64_t context_switches; // voluntary + involuntary
  d_uint64_t page_faults;      // minor + major
};

// A thread of execution. Every runnable registers itself at construction in
// one process-wide list (with a sequence id) and leaves it in its destructor.
class runnable_t : public virtual if_root_t {
 public:
  runnable_t();
  virtual ~runnable_t();

  // Short constant naming the kind of runnable ("thr" for threads).
  virtual const char* kind_tag() const = 0;

  pthread_t get_handle() const { return handle; }
  const std::string& get_name() const { return name; }
  pid_t get_pid() const { return pid; }
  d_uint32_t get_seq_id() const { return seq_id; }

  // ---- the calling thread ----
  // The runnable of the calling thread (set by the thread's entry), or null.
  static runnable_t* self();
  // Stores r as the calling thread's runnable; false when it cannot.
  static bool set_self(runnable_t* r);
  // Name of the calling thread's runnable, or unknown_name.
  static const char* self_name();

  // ---- per-thread values ----
  // Keys are not copied: they must outlive their entries (use constants).
  // The map owns its values and deletes them when replaced or cleaned up.
  static if_root_t* get_tls_value(const char* key);
  static void set_tls_value(const char* key, if_root_t* value);
  // Deletes every value of the calling thread (key order) and its map.
  static void cleanup_tls();

  // ---- reports ----
  // Appends one line per registered runnable, in registration order.
  static void running_list(std::vector<std::string>& out);
  static void show_threads();
  static void cpu_usage(d_uint64_t* user, d_uint64_t* system);
  static void io_usage(d_uint64_t* in, d_uint64_t* out);
  static void paging_usage(d_uint64_t* minor, d_uint64_t* major, d_uint64_t* swaps);
  static void memory_usage(memory_usage_t& usage);
  static void log_stack_size();

  // Text printed for threads without a runnable: "noname".
  static const char* const unknown_name;
  // Sequence id counter; the first runnable gets 1.
  static std::atomic<d_uint32_t> SeqIdCnt;
  // Stack size bounds of new threads (set at start-up from the environment).
  static std::size_t MIN_STACK_SIZE;
  static std::size_t MAX_STACK_SIZE;

  // Running list line of this runnable.
  std::string running_line() const;

 protected:
  pthread_t handle;  // all ones while no thread runs
  std::string name;
  pid_t pid;
  d_uint32_t seq_id;
};

}  // namespace kern_n
