#include <algorithm>
#include "agent/core/cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>

#include <boost/intrusive_ptr.hpp>

#include <boost/filesystem.hpp>

#include "agent/core/cache_file.h"
#include "agent/core/config.h"
#include "agent/core/utils.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"

namespace cache_test {

namespace fs = boost::filesystem;
using vx_test::error_of;
using core_test::fake_agent_t;
using vx_test::flock_holder_t;
using vx_test::temp_dir_t;

const std::string ref_script = std::string(VEXIL_TEST_SOURCE_DIR) + "/agent/core/gost_cache_ref.py";

using vx_test::to_hex;

// Runs the independent reference; returns its status and its output (with
// its error output after a failure).
int run_ref(const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> argv = {"/usr/bin/python3", ref_script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  output.clear();
  const int rc = vx_test::run_program(argv, output, err);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  if (rc != 0) output += err;
  return rc;
}

TEST(CacheFile, ReferenceImplementationPassesPublishedVectors) {
  std::string out;
  EXPECT_EQ(0, run_ref({"selftest"}, out)) << out;
}

TEST(CacheFile, FormatMatchesIndependentGostCfbAndMd5) {
  temp_dir_t dir;
  // Several partial-block lengths, NUL bytes, and the empty payload.
  const std::string payloads[] = {std::string(), std::string("x"), std::string("a\0b\0\xff", 5),
                                  std::string(100, '\0') + "tail"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(to_hex(payload));
    const std::string path = dir / "pwd";
    store_encrypted(path, "9a7c41f0", payload);
    EXPECT_EQ(32 + payload.size(), fs::file_size(path));
    std::string out;
    ASSERT_EQ(0, run_ref({"decrypt", "9a7c41f0", path}, out)) << out;
    EXPECT_EQ(to_hex(payload), out);
    // And the other way round: an entry written by the reference loads here.
    const std::string other = dir / "ref";
    ASSERT_EQ(0, run_ref({"encrypt", "9a7c41f02", to_hex(payload), other}, out));
    EXPECT_EQ(payload, load_encrypted(other, "9a7c41f02"));
  }
  // The empty payload's file deciphers to the digest of the empty text.
  store_encrypted(dir / "e", "k", "");
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", gost_cfb_decrypt("k", read_whole_file(dir / "e")));
}

TEST(CacheFile, DamageWrongKeyAndShortFiles) {
  temp_dir_t dir;
  const std::string path = dir / "entry";
  store_encrypted(path, "12345", "payload text");
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  store_encrypted(dir / "same", "12345", "payload text");
  EXPECT_EQ(read_whole_file(path), read_whole_file(dir / "same"));  // zero synchro
  EXPECT_EQ("payload text", load_encrypted(path, "12345"));
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { load_encrypted(path, "12346"); }));

  std::string data = read_whole_file(path);
  for (size_t at : {size_t(0), size_t(31), size_t(32), data.size() - 1}) {
    std::string bad = data;
    bad[at] ^= 1;
    write_file(dir / "bad", bad);
    EXPECT_EQ("Stored key digest mismatch", error_of([&] { load_encrypted(dir / "bad", "12345"); }))
        << at;
  }
  write_file(dir / "short", data.substr(0, 31));
  EXPECT_THROW(load_encrypted(dir / "short", "12345"), std::out_of_range);
  // Empty or shorter than the digest: told in words of our own, which go
  // to the log and with the entry kept aside.
  const std::pair<std::size_t, const char*> short_files[] = {
      {0, "Stored entry is empty"},
      {1, "Stored entry is cut short: 1 bytes, less than its 32-byte digest"},
      {31, "Stored entry is cut short: 31 bytes, less than its 32-byte digest"}};
  for (const auto& c : short_files) {
    write_file(dir / "short", data.substr(0, c.first));
    EXPECT_EQ(c.second, error_of<std::out_of_range>([&] { load_encrypted(dir / "short", "12345"); })) << c.first;
  }
  EXPECT_EQ("Failed to read file " + (dir / "none") + ": No such file or directory", error_of([&] { load_encrypted(dir / "none", "1"); }));
  const std::string plain = "any text of more than one block";
  EXPECT_EQ(plain, gost_cfb_decrypt("k", gost_cfb_encrypt("k", plain)));
  EXPECT_NE(plain, gost_cfb_decrypt("j", gost_cfb_encrypt("k", plain)));
}

// The writer refuses what the reader would not read back: an entry at the
// bound stores and loads; one byte more is refused and the stored one
// stays. The bound holds a whole queue with its archive's framing.
TEST(CacheFile, TheWriterKeepsWithinWhatTheReaderReadsBack) {
  static_assert(max_cache_entry_size > max_queue_size + (std::size_t(1) << 20), "a full queue's entry must read back");
  temp_dir_t dir;
  const std::string path = dir / "entry";
  const std::size_t most = max_cache_entry_size - 32;
  std::string payload(most, 'q');
  store_encrypted(path, "12345", payload);
  EXPECT_TRUE(payload == load_encrypted(path, "12345"));
  payload += 'x';
  EXPECT_NE(std::string::npos, error_of([&] { store_encrypted(path, "12345", payload); }).find("above the bound"));
  EXPECT_EQ(most + 32, read_whole_file(path, SIZE_MAX).size());
}

// How entries were written before they were written piece by piece: the
// payload's digest and the payload joined, enciphered in one go; and read.
// Files of either writer must load in the other's reader.
std::string former_entry(const std::string& key, const std::string& payload) {
  return gost_cfb_encrypt(key, md5_hex(payload) + payload);
}

std::string former_load(const std::string& key, const std::string& file) {
  const std::string plain = gost_cfb_decrypt(key, file);
  const std::string payload = plain.substr(32);
  return md5_hex(payload) == plain.substr(0, 32) ? payload : "digest mismatch";
}

// n bytes of every value, NUL among them, different for each seed.
std::string cf_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return out;
}

// Entries shorter than the 64 KiB pieces the writer enciphers one at a
// time (the first begins with the 32 digest characters) and across them,
// of a payload given whole or made by a writer in pieces of any size, are
// the former writer's files byte for byte, and its files load.
TEST(CacheFile, EntriesWrittenPieceByPieceAreTheFormerWritersFiles) {
  temp_dir_t dir;
  const std::string path = dir / "entry";
  const std::size_t piece = 65536;
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(9), piece - 33, piece - 32,
                        piece - 31, piece, piece + 1, 3 * piece + 5}) {
    SCOPED_TRACE(n);
    const std::string payload = cf_bytes(n, static_cast<std::uint32_t>(n));
    const std::string former = former_entry("4711", payload);
    std::string digest;
    store_encrypted(path, "4711", payload, digest);
    EXPECT_TRUE(former == read_whole_file(path));
    EXPECT_EQ(md5_hex(payload), digest);
    for (std::size_t step : {std::size_t(1), std::size_t(1000), n + 1}) {
      int runs = 0;
      std::size_t size = 0;
      digest.clear();
      store_encrypted(
          path, "4711",
          [&](std::ostream& out) {
            ++runs;
            for (std::size_t at = 0; at < n; at += step) out.write(payload.data() + at, std::min(step, n - at));
          },
          digest, size);
      EXPECT_EQ(2, runs) << step;
      EXPECT_EQ(n, size);
      EXPECT_EQ(md5_hex(payload), digest);
      const std::string file = read_whole_file(path);
      EXPECT_TRUE(former == file) << step;
      EXPECT_TRUE(payload == former_load("4711", file)) << step;
    }
    write_file(path, former);
    std::string loaded_digest;
    EXPECT_TRUE(payload == load_encrypted(path, "4711", loaded_digest));
    EXPECT_EQ(md5_hex(payload), loaded_digest);
  }
}

// A store whose writer cannot make the same text twice, fails, or makes
// more than the reader takes back changes nothing: the entry stays as it
// was and no temporary is left.
TEST(CacheFile, AWrittenEntryThatCannotCompleteLeavesTheOldOne) {
  vx_test::started_root_capture_t capture;
  temp_dir_t dir;
  const std::string path = dir / "entry";
  store_encrypted(path, "4711", "old content");
  const std::string old = read_whole_file(path);
  struct row_t {
    const char* name;
    std::function<void(std::ostream&, int)> write;
    int runs;
    std::string error;
  };
  const std::string failed = "Failed to write file " + path;
  const row_t rows[] = {
      {"another byte the second time", [](std::ostream& o, int run) { o << (run == 1 ? "abc" : "abd"); }, 2,
       failed},
      {"another size the second time", [](std::ostream& o, int run) { o << (run == 1 ? "abc" : "abcd"); }, 2,
       failed},
      {"throws the second time",
       [](std::ostream& o, int run) {
         o << "abc";
         if (run == 2) throw std::runtime_error("writer broke");
       },
       2, "writer broke"},
      {"fails its stream",
       [](std::ostream& o, int) {
         o << "abc";
         o.setstate(std::ios::failbit);
       },
       1, failed},
      {"one byte above the bound",
       [](std::ostream& o, int) {
         const std::string mib(std::size_t(1) << 20, 'b');
         for (std::size_t left = max_cache_entry_size - 31; left > 0; left -= std::min(left, mib.size()))
           o.write(mib.data(), std::min(left, mib.size()));
       },
       1, "bound of " + std::to_string(max_cache_entry_size - 32) + " bytes: " + path},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    int runs = 0;
    std::string digest = "kept";
    std::size_t size = 7;
    const std::string error = error_of([&] {
      store_encrypted(path, "4711", [&](std::ostream& o) { row.write(o, ++runs); }, digest, size);
    });
    EXPECT_NE(std::string::npos, error.find(row.error)) << error;
    EXPECT_EQ(row.runs, runs);
    EXPECT_EQ("kept", digest);
    EXPECT_EQ(7u, size);
    EXPECT_TRUE(old == read_whole_file(path));
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir.path()), end; it != end; ++it) names.push_back(it->path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"entry"}, names);
  }
  EXPECT_TRUE(capture->has(LL_ERROR, "Cannot write " + path + ": its text came out otherwise the second time"));
  // Nowhere to write: the writer has run once.
  int runs = 0;
  std::string digest;
  std::size_t size = 0;
  EXPECT_EQ("Failed to write file " + (dir / "none/entry"), error_of([&] {
              store_encrypted(dir / "none/entry", "4711", [&](std::ostream& o) { o << ++runs; }, digest, size);
            }));
  EXPECT_EQ(1, runs);
}

// A disk that fills while an archive is written: the file's error is
// reported in place of the archive's own, and the old entry stays. Run in a
// child, as the file size limit stands in for the full disk.
TEST(CacheFile, AFullDiskDuringAWrittenEntryLeavesTheOldOne) {
  temp_dir_t dir;
  const std::string path = dir / "entry";
  store_encrypted(path, "4711", "old content");
  const std::string old = read_whole_file(path);
  const std::string text(300000, 'a');
  const pid_t pid = ::fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {100000, 100000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    std::string digest;
    std::size_t size = 0;
    const std::string error = error_of([&] {
      store_encrypted(
          path, "4711",
          [&](std::ostream& out) {
            boost::archive::text_oarchive archive(out);
            archive << text;
          },
          digest, size);
    });
    ::_exit(error == "Failed to write file " + path ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(old == read_whole_file(path));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

// A configured cache over a temporary directory; not counted as root unless
// asked, so that new entries can be created under the test's root account.
struct cache_fixture_t {
  explicit cache_fixture_t(int mode = AGENT_MODE_DAEMON, bool as_root = false)
      : agent(mode), cache(cache_t::create(agent, "/nonexistent/default", as_root)) {
    cfg.set_warning_handler([this](const std::string& t) { warnings.push_back(t); });
    cfg.set("EnterpriseMode/CacheDir", "test", dir.path());
    cache->configure(cfg);
  }
  std::string path(const std::string& name) const { return dir / name; }

  vx_test::started_root_capture_t capture;
  temp_dir_t dir;
  fake_agent_t agent;
  config_t cfg;
  std::vector<std::string> warnings;
  boost::intrusive_ptr<cache_t> cache;
};

TEST(Cache, ConfigureDirectory) {
  cache_fixture_t f;
  EXPECT_STREQ("Cache manager", f.cache->name());
  EXPECT_TRUE(f.capture->has(LL_DEBUG2, "[Cache] Cache directory: " + f.dir.path() + "/"));
  EXPECT_FALSE(fs::exists(f.path("lock")));  // taken and given back

  f.cfg.set("EnterpriseMode/CacheDir", "test", "");
  EXPECT_EQ("in test at parameter \"EnterpriseMode/CacheDir\": parameter shoud contain path",
            error_of([&] { f.cache->configure(f.cfg); }));
  f.cfg.set("EnterpriseMode/CacheDir", "test", f.path("missing"));
  EXPECT_EQ("No such file: " + f.path("missing") + "/", error_of([&] { f.cache->configure(f.cfg); }));
  // A refused setting leaves the cache on the directory it had.
  f.cache->store("rights", "kept");
  std::string back;
  f.cache->load("rights", back);
  EXPECT_EQ("kept", back);
  EXPECT_TRUE(fs::exists(f.path("rights")));

  config_t bare;
  std::vector<std::string> warnings;
  bare.set_warning_handler([&](const std::string& t) { warnings.push_back(t); });
  temp_dir_t def;
  fake_agent_t agent;
  boost::intrusive_ptr<cache_t> c(cache_t::create(agent, def.path(), false));
  c->configure(bare);
  EXPECT_EQ(std::vector<std::string>{"Parameter not found: EnterpriseMode/CacheDir. Default value (" +
                                     def.path() + ") used."},
            warnings);
  c->store("rights", "r");
  EXPECT_TRUE(fs::exists(def / "rights"));
}

TEST(Cache, RoundTripsByteExact) {
  cache_fixture_t f;
  const std::string texts[] = {std::string(), std::string("\0\0x\0", 4), std::string(5000, '\x80')};
  for (const char* name : {"pwd", "registry", "rights", "44.conf"}) {
    for (const std::string& t : texts) {
      f.cache->store(name, t);
      std::string back = "junk";
      f.cache->load(name, back);
      EXPECT_EQ(t, back) << name;
    }
  }
  EXPECT_EQ("44.conf", config_file_name(44));
  EXPECT_TRUE(f.capture->has(LL_DEBUG2, "[Cache] Store \"" + f.path("rights") + "\""));
  EXPECT_TRUE(f.capture->has(LL_DEBUG2, "[Cache] Load \"" + f.path("rights") + "\""));
  std::string out;
  EXPECT_EQ("No such file: " + f.path("nothing"), error_of([&] { f.cache->load("nothing", out); }));
}

TEST(Cache, FixedKeysFollowSettingsAndDirectoryKeyFollowsTheDirectory) {
  cache_fixture_t f;
  f.cache->store("pwd", "id password");
  f.cache->store("registry", "products");
  f.cache->store("rights", "server rights");
  std::string out;
  EXPECT_EQ(0, run_ref({"decrypt", "9a7c41f02", f.path("registry")}, out));
  EXPECT_EQ(to_hex("products"), out);
  EXPECT_EQ(0, run_ref({"decrypt", std::to_string(path_inode(f.dir.path())), f.path("rights")}, out));

  // The same directory path, but a new directory (the old one still exists
  // while the new one is made, so the inode number differs).
  const std::string fresh = f.dir.path() + ".new";
  fs::create_directory(fresh);
  for (const char* name : {"pwd", "registry", "rights"})
    fs::copy_file(f.path(name), fresh + "/" + name);
  fs::rename(f.dir.path(), f.dir.path() + ".old");
  fs::rename(fresh, f.dir.path());
  fs::remove_all(f.dir.path() + ".old");
  f.cache->configure(f.cfg);
  f.cache->load("pwd", out);
  EXPECT_EQ("id password", out);
  f.cache->load("registry", out);
  EXPECT_EQ("products", out);
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { f.cache->load("rights", out); }));

  // Configured key texts replace the built-in ones, and are never logged.
  f.cfg.set("EnterpriseMode/CredentialsKey", "test", "s3cret-key");
  f.cache->configure(f.cfg);
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { f.cache->load("pwd", out); }));
  f.cache->store("pwd", "new creds");
  EXPECT_EQ(0, run_ref({"decrypt", "s3cret-key", f.path("pwd")}, out));
  EXPECT_EQ(to_hex("new creds"), out);
  f.cfg.set("EnterpriseMode/RegistryKey", "test", "a,b");
  f.cache->configure(f.cfg);
  f.cache->load("registry", out);  // bad setting: the default key, with a warning
  EXPECT_EQ("products", out);
  ASSERT_FALSE(f.warnings.empty());
  EXPECT_EQ("in test at parameter \"EnterpriseMode/RegistryKey\": Multiple values are not allowed. "
            "Default value used.",
            f.warnings.back());
  for (const auto& w : f.warnings) EXPECT_EQ(std::string::npos, w.find("9a7c41f0"));
  for (const char* secret : {"9a7c41f0", "s3cret-key"})
    EXPECT_FALSE(f.capture->any_contains(secret)) << secret;
}

// The reports queued for the server are this host's records: they outlive
// the server's data.
TEST(Cache, DropAndDropServerData) {
  cache_fixture_t f;
  const char* const kept[] = {"pwd",        "registry",   "conf",      "rights.bak", "7.conf.x",
                              "conf-queue", "stat-queue", "jobx-queue"};
  const char* const dropped[] = {"rights", "start-schedule", "end-schedule", "periodic-schedule",
                                 "7.conf", "8.CONF",         ".conf"};
  for (const char* n : kept) f.cache->store(n, n);
  for (const char* n : dropped) f.cache->store(n, n);
  f.cache->drop_server_data();
  for (const char* n : kept) EXPECT_TRUE(fs::exists(f.path(n))) << n;
  for (const char* n : dropped) EXPECT_FALSE(fs::exists(f.path(n))) << n;
  EXPECT_TRUE(f.capture->has(LL_DEBUG2, "[Cache] Will drop server sensitive data."));
  EXPECT_TRUE(f.capture->has(LL_DEBUG2, "[Cache] Drop \"" + f.path("8.CONF") + "\""));
  EXPECT_TRUE(f.capture->has(LL_DEBUG2, "[Cache] Drop \"rights\""));

  f.cache->drop("conf");
  EXPECT_FALSE(fs::exists(f.path("conf")));
  EXPECT_NO_THROW(f.cache->drop("never-there"));
  EXPECT_FALSE(fs::exists(f.path("lock")));
}

// An entry that did not load is renamed, with its journal, to a name that
// nothing reads again; a second one of the same second gets its own name,
// the entry then counts as absent and a store writes it afresh.
TEST(Cache, EntriesThatDidNotLoadAreKeptAside) {
  cache_fixture_t f;
  std::vector<std::string> aside;
  for (int round = 0; round < 2; ++round) {
    f.cache->store("conf-queue", "bad " + std::to_string(round));
    std::size_t size = 0;
    ASSERT_TRUE(f.cache->append("conf-queue", {"r"}, size));
    f.cache->set_aside("conf-queue", "input stream error: bad count");
    EXPECT_FALSE(fs::exists(f.path("conf-queue")));
    EXPECT_FALSE(fs::exists(f.path("conf-queue.journal")));
    std::string out;
    EXPECT_EQ("No such file: " + f.path("conf-queue"), error_of([&] { f.cache->load("conf-queue", out); }));
  }
  for (fs::directory_iterator it(f.dir.path()), end; it != end; ++it) {
    const std::string n = it->path().filename().string();
    if (n.rfind("conf-queue.aside-", 0) == 0 && n.find(".journal") == std::string::npos) aside.push_back(n);
  }
  ASSERT_EQ(2u, aside.size());
  for (const std::string& n : aside) {
    EXPECT_TRUE(fs::exists(f.path(n + ".journal"))) << n;
    EXPECT_TRUE(f.capture->has(LL_ERROR, "[Cache] Entry \"conf-queue\" did not load: input stream error: bad "
                                         "count; kept aside as \"" + n + "\"")) << n;
  }
  // Stored text stays readable where an operator finds it.
  EXPECT_EQ("bad 0", load_encrypted(f.path(*std::min_element(aside.begin(), aside.end())),
                                    std::to_string(path_inode(f.dir.path()))));
  f.cache->store("conf-queue", "fresh");
  std::string back;
  f.cache->load("conf-queue", back);
  EXPECT_EQ("fresh", back);
  f.cache->drop_server_data();
  EXPECT_EQ(2u, aside.size());
  for (const std::string& n : aside) EXPECT_TRUE(fs::exists(f.path(n))) << n;
  f.cache->set_aside("never-there", "why");
  EXPECT_TRUE(f.capture->has(LL_ERROR, "[Cache] Entry \"never-there\" did not load: why; no file to keep"));
}

// An entry written as its text is made is the file a store of the whole
// text writes, and its journal follows it.
TEST(Cache, AnEntryWrittenAsItsTextIsMadeIsTheStoredOneAndTakesAJournal) {
  cache_fixture_t f;
  const std::string text = cf_bytes(70000, 3);
  std::size_t size = 0;
  int runs = 0;
  f.cache->store_from("stat-queue", [&](std::ostream& out) {
    ++runs;
    out << text;
  }, size);
  EXPECT_EQ(2, runs);
  EXPECT_EQ(text.size(), size);
  f.cache->store("conf-queue", text);
  EXPECT_TRUE(read_whole_file(f.path("conf-queue")) == read_whole_file(f.path("stat-queue")));
  std::size_t journal = 0;
  ASSERT_TRUE(f.cache->append("stat-queue", {"r1", "r2"}, journal));
  std::string back;
  std::vector<std::string> records;
  f.cache->load_journaled("stat-queue", back, records);
  EXPECT_TRUE(text == back);
  EXPECT_EQ((std::vector<std::string>{"r1", "r2"}), records);
}

TEST(Cache, CheckOnlyModeWritesAndRemovesNothing) {
  cache_fixture_t f(AGENT_MODE_CHECK);
  store_encrypted(f.path("rights"), std::to_string(path_inode(f.dir.path())), "old");
  f.cache->store("rights", "new");
  std::size_t size = 1;
  f.cache->store_from("rights", [](std::ostream&) { ADD_FAILURE() << "made in check-only mode"; }, size);
  EXPECT_EQ(0u, size);
  f.cache->store("pwd", "x");
  f.cache->drop("rights");
  f.cache->drop_server_data();
  std::string out;
  f.cache->load("rights", out);
  EXPECT_EQ("old", out);
  EXPECT_FALSE(fs::exists(f.path("pwd")));
}

TEST(Cache, RootCreatesNoNewEntryButRewritesExistingOnes) {
  cache_fixture_t f(AGENT_MODE_DAEMON, true);
  f.cache->store("pwd", "x");
  EXPECT_FALSE(fs::exists(f.path("pwd")));
  EXPECT_TRUE(f.capture->has(
      LL_ERROR, "[Cache] Will not create file \"pwd\" under root to avoid access problems, run agent "
                "under appropriate user account"));
  store_encrypted(f.path("pwd"), "9a7c41f0", "old");
  f.cache->store("pwd", "new");
  std::string out;
  f.cache->load("pwd", out);
  EXPECT_EQ("new", out);
}

TEST(Cache, AnotherProcessHoldingTheLockFailsAtOnce) {
  cache_fixture_t f;
  f.cache->store("rights", "r");
  const std::string lock = f.path("lock");
  flock_holder_t holder(lock);
  ASSERT_TRUE(holder.ready);
  const std::string want = "Failed to lock file \"" + lock + "\": Resource temporarily unavailable";
  std::string out;
  EXPECT_EQ(want, error_of([&] { f.cache->load("rights", out); }));
  EXPECT_EQ(want, error_of([&] { f.cache->store("rights", "x"); }));
  EXPECT_EQ(want, error_of([&] { f.cache->drop("rights"); }));
  holder.release();
  f.cache->load("rights", out);
  EXPECT_EQ("r", out);
}

// Appends keep the lock file open between calls. A synced append takes it
// and loses to another process that holds it, also after another writer
// removed the file they kept and a new one stands under the name; unsynced
// appends right after another go on without it (to the journal that is
// still the entry's), and within append_check_appends one takes it and
// loses too.
TEST(Cache, AppendsKeepTheLockFileAndStillLoseToItsHolder) {
  cache_fixture_t f;
  f.cache->store("stat-queue", "q");
  std::size_t size = 0;
  ASSERT_TRUE(f.cache->append("stat-queue", {"r1"}, size, false));
  std::vector<std::string> written{"r1"};
  const std::string lock = f.path("lock");
  const std::string want = "Failed to lock file \"" + lock + "\": Resource temporarily unavailable";
  const auto append = [&](const std::string& r, bool sync) {
    if (f.cache->append("stat-queue", {r}, size, sync)) written.push_back(r);
  };
  const auto lose_to_holder = [&] {
    flock_holder_t holder(lock);
    ASSERT_TRUE(holder.ready);
    EXPECT_EQ(want, error_of([&] { append("lost", true); }));
    std::string error = "<no error>";
    for (unsigned i = 0; i <= append_check_appends && error == "<no error>"; ++i)
      error = error_of([&] { append("u" + std::to_string(written.size()), false); });
    EXPECT_EQ(want, error);
    holder.release();
  };
  lose_to_holder();
  append("r2", true);
  EXPECT_EQ("r2", written.back());
  // A second cache on the folder stands for another process: its store
  // takes the lock file and removes it when done.
  fake_agent_t other_agent;
  boost::intrusive_ptr<cache_t> other(cache_t::create(other_agent, "/nonexistent/default", false));
  other->configure(f.cfg);
  other->store("rights", "r");
  lose_to_holder();
  append("r3", false);
  EXPECT_EQ("r3", written.back());
  // Kept while the cache lives, removed with it.
  EXPECT_TRUE(fs::exists(lock));
  f.cache.reset();
  EXPECT_FALSE(fs::exists(lock));
  std::string back;
  std::vector<std::string> records;
  other->load_journaled("stat-queue", back, records);
  EXPECT_EQ("q", back);
  EXPECT_EQ(written, records);
  EXPECT_EQ(0, std::count(written.begin(), written.end(), "lost"));
}

TEST(Cache, ConcurrentOperationsOfOneProcessQueue) {
  cache_fixture_t f;
  const int rounds = 50;
  std::vector<std::string> errors;
  std::mutex m;
  auto worker = [&](const std::string& name) {
    for (int i = 0; i < rounds; ++i) {
      try {
        f.cache->store(name, name + std::to_string(i));
        std::string back;
        f.cache->load(name, back);
        if (back != name + std::to_string(i)) throw std::runtime_error("read back " + back);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(m);
        errors.push_back(e.what());
      }
    }
  };
  std::thread a(worker, "conf-queue"), b(worker, "stat-queue"), c(worker, "conf-queue-2");
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Files planted in the cache directory by whoever can write there: a link
// or a FIFO as the lock file or as an entry is refused with a clear error,
// at once, and nothing the link points at is created or read.
TEST(Cache, PlantedLinksAndFifosAreRefused) {
  cache_fixture_t f;
  temp_dir_t victim;
  const std::string target = victim / "new";
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(0, ::chown(f.dir.path().c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
  }
  ASSERT_EQ(0, ::symlink(target.c_str(), f.path("lock").c_str()));
  if (as_root) {
    ASSERT_EQ(0, ::lchown(f.path("lock").c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
  }
  EXPECT_EQ("not a regular file: " + f.path("lock"), error_of([&] { f.cache->configure(f.cfg); }));
  std::string out;
  EXPECT_EQ("not a regular file: " + f.path("lock"), error_of([&] { f.cache->load("pwd", out); }));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(f.path("lock")));
  ASSERT_EQ(0, ::unlink(f.path("lock").c_str()));

  ASSERT_EQ(0, ::mkfifo(f.path("lock").c_str(), 0666));
  EXPECT_EQ("not a regular file: " + f.path("lock"), error_of([&] { f.cache->configure(f.cfg); }));
  ASSERT_EQ(0, ::unlink(f.path("lock").c_str()));

  ASSERT_EQ(0, ::symlink("/dev/zero", f.path("pwd").c_str()));
  ASSERT_EQ(0, ::mkfifo(f.path("rights").c_str(), 0666));
  for (const char* name : {"pwd", "rights"})
    EXPECT_EQ("not a regular file: " + f.path(name), error_of([&] { f.cache->load(name, out); })) << name;
  EXPECT_FALSE(fs::exists(f.path("lock")));
}

// A group- or world-writable directory would let others plant such files.
TEST(Cache, SharedDirectoryIsRefused) {
  cache_fixture_t f;
  for (mode_t mode : {0770, 0707, 01777}) {
    ASSERT_EQ(0, ::chmod(f.dir.path().c_str(), mode));
    EXPECT_EQ("Cache directory " + f.dir.path() +
                  "/ is writable by group or others; make it writable by its owner only",
              error_of([&] { f.cache->configure(f.cfg); }))
        << std::oct << mode;
  }
  ASSERT_EQ(0, ::chmod(f.dir.path().c_str(), 0755));
  EXPECT_NO_THROW(f.cache->configure(f.cfg));
}

// Temporaries of writers killed before their rename are removed when the
// cache is configured and when it drops server data; nothing else is.
TEST(Cache, LeftoverTemporariesAreRemoved) {
  cache_fixture_t f;
  const char* const leftovers[] = {".pwd.Ab12Cd", ".44.conf.x9Y8z7", ".rights.000000"};
  const char* const kept[] = {"pwd.Ab12Cd", ".pwd.Ab12C", ".pwd.Ab-2Cd", ".pwd_Ab12Cd", "notes"};
  auto plant = [&] {
    for (const char* n : leftovers) vx_test::write_file(f.path(n), "x");
    for (const char* n : kept) vx_test::write_file(f.path(n), "x");
  };
  plant();
  f.cache->configure(f.cfg);
  for (const char* n : leftovers) EXPECT_FALSE(fs::exists(f.path(n))) << n;
  for (const char* n : kept) EXPECT_TRUE(fs::exists(f.path(n))) << n;
  plant();
  f.cache->drop_server_data();
  for (const char* n : leftovers) EXPECT_FALSE(fs::exists(f.path(n))) << n;
  for (const char* n : kept) EXPECT_TRUE(fs::exists(f.path(n))) << n;

  cache_fixture_t check(AGENT_MODE_CHECK);
  vx_test::write_file(check.path(".pwd.Ab12Cd"), "x");
  check.cache->configure(check.cfg);
  EXPECT_TRUE(fs::exists(check.path(".pwd.Ab12Cd")));
}

// The unprivileged halves of UnprivilegedRoundTripAndRootsRewrite: store and
// load as the account through the real root check, and read what root wrote
// over the account's entry. The parent runs this program again under uid/gid
// 65534 with the cache directory in the environment; only then do these
// cases exist, so a normal run neither lists nor skips them.
const char cache_child_env[] = "VEXIL_CACHE_CHILD_DIR";

// What root writes over the account's entry in RootRewriteKeepsTheOwner.
const char roots_text[] = "written by root";

class cache_child_case_t : public ::testing::Test {
 public:
  cache_child_case_t(const std::string& dir, bool after_root) : dir_(dir), after_root_(after_root) {}
  void TestBody() override {
    ASSERT_NE(0u, ::geteuid());
    fake_agent_t agent;
    boost::intrusive_ptr<cache_t> cache(cache_t::create(agent));
    config_t cfg;
    cfg.set("EnterpriseMode/CacheDir", "test", dir_);
    cache->configure(cfg);
    if (after_root_) {
      std::string out;
      cache->load("pwd", out);
      EXPECT_EQ(roots_text, out);
      cache->store("pwd", "the account's again");
      cache->load("pwd", out);
      EXPECT_EQ("the account's again", out);
      return;
    }
    const std::string text("\0bytes\0", 7);
    cache->store("pwd", text);
    cache->store("rights", "");
    std::string out = "junk";
    cache->load("pwd", out);
    EXPECT_EQ(text, out);
    cache->load("rights", out);
    EXPECT_EQ("", out);
  }

 private:
  std::string dir_;
  bool after_root_;
};

const bool cache_child_registered = [] {
  const char* dir = ::getenv(cache_child_env);
  if (!dir) return false;
  const std::string d(dir);
  ::testing::RegisterTest("CacheChild", "StoresAndLoads", nullptr, nullptr, __FILE__, __LINE__,
                          [d]() -> ::testing::Test* { return new cache_child_case_t(d, false); });
  ::testing::RegisterTest("CacheChild", "LoadsRootsRewrite", nullptr, nullptr, __FILE__, __LINE__,
                          [d]() -> ::testing::Test* { return new cache_child_case_t(d, true); });
  return true;
}();

TEST(Cache, UnprivilegedRoundTripAndRootsRewrite) {
  VX_SKIP_UNLESS_ROOT();
  temp_dir_t dir;
  const std::string cache_dir = dir / "cache";
  ASSERT_EQ(0, ::mkdir(cache_dir.c_str(), 0700));
  ASSERT_EQ(0, ::chown(cache_dir.c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::vector<std::string> env = {std::string(cache_child_env) + "=" + cache_dir, "PATH=/usr/bin:/bin"};
  vx_test::child_process_t::options_t options;
  options.as_nobody = true;
  options.env = &env;
  std::string out, err;
  vx_test::child_process_t child =
      vx_test::child_process_t::start({vx_test::self_exe(), "--gtest_filter=CacheChild.StoresAndLoads"}, options);
  EXPECT_EQ(0, child.finish(out, err)) << out << err;
  struct stat st;
  ASSERT_EQ(0, ::stat((cache_dir + "/pwd").c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(std::string("\0bytes\0", 7), load_encrypted(cache_dir + "/pwd", "9a7c41f0"));

  // Root's one-shot commands rewrite the account's entries (never create
  // them): the entry stays the account's, which reads and rewrites it after.
  {
    fake_agent_t agent;
    boost::intrusive_ptr<cache_t> cache(cache_t::create(agent));
    config_t cfg;
    cfg.set("EnterpriseMode/CacheDir", "test", cache_dir);
    cache->configure(cfg);
    cache->store("pwd", roots_text);
    std::string out;
    cache->load("pwd", out);
    ASSERT_EQ(roots_text, out);
  }
  ASSERT_EQ(0, ::stat((cache_dir + "/pwd").c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  child = vx_test::child_process_t::start({vx_test::self_exe(), "--gtest_filter=CacheChild.LoadsRootsRewrite"},
                                          options);
  EXPECT_EQ(0, child.finish(out, err)) << out << err;
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

}  // namespace cache_test
