// Reporting caught errors: message lines through the root logger and, with
// back-traces on, the reason chain and call traces.
#pragma once

#include "kern/exceptions.h"

// Default printer of report lines; context is a log level (unsigned).
int default_print_exception(void* context, const char* text, const char* file, int line);

// Logs a message at level, one line per " because of " link. The message is
// fmt formatted with arg, or fmt alone, or arg alone, or built from e.
void pretty_print_exception(unsigned level, const char* fmt, const char* arg,
                            const d_exception_t_shell_t* e);

// Back-trace of the calling thread's active markers (back-traces on only).
void print_last_caught(void* context, exception_printer_t printer, int indent);

// Call trace from marker towards older ones (back-traces on only).
void print_point_chain(const point_t* marker, void* context, exception_printer_t printer,
                       int indent);
