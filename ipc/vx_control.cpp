/*
 * Passes command codes between threads through a mutex-guarded queue, with a pipe beside it that
 * makes a pending code visible to poll. SendCommand appends a code and then writes one byte;
 * ReadCommand and Clear go through take_one, which removes one code and one byte together. Both
 * steps happen under the same lock, and a failed pipe call undoes the queue change, so the two
 * counts stay equal. Pipe failures are logged and thrown after the lock is released.
 */
#include "ipc/vx_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "platform/fd.h"

namespace vexil {
namespace ipc {

using base::LogClass;

namespace {

std::string hex_code(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", code);
  return buf;
}

// A failed read of the control pipe: logged, then thrown.
[[noreturn]] void read_failed(const std::string& name, int err) {
  VX_IPC_LOG(LogClass::kFatal,
             "VxControl(" + name + "): - can`t read command to control pipe - " + base::ErrnoText(err));
  throw base::VxSystemError("VxControl(" + name + "): - can`t read command to control pipe", err);
}

}  // namespace

VxControl::VxControl(const std::string& name) : m_name(name) {
  int fds[2];
  // Non-blocking: a sender holding the mutex must never wait on the pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    VX_IPC_LOG(LogClass::kFatal,
               "VxControl(" + m_name + ")::ctor - cannot create control pipe - " + base::ErrnoText(err));
    throw base::VxSystemError("VxControl(" + m_name + ")::ctor - cannot create pipe", err);
  }
  m_read = fds[0];
  m_write = fds[1];
}

VxControl::~VxControl() {
  for (int fd : {m_read, m_write}) {
    if (fd == -1) continue;
    // A failed close is logged, not thrown: an exception leaving a destructor would terminate the
    // process.
    if (::close(fd) != 0) {
      const int err = errno;
      VX_IPC_LOG(LogClass::kError,
                 "VxControl(" + m_name + ")::dtor - cannot delete control pipe - " + base::ErrnoText(err));
    }
  }
}

bool VxControl::SendCommand(std::uint32_t code) {
  VX_IPC_LOG(LogClass::kDebug, "VxControl(" + m_name + "): set cmd to 0x" + hex_code(code) + "...");
  std::unique_lock<std::mutex> lock(m_mutex);
  // Only the last queued code is compared, which keeps the order: with 0x102, 0x10b pending,
  // another 0x10b is dropped but another 0x102 is appended.
  if (!m_queue.empty() && m_queue.back() == code) {
    lock.unlock();
    VX_IPC_LOG(LogClass::kDebug, "VxControl(" + m_name + "): skip sending 0x" + hex_code(code) + ": already in queue");
    return true;
  }
  // With 1024 codes pending, new ones are dropped, still with a true result; kCtlStop alone is
  // queued beyond that, so a full queue cannot lose it.
  if (m_queue.size() >= kMaxQueued && code != kCtlStop) {
    lock.unlock();
    VX_IPC_LOG(LogClass::kDebug, "VxControl(" + m_name + "): skip sending 0x" + hex_code(code) + ": queue is full");
    return true;
  }
  m_queue.push_back(code);
  // The reader ignores the byte's value; only its presence counts.
  const char byte = '7';
  ssize_t rc = platform::retry_eintr([&] { return ::write(m_write, &byte, 1); });
  if (rc != 1) {
    const int err = rc < 0 ? errno : EIO;
    m_queue.pop_back();
    lock.unlock();
    VX_IPC_LOG(LogClass::kFatal, "VxControl(" + m_name + "): - can`t write command to control pipe - " +
                                     base::ErrnoText(err));
    throw base::VxSystemError("VxControl(" + m_name + "): - can`t write command to control pipe", err);
  }
  return true;
}

std::uint32_t VxControl::take_one() {
  // Reading does not wait for a code: an empty queue throws VxThreadCanceled, which the int
  // handler in ReadCommand lets through.
  if (m_queue.empty()) throw base::VxThreadCanceled("VxPersistentPoolManager::Maintain terminate by emty queue");
  const std::uint32_t code = m_queue.front();
  m_queue.pop_front();
  char byte;
  ssize_t rc = platform::retry_eintr([&] { return ::read(m_read, &byte, 1); });
  if (rc != 1) {
    const int err = rc < 0 ? errno : EIO;
    m_queue.push_front(code);
    // A bare int lets the callers leave the lock's scope before read_failed logs and throws.
    throw err;
  }
  return code;
}

std::uint32_t VxControl::ReadCommand() {
  VX_IPC_LOG(LogClass::kDebug, "VxControl: read command...");
  std::uint32_t code = 0;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      code = take_one();
    } catch (int e) {
      err = e;
    }
  }
  if (err != 0) read_failed(m_name, err);
  VX_IPC_LOG(LogClass::kDebug, "VxControl(" + m_name + "): got cmd = 0x" + hex_code(code));
  return code;
}

void VxControl::Clear() {
  VX_IPC_LOG(LogClass::kDebug, "VxControl(" + m_name + "): clear...");
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      while (!m_queue.empty()) take_one();
    } catch (int e) {
      err = e;
    }
  }
  if (err != 0) read_failed(m_name, err);
}

std::size_t VxControl::QueueSize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

}  // namespace ipc
}  // namespace vexil
