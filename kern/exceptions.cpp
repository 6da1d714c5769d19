/*
 * Implements errors as a throwable wrapper owning a chain of heap-allocated reasons, plus the
 * per-thread marker list from which call traces are taken. A wrapper first holds its message;
 * make_reason() creates the reason and commit_text() moves the text into it, after which the query
 * methods answer from the reason. Copying a wrapper or a reason transfers the owned chain through
 * mutable members, leaving the source without it. With back-traces on, a new reason clones the
 * thread's live markers, because those are gone once the stack unwinds.
 */
#include "kern/exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "kern/conv.h"

bool _d_exception_t::backtrace_enabled = false;
bool _d_exception_t::no_catch_all = false;

namespace kern_n {
void clear_string(std::string& s) {
  // swap with an empty string: clear() alone keeps the capacity
  std::string().swap(s);
}
}  // namespace kern_n

namespace {

// Null stays null, so a reason without text remains distinct from one with an empty text. The
// caller releases the copy with delete[].
char* dup_text(const char* s) {
  if (!s) return nullptr;
  std::size_t n = std::strlen(s) + 1;
  char* r = new char[n];
  std::memcpy(r, s, n);
  return r;
}

char* dup_text(const std::string& s) {
  char* r = new char[s.size() + 1];
  std::memcpy(r, s.c_str(), s.size() + 1);
  return r;
}

// Newest active marker of this thread (only maintained with back-traces on).
thread_local point_t* tls_newest = nullptr;

}  // namespace

// ---- type_name_t ----

type_name_t::~type_name_t() { std::free(buffer); }

// The first successful result is kept and later calls ignore ti. Since typeid(*this) names the
// base class while a base constructor runs, asking for the name that early would fix the wrong one
// for the object's lifetime. The buffer comes from malloc, hence free() in the destructor.
const char* type_name_t::get(const std::type_info& ti) {
  if (name) return name;
  int status = 0;
  char* r = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  if (status == 0 && r) {
    buffer = r;
    name = r;
  } else {
    std::free(r);
    buffer = nullptr;
  }
  return name;
}

// ---- point_t ----

point_t::point_t()
    : file(nullptr),
      line(0),
      signature(nullptr),
      previous(nullptr),
      owns_previous(true),
      text_cache(nullptr),
      trace(false) {}

// Predecessors belong to other scopes, so this marker links to them without owning them.
point_t::point_t(const char* f, int l, const char* sig, bool tr)
    : file(f), line(l), signature(sig), previous(nullptr), owns_previous(false),
      text_cache(nullptr), trace(tr) {
  if (_d_exception_t::backtrace_enabled) {
    previous = tls_newest;
    tls_newest = this;
  }
  if (trace) point_trace_log(this, true);
}

point_t::~point_t() {
  if (trace) point_trace_log(this, false);
  if (owns_previous) {
    free_chain(this);
    return;
  }
  // checked without the switch, so flipping it while a marker lives cannot
  // leave the thread pointing at a dead marker
  if (tls_newest == this) tls_newest = previous;
  delete[] text_cache;
}

point_t* point_t::newest() { return tls_newest; }

// Only the nodes are new: file and signature pointers are shared with the originals, so those
// strings must outlive the copy, as the literals used by KERN_POINT() do.
point_t* point_t::clone_chain(const point_t* p) {
  if (!p) return nullptr;
  point_t* head = new point_t();
  point_t* cur = head;
  for (;;) {
    cur->file = p->file;
    cur->line = p->line;
    cur->signature = p->signature;
    p = p->previous;
    if (!p) break;
    try {
      cur->previous = new point_t();
    } catch (...) {
      // The last node built still has a null previous, so the partial chain can be released like a
      // complete one.
      delete_chain(head);
      throw;
    }
    cur = cur->previous;
  }
  return head;
}

// Node p itself is not deallocated, which lets both the destructor and delete_chain() use this.
// The successor is read before a node's links are cleared and its memory returned.
void point_t::free_chain(point_t* p) {
  if (!p) return;
  // iterative, so a deep chain cannot exhaust the stack
  point_t* prev = p->owns_previous ? p->previous : nullptr;
  p->previous = nullptr;
  while (prev) {
    point_t* next = prev->owns_previous ? prev->previous : nullptr;
    prev->previous = nullptr;
    prev->owns_previous = false;
    delete[] prev->text_cache;
    prev->text_cache = nullptr;
    ::operator delete(static_cast<void*>(prev));
    prev = next;
  }
  delete[] p->text_cache;
  p->text_cache = nullptr;
}

// The memory is returned without running ~point_t(), because free_chain() has already released
// everything the head owned.
void point_t::delete_chain(point_t* p) {
  if (!p) return;
  free_chain(p);
  ::operator delete(static_cast<void*>(p));
}

const char* point_t::text() {
  if (text_cache) return text_cache;
  std::string out;
  for (const point_t* m = this; m; m = m->previous) {
    if (m != this) out += ", ";
    if (m->signature) {
      out += '"';
      out += m->signature;
      out += "\" ";
    }
    out += m->file ? m->file : "UNKNOWN";
    out += ':';
    out += std::to_string(m->line);
  }
  text_cache = dup_text(out);
  return text_cache;
}

// ---- d_exception_t ----

d_exception_t::d_exception_t()
    : file(nullptr), line(0), text(nullptr), nested(nullptr), info_cache(nullptr),
      trace(nullptr) {}

d_exception_t::d_exception_t(const char* f, int l, const char* t)
    : d_exception_t(f, l, nullptr, t) {}

// Ownership of n passes in even when construction fails: the destructor does not run for an object
// whose constructor throws, so the handler must delete nested itself.
d_exception_t::d_exception_t(const char* f, int l, d_exception_t* n, const char* t)
    : file(f), line(l), text(nullptr), nested(n), info_cache(nullptr), trace(nullptr) {
  try {
    text = dup_text(t);
    if (backtrace_enabled) trace = point_t::clone_chain(point_t::newest());
  } catch (...) {
    delete[] text;
    delete nested;
    throw;
  }
}

// The text is duplicated before the body detaches anything, so if that allocation fails other
// still owns its nested reason and trace.
d_exception_t::d_exception_t(const d_exception_t& other)
    : _d_exception_t(other),
      file(other.file),
      line(other.line),
      text(dup_text(other.text)),
      nested(other.nested),
      info_cache(nullptr),
      trace(other.trace) {
  other.nested = nullptr;
  other.trace = nullptr;
}

d_exception_t::~d_exception_t() {
  delete nested;
  delete[] text;
  delete[] info_cache;
  point_t::delete_chain(trace);
}

void d_exception_t::set_reason(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vset_reason(fmt, args);
  va_end(args);
}

// The old text is released before formatting, so no argument may point into this reason's own
// text.
void d_exception_t::vset_reason(const char* fmt, va_list args) {
  delete[] text;
  text = nullptr;
  delete[] info_cache;
  info_cache = nullptr;
  try {
    std::string s;
    vformat(s, fmt, args);
    text = dup_text(s);
  } catch (...) {
    text = dup_text("d_exception_t::set_reason failed because of exception");
  }
}

const char* d_exception_t::what() const noexcept {
  if (text) return text;
  if (nested) return nested->what();
  return "NO REASON";
}

const char* d_exception_t::class_name() const { return type_name.get(typeid(*this)); }

// A reason has no trace when back-traces were off at its creation or when a copy has taken the
// trace over.
const char* d_exception_t::where() const {
  if (!trace) return "zero stack";
  return trace->text();
}

const char* d_exception_t::info() const {
  if (info_cache) return info_cache;
  std::string out;
  for (const d_exception_t* r = this; r; r = r->nested) {
    if (r != this) out += ", ";
    const char* cn = r->class_name();
    out += cn ? cn : "unknown_type";
    if (r->text) {
      out += "( \"";
      out += r->text;
      out += "\" )";
    }
    out += " at ";
    out += r->file ? r->file : "UNKNOWN";
    out += ':';
    out += std::to_string(r->line);
    out += " [ ";
    out += r->where();
    out += " ]";
  }
  info_cache = dup_text(out);
  return info_cache;
}

// ---- d_exception_t_shell_t ----

d_exception_t_shell_t::d_exception_t_shell_t(const std::string& t)
    : message(t), reason(nullptr) {}

d_exception_t_shell_t::d_exception_t_shell_t(const char* fmt, ...) : reason(nullptr) {
  va_list args;
  va_start(args, fmt);
  vset_message(fmt, args);
  va_end(args);
}

void d_exception_t_shell_t::vset_message(const char* fmt, va_list args) {
  vformat(message, fmt, args);
}

d_exception_t_shell_t::d_exception_t_shell_t(const d_exception_t_shell_t& other)
    : std::exception(other), message(other.message), reason(other.reason) {
  other.reason = nullptr;
}

d_exception_t_shell_t& d_exception_t_shell_t::operator=(const d_exception_t_shell_t& other) {
  if (this == &other) return *this;
  // The string copy may throw, so it comes before any reason changes hands.
  message = other.message;
  d_exception_t* r = other.reason;
  other.reason = nullptr;
  reset_reason(r);
  return *this;
}

d_exception_t_shell_t::~d_exception_t_shell_t() { delete reason; }

void d_exception_t_shell_t::reset_reason(d_exception_t* r) {
  // Without this check, setting the reason already held would delete it and keep a dangling
  // pointer.
  if (r == reason) return;
  delete reason;
  reason = r;
}

d_exception_t* d_exception_t_shell_t::take_reason() {
  d_exception_t* r = reason;
  reason = nullptr;
  return r;
}

// Not virtual: each family declares its own version that creates its own reason class, so a call
// through a base reference creates a plain d_exception_t.
void d_exception_t_shell_t::make_reason(const char* file, int line, d_exception_t* nested) {
  reset_reason(new d_exception_t(file, line, nested, nullptr));
  commit_text();
}

void d_exception_t_shell_t::commit_text() {
  // Passing the message as an argument keeps percent signs in it from being read as conversions.
  if (reason) reason->set_reason("%s", message.c_str());
  kern_n::clear_string(message);
}

const char* d_exception_t_shell_t::what() const noexcept {
  return reason ? reason->what() : "NOTHING: I am cloned shell.";
}

const char* d_exception_t_shell_t::class_name() const { return type_name.get(typeid(*this)); }

const char* d_exception_t_shell_t::where() const {
  return reason ? reason->where() : "NOWHERE: I am cloned shell.";
}

const char* d_exception_t_shell_t::info() const {
  return reason ? reason->info() : "NO INFO: I am cloned shell.";
}

// Joins the texts with the separator pretty_print_exception() splits at: "cannot parse" caused by
// "no file" gives "cannot parse because of no file".
std::string d_exception_t_shell_t::full_text() const {
  std::string out = what();
  if (!reason) return out;
  for (const d_exception_t* r = reason->get_nested(); r; r = r->get_nested()) {
    if (!out.empty()) out += " because of ";
    out += r->what();
  }
  return out;
}
