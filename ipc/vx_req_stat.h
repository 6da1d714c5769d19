// Statistics requests: Virstat and VirstatEx report what components found,
// Globalstat their numbered counters. Each is answered with one int32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>

#include "ipc/vx_protocol.h"

namespace vexil {
namespace postd {

struct ObjectInfo {
  std::string infection;
  std::int32_t type = 0;
};

struct UrlInfo {
  std::string url;
  std::vector<std::string> items;
};

struct ObjectInfoEx {
  std::string object;
  std::int32_t kind = 0;
  std::string extra;
  std::string infection;
  std::int32_t type = 0;
  std::int32_t treatment = 0;
};

struct StatInfo {
  std::int32_t key = 0;
  std::int32_t value = 0;
};

typedef std::vector<ObjectInfo> ObjectInfoList;
typedef std::vector<UrlInfo> UrlInfoList;
typedef std::vector<ObjectInfoEx> ObjectInfoExList;
typedef std::vector<StatInfo> StatInfoList;

// Versions of the Virstat request: 3 carries no url records, 4 does.
enum VxVirstatProtoVersion { kVirstatProtoV3 = 3, kVirstatProtoV4 = 4 };

// The clients hold the caller's lists by reference: they must stay alive
// and unchanged until WriteRequest has returned. The label is copied, so a
// literal may be passed for it.
class VxVirstatClient : public ipc::VxClientProtocol {
 public:
  VxVirstatClient(const std::string& label, const ObjectInfoList& objects, const UrlInfoList& urls)
      : m_label(label), m_objects(objects), m_urls(urls) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2004; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  // False when the server answered 0.
  bool ParseResponse(ipc::VxDdpUnit& response) override;

 private:
  const std::string m_label;
  const ObjectInfoList& m_objects;
  const UrlInfoList& m_urls;
};

class VxVirstatExClient : public ipc::VxClientProtocol {
 public:
  explicit VxVirstatExClient(const ObjectInfoExList& objects) : m_objects(objects) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2013; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit& response) override;

 private:
  const ObjectInfoExList& m_objects;
};

class VxGlobalstatClient : public ipc::VxClientProtocol {
 public:
  explicit VxGlobalstatClient(const StatInfoList& stats) : m_stats(stats) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2005; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit& response) override;
  // Whether the server accepted the counters.
  bool GetResult() const { return m_result; }

 private:
  const StatInfoList& m_stats;
  bool m_result = false;
};

// The handlers of Virstat and VirstatEx say whether the report was taken:
// the answer is 1 when it was, 0 (a failed exchange for the sender) when not.
class VxVirstatServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, label, objects, urls)
  typedef boost::tuple<int, const std::string, const ObjectInfoList, const UrlInfoList> args_t;
  typedef boost::function<bool(const args_t&)> handler_t;

  explicit VxVirstatServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2004; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

class VxVirstatExServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, objects)
  typedef boost::tuple<int, const ObjectInfoExList> args_t;
  typedef boost::function<bool(const args_t&)> handler_t;

  explicit VxVirstatExServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2013; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

class VxGlobalstatServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, counters); the handler may take the list over.
  typedef boost::tuple<int, StatInfoList&> args_t;
  typedef boost::function<bool(const args_t&)> handler_t;

  explicit VxGlobalstatServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2005; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

}  // namespace postd
}  // namespace vexil
