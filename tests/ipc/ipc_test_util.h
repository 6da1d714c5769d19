// Shared fixtures of the IPC tests: a temporary directory and a capture of
// the "ipc" log channel into a file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "ipc/vx_log.h"
#include "tests/test_support.h"

namespace ipc_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vx_ipc_XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    m_path = p ? p : "";
  }
  ~TempDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Sends the "ipc" channel to a file for the fixture's life; restores syslog
// and the previous level afterwards.
class LogCapture {
 public:
  explicit LogCapture(int level = vexil::base::LogClass::kDebug) {
    m_old_level = vexil::base::GetIpcLog().GetLevel();
    vexil::base::GetIpcLog().Init(m_dir.file("ipc.log"), level, vexil::base::GetIpcLog().GetFacility(), false);
  }
  ~LogCapture() {
    vexil::base::GetIpcLog().Init("", m_old_level, vexil::base::GetIpcLog().GetFacility(), false);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(m_dir.file("ipc.log"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::string text() const { return vx_test::read_file(m_dir.file("ipc.log")); }
  // Lines holding `tag` (" ERROR ", " WARN ", ...) with the text after the tag.
  std::vector<std::string> messages(const std::string& tag) const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      const std::size_t p = l.find("ipc" + tag);
      if (p != std::string::npos) out.push_back(l.substr(p + 3 + tag.size()));
    }
    return out;
  }
  bool contains(const std::string& tag, const std::string& message) const {
    for (const std::string& m : messages(tag))
      if (m == message) return true;
    return false;
  }
  void clear() const { std::ofstream(m_dir.file("ipc.log"), std::ios::trunc); }

 private:
  TempDir m_dir;
  int m_old_level;
};

}  // namespace ipc_test
