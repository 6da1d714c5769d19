// The request queue: ownership moves with the queue, every callback runs
// once at release with the sent flag, and broken invariants raise.
#include "net2/request_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "tests/net2/net2_test_util.h"

namespace request_queue_test {

using net2::request_queue;

// Records "<tag>:<sent>" for every callback in release order.
struct calls_t {
  std::vector<std::string> seen;
  // The callback keeps its own copy of the tag but only a pointer to this object, so a calls_t has
  // to outlive the queues that use it. The tests declare it first for that reason.
  request_queue::callback_t cb(const std::string& tag) {
    return [this, tag](bool sent) { seen.push_back(tag + ":" + (sent ? "1" : "0")); };
  }
};

// Closes each request with a bar so that borders show: "ab" and "cd" give "ab|cd|", and an empty
// request gives a lone bar.
std::string bytes_of(const request_queue& q) {
  std::string out;
  for (request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    out.append(static_cast<const char*>(b.data()), b.size());
    out += '|';
  }
  return out;
}

// Turns a broken invariant into its text, so that success and failure can be compared in one
// table. Other exception types are not caught and fail the test.
template <class F>
std::string bug_text(F f) {
  try {
    f();
  } catch (const BUG_exception_shell_t& e) {
    return e.what();
  }
  return "no error";
}

TEST(request_queue_test, release_order_sent_flags_and_transfer) {
  calls_t calls;
  {
    request_queue q = net2::make_const_request("ab", calls.cb("a"));
    q.append(net2::make_cloned_request("cd", calls.cb("b")));
    q.append(net2::make_const_request("e", request_queue::callback_t()));
    // Marks only the second request, so the flags seen at release must differ from one request to
    // the next.
    q.first()->next()->mark_as_send();
    // 2 + 2 + 1 bytes.
    EXPECT_EQ(5u, q.data_size());

    request_queue moved(std::move(q));
    // The source must give up its requests, or both queues would release them and run the
    // callbacks twice.
    EXPECT_TRUE(q.empty());
    EXPECT_EQ("ab|cd|e|", bytes_of(moved));
    EXPECT_TRUE(calls.seen.empty());
  }
  // Leaving the block released the queue from front to back. The third request has an empty
  // callback and leaves no trace. The extra parentheses keep the commas of the list from splitting
  // the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"a:0", "b:1"}), calls.seen);

  // Assigning over a queue that still holds requests releases them first.
  calls.seen.clear();
  request_queue target = net2::make_const_request("old", calls.cb("old"));
  request_queue source = net2::make_const_request("new", calls.cb("new"));
  target = std::move(source);
  // Only the replaced request has been released; the one moved in still waits with its callback.
  EXPECT_EQ((std::vector<std::string>{"old:0"}), calls.seen);
  EXPECT_TRUE(source.empty());
  EXPECT_EQ("new|", bytes_of(target));
}

TEST(request_queue_test, append_prepend_pop_and_clone) {
  calls_t calls;
  request_queue empty;
  request_queue q;
  // Adding an empty queue at either end must leave both ends of this one null.
  q.append(empty);
  q.prepend(empty);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(0u, q.data_size());

  request_queue two = net2::make_const_request("1", calls.cb("1"));
  two.append(net2::make_const_request("2", calls.cb("2")));
  q.append(two);
  // Append takes the requests over from a named queue, so each keeps a single owner.
  EXPECT_TRUE(two.empty());
  request_queue front = net2::make_const_request("0", calls.cb("0"));
  q.prepend(front);
  q.append(net2::make_const_request("3", calls.cb("3")));
  EXPECT_EQ("0|1|2|3|", bytes_of(q));

  {
    request_queue clone = net2::clone_request_queue(q);
    EXPECT_EQ("0|1|2|3|", bytes_of(clone));
  }
  // The clone was released at the end of the block; had it shared the callbacks, they would have
  // run there and again with q.
  EXPECT_TRUE(calls.seen.empty()) << "a clone carries no callbacks";

  request_queue one = q.pop_front();
  EXPECT_EQ("0|", bytes_of(one));
  // The popped request must be cut from its old neighbour, or walking the new queue would run on
  // into q.
  EXPECT_EQ(nullptr, one.first()->next());
  request_queue single = net2::make_const_request("x", request_queue::callback_t());
  // Taking the only request must reset the last pointer as well as the first, which the checks
  // below confirm.
  request_queue popped = single.pop_front();
  EXPECT_TRUE(single.empty());
  EXPECT_EQ(nullptr, single.first());
  EXPECT_EQ(nullptr, single.last());
  EXPECT_EQ("pop front for empty queue", bug_text([&] { single.pop_front(); }));

  q.clear();
  // Tag 0 is missing because its request was popped and still belongs to one, which releases it
  // only at the end of the test.
  EXPECT_EQ((std::vector<std::string>{"1:0", "2:0", "3:0"}), calls.seen);
}

TEST(request_queue_test, reserved_window_bounds) {
  request_queue q = net2::make_reserved_request(8, request_queue::callback_t());
  // The cast holds because make_reserved_request puts this type at the head of the queue.
  net2::request_with_reserved_size* r = static_cast<net2::request_with_reserved_size*>(q.first());
  // The 8 reserved bytes are room, not content: the window starts empty.
  EXPECT_EQ(0u, r->const_buffer().size());
  EXPECT_EQ(0u, q.data_size());

  struct case_t {
    const char* what;
    std::function<void()> step;
    const char* error;
  };
  // The steps share one request, so their order matters. The window goes from [0,0) to [0,8), then
  // [3,8), then [1,8).
  const case_t cases[] = {
      {"past the buffer end", [&] { r->advance_end(9); },
       "Check that we have not violated bottom bound of buffer's request"},
      {"end not after begin", [&] { r->advance_end(0); },
       "Check that we have not violated real begin of request buffer"},
      {"the whole buffer", [&] { r->advance_end(8); }, "no error"},
      {"begin before the buffer", [&] { r->advance_begin(-1); },
       "Check that we have not violated top bound of buffer's request"},
      {"begin to the window end", [&] { r->advance_begin(8); },
       "Check that we have not violated real end of request buffer"},
      {"drop front room", [&] { r->advance_begin(3); }, "no error"},
      {"give room back", [&] { r->advance_begin(-2); }, "no error"},
  };
  // A refused step must leave the window unchanged, or the later cases would start from the wrong
  // bounds.
  for (const case_t& c : cases) EXPECT_EQ(c.error, bug_text(c.step)) << c.what;
  // From 1 to 8, after 3 was dropped at the front and 2 given back.
  EXPECT_EQ(7u, r->const_buffer().size());

  // Building in place: the prefix written last into room kept in front.
  request_queue line = net2::make_reserved_request(16, request_queue::callback_t());
  net2::request_with_reserved_size* w = static_cast<net2::request_with_reserved_size*>(line.first());
  // Opens the window to [0,4) to set aside room in front for a prefix whose length is not yet
  // known.
  w->advance_end(4);
  boost::asio::mutable_buffer m = *w;
  // Writes just behind the window, at offsets 4 to 7. This is within the 16 reserved bytes, but
  // the text counts as content only after the next advance_end.
  std::memcpy(static_cast<char*>(m.data()) + m.size(), "TEXT", 4);
  w->advance_end(4);
  // The prefix needs 2 of the 4 bytes kept in front, so the window becomes [2,8).
  w->advance_begin(2);
  // Fetched again because the earlier buffer still points at offset 0, not at the new begin.
  m = *w;
  std::memcpy(m.data(), "7 ", 2);
  EXPECT_EQ("7 TEXT|", bytes_of(line));
  EXPECT_EQ(6u, line.data_size());

  request_queue c = net2::make_const_request("abcde", request_queue::callback_t());
  c.append(net2::make_reserved_request(4, request_queue::callback_t()));
  // The reserved request adds nothing, as its window is still empty.
  EXPECT_EQ(5u, c.data_size());
  EXPECT_EQ("mutable buffer not available for constant request",
            bug_text([&] { boost::asio::mutable_buffer b = *c.first(); (void)b; }));
}

TEST(request_queue_test, shared_and_mutable_kinds) {
  boost::shared_array<char> arr(new char[4]);
  std::memcpy(arr.get(), "abcd", 4);
  // Lives on the stack and is not a shared kind, so it has to be declared before the queue that
  // points to it.
  char text[] = "xyz";
  // Three of the four bytes are given, so the "d" must not appear.
  request_queue q = net2::make_sptr_request(arr, 3, request_queue::callback_t());
  q.append(net2::make_mutable_request(text, request_queue::callback_t()));
  boost::shared_ptr<void> p(new std::string("payload"), [](void* s) { delete static_cast<std::string*>(s); });
  // Points at the string's characters, while the deleter does nothing except hold a copy of p. The
  // string therefore lives until the request lets go of this pointer.
  q.append(net2::make_sptr_request(boost::shared_ptr<void>(static_cast<std::string*>(p.get())->data(),
                                                           [p](void*) {}),
                                   7, request_queue::callback_t()));
  // From here on only the requests own the shared bytes; using them below would be a use after
  // free if they held plain pointers.
  arr.reset();
  p.reset();
  EXPECT_EQ("abc|xyz|payload|", bytes_of(q)) << "shared kinds keep their bytes alive";
}

TEST(request_queue_test, throwing_callbacks_are_logged_and_the_rest_released) {
  net2_test::message_logger_t log;
  // Installed before the queue exists, since the messages are written when the queue is released.
  net2_test::log_scope_t guard(&log);
  calls_t calls;
  {
    // The three throwing callbacks cover a standard exception with a text, an allocation failure
    // and a value that is no exception class; the log names a different cause for each.
    request_queue q = net2::make_const_request("a", [](bool) { throw std::runtime_error("boom"); });
    q.append(net2::make_const_request("b", [](bool) { throw std::bad_alloc(); }));
    q.append(net2::make_const_request("c", [](bool) { throw 42; }));
    q.append(net2::make_const_request("d", calls.cb("d")));
  }
  // The last request's callback still ran after three others had thrown, so an exception does not
  // stop the release.
  EXPECT_EQ((std::vector<std::string>{"d:0"}), calls.seen);
  const std::string all = log.text();
  const char* causes[] = {"boom", "no enough memory", "general error"};
  for (const char* cause : causes) {
    std::string expected = std::string("[Request] Request callback handler has failed because of \n  ") + cause;
    EXPECT_NE(std::string::npos, all.find(expected)) << cause << "\n" << all;
  }
}

}  // namespace request_queue_test
