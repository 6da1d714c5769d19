/*
 * Checks the bookkeeping shared by runnables: sequence ids, the list of living objects and its
 * report, values stored per thread, the calling thread's name, and figures on memory, time and
 * stack. Construction alone puts a runnable on the list and destruction takes it off, so the tests
 * use inner blocks to control what is listed. test_runnable_t objects are not started here and
 * show pid 0 and an all-ones handle. Values stored for a thread stay until they are replaced or
 * cleaned, so these tests use a new thread or clean up after themselves.
 */
#include "kern/runnable.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/support/log_capture.h"
#include "platform/procmap.h"

namespace runnable_test {

class test_runnable_t : public kern_n::runnable_t {
 public:
  explicit test_runnable_t(const char* n = "") { name = n; }
  // Forms the start of a listed line: tst#000000/ffffffffffffffff is the tag, the pid and the
  // handle in hex.
  const char* kind_tag() const override { return "tst"; }
};

// Counts its destructions.
class counted_t : public if_root_t {
 public:
  explicit counted_t(int* gone) : gone_(gone) {}
  ~counted_t() override { ++*gone_; }

 private:
  // Not owned; the int must outlive this object, because the destructor writes to it.
  int* gone_;
};


TEST(Runnable, SequenceIdsAreNeverReused) {
  // The counter is shared by the whole process, so it is reset to make the first id 1 whatever ran
  // before.
  kern_n::runnable_t::SeqIdCnt = 0;
  test_runnable_t first;
  EXPECT_EQ(first.get_seq_id(), 1u);
  d_uint32_t second_id;
  {
    test_runnable_t second;
    second_id = second.get_seq_id();
    EXPECT_EQ(second_id, 2u);
  }
  test_runnable_t third;
  // The second object is gone by now, yet its id 2 is not handed out again.
  EXPECT_EQ(third.get_seq_id(), 3u);
  EXPECT_EQ(first.get_pid(), 0);
  EXPECT_EQ(first.get_handle(), static_cast<pthread_t>(-1));
}

TEST(Runnable, RunningListInRegistrationOrderWithQuotedNames) {
  std::vector<std::string> lines;
  {
    test_runnable_t a("worker"), b("two words");
    kern_n::runnable_t::running_list(lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "tst#000000/ffffffffffffffff worker");
    EXPECT_EQ(lines[1], "tst#000000/ffffffffffffffff \"two words\"");
  }
  // Emptied so that only runnables alive at the next call can appear.
  lines.clear();
  kern_n::runnable_t::running_list(lines);
  EXPECT_TRUE(lines.empty());
}

TEST(Runnable, ThreadReport) {
  vx_test::root_capture_t cap;
  {
    test_runnable_t only("solo");
    kern_n::runnable_t::show_threads();
  }
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Stat] There is 1 running thread (0 system)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[Stat] Threads: tst#000000/ffffffffffffffff solo"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find(", "), std::string::npos);

  // Lines are packed into texts of just over 64 characters.
  cap.clear();
  {
    std::vector<std::unique_ptr<test_runnable_t>> many;
    for (int i = 0; i < 5; ++i) many.emplace_back(new test_runnable_t("aaaaaaaaaa"));
    kern_n::runnable_t::show_threads();
  }
  lines = cap.lines();
  // One header and three packed texts. An entry has 38 characters, so a second one with its comma
  // and space brings a text to 78, past 64, and closes it; five entries split as 2, 2 and 1.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[Stat] There are 5 running threads (0 system)"), std::string::npos) << lines[0];
  const std::string one = "tst#000000/ffffffffffffffff aaaaaaaaaa";
  for (int i = 1; i <= 2; ++i) {
    std::string expect = "[Stat] Threads: " + one + ", " + one;
    // Only the end is compared, so whatever the log layout puts in front does not matter.
    EXPECT_EQ(lines[i].substr(lines[i].size() - expect.size()), expect) << lines[i];
  }
  // 16 is the length of "[Stat] Threads: ".
  EXPECT_EQ(lines[3].substr(lines[3].size() - one.size() - 16), "[Stat] Threads: " + one);
}

TEST(Runnable, ReportIsSilentWhenNoticeIsOff) {
  vx_test::root_capture_t cap;
  cap.set_level(LL_WARNING);
  test_runnable_t r("quiet");
  kern_n::runnable_t::show_threads();
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Runnable, PerThreadValues) {
  // A new thread starts without values, so nothing left by another test can interfere.
  std::thread t([] {
    EXPECT_EQ(kern_n::runnable_t::get_tls_value("k"), nullptr);
    kern_n::runnable_t::cleanup_tls();  // nothing stored: nothing happens
    int gone1 = 0, gone2 = 0, gone3 = 0;
    counted_t* v1 = new counted_t(&gone1);
    counted_t* v2 = new counted_t(&gone2);
    // Storing hands over ownership: the value is deleted when it is replaced or cleaned, not by
    // this test.
    kern_n::runnable_t::set_tls_value("k", v1);
    EXPECT_EQ(kern_n::runnable_t::get_tls_value("k"), v1);
    // Keys compare as texts, not as pointers.
    std::string same_key = "k";
    kern_n::runnable_t::set_tls_value(same_key.c_str(), v2);
    EXPECT_EQ(gone1, 1);
    EXPECT_EQ(kern_n::runnable_t::get_tls_value("k"), v2);
    kern_n::runnable_t::set_tls_value("other", new counted_t(&gone3));
    EXPECT_EQ(kern_n::runnable_t::get_tls_value("missing"), nullptr);
    kern_n::runnable_t::cleanup_tls();
    EXPECT_EQ(gone2, 1);
    EXPECT_EQ(gone3, 1);
    EXPECT_EQ(kern_n::runnable_t::get_tls_value("k"), nullptr);

    // A runnable's destructor cleans the values of the destroying thread.
    int gone4 = 0;
    kern_n::runnable_t::set_tls_value("k", new counted_t(&gone4));
    { test_runnable_t r; }
    EXPECT_EQ(gone4, 1);
  });
  t.join();
}

TEST(Runnable, ValuesAreSeparatePerThread) {
  int gone = 0;
  kern_n::runnable_t::set_tls_value("mine", new counted_t(&gone));
  std::thread t([] { EXPECT_EQ(kern_n::runnable_t::get_tls_value("mine"), nullptr); });
  t.join();
  EXPECT_NE(kern_n::runnable_t::get_tls_value("mine"), nullptr);
  // Needed before returning: the stored object points at the local gone and would write to it
  // later.
  kern_n::runnable_t::cleanup_tls();
  EXPECT_EQ(gone, 1);
}

TEST(Runnable, NameOfTheCallingThread) {
  EXPECT_STREQ(kern_n::runnable_t::unknown_name, "noname");
  std::thread t([] {
    EXPECT_STREQ(kern_n::runnable_t::self_name(), "noname");
    test_runnable_t r("me");
    kern_n::runnable_t::set_self(&r);
    EXPECT_STREQ(kern_n::runnable_t::self_name(), "me");
    // Cleared before r is destroyed, or the thread's self pointer would dangle.
    kern_n::runnable_t::set_self(nullptr);
  });
  t.join();
}

TEST(Runnable, MappedBytesFromTheMapText) {
  std::string text =
      "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/dbus-daemon\n"
      "  7f0000001000-7f0000003000 rw-p 00000000 00:00 0\n"
      "00600000-00600000 r--p 0 0 0 empty\n"      // start not below end
      "00700000-00600000 r--p 0 0 0 reversed\n"   // start above end
      "zz-00800000 r--p bad\n"
      "00900000 no end\n"
      "\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]";
  // Three lines count: 0x452000 - 0x400000 = 0x52000, the indented line gives 0x2000, and the last
  // gives 0x1000 although no newline ends it. Bad lines add nothing and do not stop the sum.
  EXPECT_EQ(platform::mapped_bytes_of_text(text), 0x52000u + 0x2000u + 0x1000u);
  // A map that cannot be opened counts as 0 bytes, not as an error.
  EXPECT_EQ(platform::mapped_bytes("/no/such/map"), 0u);
}

TEST(Runnable, ResourceFigures) {
  kern_n::memory_usage_t mu;
  kern_n::runnable_t::memory_usage(mu);
  EXPECT_EQ(mu.threads, 0u);
  EXPECT_GT(mu.mapped, 1u << 20);
  EXPECT_GT(mu.peak_resident, 0u);
  EXPECT_GT(mu.page_faults, 0u);
  // Preset to a value that fails the checks below if left untouched: 12345 % 100 is 45.
  d_uint64_t user = 12345, sys = 12345, minor = 12345;
  kern_n::runnable_t::cpu_usage(&user, nullptr);
  EXPECT_EQ(user % 100, 0u);  // microseconds in 10 ns ticks
  kern_n::runnable_t::cpu_usage(nullptr, &sys);
  // A short run may use no system time at all, so the check is only that something was written.
  EXPECT_NE(sys, 12345u);
  kern_n::runnable_t::paging_usage(&minor, nullptr, nullptr);
  EXPECT_GT(minor, 0u);
  // Null is accepted for both results at once.
  kern_n::runnable_t::cpu_usage(nullptr, nullptr);
  kern_n::runnable_t::io_usage(nullptr, nullptr);
}

TEST(Runnable, StackReport) {
  vx_test::root_capture_t cap;
  kern_n::runnable_t::log_stack_size();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t def = 0;
  pthread_attr_getstacksize(&attr, &def);
  pthread_attr_destroy(&attr);
  // The stack in use is the system default, capped at MAX_STACK_SIZE.
  size_t used = def < kern_n::runnable_t::MAX_STACK_SIZE ? def : kern_n::runnable_t::MAX_STACK_SIZE;
  std::string expect = "[UNIX] Using " + std::to_string(used) + " bytes stack (default is " + std::to_string(def) + ")";
  EXPECT_GE(cap.find(expect), 0);
}

}  // namespace runnable_test
