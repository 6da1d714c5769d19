/*
 * Checks how exceptions and their back-traces are turned into log lines. pretty_print_exception
 * picks and splits a message, and the chain printers walk exception reasons and point_t markers,
 * passing each line to a callback. A process-wide switch decides whether marker chains appear. The
 * fixture replaces the global logger with a capturing one, and tests read its texts or collect the
 * callback's arguments directly.
 */
#include "kern/error_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kern/conv.h"
#include "kern/logger.h"
#include "tests/support/log_capture.h"

namespace error_report_test {

class ErrorReport : public ::testing::Test {
 protected:
  // The global logger pointer is saved first and put back in TearDown, before log_ is destroyed;
  // otherwise it would point at a dead object.
  void SetUp() override {
    saved_ = if_logger_t::Log;
    log_.set_level(LL_DEBUG3);
    if_logger_t::Log = &log_;
  }
  void TearDown() override {
    if_logger_t::Log = saved_;
    // The switch is process-wide, so it is turned off here even if a test left early.
    _d_exception_t::backtrace_enabled = false;
  }
  std::vector<std::string> texts() { return log_.texts(); }

  vx_test::capture_logger_t log_;
  if_logger_t* saved_ = nullptr;
};

// The default printer takes its log level through the untyped context pointer, so the number
// itself is packed into the pointer value. It must not be dereferenced.
void* level_ctx(int level) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(level));
}

struct printed_t {
  std::string text;
  std::string file;
  int line;
};

// Has the printer callback's signature and stores its arguments in the vector behind context. A
// null file becomes "(null)", because a std::string cannot be built from a null pointer and tests
// need to tell that case apart.
int collect(void* context, const char* text, const char* file, int line) {
  static_cast<std::vector<printed_t>*>(context)->push_back(
      {text, file ? file : "(null)", line});
  return 0;
}


TEST_F(ErrorReport, MessageIsSplitAtEachBecauseOf) {
  pretty_print_exception(LL_ERROR, "Cannot read virus base because of %s",
                         "cannot open file \"a\" because of b", nullptr);
  // The text is cut after each "because of ", which stays on the line it ends. Later parts get two
  // spaces each; the indent does not grow with depth.
  EXPECT_EQ((std::vector<std::string>{"Cannot read virus base because of ",
                                      "  cannot open file \"a\" because of ", "  b"}),
            texts());
  for (const auto& l : log_.messages()) EXPECT_EQ(LL_ERROR, l.first);
}

TEST_F(ErrorReport, MessageSources) {
  io_error_exception_shell_t e("disk %s", "gone");
  e.make_reason("f.cpp", 1, nullptr);
  // The copy takes the reason over, so cloned prints "disk gone" while e is left with the
  // placeholder text seen in the fifth row.
  d_exception_t_shell_t cloned(e);  // e is now a cloned shell

  struct row_t {
    const char* fmt;
    const char* arg;
    const d_exception_t_shell_t* e;
    const char* line;
  };
  // The rows follow the order of precedence: a format with its argument, a format alone, an
  // argument alone, the exception's own text, and last a fixed message. A text that stands alone
  // is printed as it is, so a "%s" in it is not expanded.
  const row_t rows[] = {
      {"got %s", "x", nullptr, "got x"},
      {"100% verbatim %s", nullptr, nullptr, "100% verbatim %s"},
      {nullptr, "arg %s alone", nullptr, "arg %s alone"},
      {nullptr, nullptr, &cloned, "General error \"disk gone\" detected"},
      {nullptr, nullptr, &e, "General error \"NOTHING: I am cloned shell.\" detected"},
      {nullptr, nullptr, nullptr, "BUG! pretty_print_exception() without any message"},
  };
  for (const row_t& row : rows) {
    log_.clear();
    pretty_print_exception(LL_WARNING, row.fmt, row.arg, row.e);
    EXPECT_EQ(std::vector<std::string>{row.line}, texts());
  }

  // a disabled level logs nothing
  log_.clear();
  log_.set_level(LL_ERROR);
  pretty_print_exception(LL_INFO, "x because of y", nullptr, &cloned);
  EXPECT_TRUE(log_.messages().empty());
  // TearDown puts the saved logger back, so the null pointer lasts for this one call.
  if_logger_t::Log = nullptr;
  pretty_print_exception(LL_CRIT, "no logger", nullptr, nullptr);  // must not crash
}

TEST_F(ErrorReport, DefaultPrinter) {
  EXPECT_EQ(0, default_print_exception(level_ctx(LL_INFO), "t", nullptr, 0));
  EXPECT_EQ(0, default_print_exception(level_ctx(LL_INFO), "t", nullptr, 12));
  EXPECT_EQ(0, default_print_exception(level_ctx(LL_INFO), "t", "f.cpp", 0));
  EXPECT_EQ(0, default_print_exception(level_ctx(LL_INFO), "t", "f.cpp", 9));
  // The location is left out just when the file is null and the line is 0. If one of them is given
  // it is printed, with UNKNOWN for a missing file.
  EXPECT_EQ((std::vector<std::string>{"t", "t @ UNKNOWN:12", "t @ f.cpp:0", "t @ f.cpp:9"}),
            texts());
  EXPECT_EQ(LL_INFO, log_.messages()[0].first);

  log_.clear();
  log_.set_level(LL_NOTICE);
  default_print_exception(level_ctx(LL_INFO), "t", nullptr, 0);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ErrorReport, NothingOfTheBackTraceWhileOff) {
  std::vector<printed_t> out;
  // The last argument turns off the Enter and Leave lines, so the marker exists purely as a link
  // in the chain.
  point_t p("a.cpp", 3, "void a()", false);
  print_last_caught(&out, collect, 0);
  print_point_chain(&p, &out, collect, 0);
  EXPECT_TRUE(out.empty());

  try {
    KERN_THROW(BUG_exception_shell_t, "bad root: %s", "x");
  } catch (BUG_exception_shell_t& e) {
    pretty_print_exception(LL_ERROR, nullptr, e.what(), &e);
  }
  // With back-traces off the exception passed along adds no lines; the message is all that is
  // logged.
  EXPECT_EQ(std::vector<std::string>{"bad root: x"}, texts());
}

TEST_F(ErrorReport, ReasonChainLines) {
  // The chain is built from the inside out, since each constructor takes the reason beneath it.
  // The shell gets the outermost one, and printing starts there.
  d_exception_t* inner = new noent_exception("in.cpp", 5, nullptr);
  d_exception_t* mid = new io_error_exception("mid.cpp", 6, inner, "cannot read");
  d_exception_t_shell_t s{std::string()};
  s.reset_reason(new parse_exception("out.cpp", 7, mid, "cannot parse"));

  std::vector<printed_t> out;
  // The indent starts at 1 and grows by one space per level, so the three lines begin with one,
  // two and three spaces. The innermost was made without a text and shows "(no reason)".
  s.get_reason()->print_chain(&out, collect, 1);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(" parse_exception: cannot parse", out[0].text);
  EXPECT_EQ("out.cpp", out[0].file);
  EXPECT_EQ(7, out[0].line);
  EXPECT_EQ("  io_error_exception: cannot read", out[1].text);
  EXPECT_EQ("   noent_exception: (no reason)", out[2].text);
  EXPECT_EQ(5, out[2].line);

  // the default printer logs them at the context's level
  s.get_reason()->print_chain(level_ctx(LL_NOTICE), nullptr, 0);
  ASSERT_EQ(3u, log_.messages().size());
  EXPECT_EQ("parse_exception: cannot parse @ out.cpp:7", log_.messages()[0].second);
  EXPECT_EQ(LL_NOTICE, log_.messages()[0].first);
}

TEST_F(ErrorReport, BackTracesWhenSwitchedOn) {
  _d_exception_t::backtrace_enabled = true;
  std::vector<printed_t> out;
  // No marker is alive at this point, so a single line without a file is printed.
  print_last_caught(&out, collect, 0);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("Last message cought with no stack information", out[0].text);
  EXPECT_EQ("(null)", out[0].file);

  out.clear();
  {
    // Markers form a chain by scope. The one created last is printed first with "at" and the
    // enclosing one follows with "by", each two spaces deeper than the given indent: 1 + 2 gives
    // the three spaces checked below.
    point_t outer("a.cpp", 10, "void outer()", false);
    point_t inner("b.cpp", 20, nullptr, false);
    print_last_caught(&out, collect, 1);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ("Last message cought at following point", out[0].text);
    EXPECT_EQ("   at (unnamed)", out[1].text);
    EXPECT_EQ("b.cpp", out[1].file);
    EXPECT_EQ(20, out[1].line);
    EXPECT_EQ("   by void outer()", out[2].text);

    // with back-traces on, pretty_print_exception adds the chain at INFO
    try {
      KERN_THROW(sync_exception_shell_t, "lock failed");
    } catch (sync_exception_shell_t& e) {
      pretty_print_exception(LL_ERROR, "cannot lock because of %s", e.what(), &e);
    }
  }
  const std::vector<std::string> got = texts();
  // Two lines for the split message, one for the exception and two for the live markers.
  ASSERT_EQ(5u, got.size());
  EXPECT_EQ("cannot lock because of ", got[0]);
  EXPECT_EQ("  lock failed", got[1]);
  // Only the beginning is compared, because the file and line of the throw follow it.
  EXPECT_EQ(0u, got[2].find("sync_exception: lock failed @ "));
  EXPECT_EQ(0u, got[3].find("  at (unnamed) @ b.cpp:20"));
  EXPECT_EQ(0u, got[4].find("  by void outer() @ a.cpp:10"));
  EXPECT_EQ(LL_INFO, log_.messages()[2].first);
}

TEST_F(ErrorReport, TracedMarkersLogEnterAndLeave) {
  { point_t p("m.cpp", 4, "int f()", true); }
  { point_t q(nullptr, 5, nullptr, true); }
  // Each marker sits in its own block, so its Leave line is written before the next Enter. A null
  // file or function name gets a placeholder.
  EXPECT_EQ((std::vector<std::string>{"Enter m.cpp:4 int f()", "Leave m.cpp:4 int f()",
                                      "Enter UNKNOWN:5 UNNAMED", "Leave UNKNOWN:5 UNNAMED"}),
            texts());
  EXPECT_EQ(LL_TRACE3, log_.messages()[0].first);
  log_.clear();
  // The marker lines are logged at TRACE3, so one level lower drops both of them.
  log_.set_level(LL_TRACE2);
  { point_t p("m.cpp", 4, "int f()", true); }
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ErrorReport, DebugDumps) {
  io_error_exception_shell_t e(std::string("x"));
  // The shell is dumped first and its reasons follow as entries 2 and 3. The inner one has no text
  // and shows "NO REASON".
  e.make_reason("d.cpp", 3, new d_exception_t("n.cpp", 4, nullptr));
  testing::internal::CaptureStdout();
  e.dump("P:", true);
  std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, text.find("P:io_error_exception_shell_t@")) << text;
  EXPECT_NE(std::string::npos, text.find("  2. P:io_error_exception@")) << text;
  EXPECT_NE(std::string::npos, text.find(" \"x\" @")) << text;
  EXPECT_NE(std::string::npos, text.find(" d.cpp:3 -> ")) << text;
  EXPECT_NE(std::string::npos, text.find("  3. P:d_exception_t@")) << text;
  EXPECT_NE(std::string::npos, text.find("\"NO REASON\"")) << text;

  // Copying takes the reason out of e, so its dump ends with "No impl" where the chain was before.
  io_error_exception_shell_t moved(e);
  testing::internal::CaptureStdout();
  e.dump(nullptr, true);
  text = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, text.find("\n  2. No impl\n")) << text;
}

}  // namespace error_report_test
