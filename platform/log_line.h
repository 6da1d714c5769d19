// What one line of a log may be, for every logger of the process: the base
// loggers and the IPC library's channel write the same file, the console
// and syslog, so they share one form and one bound.
//
// A text from anywhere (a peer's words, a job's output, a path) stands in
// a line with its control bytes and DEL written "%XX", so it never starts
// a line of its own; and a line is never longer than log_line_limit, its
// end and the note of a cut included, so that it leaves in one write() on
// a descriptor opened for appending (no other writer's line can come
// between its parts) and fits any syslog datagram.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The most bytes of one log line, its line feed and cut note included. As
// large as a pipe takes whole (PIPE_BUF), far above the agent's own lines
// (three peer fields of 1 KiB and their header), and below what syslog
// daemons take in one record.
constexpr std::size_t log_line_limit = 4096;
// The text of a line before its line feed.
constexpr std::size_t log_text_limit = log_line_limit - 1;
// The most a cut note "...(N bytes more)" takes.
constexpr std::size_t log_cut_note_room = 36;

// Appends data with control bytes and DEL as "%XX" (upper-case hex).
void append_log_escaped(std::string& out, const char* data, std::size_t length);
// The bytes data takes once escaped.
std::size_t log_escaped_size(const char* data, std::size_t length);

// Where a text of length bytes may be cut at or before n: never inside a
// "%XX" escape (one made here or one a caller made before), never inside
// a UTF-8 sequence that starts with a valid lead byte. n itself when the
// bytes there allow it.
std::size_t log_cut_point(const char* data, std::size_t length, std::size_t n);

// Appends data escaped as append_log_escaped does, but lets out grow to at
// most room bytes (room at least log_cut_note_room): when the whole does
// not fit, the head that does (cut at a log_cut_point) is followed by
// "...(N bytes more)". When out itself leaves no room for the note, its
// own tail is cut to make it. Every cut note of every log counts the same
// thing: N is the number of bytes of the escaped text left out (a control
// byte counts three, as it would have been written "%XX"). Returns N.
std::size_t append_log_text(std::string& out, const char* data, std::size_t length,
                            std::size_t room = log_text_limit);

// A finished text as a log may write it: escaped and held to
// log_line_limit, a single trailing line feed kept as the line's end.
// Returns false, leaving out alone, when the text is that already.
bool bound_log_line(const char* text, std::size_t length, std::string& out);

}  // namespace platform
