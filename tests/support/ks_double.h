// The KS server double (testbed/ks_server.py) run as a child process: one
// JSON step per line in, one JSON reply per line out, read with deadlines.
//
//   vx_test::ks_double_t ks;
//   ASSERT_TRUE(ks.start(dir.path())) << ks.log();
//   ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw"}})");
//   EXPECT_EQ("ready", r.get<std::string>("phase")) << ks.log();
#pragma once

#include <sys/types.h>

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace vx_test {

class ks_double_t {
 public:
  typedef boost::property_tree::ptree ptree;

  ks_double_t() = default;
  ks_double_t(const ks_double_t&) = delete;
  ks_double_t& operator=(const ks_double_t&) = delete;
  ~ks_double_t() { stop(); }

  // Starts the double serving from dir (its sockets, key file and log go
  // there); false when its start line did not come within 20 seconds.
  bool start(const std::string& dir);
  // Sends one step and returns its reply. Without a reply within wait_ms the
  // reply is {"ok": false, "error": "no reply"}.
  ptree step(const std::string& json, int wait_ms = 30000);
  // The same in two halves, for a test that plays the agent's side itself
  // while the double works on the step.
  void post(const std::string& json);
  ptree reply(int wait_ms = 30000);
  // Closes its input, waits up to five seconds for it to end, then kills it.
  // Safe to call again.
  void stop();
  // What the double wrote to its log so far.
  std::string log() const;

  int port = 0;
  std::string unix_path;
  std::string udx_name;  // "@name": an abstract name
  std::string key_file;
  std::string key_id;
  // Every agent command the double reported, in order of arrival.
  std::vector<ptree> lines;

 private:
  bool read_line(std::string& line, int wait_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::string log_path_;
};

// The elements of an array member of a reply.
std::vector<boost::property_tree::ptree> ks_items(const boost::property_tree::ptree& t, const std::string& key);
// The strings of an array member.
std::vector<std::string> ks_strings(const boost::property_tree::ptree& t, const std::string& key);
// A text as a JSON string literal (bytes above 0x7F as \u00XX: the double
// reads steps as latin-1 texts).
std::string ks_json(const std::string& text);

}  // namespace vx_test
