// The bound of a log line where it is cut: what append_log_text keeps, where
// it cuts and what its note counts.
#include "platform/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace log_line_test {

using platform::log_cut_note_room;

std::string note(std::size_t left) { return "...(" + std::to_string(left) + " bytes more)"; }

// Each row: what out holds before, the text appended, the room, and what
// out must hold after. out never passes its room, a cut never splits a
// "%XX" escape (made here or before) nor a UTF-8 sequence that a valid lead
// byte starts, and the note counts the escaped bytes left out.
TEST(LogLine, AppendKeepsItsRoomAndCutsWhole) {
  const std::size_t room = 100;
  const std::size_t budget = room - log_cut_note_room;  // 64 bytes of text before a note
  const std::string pad(budget - 1, 'a');                // a cut after it splits what follows
  const std::string z(room, 'z');
  std::string line_feeds;  // the 21 escapes that fit before a note
  for (int i = 0; i < 21; ++i) line_feeds += "%0A";
  struct row_t {
    const char* name;
    std::string before;
    std::string text;
    std::string after;
  };
  const row_t rows[] = {
      {"fits", "", std::string(room, 'b'), std::string(room, 'b')},
      {"cut plain", "", std::string(room + 1, 'b'), std::string(budget, 'b') + note(room + 1 - budget)},
      // The string already holds more than its room less a note: its own
      // tail gives way, and is counted.
      {"out near full", std::string(room - 10, 'o'), std::string(20, 't'),
       std::string(budget, 'o') + note(room - 10 - budget + 20)},
      {"out full", std::string(room, 'o'), "t", std::string(budget, 'o') + note(room - budget + 1)},
      {"out past its room", std::string(room + 50, 'o'), "t", std::string(budget, 'o') + note(room + 50 - budget + 1)},
      // Escapes a caller made: "%0A" goes whole or not at all.
      {"call-site escape, cut after %", "", pad + "%0A" + z, pad + note(3 + room)},
      {"call-site escape, cut after %0", "", pad.substr(1) + "%0A" + z, pad.substr(1) + note(3 + room)},
      {"a lone % is no escape", "", pad + "%zz" + z, pad + "%" + note(2 + room)},
      // Escapes made here count three bytes each in the note.
      {"control bytes left out", "", pad + "\x01tail" + z, pad + note(3 + 4 + room)},
      {"control bytes only", "", std::string(room, '\n'), line_feeds + note(3 * (room - 21))},
      // UTF-8: a sequence a valid lead byte starts goes whole.
      {"two-byte sequence", "", pad + "\xc3\xa9" + z, pad + note(2 + room)},
      {"three-byte sequence", "", pad + "\xe2\x82\xac" + z, pad + note(3 + room)},
      {"four-byte sequence", "", pad.substr(2) + "\xf0\x9f\x98\x80" + z, pad.substr(2) + note(4 + room)},
      // Bytes that never lead (0xC0, 0xC1, 0xF5-0xFF), and a sequence that
      // ends before the cut, are not followed back.
      {"0xC0 is no lead", "", pad + "\xc0\x80" + z, pad + "\xc0" + note(1 + room)},
      {"0xF8 is no lead", "", pad.substr(1) + "\xf8\x80\x80" + z, pad.substr(1) + "\xf8\x80" + note(1 + room)},
      {"0xFF is no lead", "", pad + "\xff\x80" + z, pad + "\xff" + note(1 + room)},
      {"sequence ended before", "", pad.substr(1) + "\xc3\xa9\x80\x80" + z,
       pad.substr(1) + "\xc3\xa9" + note(2 + room)},
      {"stray continuation bytes", "", pad + "\x80\x80\x80\x80" + z, pad + "\x80" + note(3 + room)},
  };
  for (const row_t& r : rows) {
    std::string out = r.before;
    const std::size_t left = platform::append_log_text(out, r.text.data(), r.text.size(), room);
    EXPECT_EQ(r.after, out) << r.name;
    EXPECT_LE(out.size(), room) << r.name;
    EXPECT_EQ(r.after == r.before + r.text ? 0u : std::stoul(r.after.substr(r.after.rfind('(') + 1)), left)
        << r.name;
  }
}

// The finished line is held to the bound once, whatever it holds already:
// a line of escapes made before (a peer's field) is cut between escapes.
TEST(LogLine, FinishedLineIsBoundedBetweenEscapes) {
  struct row_t {
    const char* name;
    std::string line;
  };
  std::string escapes;
  while (escapes.size() < 5000) escapes += "%0D";
  const row_t rows[] = {
      {"escapes", "head " + escapes + "\n"},
      {"escapes off by one", "head1 " + escapes + "\n"},
      {"escapes off by two", "head12 " + escapes + "\n"},
      {"long, no line end", std::string(5402, 'x')},
  };
  for (const row_t& r : rows) {
    std::string out;
    ASSERT_TRUE(platform::bound_log_line(r.line.data(), r.line.size(), out)) << r.name;
    const bool ended = r.line.back() == '\n';
    EXPECT_EQ(ended, out.back() == '\n') << r.name;
    const std::string body = ended ? out.substr(0, out.size() - 1) : out;
    EXPECT_LE(out.size(), platform::log_line_limit) << r.name;
    const std::size_t cut = body.rfind("...(");
    ASSERT_NE(std::string::npos, cut) << r.name;
    const std::string head = body.substr(0, cut);
    EXPECT_EQ(0u, r.line.compare(0, head.size(), head)) << r.name;
    if (r.line.find('%') != std::string::npos) {
      // Every escape before the note is whole.
      EXPECT_EQ("%0D", head.substr(head.size() - 3)) << r.name;
    }
    const std::size_t body_size = ended ? r.line.size() - 1 : r.line.size();
    EXPECT_EQ(body.substr(cut), note(body_size - head.size())) << r.name;
  }
}

}  // namespace log_line_test
