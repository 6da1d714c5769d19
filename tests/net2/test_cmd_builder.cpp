// Commands as they go on the wire, parameter splitting and word lists.
#include "net2/proto/cmd_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "kern/exceptions.h"
#include "tests/support/support.h"

namespace cmd_builder_test {

using net2::proto::cmd_builder;
using net2::proto::quote_mode;

// Joins the bytes of every request in the queue, first to last, so a command held in several
// requests is compared as the one stream the peer would see. It only reads the queue and leaves it
// as it was.
std::string wire_of(const net2::request_queue& q) {
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

// Appends blank-separated parameters with the room reserved exactly.
void add_params(cmd_builder& b, const std::vector<std::pair<std::string, quote_mode>>& params) {
  // The 2 is for the closing CR LF, and each parameter costs its leading blank plus its size in
  // the chosen mode. For "a" and "b c", both quoted, that is 2 + (1 + 1) + (1 + 4) = 9, the length
  // of " a b%Sc" with its line end.
  std::size_t room = 2;
  for (const auto& p : params) room += 1 + cmd_builder::param_size(p.first, p.second);
  b.reserve(room);
  for (const auto& p : params) {
    b.append(' ');
    b.append(p.first, p.second);
  }
}

TEST(cmd_builder_test, commands_on_the_wire) {
  const std::string body57(57, 'b');
  struct case_t {
    const char* what;
    // A function rather than a ready queue, so each command is built only when the loop reaches
    // its row.
    std::function<net2::request_queue()> make;
    std::string wire;
  };
  const case_t cases[] = {
      {"word alone", [] { return cmd_builder("PING", false).finish(); }, "PING\r\n"},
      {"empty body, no parameters", [] { return cmd_builder("PING", true).finish(); }, "PING N\r\n"},
      {"empty body with a parameter",
       [] {
         cmd_builder b("SET", true);
         add_params(b, {{"p", quote_mode::quoted}});
         return b.finish();
       },
       "SET N p\r\n"},
      {"body of 57 bytes",
       [&] {
         cmd_builder b("PUT", true);
         add_params(b, {{"a", quote_mode::quoted}, {"b c", quote_mode::quoted}});
         // Two pieces of 50 and 7 bytes must be announced as one T57. The size stands before the
         // parameters on the wire although they were appended before any body was given.
         b.body(body57.substr(0, 50)).body(body57.substr(50));
         return b.finish();
       },
       "PUT T57 a b%Sc\r\n" + body57 + "\r\n"},
      {"empty parameter quoted and raw",
       [] {
         cmd_builder b("E", false);
         // An empty quoted value is written as %Z, while an empty raw one writes nothing and
         // leaves two blanks in a row. Raw "x y" keeps its blank, so a reader splitting at blanks
         // would see two parameters.
         add_params(b, {{"", quote_mode::quoted}, {"", quote_mode::raw}, {"x y", quote_mode::raw}});
         return b.finish();
       },
       "E %Z  x y\r\n"},
      {"quoting table",
       [] {
         cmd_builder b("Q", false);
         // The pairs comma-blank and CR LF each have a single code, %M and %L; a CR or LF on its
         // own becomes %R or %N.
         add_params(b, {{"a, b", quote_mode::quoted},
                        {"50%", quote_mode::quoted},
                        {"\xe9", quote_mode::quoted},
                        {"1\r\n2", quote_mode::quoted},
                        {"3\r4\n5\t", quote_mode::quoted}});
         return b.finish();
       },
       "Q a%Mb 50%P %E9 1%L2 3%R4%N5%T\r\n"},
      {"numbers",
       [] {
         cmd_builder b("ALIVE", false);
         // Three blanks, 10 + 11 + 20 characters of numbers and the closing CR LF: 46 bytes.
         b.reserve(1 + cmd_builder::param_size(std::uint32_t(4294967295u)) + 1 +
                   cmd_builder::param_size(std::int32_t(-2147483647 - 1)) + 1 +
                   cmd_builder::param_size(std::uint64_t(18446744073709551615ull)) + 2);
         b.append(' ');
         b.append(std::uint32_t(4294967295u));
         b.append(' ');
         // Written as a subtraction because 2147483648 does not fit a 32-bit int.
         b.append(std::int32_t(-2147483647 - 1));
         b.append(' ');
         b.append(std::uint64_t(18446744073709551615ull));
         return b.finish();
       },
       "ALIVE 4294967295 -2147483648 18446744073709551615\r\n"},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.wire, wire_of(c.make())) << c.what;
}

TEST(cmd_builder_test, callback_sits_on_the_last_piece) {
  int calls = 0;
  bool result = false;
  // Declared outside the block so that the queue outlives its builder; destroying the builder
  // after finish() must not run the callback.
  net2::request_queue q;
  {
    cmd_builder b("PUT", true, [&](bool ok) { ++calls, result = ok; });
    add_params(b, {{"x", quote_mode::quoted}});
    b.body(std::string(57, 'b'));
    q = b.finish();
  }
  EXPECT_EQ(0, calls);
  for (net2::request_queue::request* r = q.first(); r; r = r->next())
    EXPECT_EQ(r == q.last(), r->has_callback());
  // With a body the last piece is the CR LF after it, so success is tied to the end of the whole
  // command, not to its header.
  boost::asio::const_buffer tail = q.last()->const_buffer();
  EXPECT_EQ("\r\n", std::string(static_cast<const char*>(tail.data()), tail.size()));
  q.mark_all_sent();
  q.clear();
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(result);
}

TEST(cmd_builder_test, nine_digit_size_fills_the_front_room) {
  boost::shared_array<char> bytes(new char[1]);
  cmd_builder b("W", true);
  // The array holds one byte whatever size is announced, so this test may look at the header
  // request only; reading the body request would run past the array.
  b.body(bytes, 999999999);
  net2::request_queue q = b.finish();
  boost::asio::const_buffer head = q.first()->const_buffer();
  EXPECT_EQ("W T999999999\r\n", std::string(static_cast<const char*>(head.data()), head.size()));
  // The size field starts at the very front of the header request.
  EXPECT_EQ(static_cast<const char*>(head.data()),
            static_cast<const char*>(static_cast<boost::asio::mutable_buffer>(*q.first()).data()));
}

TEST(cmd_builder_test, refusals_send_nothing_and_report_false) {
  struct case_t {
    const char* what;
    std::function<void(cmd_builder&)> act;
  };
  boost::shared_array<char> bytes(new char[1]);
  // Raw text goes out unescaped, so bytes that could break up the line are refused there, while
  // quoted mode encodes CR and LF.
  const case_t cases[] = {
      {"body of a billion bytes", [&](cmd_builder& b) { b.body(bytes, 1000000000).finish(); }},
      {"raw CR", [](cmd_builder& b) { add_params(b, {{"a\rb", quote_mode::raw}}); }},
      {"raw LF", [](cmd_builder& b) { add_params(b, {{"a\nSTOP", quote_mode::raw}}); }},
      {"raw NUL", [](cmd_builder& b) { add_params(b, {{std::string("a\0b", 3), quote_mode::raw}}); }},
  };
  for (const case_t& c : cases) {
    int calls = 0, trues = 0;
    {
      // The inner block destroys the builder before the counts are checked: by then the callback
      // must have run exactly once, with false.
      cmd_builder b("X", true, [&](bool ok) { ++calls, trues += ok; });
      EXPECT_ANY_THROW(c.act(b)) << c.what;
    }
    EXPECT_EQ(1, calls) << c.what;
    EXPECT_EQ(0, trues) << c.what;
  }
  cmd_builder plain("X", false);
  EXPECT_THROW(plain.body(std::string("x")), BUG_exception_shell_t);
  EXPECT_THROW(plain.request(), BUG_exception_shell_t);
  // The refused calls above must leave the builder usable. With 2 bytes reserved, appending 7 has
  // to throw instead of growing the room.
  plain.reserve(2);
  EXPECT_THROW(plain.append("toolong", 7), BUG_exception_shell_t);
}

TEST(cmd_builder_test, split_params_cuts_at_every_blank) {
  struct case_t {
    std::string range;
    std::vector<std::string> params;
  };
  const case_t cases[] = {
      {"", {}},
      {"a  b", {"a", "", "b"}},
      {"%Z x%Sy", {"", "x y"}},
      {" a ", {"", "a", ""}},
      {"a%Mb 50%P %e9", {"a, b", "50%", "\xe9"}},
  };
  for (const case_t& c : cases) {
    std::string s = c.range;
    // split_params takes a range of writable chars, hence the copy. The extra NUL lies outside the
    // range and keeps the buffer non-empty for the empty row.
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    EXPECT_EQ(c.params, net2::proto::split_params(boost::iterator_range<char*>(buf.data(), buf.data() + s.size())))
        << c.range;
  }
  // A bad token is a protocol error that names its place, never its bytes
  // (after GOTIT they are the enciphered password).
  for (std::string bad : {"ok %Q", "ok s3cret%", "ok s3cret%4", "ok s3cret%zz x"}) {
    // "ok" is a valid first token, so the bad one is number 2, counting from 1.
    const std::string text = vx_test::error_of<net2::proto::text_protocol_error_shell_t>(
        [&] { net2::proto::split_params(boost::iterator_range<char*>(&bad[0], &bad[0] + bad.size())); });
    EXPECT_EQ("invalid quoting in parameter 2", text) << bad;
  }
}

TEST(cmd_builder_test, fill_word_set_keeps_every_token) {
  // One set serves all rows, so each call must replace the earlier words, not add to them;
  // otherwise the counts would grow from row to row.
  net2::proto::ci_string_set set = {"OLD"};
  struct case_t {
    std::string text;
    std::size_t count;
    std::vector<std::string> found;
  };
  const case_t cases[] = {
      {"AGENT,COMP,CRYPT", 3, {"comp", "Agent", "CRYPT"}},
      {"A,,B", 3, {"a", "", "b"}},
      {"", 1, {""}},
      {"x,X, x", 2, {"X", " x"}},
  };
  for (const case_t& c : cases) {
    // Only commas separate, and nothing is trimmed: "x,X, x" gives two words, since x and X are
    // equal without regard to case but " x" keeps its blank. Empty text gives one empty word,
    // whereas split_params gives no parameters for it.
    net2::proto::fill_word_set(set, c.text);
    EXPECT_EQ(c.count, set.size()) << c.text;
    for (const std::string& w : c.found) EXPECT_EQ(1u, set.count(w)) << c.text << " / " << w;
    EXPECT_EQ(0u, set.count("OLD"));
  }
}

}  // namespace cmd_builder_test
