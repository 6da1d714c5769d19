/*
 * Runs a Python script as a child and talks to it in lines of JSON over two pipes. The start line
 * fills in the port, paths and key names; after that each step is written as one line and answered
 * by one line. All reading goes through one buffered reader, which keeps bytes beyond a line feed
 * for the next call. Agent commands found in replies pile up in lines. Stopping closes the input,
 * drains the output and reaps the child, after which the object can be started again.
 */
#include "tests/support/ks_double.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "tests/support/support.h"

extern char** environ;

namespace vx_test {

namespace {

// Never below 0, because poll takes a negative timeout as a wait without end.
int ks_ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Ends an earlier run first. A bad or late start line returns false but leaves the child to stop()
// or the destructor.
bool ks_double_t::start(const std::string& dir) {
  stop();
  // A double that died must not take the test program down with it.
  ::signal(SIGPIPE, SIG_IGN);
  // Set before the spawn, so that log() has a file to read even when the start fails.
  log_path_ = dir + "/ks_server.log";
  const std::string script = std::string(VEXIL_SOURCE_ROOT) + "/testbed/ks_server.py";
  pid_t pid = -1;
  if (!spawn_python(script, {"--dir", dir}, log_path_, pid, in_, out_)) {
    // The pipes may be open although no child runs; stop() closes them and, with pid_ at -1, waits
    // for nobody.
    stop();
    return false;
  }
  pid_ = pid;
  std::string first;
  if (!read_line(first, 20000)) return false;
  // A missing or mistyped field throws, so success means that every one of them was read.
  try {
    std::istringstream text(first);
    ptree info;
    boost::property_tree::read_json(text, info);
    port = info.get<int>("port");
    unix_path = info.get<std::string>("unix");
    udx_name = info.get<std::string>("udx");
    key_file = info.get<std::string>("key_file");
    key_id = info.get<std::string>("key_id");
  } catch (const std::exception&) {
    return false;
  }
  return port > 0;
}

// The deadline is fixed once, so output that trickles in cannot stretch the wait. With "a\nb"
// buffered it returns "a" and keeps "b".
bool ks_double_t::read_line(std::string& line, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // The buffer is searched before polling, so a line already received is returned even with no
    // time left.
    std::string::size_type nl = partial_.find('\n');
    if (nl != std::string::npos) {
      line = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    pollfd p = {out_, POLLIN, 0};
    int r = ::poll(&p, 1, ks_ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[8192];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
  }
}

ks_double_t::ptree ks_double_t::step(const std::string& json, int wait_ms) {
  post(json);
  return reply(wait_ms);
}

void ks_double_t::post(const std::string& json) {
  // One step per line: a step written over several lines is joined.
  std::string text = json;
  // Valid JSON has raw line feeds only between tokens, so a blank in their place does not change
  // the step.
  std::replace(text.begin(), text.end(), '\n', ' ');
  text += "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  // A pipe may take only part of the text, so the rest is written in further rounds.
  while (in_ >= 0 && left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (left > 0 && in_ >= 0) {
    // A double that stopped reading is of no further use.
    ::close(in_);
    in_ = -1;
  }
}

// Failures come back as a reply with "ok" false instead of an exception, so a test checks one
// shape in all cases.
ks_double_t::ptree ks_double_t::reply(int wait_ms) {
  ptree r;
  std::string line;
  if (!read_line(line, wait_ms)) {
    r.put("ok", false);
    r.put("error", "no reply");
    return r;
  }
  try {
    std::istringstream in(line);
    boost::property_tree::read_json(in, r);
  } catch (const std::exception&) {
    r = ptree();
    r.put("ok", false);
    r.put("error", std::string("unreadable reply: ") + line);
    return r;
  }
  for (const ptree& l : ks_items(r, "lines")) lines.push_back(l);
  return r;
}

// The input is closed first because that is the child's signal to end. Its output is drained
// meanwhile, or a child blocked on a full pipe could not finish.
void ks_double_t::stop() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) {
    // The double ends at the end of its input; its output then ends too.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string ignored;
    while (read_line(ignored, ks_ms_left(deadline))) {
    }
    int status = 0;
    pid_t r;
    // WNOHANG returns 0 for a child that is still running, and only then is it killed.
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  // Leftover bytes would otherwise be taken for the start line of the next run.
  partial_.clear();
}

std::string ks_double_t::log() const { return log_path_.empty() ? std::string() : read_file(log_path_); }

// A missing key gives an empty list. Array elements have empty names in a property tree, so only
// their values are kept.
std::vector<boost::property_tree::ptree> ks_items(const boost::property_tree::ptree& t, const std::string& key) {
  std::vector<boost::property_tree::ptree> out;
  auto child = t.get_child_optional(key);
  if (child)
    for (const auto& item : *child) out.push_back(item.second);
  return out;
}

std::vector<std::string> ks_strings(const boost::property_tree::ptree& t, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& item : ks_items(t, key)) out.push_back(item.data());
  return out;
}

std::string ks_json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace vx_test
