/*
 * Renders caught errors as log lines or, for debugging, as text on standard output.
 * pretty_print_exception() settles on one message, logs it link by link and, with back-traces on,
 * goes on to the error's reason chain or, when given no error object, to the calling thread's
 * markers. The chain and marker printers send their lines through a callback with an opaque
 * context; a null callback means default_print_exception(), which reads the context as a log
 * level.
 */
#include "kern/error_report.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "kern/conv.h"
#include "kern/logger.h"

namespace {

exception_printer_t or_default(exception_printer_t p) {
  return p ? p : default_print_exception;
}

// The level travels inside the pointer value itself and default_print_exception() casts it back,
// so this context must not be dereferenced.
void* level_context(unsigned level) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(level));
}

// Pointers shown by one printf call need a buf each: a second call on the same string would
// overwrite the text the first result points to.
const char* ptr_text(std::string& buf, const void* p) {
  buf = to_string(p);
  return buf.c_str();
}

}  // namespace

void point_trace_log(const point_t* p, bool enter) {
  if (!root_log_enabled(LL_TRACE3)) return;
  KERN_LOG(LL_TRACE3, enter ? "Enter %s:%d %s" : "Leave %s:%d %s", p->file ? p->file : "UNKNOWN", p->line,
           p->signature ? p->signature : "UNNAMED");
}

int default_print_exception(void* context, const char* text, const char* file, int line) {
  int level = static_cast<int>(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context)));
  if (!root_log_enabled(level)) return 0;
  if (!text) text = "";
  if (line != 0)
    KERN_LOG(level, "%s @ %s:%d", text, file ? file : "UNKNOWN", line);
  else if (!file)
    KERN_LOG(level, "%s", text);
  else
    KERN_LOG(level, "%s @ %s:%d", text, file, 0);
  return 0;
}

void print_point_chain(const point_t* marker, void* context, exception_printer_t printer,
                       int indent) {
  if (!_d_exception_t::backtrace_enabled) return;
  printer = or_default(printer);
  // A negative indent cast to size_t would become a huge length and make the std::string
  // constructor throw.
  if (indent < 0) indent = 0;
  for (const point_t* m = marker; m; m = m->previous) {
    std::string line(static_cast<std::size_t>(indent), ' ');
    line += m == marker ? "at " : "by ";
    line += m->signature ? m->signature : "(unnamed)";
    printer(context, line.c_str(), m->file, m->line);
  }
}

void print_last_caught(void* context, exception_printer_t printer, int indent) {
  if (!_d_exception_t::backtrace_enabled) return;
  printer = or_default(printer);
  // These are the markers alive on this thread now, not the ones a reason copied when it was
  // raised.
  const point_t* newest = point_t::newest();
  if (!newest) {
    printer(context, "Last message cought with no stack information", nullptr, 0);
    return;
  }
  printer(context, "Last message cought at following point", nullptr, 0);
  print_point_chain(newest, context, printer, indent + 2);
}

void d_exception_t::print_chain(void* context, exception_printer_t printer, int indent) const {
  printer = or_default(printer);
  if (indent < 0) indent = 0;
  int k = 0;
  for (const d_exception_t* r = this; r; r = r->nested, ++k) {
    // Each nesting level adds one space and its trace two more: with indent 0 the second reason
    // gets 1 space and its markers 3.
    std::string line(static_cast<std::size_t>(indent + k), ' ');
    const char* cn = r->class_name();
    line += cn ? cn : "unknown_type";
    line += ": ";
    line += r->text ? r->text : "(no reason)";
    printer(context, line.c_str(), r->file, r->line);
    if (backtrace_enabled) print_point_chain(r->trace, context, printer, indent + k + 2);
  }
}

void d_exception_t::dump(const char* prefix, bool numbered, int number) const {
  std::string a, b, c, d;
  if (numbered) std::printf("%3d. ", number);
  const char* cn = class_name();
  std::printf("%s%s@%s \"%s\" @%s %s:%u -> %s [%s]\n", prefix ? prefix : "",
              cn ? cn : "unknown_type", ptr_text(a, this), text ? text : "NO REASON",
              ptr_text(b, text), file ? file : "UNKNOWN", static_cast<unsigned>(line),
              ptr_text(c, nested), ptr_text(d, trace));
  std::fflush(stdout);
  if (numbered && nested) nested->dump(prefix, true, number + 1);
}

void d_exception_t_shell_t::dump(const char* prefix, bool numbered) const {
  std::string a, b;
  const char* cn = class_name();
  std::printf("%s%s@%s -> %s\n", prefix ? prefix : "", cn ? cn : "unknown_type",
              ptr_text(a, this), ptr_text(b, reason));
  std::fflush(stdout);
  if (!numbered) return;
  if (reason) {
    reason->dump(prefix, true, 2);
  } else {
    std::printf("  2. %sNo impl\n", prefix ? prefix : "");
    std::fflush(stdout);
  }
}

void pretty_print_exception(unsigned level, const char* fmt, const char* arg,
                            const d_exception_t_shell_t* e) {
  std::string message;
  if (fmt && arg) {
    format(message, fmt, arg);
  } else if (fmt) {
    // Taken verbatim, so percent signs in a lone fmt are not interpreted.
    message = fmt;
  } else if (arg) {
    message = arg;
  } else if (e && e->what()) {
    format(message, "General error \"%s\" detected", e->what());
  } else {
    message = "BUG! pretty_print_exception() without any message";
  }

  int lvl = static_cast<int>(level);
  if (root_log_enabled(lvl)) {
    static const char sep[] = " because of ";
    const std::size_t sep_len = sizeof sep - 1;
    std::size_t start = 0;
    int indent = 0;
    // In "read failed because of no file" the separator is found at 11, so the first piece is
    // "read failed because of "; start becomes 11 + 12 = 23 and the second piece is "  no file".
    // The indent is a precision that cuts the two-space string to 0 or 2 characters.
    for (;;) {
      std::size_t hit = message.find(sep, start);
      bool last = hit == std::string::npos;
      std::size_t end = last ? message.size() : hit;
      KERN_LOG(lvl, "%-.*s%.*s%.*s", indent, "  ", static_cast<int>(end - start), message.c_str() + start,
               last ? 0 : static_cast<int>(sep_len), sep);
      if (last) break;
      start = hit + sep_len;
      indent = 2;
    }
  }

  if (_d_exception_t::backtrace_enabled) {
    if (e) {
      // A wrapper whose reason has been moved away adds nothing here.
      if (e->get_reason()) e->get_reason()->print_chain(level_context(LL_INFO), nullptr, 0);
    } else {
      print_last_caught(level_context(LL_INFO), nullptr, 0);
    }
  }
}
