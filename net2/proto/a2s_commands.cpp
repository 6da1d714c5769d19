// The component start and end notices of the KS protocol client.
#include <cstdint>
#include <string>

#include "kern/timestamp.h"
#include "net2/proto/a2s_client.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace commands {

namespace {

// A server that does not track component runs says so with this word.
const char kNoRun[] = "NORUN";

class c_start_t : public async_cmd {
 public:
  c_start_t(unsigned pid, child_type_t type, unsigned app_id, const std::string& user, const std::string& cmdline)
      : pid_(pid), type_(type), app_id_(app_id), user_(user), cmdline_(cmdline) {}

  request_queue build() override {
    const std::string stamp = timestamp_t().str17();
    // Servers before protocol 2.7 know the child types up to 4 only.
    unsigned type = type_;
    const bool new_types = server_major > 2 || (server_major == 2 && server_minor > 6);
    if (!new_types && type > 4) type = 4;
    cmd_builder b("CSTART", false);
    b.reserve(1 + b.param_size(stamp, quote_mode::quoted) + 1 + b.param_size(std::uint32_t(pid_)) + 1 +
              b.param_size(std::uint32_t(type)) + 1 + b.param_size(std::uint32_t(app_id_)) + 1 +
              b.param_size(user_, quote_mode::quoted) + 1 + b.param_size(cmdline_, quote_mode::quoted) + 2);
    b.append(' ');
    b.append(stamp, quote_mode::quoted);
    b.append(' ');
    b.append(std::uint32_t(pid_));
    b.append(' ');
    b.append(std::uint32_t(type));
    b.append(' ');
    b.append(std::uint32_t(app_id_));
    b.append(' ');
    b.append(user_, quote_mode::quoted);
    b.append(' ');
    b.append(cmdline_, quote_mode::quoted);
    return b.finish();
  }
  bool wants_reply() override { return false; }
  std::string not_tracked_word() override { return kNoRun; }

 private:
  unsigned pid_;
  child_type_t type_;
  unsigned app_id_;
  std::string user_;
  std::string cmdline_;
};

class c_end_t : public async_cmd {
 public:
  explicit c_end_t(unsigned pid) : param_(std::to_string(pid)) {}

  request_queue build() override {
    cmd_builder b("CEND", false);
    b.reserve(1 + param_.size() + 2);
    b.append(' ');
    b.append(param_, quote_mode::raw);
    return b.finish();
  }
  bool wants_reply() override { return false; }
  std::string not_tracked_word() override { return kNoRun; }

 private:
  std::string param_;
};

}  // namespace

async_cmd_ptr c_start(unsigned pid, child_type_t type, unsigned app_id, const std::string& user,
                      const std::string& cmdline) {
  return async_cmd_ptr(new c_start_t(pid, type, app_id, user, cmdline));
}

async_cmd_ptr c_end(unsigned pid) { return async_cmd_ptr(new c_end_t(pid)); }

}  // namespace commands
}  // namespace a2s
}  // namespace proto
}  // namespace net2
