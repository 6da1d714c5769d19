/*
 * Sends lists of statistics records to a server and gets back a yes or no. The clients write a
 * count and then the records; the servers rebuild the lists, pass them to a handler with the
 * connection descriptor and answer 1 or 0. Virstat starts with a protocol version that decides
 * whether a list of urls follows the objects. ScanRequest walks the same fields without storing
 * them, so a field added to a record has to go into the writer, the reader and the scan, and into
 * the number passed to Count.
 */
#include "ipc/vx_req_stat.h"

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_request.h"

namespace vexil {
namespace postd {

using base::LogClass;

namespace {

// Asked before a message is put together, so that no text is built when debug output is off.
bool is_debug() { return base::GetIpcLog().IsDebug(); }

void debug_line(const std::string& text) { base::GetIpcLog().Write(LogClass::kDebug, text); }

// The field order is the one VxVirstatExServer::BuildResponse reads: object, kind, extra,
// infection, type, treatment.
bool write_object(ipc::VxDdpUnit& u, const ObjectInfoEx& o) {
  return u.AddString(o.object) && u.AddInt32(o.kind) && u.AddString(o.extra) && u.AddString(o.infection) &&
         u.AddInt32(o.type) && u.AddInt32(o.treatment);
}

}  // namespace

bool VxVirstatClient::WriteRequest(ipc::VxDdpUnit& u) {
  // Announcing kVirstatProtoV4 commits the client to a url count after the objects, which is 0
  // when there are no urls.
  if (!u.AddInt32(kVirstatProtoV4) || !u.AddString(m_label) || !u.AddInt32(static_cast<std::int32_t>(m_objects.size())))
    return false;
  for (const ObjectInfo& o : m_objects)
    if (!u.AddString(o.infection) || !u.AddInt32(o.type)) return false;
  if (is_debug()) debug_line("StatClient: sending an update for " + std::to_string(m_objects.size()) + " blocked objects");
  if (!u.AddInt32(static_cast<std::int32_t>(m_urls.size()))) return false;
  for (const UrlInfo& url : m_urls) {
    // The lists are nested: a url with two items goes out as the url, a 2 and the two items.
    if (!u.AddString(url.url) || !u.AddInt32(static_cast<std::int32_t>(url.items.size()))) return false;
    for (const std::string& item : url.items)
      if (!u.AddString(item)) return false;
  }
  if (is_debug()) debug_line("StatClient: sending an update for " + std::to_string(m_urls.size()) + " blocked url");
  return true;
}

bool VxVirstatClient::ParseResponse(ipc::VxDdpUnit& u) {
  const std::int32_t result = u.GetInt32();
  if (is_debug()) debug_line("VxVirstatClient: got result code -> " + std::to_string(result));
  // A 0 from the server makes the parse itself return false; VxGlobalstatClient keeps the answer
  // in m_result instead.
  return result != 0;
}

bool VxVirstatExClient::WriteRequest(ipc::VxDdpUnit& u) {
  // An empty list is still sent, as a count of 0.
  if (!u.AddInt32(static_cast<std::int32_t>(m_objects.size()))) return false;
  for (const ObjectInfoEx& o : m_objects)
    if (!write_object(u, o)) return false;
  if (is_debug())
    debug_line("VirstatExClient: sending an update for " + std::to_string(m_objects.size()) + " infected objects");
  return true;
}

bool VxVirstatExClient::ParseResponse(ipc::VxDdpUnit& u) {
  const std::int32_t result = u.GetInt32();
  if (is_debug()) debug_line("VxVirstatExClient: got result code -> " + std::to_string(result));
  return result != 0;
}

bool VxGlobalstatClient::WriteRequest(ipc::VxDdpUnit& u) {
  if (is_debug())
    debug_line("VxGlobalstatClient: sending an update for " + std::to_string(m_stats.size()) + " stat objects ... ");
  if (!u.AddInt32(static_cast<std::int32_t>(m_stats.size()))) return false;
  for (const StatInfo& s : m_stats)
    if (!u.AddInt32(s.key) || !u.AddInt32(s.value)) return false;
  return true;
}

bool VxGlobalstatClient::ParseResponse(ipc::VxDdpUnit& u) {
  m_result = u.GetInt32() != 0;
  if (is_debug()) debug_line(std::string("VxGlobalstatClient: got result code -> ") + (m_result ? "1" : "0"));
  // Returns true even for a result of 0: the server's answer is in m_result, not in this return
  // value.
  return true;
}

bool VxVirstatServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  const std::int32_t version = in.GetInt32();
  // Tested before any other field, since the layout of the rest depends on it. Both versions share
  // label and objects; only kVirstatProtoV4 goes on to urls.
  if (version != kVirstatProtoV3 && version != kVirstatProtoV4) {
    const std::string text = "StatServer: got unsupported version(" + std::to_string(version) +
                             ") of stat-proto, supported version -> " + std::to_string(kVirstatProtoV4);
    VX_IPC_LOG(LogClass::kWarn, text);
    throw base::VxException(text);
  }
  const int fd = DescriptorOf(in);
  // One budget takes the texts and counts of the whole request, the nested url items included.
  VxRequestBudget budget("VirstatServer");
  const std::string label = budget.ReadText(in, "label");
  const std::uint32_t object_count = budget.ReadCount(in, "object count");
  ObjectInfoList objects;
  objects.reserve(VxRequestBudget::Reserve(object_count));
  for (std::uint32_t i = 0; i < object_count; ++i) {
    ObjectInfo o;
    o.infection = budget.ReadText(in, "infection");
    o.type = in.GetInt32();
    // The record is moved out and the next round makes a new one, so nothing carries over.
    objects.push_back(std::move(o));
  }
  if (is_debug()) debug_line("StatServer: got info about " + std::to_string(object_count) + " blocked objects");
  // Stays empty for kVirstatProtoV3, and the handler gets it all the same.
  UrlInfoList urls;
  if (version == kVirstatProtoV4) {
    const std::uint32_t url_count = budget.ReadCount(in, "url count");
    urls.reserve(VxRequestBudget::Reserve(url_count));
    for (std::uint32_t i = 0; i < url_count; ++i) {
      UrlInfo url;
      url.url = budget.ReadText(in, "url");
      const std::uint32_t items = budget.ReadCount(in, "url items");
      url.items.reserve(VxRequestBudget::Reserve(items));
      for (std::uint32_t k = 0; k < items; ++k) url.items.push_back(budget.ReadText(in, "url item"));
      urls.push_back(std::move(url));
    }
    if (is_debug()) debug_line("StatServer: got info about " + std::to_string(url_count) + " blocked url");
  }
  // A false from the handler is a normal answer, sent as 0; the return value tells only whether
  // the answer could be written.
  return out.AddInt32(m_handler(args_t(fd, label, objects, urls)) ? 1 : 0);
}

bool VxVirstatExServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  const int fd = DescriptorOf(in);
  VxRequestBudget budget("VirstatExServer");
  const std::uint32_t count = budget.ReadCount(in, "count");
  ObjectInfoExList objects;
  objects.reserve(VxRequestBudget::Reserve(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    ObjectInfoEx o;
    // One statement per field keeps the reads in wire order.
    o.object = budget.ReadText(in, "object");
    o.kind = in.GetInt32();
    o.extra = budget.ReadText(in, "extra");
    o.infection = budget.ReadText(in, "infection");
    o.type = in.GetInt32();
    o.treatment = in.GetInt32();
    objects.push_back(std::move(o));
  }
  if (is_debug()) debug_line("StatServer: got info about " + std::to_string(count) + " blocked objects");
  return out.AddInt32(m_handler(args_t(fd, objects)) ? 1 : 0);
}

bool VxGlobalstatServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  const int fd = DescriptorOf(in);
  VxRequestBudget budget("GlobalstatServer");
  const std::uint32_t count = budget.ReadCount(in, "count");
  StatInfoList stats;
  stats.reserve(VxRequestBudget::Reserve(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    StatInfo s;
    s.key = in.GetInt32();
    s.value = in.GetInt32();
    stats.push_back(s);
  }
  // Runs before the response is touched, so a throwing handler leaves nothing written here.
  const bool ok = m_handler(args_t(fd, stats));
  if (is_debug()) debug_line(std::string("VxGlobalstatServer: sending response -> ") + (ok ? "1" : "0"));
  return out.AddInt32(ok ? 1 : 0);
}

bool VxVirstatServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("VirstatServer");
  const std::int32_t version = s.Int32();
  if (version != kVirstatProtoV3 && version != kVirstatProtoV4) return true;  // refused after these bytes
  s.Text("label");
  // Two fields at 4 each: infection and type.
  const std::uint32_t object_count = s.Count("object count", 8);
  for (std::uint32_t i = 0; i < object_count; ++i) {
    s.Text("infection");
    s.Int32();
  }
  // A kVirstatProtoV3 request ends here; scanning on would take bytes that BuildResponse does not
  // read.
  if (version != kVirstatProtoV4) return true;
  // A url without items still has two fields, its text and its item count, which makes 8.
  const std::uint32_t url_count = s.Count("url count", 8);
  for (std::uint32_t i = 0; i < url_count; ++i) {
    s.Text("url");
    const std::uint32_t items = s.Count("url items", 4);
    for (std::uint32_t k = 0; k < items; ++k) s.Text("url item");
  }
  return true;
}

bool VxVirstatExServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("VirstatExServer");
  // Three texts and three integers at 4 each give 24.
  const std::uint32_t count = s.Count("count", 24);
  for (std::uint32_t i = 0; i < count; ++i) {
    s.Text("object");
    s.Int32();
    s.Text("extra");
    s.Text("infection");
    s.Int32();
    s.Int32();
  }
  return true;
}

bool VxGlobalstatServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("GlobalstatServer");
  // Key and value at 4 each give 8.
  const std::uint32_t count = s.Count("count", 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    s.Int32();
    s.Int32();
  }
  return true;
}

}  // namespace postd
}  // namespace vexil
