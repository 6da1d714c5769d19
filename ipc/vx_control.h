// Command channel to a pool's maintenance loop: a queue of codes paired with
// a pipe that holds one byte per queued code, so that the pipe's read end
// can sit in the loop's poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vexil {
namespace ipc {

enum : std::uint32_t {
  kCtlStop = 0x101,
  kCtlWakeUp = 0x102,
  kCtlConnReleased = 0x10a,
  kCtlConnClosed = 0x10b,
};

class VxControl {
 public:
  // Pending codes kept at most; far below a pipe's capacity, so a write
  // never meets a full pipe. One pending code already makes the loop pass.
  static constexpr std::size_t kMaxQueued = 1024;

  explicit VxControl(const std::string& name);
  ~VxControl();
  VxControl(const VxControl&) = delete;
  VxControl& operator=(const VxControl&) = delete;

  int GetReadHandle() const { return m_read; }
  bool SendCommand(std::uint32_t code);
  std::uint32_t ReadCommand();
  void Clear();
  std::size_t QueueSize();

 private:
  std::uint32_t take_one();  // under m_mutex

  int m_read = -1;
  int m_write = -1;
  std::string m_name;
  std::deque<std::uint32_t> m_queue;
  std::mutex m_mutex;
};

}  // namespace ipc
}  // namespace vexil
