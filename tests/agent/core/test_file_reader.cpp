#include "agent/core/file_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/config.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace file_reader_test {

using vx_test::error_of;
using core_test::fake_agent_t;
using log_capture_t = vx_test::started_root_capture_t;
using vx_test::temp_dir_t;

typedef std::set<app_comp_id_t> ids_t;
typedef std::pair<ids_t, app_config_t> publication_t;

// Keeps every publication of the reader while it exists.
struct recorder_t {
  explicit recorder_t(file_reader_t& reader)
      : connection(reader.on_new_config.connect(
            [this](const ids_t& ids, const app_config_t& c) { seen.emplace_back(ids, c); })) {}
  std::vector<publication_t> take() {
    std::vector<publication_t> out;
    out.swap(seen);
    return out;
  }
  boost::signals2::scoped_connection connection;
  std::vector<publication_t> seen;
};

void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec times[2];
  times[0].tv_sec = sec;
  times[0].tv_nsec = nsec;
  times[1] = times[0];
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Two applications in one metaconfig folder: maild and notifier of
// application 7 read a.conf and b.conf, filter of application 9 only a.conf.
// Application 7 reads sections matching "a.*" or "b" as one text "Rules".
class FileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    a = dir / "a.conf";
    b = dir / "b.conf";
    ASSERT_EQ(0, ::mkdir((dir / "amc").c_str(), 0755));
    vx_test::write_file(dir / "amc/apps.amc",
                        "Application \"Mail daemon\" Id 7\n"
                        "    ConfFile " + b + "\n"
                        "    ConfFile " + a + "\n"
                        "    Components\n"
                        "        maild       Main, \"Rules = a.* : b\"\n"
                        "        notifier    Notify\n"
                        "    EndComponents\n"
                        "EndApplication\n"
                        "Application Filter Id 9\n"
                        "    ConfFile " + a + "\n"
                        "    Components\n"
                        "        filter      Filter\n"
                        "    EndComponents\n"
                        "EndApplication\n");
    vx_test::write_file(a, "[Main]\nshared = from a\nonly_a = 1\n[A.x]\nraw line\n");
    vx_test::write_file(b, "[main]\nSHARED = from b\n[Notify]\nto = admin\n");
    set_mtime(a, 1000000000, 0);
    set_mtime(b, 1000000000, 0);

    registry.reset(create_amc_data(agent, "/nonexistent"));
    agent.holder<amc_data_t>().set(registry.get());
    config.set("Agent/MetaConfigDir", "test", dir / "amc");
    registry->configure(config);
    reader.reset(create_file_reader(agent));
  }
  void TearDown() override { agent.holder<amc_data_t>().set(nullptr); }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : capture->messages())
      if (line.first == LL_WARNING) out.push_back(line.second);
    return out;
  }

  static const ids_t& mail() {
    static const ids_t ids{{7, "maild"}, {7, "notifier"}};
    return ids;
  }
  static const ids_t& filter() {
    static const ids_t ids{{9, "filter"}};
    return ids;
  }

  temp_dir_t dir;
  std::string a, b;
  log_capture_t capture;
  fake_agent_t agent;
  config_t config;
  boost::intrusive_ptr<amc_data_t> registry;
  boost::intrusive_ptr<file_reader_t> reader;
};

TEST_F(FileReader, ConfigurePublishesOneMergedGroupPerFileSet) {
  EXPECT_STREQ("Config file reader", reader->name());
  recorder_t rec(*reader);
  reader->configure(config);
  const std::vector<publication_t> got = rec.take();
  ASSERT_EQ(2u, got.size());
  // {a} sorts before {a, b}.
  EXPECT_EQ(filter(), got[0].first);
  EXPECT_EQ((app_config_t{{{"Main/shared", "from a"},
                           {"Main/only_a", "1"},
                           {"Rules", "[A.x]\nraw line\n"}}}),
            got[0].second);
  EXPECT_EQ(mail(), got[1].first);
  // b.conf sorts after a.conf: its value of the shared key wins.
  EXPECT_EQ((app_config_t{{{"Main/shared", "from b"},
                           {"Main/only_a", "1"},
                           {"Rules", "[A.x]\nraw line\n"},
                           {"Notify/to", "admin"}}}),
            got[1].second);
  EXPECT_TRUE(warnings().empty());

  // Nothing changed since.
  reader->reread(7, "maild");
  reader->reread(9, "FILTER");
  EXPECT_TRUE(rec.take().empty());

  // A reconfiguration reads everything again.
  reader->configure(config);
  EXPECT_EQ(2u, rec.take().size());
}

TEST_F(FileReader, RereadPublishesTheGroupsOfChangedFiles) {
  recorder_t rec(*reader);
  reader->configure(config);
  rec.take();

  vx_test::write_file(b, "[Main]\nshared = b again\n");
  set_mtime(b, 1000000100, 0);
  reader->reread(9, "filter");  // b.conf is not one of filter's files
  EXPECT_TRUE(rec.take().empty());
  reader->reread(7, "notifier");
  std::vector<publication_t> got = rec.take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(mail(), got[0].first);
  EXPECT_EQ((app_config_t{{{"Main/shared", "b again"},
                           {"Main/only_a", "1"},
                           {"Rules", "[A.x]\nraw line\n"}}}),
            got[0].second);

  // a.conf belongs to both groups.
  vx_test::write_file(a, "[Main]\nonly_a = 2\n");
  set_mtime(a, 1000000200, 0);
  reader->reread(9, "filter");
  got = rec.take();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(filter(), got[0].first);
  EXPECT_EQ((app_config_t{{{"Main/only_a", "2"}}}), got[0].second);
  EXPECT_EQ(mail(), got[1].first);
  EXPECT_EQ((app_config_t{{{"Main/only_a", "2"}, {"Main/shared", "b again"}}}), got[1].second);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FileReader, EditsWithinOneSecondAndFilesAtTheEpochAreRead) {
  set_mtime(a, 0, 0);
  recorder_t rec(*reader);
  reader->configure(config);
  std::vector<publication_t> got = rec.take();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("1", got[0].second.find("Main/only_a").value());

  set_mtime(b, 1000000000, 100);
  reader->reread(7, "maild");
  rec.take();
  vx_test::write_file(b, "[Main]\nshared = same second\n");
  set_mtime(b, 1000000000, 900000000);
  reader->reread(7, "maild");
  got = rec.take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("same second", got[0].second.find("Main/shared").value());
}

TEST_F(FileReader, RegistryErrorsOfRereadGoToTheCaller) {
  reader->configure(config);
  EXPECT_EQ("no such component: nosuch", error_of([&] { reader->reread(7, "nosuch"); }));
  EXPECT_EQ("Application id not found: 99", error_of([&] { reader->reread(99, "maild"); }));
}

struct failure_case_t {
  const char* what;
  std::function<void(const std::string& path)> spoil;
  std::string error;  // the error text after the file's path
};

TEST_F(FileReader, UnreadableFilesHoldBackTheirGroups) {
  const std::vector<failure_case_t> cases = {
      {"missing", [](const std::string& p) { ::unlink(p.c_str()); }, "No such file: "},
      {"directory",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0755);
       },
       "Is a directory: "},
      {"fifo",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0644);
       },
       "Not a regular file: "},
      {"malformed", [](const std::string& p) { vx_test::write_file(p, "[]\n"); },
       "Parse error at line 1: No '=' sign found"},
  };
  // The path checks name the path after their text; the parser does not.
  const std::string good_b = vx_test::read_file(b);
  for (const failure_case_t& c : cases) {
    SCOPED_TRACE(c.what);
    ::rmdir(b.c_str());
    ::unlink(b.c_str());
    vx_test::write_file(b, good_b);
    set_mtime(b, 1000000000, 0);
    c.spoil(b);
    log_capture_t local;

    recorder_t rec(*reader);
    reader->configure(config);
    const std::string error = c.error.back() == ' ' ? c.error + b : c.error;
    const std::vector<std::string> expected = {
        "[Config file reader] Cannot read config file " + b + ": " + error,
        "[Config file reader] Will not set configs for 7/maild, 7/notifier,  as a result of "
        "failure reading config file " + b};
    std::vector<std::string> got_warnings;
    for (const auto& line : local->messages())
      if (line.first == LL_WARNING) got_warnings.push_back(line.second);
    EXPECT_EQ(expected, got_warnings);
    // filter does not read b.conf and is published all the same.
    std::vector<publication_t> got = rec.take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(filter(), got[0].first);
  }
}

TEST_F(FileReader, AFailedFileIsParsedAgainWithAnUnchangedTime) {
  vx_test::write_file(b, "broken\n");
  set_mtime(b, 1000000000, 0);
  recorder_t rec(*reader);
  reader->configure(config);
  EXPECT_EQ(1u, rec.take().size());  // filter only

  // Still broken: tried again and logged again.
  reader->reread(7, "maild");
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(4u, warnings().size());

  // Mended without moving its time: read all the same.
  vx_test::write_file(b, "[Notify]\nto = ops\n");
  set_mtime(b, 1000000000, 0);
  reader->reread(7, "maild");
  const std::vector<publication_t> got = rec.take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(mail(), got[0].first);
  EXPECT_EQ("ops", got[0].second.find("Notify/to").value());
}

// A registry that names one file but knows no rules for it, which the real
// registry cannot be brought to do.
class rules_fail_registry_t : public amc_data_t {
 public:
  explicit rules_fail_registry_t(const std::string& path) : path_(path) {}
  void configure(config_t&) override {}
  std::vector<d_uint32_t> app_ids() const override { return {1}; }
  std::set<app_comp_id_t> components_of_file(const std::string& path) const override {
    return path == path_ ? std::set<app_comp_id_t>{{1, "comp"}} : std::set<app_comp_id_t>();
  }
  std::set<ci_string> components_of_app(d_uint32_t) const override { return {"comp"}; }
  regex_map_t file_rules(const std::string& path) const override { throw unknown_file(path); }
  std::string app_name(d_uint32_t) const override { return "App"; }
  d_uint32_t app_id(const std::string&) const override { return 1; }
  bool has_component(d_uint32_t, const ci_string&) const override { return true; }
  bool has_any_app_7_101_109() const override { return false; }
  void filter_config(d_uint32_t, const ci_string&, const app_config_map_t&,
                     app_config_map_t&) const override {}
  void component_files(d_uint32_t, const ci_string&, std::set<std::string>& out) const override {
    out = {path_};
  }
  void all_files(std::set<std::string>& out) const override { out.insert(path_); }
  bool has_any_app_7_10_62_101_109() const override { return false; }
  bool has_app_51() const override { return false; }
  int spamfilter_flag() const override { return 0; }
  std::set<ci_string> component_sections(d_uint32_t, const ci_string&) const override { return {}; }

 private:
  std::string path_;
};

TEST(FileReaderRegistry, UnknownFileCountsAsAFailureOfThatFile) {
  temp_dir_t dir;
  const std::string path = dir / "c.conf";
  vx_test::write_file(path, "[S]\nk=v\n");
  log_capture_t capture;
  fake_agent_t agent;
  boost::intrusive_ptr<amc_data_t> registry(new rules_fail_registry_t(path));
  agent.holder<amc_data_t>().set(registry.get());
  boost::intrusive_ptr<file_reader_t> reader(create_file_reader(agent));
  recorder_t rec(*reader);
  config_t config;
  reader->configure(config);
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_TRUE(capture->has(
      LL_WARNING, "[Config file reader] Cannot read config file " + path +
                      ": File not mentioned in AMC files: " + path));
  EXPECT_TRUE(capture->has(LL_WARNING,
                                 "[Config file reader] Will not set configs for 1/comp,  as a "
                                 "result of failure reading config file " + path));
  agent.holder<amc_data_t>().set(nullptr);
}

}  // namespace file_reader_test
