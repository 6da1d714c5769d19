// Error families of the base library.
//
// An error is a pair: a reason (what went wrong, where, and what caused it)
// and a thrown wrapper that owns exactly one reason. Copying a wrapper moves
// the reason, so the object that reaches a catch block owns it; wrapping a
// caught error moves its reason into the new one as the nested reason.
//
//   KERN_THROW(io_error_exception_shell_t, "cannot read \"%s\"", path);
//   catch (io_error_exception_shell_t& e) {
//     KERN_RETHROW(e, parse_exception_shell_t, "cannot parse because of %s", e.what());
//   }
#pragma once

#include <cstdarg>
#include <exception>
#include <string>
#include <typeinfo>

#include "kern/amtypes.h"

namespace kern_n {
// Empties s and gives its heap buffer back.
void clear_string(std::string& s);
}  // namespace kern_n

// Texts of the catch-all conventions.
inline constexpr const char* general_error = "general error";
inline constexpr const char* no_memory_error = "no enough memory";

// Lazily demangled name of an object's dynamic class. A copy starts empty:
// it belongs to a different object.
class type_name_t {
 public:
  type_name_t() : name(nullptr), buffer(nullptr) {}
  type_name_t(const type_name_t&) : name(nullptr), buffer(nullptr) {}
  type_name_t& operator=(const type_name_t&) { return *this; }
  ~type_name_t();

  // Demangled name of ti, or null when it cannot be demangled (retried on
  // the next call).
  const char* get(const std::type_info& ti);

 private:
  const char* name;
  char* buffer;
};

// Call-trace marker. With back-traces off (always, in this system) a marker
// only stores its four values and never touches the thread's list.
class point_t {
 public:
  point_t(const char* file, int line, const char* signature, bool trace);
  ~point_t();
  point_t(const point_t&) = delete;
  point_t& operator=(const point_t&) = delete;

  // Heap copy of the chain starting at p (null for null).
  static point_t* clone_chain(const point_t* p);
  // Releases what a heap copy owns: its predecessors and its text cache.
  static void free_chain(point_t* p);
  // Releases a whole heap copy, head included.
  static void delete_chain(point_t* p);
  // The calling thread's newest active marker.
  static point_t* newest();

  const char* text();

  const char* file;
  int line;
  const char* signature;
  point_t* previous;
  bool owns_previous;
  char* text_cache;
  bool trace;

 private:
  point_t();  // heap copies
};

// Logs "Enter"/"Leave" of a marker built with the trace flag.
void point_trace_log(const point_t* p, bool enter);

// Places a marker for the enclosing function.
#define KERN_POINT() point_t kern_point_(__FILE__, __LINE__, __PRETTY_FUNCTION__, false)

// Root of every reason class; holds the two process-wide switches.
class _d_exception_t : public std::exception {
 public:
  // When true: markers link into the thread's list, reasons copy it and the
  // printers print back-traces. Nothing in the system sets it.
  static bool backtrace_enabled;
  // When true, catch-all blocks rethrow unknown exceptions.
  static bool no_catch_all;
};

typedef int (*exception_printer_t)(void* context, const char* text, const char* file,
                                   int line);

// The reason: text, source position, the reason that caused it, and the
// call trace of the raising thread (only with back-traces on).
class d_exception_t : public _d_exception_t {
 public:
  d_exception_t();
  d_exception_t(const char* file, int line, const char* text);
  d_exception_t(const char* file, int line, d_exception_t* nested, const char* text);
  // Takes over nested reason and trace from other.
  d_exception_t(const d_exception_t& other);
  d_exception_t& operator=(const d_exception_t&) = delete;
  ~d_exception_t() override;

  void set_reason(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vset_reason(const char* fmt, va_list args);

  const char* what() const noexcept override;
  const char* class_name() const;
  const char* where() const;
  const char* info() const;

  const char* get_file() const { return file; }
  int get_line() const { return line; }
  const char* get_text() const { return text; }
  d_exception_t* get_nested() const { return nested; }
  point_t* get_trace() const { return trace; }

  // Prints this reason and its nested ones, one line each (error_report.cpp).
  void print_chain(void* context, exception_printer_t printer, int indent) const;
  // Debugging print to standard output (error_report.cpp).
  void dump(const char* prefix, bool numbered, int number) const;

 private:
  mutable type_name_t type_name;
  const char* file;
  int line;
  char* text;
  mutable d_exception_t* nested;
  mutable char* info_cache;
  mutable point_t* trace;
};

// The thrown wrapper. Copying moves the reason; the source becomes a
// "cloned shell".
class d_exception_t_shell_t : public std::exception {
 public:
  explicit d_exception_t_shell_t(const std::string& text);
  explicit d_exception_t_shell_t(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  d_exception_t_shell_t(const d_exception_t_shell_t& other);
  d_exception_t_shell_t& operator=(const d_exception_t_shell_t& other);
  ~d_exception_t_shell_t() override;

  void reset_reason(d_exception_t* r);
  // Gives the reason away; the wrapper is left a cloned shell.
  d_exception_t* take_reason();
  d_exception_t* get_reason() const { return reason; }
  void make_reason(const char* file, int line, d_exception_t* nested);
  void commit_text();

  const char* what() const noexcept override;
  const char* class_name() const;
  const char* where() const;
  const char* info() const;
  std::string full_text() const;
  const std::string& get_message() const { return message; }

  void dump(const char* prefix, bool numbered) const;

 protected:
  // Families' printf constructors start empty, then format the message.
  struct empty_tag_t {};
  explicit d_exception_t_shell_t(empty_tag_t) : reason(nullptr) {}
  void vset_message(const char* fmt, va_list args);

 private:
  mutable type_name_t type_name;
  std::string message;
  mutable d_exception_t* reason;
};

// Declares the reason class NAME and its wrapper NAME_shell_t of a family.
// Usable inside a namespace; parents may be qualified names.
#define KERN_DECLARE_EXCEPTION(NAME, PARENT, PARENT_SHELL)                           \
  class NAME : public PARENT {                                                       \
   public:                                                                           \
    NAME() {}                                                                        \
    NAME(const char* file, int line, const char* text) : PARENT(file, line, text) {} \
    NAME(const char* file, int line, ::d_exception_t* nested, const char* text)      \
        : PARENT(file, line, nested, text) {}                                        \
    NAME(const NAME& other) = default;                                               \
  };                                                                                 \
  class NAME##_shell_t : public PARENT_SHELL {                                       \
   public:                                                                           \
    explicit NAME##_shell_t(const std::string& text) : PARENT_SHELL(text) {}         \
    [[gnu::format(printf, 2, 3)]] explicit NAME##_shell_t(const char* fmt, ...)      \
        : PARENT_SHELL(empty_tag_t()) {                                              \
      va_list args;                                                                  \
      va_start(args, fmt);                                                           \
      vset_message(fmt, args);                                                       \
      va_end(args);                                                                  \
    }                                                                                \
    NAME##_shell_t(const NAME##_shell_t& other) = default;                           \
    NAME##_shell_t& operator=(const NAME##_shell_t& other) = default;                \
    void make_reason(const char* file, int line, ::d_exception_t* nested) {          \
      reset_reason(new NAME(file, line, nested, nullptr));                           \
      commit_text();                                                                 \
    }                                                                                \
                                                                                     \
   protected:                                                                        \
    explicit NAME##_shell_t(empty_tag_t t) : PARENT_SHELL(t) {}                      \
  }

// Raises a family's error: printf-style message, reason at this source line.
#define KERN_THROW(SHELL, ...)                         \
  do {                                                 \
    SHELL kern_throw_e_(__VA_ARGS__);                  \
    kern_throw_e_.make_reason(__FILE__, __LINE__, nullptr); \
    throw kern_throw_e_;                               \
  } while (0)

// Wraps a caught wrapper: the new message is formatted first (it usually
// quotes CAUGHT.what()), then the caught reason becomes the nested one.
#define KERN_RETHROW(CAUGHT, SHELL, ...)                                   \
  do {                                                                     \
    SHELL kern_throw_e_(__VA_ARGS__);                                      \
    kern_throw_e_.make_reason(__FILE__, __LINE__, (CAUGHT).take_reason()); \
    throw kern_throw_e_;                                                   \
  } while (0)

KERN_DECLARE_EXCEPTION(BUG_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(number_format_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(library_load_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(quoted_format_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(timestamp_format_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(thread_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(sync_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(mutex_exception, sync_exception, sync_exception_shell_t);
KERN_DECLARE_EXCEPTION(condvar_exception, sync_exception, sync_exception_shell_t);
KERN_DECLARE_EXCEPTION(parse_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(protocommand_exception, parse_exception, parse_exception_shell_t);
KERN_DECLARE_EXCEPTION(module_init_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(gost_key_exception, d_exception_t, d_exception_t_shell_t);

KERN_DECLARE_EXCEPTION(io_error_exception, d_exception_t, d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(open_io_error_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(creat_io_error_exception, open_io_error_exception,
                       open_io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(read_io_error_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(eof_io_exception, read_io_error_exception, read_io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(write_io_error_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(close_io_error_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(rename_io_error_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(dir_create_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(noent_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(invalid_io_range_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(zstream_error_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(compress_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(network_exception, io_error_exception, io_error_exception_shell_t);
KERN_DECLARE_EXCEPTION(http_exception, network_exception, network_exception_shell_t);
KERN_DECLARE_EXCEPTION(socket_exception, http_exception, http_exception_shell_t);
KERN_DECLARE_EXCEPTION(host_not_found_exception, network_exception, network_exception_shell_t);

namespace net2 {
namespace proto {
KERN_DECLARE_EXCEPTION(text_protocol_error, ::d_exception_t, ::d_exception_t_shell_t);
}  // namespace proto
KERN_DECLARE_EXCEPTION(no_usable_endpoints, ::d_exception_t, ::d_exception_t_shell_t);
KERN_DECLARE_EXCEPTION(spec_parse_error, ::d_exception_t, ::d_exception_t_shell_t);
}  // namespace net2

namespace dns {
namespace utils {
KERN_DECLARE_EXCEPTION(dns_exception, ::network_exception, ::network_exception_shell_t);
KERN_DECLARE_EXCEPTION(dns_timeout_exception, dns_exception, dns_exception_shell_t);
KERN_DECLARE_EXCEPTION(empty_answer_exception, dns_exception, dns_exception_shell_t);
KERN_DECLARE_EXCEPTION(invalid_scopedid_exception, dns_exception, dns_exception_shell_t);
}  // namespace utils
}  // namespace dns
