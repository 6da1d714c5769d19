/*
 * Pins down how exception shells and their reasons behave. A shell first holds a formatted
 * message; KERN_THROW turns it into a reason stamped with file and line, and the shell owns that
 * reason with the chain nested under it. Copying a shell or a reason hands the chain over instead
 * of duplicating it, which counted destructions verify. The counter, g_order and the back-trace
 * switch are global, so tests zero the first before use and undo the others afterwards.
 */
#include "kern/exceptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/root_list.h"

namespace exceptions_test {

// Reason that counts its destructions, to check single ownership.
int g_destroyed = 0;
class counted_reason_t : public d_exception_t {
 public:
  // The base takes ownership of nested, so deleting an outer reason also counts the counted
  // reasons below it.
  counted_reason_t(const char* text, d_exception_t* nested = nullptr)
      : d_exception_t("f.cpp", 7, nested, text) {}
  ~counted_reason_t() override { ++g_destroyed; }
};

// Takes ownership of r. Should the return make a copy, the reason moves to the new shell and s has
// nothing left to delete.
d_exception_t_shell_t shell_with(d_exception_t* r) {
  d_exception_t_shell_t s{std::string()};
  s.reset_reason(r);
  return s;
}

// Turns the back-trace switch on for one test.
struct backtrace_on_t {
  // Tied to scope so that a failed ASSERT, which returns early, still turns the switch off. The
  // destructor sets false, not the earlier value.
  backtrace_on_t() { _d_exception_t::backtrace_enabled = true; }
  ~backtrace_on_t() { _d_exception_t::backtrace_enabled = false; }
};


TEST(Exceptions, WhatAndFullTextFollowTheNestedChain) {
  struct row_t {
    std::vector<const char*> texts;  // outermost first; null = no text
    const char* what;
    const char* full;
  };
  // A reason with no text answers what() with the text nested in it, so {null, "y"} reads "y
  // because of y": the outer borrows y, then the chain adds y itself. With nothing nested either,
  // the answer is NO REASON.
  const row_t rows[] = {
      {{"x", "y"}, "x", "x because of y"},
      {{"x", "y", "z"}, "x", "x because of y because of z"},
      {{nullptr}, "NO REASON", "NO REASON"},
      {{nullptr, "y"}, "y", "y because of y"},
      {{"", "y", "z"}, "", "y because of z"},
  };
  for (const row_t& row : rows) {
    d_exception_t* chain = nullptr;
    // Built from the innermost outwards, as a reason takes its nested one at construction: for
    // {"x", "y"} y is made first, then x on top of it.
    for (auto it = row.texts.rbegin(); it != row.texts.rend(); ++it)
      chain = new d_exception_t("f.cpp", 1, chain, *it);
    d_exception_t_shell_t s = shell_with(chain);
    EXPECT_STREQ(row.what, s.what());
    EXPECT_EQ(row.full, s.full_text());
  }
}

TEST(Exceptions, CopyMovesTheReasonAndLeavesAClonedShell) {
  g_destroyed = 0;
  {
    d_exception_t_shell_t* src =
        new d_exception_t_shell_t(shell_with(new counted_reason_t("a", new counted_reason_t("b"))));
    d_exception_t_shell_t copy(*src);
    EXPECT_STREQ("NOTHING: I am cloned shell.", src->what());
    EXPECT_STREQ("NOWHERE: I am cloned shell.", src->where());
    EXPECT_STREQ("NO INFO: I am cloned shell.", src->info());
    EXPECT_EQ(nullptr, src->get_reason());
    delete src;
    EXPECT_EQ(0, g_destroyed);
    EXPECT_EQ("a because of b", copy.full_text());
  }
  EXPECT_EQ(2, g_destroyed);

  // assignment moves too, destroying what the target held
  g_destroyed = 0;
  {
    d_exception_t_shell_t a = shell_with(new counted_reason_t("a"));
    d_exception_t_shell_t b = shell_with(new counted_reason_t("b"));
    b = a;
    // Just b's former reason has gone; a's reason moved across and is counted when b dies, which
    // brings the total to 2.
    EXPECT_EQ(1, g_destroyed);
    EXPECT_STREQ("a", b.what());
    EXPECT_STREQ("NOTHING: I am cloned shell.", a.what());
  }
  EXPECT_EQ(2, g_destroyed);
}

TEST(Exceptions, ResetReason) {
  g_destroyed = 0;
  counted_reason_t* r1 = new counted_reason_t("one");
  d_exception_t_shell_t s = shell_with(r1);
  // Setting the reason already held must change nothing: deleting the old one first would leave
  // the shell with a dangling pointer.
  s.reset_reason(r1);
  EXPECT_EQ(0, g_destroyed);
  EXPECT_STREQ("one", s.what());
  s.reset_reason(new counted_reason_t("two"));
  EXPECT_EQ(1, g_destroyed);
  EXPECT_STREQ("two", s.what());
  s.reset_reason(nullptr);
  EXPECT_EQ(2, g_destroyed);
  EXPECT_STREQ("NOTHING: I am cloned shell.", s.what());
}

TEST(Exceptions, MessageLifeAndPercentKeptLiterally) {
  io_error_exception_shell_t e("100%% of %s", "disk");
  EXPECT_EQ("100% of disk", e.get_message());
  EXPECT_STREQ("NOTHING: I am cloned shell.", e.what());
  e.make_reason("x.cpp", 3, nullptr);
  EXPECT_STREQ("100% of disk", e.what());  // the "%" did not become a directive
  EXPECT_TRUE(e.get_message().empty());

  // The std::string constructor does no formatting, so %s and %d pass through with no arguments to
  // match them.
  io_error_exception_shell_t plain(std::string("50% %s %d"));
  plain.make_reason("x.cpp", 4, nullptr);
  EXPECT_STREQ("50% %s %d", plain.what());
}

TEST(Exceptions, FamiliesAreCaughtByTheirParents) {
  // A lambda, since the expectations below each need a fresh throw; they climb from eof to read,
  // io, the base shell and std::exception.
  auto raise = [] { KERN_THROW(eof_io_exception_shell_t, "end at %d", 5); };
  EXPECT_THROW(raise(), eof_io_exception_shell_t);
  EXPECT_THROW(raise(), read_io_error_exception_shell_t);
  EXPECT_THROW(raise(), io_error_exception_shell_t);
  EXPECT_THROW(raise(), d_exception_t_shell_t);
  EXPECT_THROW(raise(), std::exception);
  try {
    raise();
  } catch (d_exception_t_shell_t& e) {
    EXPECT_STREQ("end at 5", e.what());
    EXPECT_STREQ("eof_io_exception_shell_t", e.class_name());
    ASSERT_NE(nullptr, e.get_reason());
    EXPECT_STREQ("eof_io_exception", e.get_reason()->class_name());
    EXPECT_NE(nullptr, dynamic_cast<read_io_error_exception*>(e.get_reason()));
    EXPECT_TRUE(e.get_message().empty());
  }

  // namespaced families keep their qualified names and parents
  try {
    KERN_THROW(dns::utils::dns_timeout_exception_shell_t, "%s", "timed out");
  } catch (network_exception_shell_t& e) {
    EXPECT_STREQ("dns::utils::dns_timeout_exception_shell_t", e.class_name());
    EXPECT_STREQ("dns::utils::dns_timeout_exception", e.get_reason()->class_name());
  }
  EXPECT_THROW(KERN_THROW(net2::proto::text_protocol_error_shell_t, "bad"),
               d_exception_t_shell_t);
  EXPECT_THROW(KERN_THROW(mutex_exception_shell_t, "bad"), sync_exception_shell_t);
  EXPECT_THROW(KERN_THROW(socket_exception_shell_t, "bad"), http_exception_shell_t);
  EXPECT_THROW(KERN_THROW(creat_io_error_exception_shell_t, "bad"),
               open_io_error_exception_shell_t);
  EXPECT_THROW(KERN_THROW(protocommand_exception_shell_t, "bad"), parse_exception_shell_t);
}

TEST(Exceptions, RethrowNestsTheCaughtReason) {
  int inner_line = 0;
  try {
    try {
      // KERN_THROW records the line it stands on, so it must remain directly below this
      // assignment; any line put between them makes inner_line wrong.
      inner_line = __LINE__ + 1;
      KERN_THROW(noent_exception_shell_t, "no file %s", "a");
    } catch (io_error_exception_shell_t& e) {
      // e.what() has to be read while e still holds its reason, because that reason is handed to
      // the new exception as its nested one.
      KERN_RETHROW(e, parse_exception_shell_t, "cannot open file \"%s\" because of %s", "a",
                   e.what());
    }
    FAIL() << "nothing thrown";
  } catch (parse_exception_shell_t& e) {
    EXPECT_STREQ("cannot open file \"a\" because of no file a", e.what());
    EXPECT_EQ("cannot open file \"a\" because of no file a because of no file a",
              e.full_text());
    d_exception_t* nested = e.get_reason()->get_nested();
    ASSERT_NE(nullptr, nested);
    EXPECT_STREQ("noent_exception", nested->class_name());
    EXPECT_EQ(inner_line, nested->get_line());
    const std::string info = e.info();
    // Outermost reason first, joined by a comma. Quotes inside a text are not escaped, and "zero
    // stack" stands for the absent trace.
    const std::string expected =
        std::string("parse_exception( \"cannot open file \"a\" because of no file a\" ) at ") +
                                 __FILE__ + ":" + std::to_string(e.get_reason()->get_line()) +
                                 " [ zero stack ], noent_exception( \"no file a\" ) at " +
                                 __FILE__ + ":" + std::to_string(inner_line) + " [ zero stack ]";
    EXPECT_EQ(expected, info);
    EXPECT_EQ(e.info(), e.info());  // cached
  }
}

TEST(Exceptions, ReasonCopyTakesNestedOver) {
  g_destroyed = 0;
  {
    d_exception_t src("f.cpp", 2, new counted_reason_t("inner"), "outer");
    // The text is duplicated but the nested reason changes hands, so inner has one owner and is
    // destroyed once.
    d_exception_t copy(src);
    EXPECT_EQ(nullptr, src.get_nested());
    EXPECT_STREQ("outer", src.what());
    EXPECT_STREQ("outer", copy.what());
    ASSERT_NE(nullptr, copy.get_nested());
    EXPECT_STREQ("inner", copy.get_nested()->what());
  }
  EXPECT_EQ(1, g_destroyed);

  d_exception_t empty;
  EXPECT_STREQ("NO REASON", empty.what());
  EXPECT_STREQ("zero stack", empty.where());
  empty.set_reason("n=%d", 4);
  EXPECT_STREQ("n=4", empty.what());
}

TEST(Exceptions, NoTraceWhileBacktracesAreOff) {
  // With the switch off a point does not link itself in, so a throw has no trace to record.
  point_t outer("a.cpp", 1, "void outer()", false);
  EXPECT_EQ(nullptr, point_t::newest());
  EXPECT_EQ(nullptr, outer.previous);
  try {
    KERN_THROW(BUG_exception_shell_t, "zero chain");
  } catch (BUG_exception_shell_t& e) {
    EXPECT_STREQ("zero stack", e.where());
    EXPECT_EQ(nullptr, e.get_reason()->get_trace());
  }
}

TEST(Exceptions, TraceIsCopiedWhenBacktracesAreOn) {
  backtrace_on_t on;
  ASSERT_EQ(nullptr, point_t::newest());
  {
    point_t outer("a.cpp", 10, "void outer()", false);
    EXPECT_EQ(&outer, point_t::newest());
    {
      // No function name is given, so where() prints this point as bare b.cpp:20, then the older
      // one with its quoted name.
      point_t inner("b.cpp", 20, nullptr, false);
      EXPECT_EQ(&outer, inner.previous);
      EXPECT_EQ(&inner, point_t::newest());
      try {
        KERN_THROW(thread_exception_shell_t, "boom");
      } catch (thread_exception_shell_t& e) {
        EXPECT_STREQ("b.cpp:20, \"void outer()\" a.cpp:10", e.where());
      }
    }
    EXPECT_EQ(&outer, point_t::newest());
  }
  EXPECT_EQ(nullptr, point_t::newest());

  point_t* copy = point_t::clone_chain(nullptr);
  EXPECT_EQ(nullptr, copy);
}

TEST(Exceptions, ClearStringReleasesStorage) {
  // Long enough to need heap storage. clear() may keep that capacity, hence the comparison with
  // the capacity of a fresh string.
  std::string s(1000, 'x');
  kern_n::clear_string(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string().capacity(), s.capacity());
}

// Must point to a live vector whenever a member_t is destroyed.
std::vector<int>* g_order = nullptr;
class member_t : public if_root_t {
 public:
  explicit member_t(int n) : n(n) {}
  ~member_t() override { g_order->push_back(n); }
  int n;
};

TEST(Exceptions, RemovingRootListDeletesNewestFirst) {
  std::vector<int> order;
  g_order = &order;
  {
    // Deletion runs from the back and steps over the null entry, so members 1, null, 3 are
    // recorded as 3, 1.
    removing_root_list_t list;
    list.reset();  // empty: nothing happens
    list.push_back(new member_t(1));
    list.push_back(nullptr);
    list.push_back(new member_t(3));
    list.reset();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ((std::vector<int>{3, 1}), order);
    list.push_back(new member_t(4));  // reusable; the destructor resets
  }
  EXPECT_EQ((std::vector<int>{3, 1, 4}), order);
  g_order = nullptr;
}

}  // namespace exceptions_test
