// The updater's registry: its stored text, loading, the check against the
// disk, forced resets and the refusal of unsafe update file names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/intrusive_ptr.hpp>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/utils.h"
#include "agent/updater/registry.h"
#include "kern/startup.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace registry_test {

using upd::file_state_t;
using upd::product_descr_t;

product_descr_t record(const std::string& name, std::uint64_t rev, char state, std::uint64_t attempted,
                       std::vector<file_state_t> files) {
  product_descr_t r;
  r.product.name = name;
  r.product.revision = rev;
  r.product.state = state;
  r.product.attempted_revision = attempted;
  r.files = files;
  return r;
}

// Strings are preceded by their length and the state character is stored as its number: "11
// 10-vxlbases 3 83 3" is the name, revision 3, state 'S' (83) and attempted revision 3. In the
// second record 70 is 'F'. The whole text is compared, so any change to the stored layout fails
// the test.
const char two_records[] =
    "22 serialization::archive 18 0 0 2 0 0 0 0 0 11 10-vxlbases 3 83 3 0 0 2 1 0 1 5 a.vdb 10 32 "
    "0123456789abcdef0123456789abcdef 5 b.vdb 0 32 d41d8cd98f00b204e9800998ecf8427e 10 20-vxlunix 1 70 4 0 1\n";

TEST(UpdaterRegistry, StoredTextIsTheArchiveOfBothRecordsBasesFirst) {
  std::vector<product_descr_t> records = {
      record("10-vxlbases", 3, 'S', 3,
             {{"a.vdb", 10, "0123456789abcdef0123456789abcdef"}, {"b.vdb", 0, "d41d8cd98f00b204e9800998ecf8427e"}}),
      record("20-vxlunix", 1, 'F', 4, {})};
  EXPECT_EQ(two_records, upd::registry_text(records));

  auto back = upd::registry_from_text(two_records);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ('S', back[0].product.state);
  EXPECT_EQ('F', back[1].product.state);
  EXPECT_EQ(4u, back[1].product.attempted_revision);
  EXPECT_EQ(records[0].files, back[0].files);

  EXPECT_EQ("22 serialization::archive 18 0 0 0 0\n", upd::registry_text({}));
  EXPECT_TRUE(upd::registry_from_text(upd::registry_text({})).empty());
  // Cut off inside the first name, where 11 characters are announced and 5 follow: loading has to
  // throw instead of returning a partial list.
  EXPECT_THROW(upd::registry_from_text("22 serialization::archive 18 0 0 2 0 0 0 0 0 11 10-vx"), std::exception);
}

TEST(UpdaterRegistry, OldFileRecordsWithWholePathsLoadAsNames) {
  const std::string v0 =
      "22 serialization::archive 18 0 0 1 0 0 0 0 0 11 10-vxlbases 2 83 2 0 0 1 0 0 0 22 /var/vexil/bases/a.vdb 10 "
      "32 0123456789abcdef0123456789abcdef\n";
  auto back = upd::registry_from_text(v0);
  ASSERT_EQ(1u, back.size());
  ASSERT_EQ(1u, back[0].files.size());
  // The old record held the 22 characters of "/var/vexil/bases/a.vdb"; loading keeps what follows
  // the last slash and leaves the size alone.
  EXPECT_EQ("a.vdb", back[0].files[0].name);
  EXPECT_EQ(10u, back[0].files[0].size);
}

class UpdaterRegistryCache : public vx_test::temp_dir_test_t {
 protected:
  UpdaterRegistryCache() : temp_dir_test_t("vexil_upd_reg_"), logs_guard(&logs) {}
  void SetUp() override {
    // The base SetUp comes first because the cache directory is made inside the temporary
    // directory, and it has to exist before the cache is created on it.
    temp_dir_test_t::SetUp();
    kern_n::base_startup();
    ASSERT_EQ(0, ::mkdir((dir + "/cache").c_str(), 0700));
    cache.reset(cache_t::create(agent, dir + "/cache", false));
    config_t config;
    cache->configure(config);
  }
  std::string stored() {
    std::string text;
    try {
      cache->load(upd::registry_entry, text);
    } catch (const std::exception&) {
      return "<none>";
    }
    return text;
  }

  // Declared before the cache that is created with it, so the cache reference is dropped first.
  core_test::fake_agent_t agent;
  boost::intrusive_ptr<cache_t> cache;
  vx_test::capture_logger_t logs;
  vx_test::root_logger_guard_t logs_guard;
};

TEST_F(UpdaterRegistryCache, LoadStopsAtAnUnknownProductKeepingWhatCameBefore) {
  upd::registry_t reg;
  reg.load(*cache);  // no entry yet
  EXPECT_TRUE(logs.any_contains("[Updater] Failed to read registry: "));
  EXPECT_FALSE(reg.bases);

  auto earlier = std::make_shared<product_descr_t>(record("20-vxlunix", 7, 'S', 7, {}));
  reg.unix_product = earlier;
  // The known record comes first and the unknown "x" second, so the load has already taken over
  // the bases when it stops.
  cache->store(upd::registry_entry,
               upd::registry_text({record("10-vxlbases", 5, 'F', 6, {}), record("x", 1, 'S', 1, {})}));
  logs.clear();
  reg.load(*cache);
  EXPECT_TRUE(logs.has(LL_INFO, "[Updater] Failed to read registry: Unknown product in registry: x"));
  ASSERT_TRUE(reg.bases);
  EXPECT_EQ(5u, reg.bases->product.revision);
  // Compares pointers: the earlier record must be the very same object, neither reloaded nor
  // cleared by the load that stopped.
  EXPECT_EQ(earlier, reg.unix_product);
}

TEST_F(UpdaterRegistryCache, ResetModesAndCheckOnlyMode) {
  // The two revisions are those expected after the reset; the records start at 5 and 7, and a
  // reset one goes to 1. Mode 1 resets the unix product, 3 the bases, 2 both, while 0 and 9 touch
  // neither.
  struct case_t {
    int mode;
    std::uint64_t bases_rev, unix_rev;
  } cases[] = {{0, 5, 7}, {1, 5, 1}, {2, 1, 1}, {3, 1, 7}, {9, 5, 7}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.mode);
    upd::registry_t reg;
    reg.bases = std::make_shared<product_descr_t>(record("10-vxlbases", 5, 'S', 5, {{"a", 1, "x"}}));
    reg.unix_product = std::make_shared<product_descr_t>(record("20-vxlunix", 7, 'F', 8, {}));
    // Removes the entry left by the previous row, so the stored text checked below can only come
    // from this reset.
    cache->drop(upd::registry_entry);
    reg.reset(c.mode, *cache, false);
    EXPECT_EQ(c.bases_rev, reg.bases->product.revision);
    EXPECT_EQ(c.unix_rev, reg.unix_product->product.revision);
    // A reset also clears the failure: state 'F' with attempted revision 8 becomes 'S' with 1.
    if (c.unix_rev == 1) {
      EXPECT_EQ('S', reg.unix_product->product.state);
      EXPECT_EQ(1u, reg.unix_product->product.attempted_revision);
    }
    EXPECT_EQ(1u, reg.bases->files.size());  // files survive a reset
    // Stored even when nothing was reset.
    EXPECT_EQ(upd::registry_text(reg.records()), stored());
  }
  upd::registry_t reg;
  reg.bases = std::make_shared<product_descr_t>(record("10-vxlbases", 5, 'S', 5, {}));
  cache->drop(upd::registry_entry);
  reg.reset(2, *cache, true);
  EXPECT_EQ("<none>", stored());
}

TEST_F(UpdaterRegistryCache, RecollectionComparesSucceededRecordsWithTheDisk) {
  const std::string bases = dir + "/bases";
  ASSERT_EQ(0, ::mkdir(bases.c_str(), 0700));
  put("bases/a.vdb", "0123456789");
  put("bases/b.vdb", "");
  // Does not match the *.vdb mask, so it must stay out of the list.
  put("bases/c.txt", "not a base");
  put("engine.dll", "eng");
  upd::product_paths_t paths;
  paths.has_bases = true;
  paths.base_masks = {bases + "/*.vdb"};
  paths.engine_path = dir + "/engine.dll";

  upd::registry_t reg;
  reg.gather_file_lists(paths, *cache, false);
  ASSERT_TRUE(reg.bases);
  EXPECT_TRUE(logs.has(LL_INFO, "[Updtater] Product \"10-vxlbases\" was set to initial revision"));
  // Two bases and then the engine: the files found by the masks come before the engine file.
  ASSERT_EQ(3u, reg.bases->files.size());
  EXPECT_EQ("a.vdb", reg.bases->files[0].name);
  EXPECT_EQ(md5_hex("0123456789"), reg.bases->files[0].digest);
  EXPECT_EQ("engine.dll", reg.bases->files[2].name);
  EXPECT_EQ(upd::registry_text(reg.records()), stored());

  // In step with the disk: nothing said, revision kept.
  reg.bases->product.revision = 4;
  logs.clear();
  reg.gather_file_lists(paths, *cache, false);
  EXPECT_EQ(4u, reg.bases->product.revision);
  // Messages may only have level numbers above LL_INFO; one at LL_INFO or below it would mean a
  // difference was reported.
  for (const auto& m : logs.messages()) EXPECT_GT(m.first, LL_INFO) << m.second;

  // A replaced base: three warnings, back to revision 1 with the new file.
  put("bases/a.vdb", "0123");
  logs.clear();
  reg.gather_file_lists(paths, *cache, false);
  // One changed file gives all three lines: its name, the size going from 10 to 4, and the digest.
  EXPECT_TRUE(logs.has(LL_WARNING, "[Updater] File mismatch: a.vdb"));
  EXPECT_TRUE(logs.has(LL_WARNING, "[Updater] Size should be 10; actually is 4"));
  EXPECT_TRUE(logs.has(LL_WARNING, "[Updater] Digest should be " + md5_hex("0123456789") + "; actually is " +
                                       md5_hex("0123")));
  EXPECT_EQ(1u, reg.bases->product.revision);
  EXPECT_EQ(4u, reg.bases->files[0].size);

  // A failed record is not compared at all.
  reg.bases->product.state = 'F';
  reg.bases->product.revision = 9;
  ::unlink((bases + "/b.vdb").c_str());
  reg.gather_file_lists(paths, *cache, false);
  EXPECT_EQ(9u, reg.bases->product.revision);
  EXPECT_EQ(3u, reg.bases->files.size());

  // A missing base directory: the record is recreated from what was found.
  reg.bases->product.state = 'S';
  paths.base_masks = {dir + "/nowhere/*.vdb"};
  logs.clear();
  reg.gather_file_lists(paths, *cache, false);
  EXPECT_TRUE(logs.any_contains("[Updater] Failed to gather file list for product BASES: "));
  ASSERT_TRUE(reg.bases);
  EXPECT_EQ(1u, reg.bases->product.revision);
  // engine.dll is still on the disk and its path is still set, but a failure to list the bases
  // leaves the whole list empty.
  EXPECT_TRUE(reg.bases->files.empty());
}

TEST_F(UpdaterRegistryCache, RecollectionOfTheUnixProductAndUnmanagedRecords) {
  ASSERT_EQ(0, ::mkdir((dir + "/vxs").c_str(), 0700));
  put("vxs/a.vxs", "1");
  put("vxs/B.VXS", "2");
  // Only the all-lowercase and all-uppercase extensions are picked up; this mixed one is missing
  // from the expected names.
  put("vxs/c.Vxs", "3");
  put("libspam.so", "4");
  upd::product_paths_t paths;
  paths.has_blacklist = true;
  paths.has_spamfilter = true;
  paths.blacklist_path = dir + "/vxs";
  paths.spamfilter_path = dir + "/libspam.so";
  upd::registry_t reg;
  reg.gather_file_lists(paths, *cache, false);
  ASSERT_TRUE(reg.unix_product);
  EXPECT_FALSE(reg.bases);
  std::vector<std::string> names;
  for (const auto& f : reg.unix_product->files) names.push_back(f.name);
  // The order is part of the check: the spam filter library first, then the blacklist files with
  // the uppercase name ahead of the lowercase one.
  EXPECT_EQ((std::vector<std::string>{"libspam.so", "B.VXS", "a.vxs"}), names);

  reg.bases = std::make_shared<product_descr_t>(record("10-vxlbases", 5, 'S', 5, {}));
  // These paths do not set has_bases, so the bases record goes, while the unix product is kept by
  // its two flags. The default paths below set none of them, and that record goes too.
  reg.drop_unmanaged(paths);
  EXPECT_FALSE(reg.bases);
  EXPECT_TRUE(reg.unix_product);
  reg.drop_unmanaged(upd::product_paths_t());
  EXPECT_FALSE(reg.unix_product);
}

TEST(UpdaterRegistry, UnsafeOrReservedAnnouncedNamesAreRefused) {
  // 32 hex digits in mixed case, so the accepted row also shows that both cases are allowed. The
  // last row adds one digit, making 33, and is refused.
  const std::string good = "0123456789abcdef0123456789ABCDEF";
  // The verdict is on the list as a whole: one bad entry refuses all of it. A directory part is
  // accepted, but "a.vdb" and "sub/a.vdb" clash because they share the last component.
  struct case_t {
    std::vector<file_state_t> files;
    bool refused;
  } cases[] = {
      {{{"a.vdb", 1, good}, {"dir/b.vdb", 2, good}, {"/abs/c.vdb", 3, good}}, false},
      {{}, false},
      {{{"../x", 1, good}}, true},
      {{{"a/", 1, good}}, true},
      {{{"a/..", 1, good}}, true},
      {{{"", 1, good}}, true},
      {{{"update.lst", 1, good}}, true},
      {{{"timestamp", 1, good}}, true},
      {{{"x.TMP", 1, good}}, true},
      {{{"a\nb", 1, good}}, true},
      {{{"a\x7f", 1, good}}, true},
      {{{"a.vdb", 1, good}, {"sub/a.vdb", 1, good}}, true},
      {{{"a.vdb", 1, "xyz"}}, true},
      {{{"a.vdb", 1, good + "0"}}, true},
  };
  for (const case_t& c : cases) {
    // An empty string means the list is accepted; otherwise it holds the reason, which the trace
    // shows next to the last file's name.
    const std::string why = upd::bad_file_list(c.files);
    SCOPED_TRACE(c.files.empty() ? std::string("<empty>") : c.files.back().name + " -> " + why);
    EXPECT_EQ(c.refused, !why.empty());
  }
  // The name in the refusal is quoted: a line break cannot start a new line.
  EXPECT_EQ(std::string::npos, upd::bad_file_list({{"a\nb", 1, good}}).find('\n'));
}

}  // namespace registry_test
