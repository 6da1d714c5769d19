/*
 * Runs the client and server ends of a session on top of a connection pool. Opening, suspending,
 * resuming, closing and destroying are delegated to the current state object, while a shared
 * counter tracks executions that still hold a connection. ReleaseConnection lowers that counter,
 * and Close and destruction wait on it. The pool pointer is dropped on destruction, so methods
 * take a local copy and test it. The server end also keeps a table of protocols by id, from which
 * it tells the pool where a request ends.
 */
#include "ipc/vx_session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_pool_client.h"
#include "ipc/vx_session_state.h"
#include "platform/ascii.h"

namespace vexil {
namespace ipc {

using base::LogClass;
using base::VxParameterError;

namespace {

// How long a destroyed session waits for the executions still in flight.
const std::int64_t kDestroyWaitMsec = 5000;

std::string trim_lower(const std::string& text) {
  // The end is walked back no further than b, so a text of blanks gives an empty string. The casts
  // are needed because isspace is undefined for negative char values.
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out = text.substr(b, e - b);
  for (char& c : out) c = platform::ascii_lower(c);
  return out;
}

// Appends the addresses named by a pid file: its first line is the owner's
// process id, every further line one address ("HOST:PORT" or a socket path).
void parse_pid_file(const std::string& path, std::vector<std::string>& out) {
  VX_IPC_LOG(LogClass::kDebug, "ParsePidFile: parse pid file '" + path + "'...");
  // Errors are logged and go no further: a pid file that cannot be read adds no addresses, and
  // Open carries on with the rest of its list.
  try {
    std::ifstream in(path.c_str());
    if (!in) throw std::domain_error(std::string("can not open file for reading:") + std::strerror(errno));
    std::string line;
    // The first line only has to exist; its content is not looked at.
    if (!std::getline(in, line)) throw std::domain_error("can not find pid number");
    bool any = false;
    while (std::getline(in, line)) {
      // Splitting at the last colon keeps a host that itself contains colons in one piece.
      // "localhost:3000" becomes "inet:3000@localhost", and "/run/x.sock", having no colon,
      // becomes "local:/run/x.sock".
      const std::size_t colon = line.rfind(':');
      const std::string address = colon == std::string::npos
                                      ? "local:" + line
                                      : "inet:" + line.substr(colon + 1) + "@" + line.substr(0, colon);
      out.push_back(address);
      any = true;
      VX_IPC_LOG(LogClass::kDebug, "ParsePidFile: add address '" + address + "' from pid file");
    }
    if (!any)
      VX_IPC_LOG(LogClass::kWarn, "Can not find any address in pid file '" + path + "'");
    else
      VX_IPC_LOG(LogClass::kDebug, "ParsePidFile: success parse pid file");
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, "Error during load and parse pid file '" + path + "':" + e.what());
  }
}

}  // namespace

VxSession::VxSession(VxIfSessionPoolManager* pool)
    : m_pool(pool), m_state(States().initial), m_exec(std::make_shared<RefCounter>()) {
  if (!pool) {
    VX_IPC_LOG(LogClass::kError, "Session::ctor - a null pointer to a pool manager");
    throw VxParameterError("Session::ctor", "PoolManager");
  }
}

VxSession::~VxSession() { DestroySession(); }

// Called by the destructors of the derived classes and again by the base one; the flag turns the
// second call into a no-op.
void VxSession::DestroySession() {
  if (m_destroyed) return;
  m_destroyed = true;
  try {
    // This runs inside destructors, where an escaping exception would end the program, so a
    // standard exception from the state is only logged.
    GetState()->Destroy(*this);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, std::string("Session::dtor - ") + e.what());
  }
  // A state that failed half way still leaves nobody waiting in the pool.
  if (VxPoolManagerPtr pool = GetPoolManager()) {
    pool->Shutdown();
    ResetPoolManager();
  }
  // Executions in flight own their share of the counter, so one that ends
  // after this wait still finds it.
  m_exec->Cancel(true);
  m_exec->WaitZero(kDestroyWaitMsec);
}

// Hands out a copy so that the mutex is free again while the state works. A state may then call
// SetState, which takes the same mutex, without blocking itself.
std::unique_ptr<VxSessionState> VxSession::GetState() {
  boost::lock_guard<boost::mutex> lock(m_state_mutex);
  return std::unique_ptr<VxSessionState>(m_state->Clone());
}

void VxSession::SetState(VxSessionState* state) {
  boost::lock_guard<boost::mutex> lock(m_state_mutex);
  m_state = state;
}

VxPoolManagerPtr VxSession::GetPoolManager() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  return m_pool;
}

void VxSession::ResetPoolManager() {
  // Declared outside the locked block so that, if this was the last reference, the pool is torn
  // down after m_pool_mutex has been released.
  VxPoolManagerPtr old;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    old.swap(m_pool);
  }
}

bool VxSession::Open(const std::string& address, const ConnSettings& settings) {
  return Open(VxAddressList(1, address), settings, nullptr);
}

bool VxSession::Open(const VxAddressList& addresses, const ConnSettings& settings,
                     std::vector<std::string>* resolved) {
  std::vector<std::string> list;
  for (const std::string& spec : addresses) {
    const std::size_t colon = spec.find(':');
    // The part before the first colon is compared without regard to case or surrounding blanks, so
    // " PID :/run/x.pid" also names a pid file. Other entries must be accepted by the factory and
    // are passed on in the form ToString gives them.
    if (colon != std::string::npos && trim_lower(spec.substr(0, colon)) == "pid") {
      parse_pid_file(spec.substr(colon + 1), list);
      continue;
    }
    VxIpcAddressPtr address = VxIpcFactory::Instance().CreateAddress(spec);
    if (!address) {
      VX_IPC_LOG(LogClass::kError, "can`t create incorrect address: " + spec);
      // One bad address rejects the whole list, before the counter or the state has been touched.
      throw VxParameterError("Session::Open", "address", spec);
    }
    list.push_back(address->ToString());
  }
  {
    // An earlier Close leaves the counter cancelled, so it is zeroed and the cancellation lifted
    // before the state opens and executions can start.
    boost::lock_guard<boost::mutex> lock(m_exec->m_mutex);
    m_exec->m_count = 0;
  }
  m_exec->Cancel(false);
  GetState()->Open(*this, VxAddressList(list.begin(), list.end()), settings);
  // Filled only after the state has opened; when Open throws, the caller's list is unchanged.
  if (resolved) *resolved = list;
  return true;
}

bool VxSession::Suspend() {
  GetState()->Suspend(*this);
  return true;
}

bool VxSession::Resume() {
  GetState()->Resume(*this);
  return true;
}

// The state closes first, then executions are cancelled and waited for. A thread that still holds
// a connection must release it before calling this, or it waits for its own entry in the counter.
bool VxSession::Close() {
  GetState()->Close(*this);
  m_exec->Cancel(true);
  m_exec->WaitZero(-1);
  return true;
}

void VxSession::DumpStatistics(const std::string& path) {
  if (VxPoolManagerPtr pool = GetPoolManager()) pool->DumpStatistics(path);
}

void VxSession::ReleaseConnection(const VxIfIPCPtr& connection) {
  GetState()->ReleaseConnection(*this, connection);
  // Counted out last, so whoever waits in Close sees zero only after the state has dealt with the
  // connection.
  m_exec->Leave();
}

VxClientSession::VxClientSession(VxIfSessionPoolManager* pool) : VxSession(pool) {}

// Destroying here, not just in the base, means virtual calls made on the way still reach this
// class.
VxClientSession::~VxClientSession() { DestroySession(); }

void VxClientSession::CorrectConnectionsNum(std::uint32_t count) {
  if (VxPoolManagerPtr pool = GetPoolManager()) pool->CorrectConnectionsNum(count);
}

VxServerSession::VxServerSession(VxIfSessionPoolManager* pool) : VxSession(pool) {
  // No null check is needed, as the base constructor has already thrown for a null pool. The
  // function captures `this`, so it must be taken out of the pool before the session goes.
  pool->SetRequestFramer([this](const char* data, std::size_t size, const VxRequestLimits& limits) {
    return FrameRequest(data, size, limits);
  });
}

VxServerSession::~VxServerSession() {
  // Has to come first: the framer reads m_protocols, which is cleared next.
  StopFraming();
  m_protocols.clear();
  DestroySession();
}

void VxServerSession::StopFraming() {
  if (VxPoolManagerPtr pool = GetPoolManager()) pool->SetRequestFramer(VxRequestFramer());
}

void VxServerSession::SetTimeout(const base::VxTimeout& timeout) {
  m_timeout = timeout;
  if (VxPoolManagerPtr pool = GetPoolManager()) pool->SetExchangeTimeout(timeout);
}

void VxServerSession::SetRequestBounds(const VxRequestLimits& limits, std::uint64_t memory) {
  if (VxPoolManagerPtr pool = GetPoolManager()) pool->SetRequestBounds(limits, memory);
}

void VxServerSession::SetAccountShares(unsigned connections_percent, unsigned memory_percent) {
  if (VxPoolManagerPtr pool = GetPoolManager()) pool->SetAccountShares(connections_percent, memory_percent);
}

// Judges the bytes received so far without consuming them. The result says that the length cannot
// be told, that more bytes are needed, that the request is whole, or that a field was refused.
VxFrame VxServerSession::FrameRequest(const char* data, std::size_t size, const VxRequestLimits& limits) {
  std::shared_lock<std::shared_mutex> lock(m_protocols_mutex);
  // A single registered protocol with an unknown layout switches framing off for every id, not
  // just its own.
  if (m_protocols.empty() || !m_unframed.empty()) return VxFrame::Unknown();
  if (size < 4) return VxFrame::ShortOf(4);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(data);
  // The id is sent with its highest byte first: 00 00 20 11 gives 0x2011.
  const std::uint32_t id = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
                           (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
  const auto found = m_protocols.find(id);
  // An id nobody serves is refused by the worker as soon as it reads it.
  if (found == m_protocols.end()) return VxFrame::Whole(4, 0);
  VxRequestScan scan(data + 4, size - 4, limits);
  try {
    if (!found->second->ScanRequest(scan)) return VxFrame::Unknown();
  } catch (const VxRequestScan::Short&) {
    // The scan starts behind the id, so 4 is added to its counts here and below: a request whose
    // fields take 20 bytes is 24 long.
    return VxFrame::ShortOf(4 + scan.Needed(), scan.Decoded());
  } catch (const base::VxParameterError&) {
    // The reader gets the request up to the field refused.
    return VxFrame::Refused(4 + scan.Used(), std::current_exception());
  }
  return VxFrame::Whole(4 + scan.Used(), scan.Decoded());
}

bool VxServerSession::Register(VxServerProtocol* protocol) {
  if (!protocol) {
    VX_IPC_LOG(LogClass::kWarn, "S-Session::Register - a null pointer to a protocol");
    throw VxParameterError("ServerSession::Register", "theProto", "null");
  }
  const std::uint32_t id = static_cast<std::uint32_t>(protocol->GetId());
  // The first protocol under an id stays; a second one is turned away with false, not put in its
  // place.
  if (m_protocols.count(id)) {
    VX_IPC_LOG(LogClass::kWarn,
               "S-Session::Register - a protocol (id=" + std::to_string(id) + ") already has been registred");
    return false;
  }
  // A request walks its fields on no bytes at all: a known layout asks for
  // more (or, without fields, is whole), an unknown one says so.
  bool known = true;
  try {
    VxRequestScan probe(nullptr, 0, VxRequestLimits());
    known = protocol->ScanRequest(probe);
  } catch (const VxRequestScan::Short&) {
  }
  // Taken only after the probe, so the protocol's own code does not run under the exclusive lock.
  // Table and unframed set change under one hold, so FrameRequest cannot see a new protocol
  // without its mark.
  std::unique_lock<std::shared_mutex> lock(m_protocols_mutex);
  m_protocols[id] = protocol;
  if (!known) m_unframed.insert(id);
  return true;
}

bool VxServerSession::Deregister(VxServerProtocol* protocol) {
  if (!protocol) {
    VX_IPC_LOG(LogClass::kWarn, "S-Session::Deregister - a null pointer to a protocol");
    throw VxParameterError("ServerSession::Deregister", "theProto", "null");
  }
  const std::uint32_t id = static_cast<std::uint32_t>(protocol->GetId());
  std::unique_lock<std::shared_mutex> lock(m_protocols_mutex);
  // Once the last unframed protocol is gone, FrameRequest works again for those that remain.
  m_unframed.erase(id);
  if (!m_protocols.erase(id)) {
    VX_IPC_LOG(LogClass::kWarn,
               "S-Session::Deregister - a protocol (id=" + std::to_string(id) + ") has not been registred");
    return false;
  }
  return true;
}

bool VxServerSession::CancelThread(pthread_t thread) { return GetState()->CancelThread(*this, thread); }

// The session is made with new and the caller has to delete it.
VxClientSession* CreateClientSession() {
  VxIpcFactory& factory = VxIpcFactory::Instance();
  return new VxClientSession(new VxPersistentClientPoolManager(&factory));
}

}  // namespace ipc
}  // namespace vexil
