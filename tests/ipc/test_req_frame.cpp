// Telling a whole request from one begun, over the bytes received so far,
// for every request a server serves: whole at its last byte and not one
// byte before, refused at the field past a bound, and not framed at all
// while a request of unknown layout is served.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_req_subscribe.h"
#include "ipc/vx_request.h"
#include "ipc/vx_session.h"

using namespace vexil::ipc;
using namespace vexil::postd;

namespace req_frame_test {

std::string frame_bytes(VxClientProtocol& request) {
  VxDdpUnit unit;
  unit.AddInt32(request.GetId());
  request.WriteRequest(unit);
  return unit.GetData();
}

std::string be(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}

std::string text(const std::string& t) { return be(static_cast<std::uint32_t>(t.size())) + t; }

// A server session serving every request the agent serves, and ReloadComp.
struct FramingSession {
  FramingSession() : session(new VxPersistentServerPoolManager(&VxIpcFactory::Instance())) {
    for (VxServerProtocol* p : std::initializer_list<VxServerProtocol*>{
             &config, &store, &rights, &virstat, &virstat_ex, &globalstat, &start, &stop, &subscribe, &status, &iam,
             &reload})
      EXPECT_TRUE(session.Register(p));
  }
  VxFrame Frame(const std::string& bytes, std::size_t size, const VxRequestLimits& limits = VxRequestLimits()) {
    return session.FrameRequest(bytes.data(), size, limits);
  }

  VxServerSession session;
  VxConfigServer config{[](const VxConfigServer::args_t&) { return VxConfigServer::result_t(true, VxParamMap()); }};
  VxConfigStoreServer store{[](const VxConfigStoreServer::args_t&) { return true; }};
  VxRightsServer rights{[](const VxRightsServer::args_t&) { return VxRightsServer::result_t(true, VxRightValues()); }};
  VxVirstatServer virstat{[](const VxVirstatServer::args_t&) { return true; }};
  VxVirstatExServer virstat_ex{[](const VxVirstatExServer::args_t&) { return true; }};
  VxGlobalstatServer globalstat{[](const VxGlobalstatServer::args_t&) { return true; }};
  VxStartAppServer start{[](const VxStartAppServer::args_t&) {}};
  VxStopAppServer stop{[](const VxStopAppServer::args_t&) {}};
  VxSubscribeServer subscribe{[](const VxSubscribeServer::args_t&) { return true; }};
  VxAgentStatusServer status{[] { return VxAgentStatusServer::result_t(1, 0); }};
  VxIAmServer iam{[](const VxIAmServer::args_t&) { return true; }};
  VxReloadCompServer reload{[](const std::list<int>&) { return true; }};
};

// Each request as its client writes it is whole exactly at its last byte,
// also with the next request's bytes behind it; every shorter part is short
// and asks for no more than the request takes.
TEST(VxRequestFrame, WholeAtTheLastByteAndShortBefore) {
  FramingSession s;
  const ObjectInfoList objects = {{"EICAR", 1}, {"", 2}};
  const UrlInfoList urls = {{"http://a", {"x", "yz"}}, {"", {}}};
  ObjectInfoEx ex;
  ex.object = "/home/user/a.com";
  ex.infection = "EICAR";
  const ObjectInfoExList exes = {ex, ObjectInfoEx()};
  const StatInfoList stats = {{1, 2}, {44, 5}};
  std::vector<std::unique_ptr<VxClientProtocol>> requests;
  requests.emplace_back(new VxConfigClient(12, "scanner", 77, true));
  requests.emplace_back(new VxConfigStoreClient(12, "scanner", 77, VxParamMap{{"A/b", "1"}, {"_MIME_RULES", "t"}}));
  requests.emplace_back(new VxRightsClient(12, "scanner", VxRightIds{3, 7, 3}, 77));
  requests.emplace_back(new VxVirstatClient("label", objects, urls));
  requests.emplace_back(new VxVirstatExClient(exes));
  requests.emplace_back(new VxGlobalstatClient(stats));
  requests.emplace_back(new VxStartAppClient("APP", 77, "user", "app -x"));
  requests.emplace_back(new VxStopAppClient("APP", 77));
  requests.emplace_back(new VxSubscribeClient(12, "scanner", "/tmp/s", 77));
  requests.emplace_back(new VxAgentStatusClient());
  requests.emplace_back(new VxIAmClient(12, "scanner", "user", "scanner --all", 77));
  requests.emplace_back(new VxReloadCompClient(std::list<int>{5, 6}));
  const std::string next = be(0x2011);
  for (const auto& request : requests) {
    const std::string bytes = frame_bytes(*request);
    SCOPED_TRACE("request " + std::to_string(request->GetId()));
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      const VxFrame f = s.Frame(bytes, k);
      ASSERT_EQ(VxFrame::kShort, f.kind) << k;
      EXPECT_GT(f.needed, k);
      EXPECT_LE(f.needed, bytes.size());
    }
    for (const std::string& all : {bytes, bytes + next}) {
      const VxFrame f = s.Frame(all, all.size());
      ASSERT_EQ(VxFrame::kWhole, f.kind);
      EXPECT_EQ(bytes.size(), f.size);
    }
  }
  // What a request is refused on is known after its first field: the rest
  // is the server's to refuse as it reads.
  const struct {
    std::string bytes;
    std::size_t size;
  } early[] = {
      {be(0x2003) + be(2) + "rest", 8},       // a Config request type other than 1 or 3
      {be(0x2004) + be(5) + "rest", 8},       // a Virstat version other than 3 or 4
      {be(0x2008) + be(0xFFFFFFFF), 8},       // a negative ReloadComp count
      {be(0x1234) + "anything", 4},           // an id nobody serves
  };
  for (const auto& e : early) {
    const VxFrame f = s.Frame(e.bytes, e.bytes.size());
    EXPECT_EQ(VxFrame::kWhole, f.kind);
    EXPECT_EQ(e.size, f.size);
  }
}

// A name, a list or the whole request past its bound is refused at the
// field announcing it, with its server's error for that field, before its
// bytes arrive; what it decodes into is measured as the server measures
// it. Configuration values are bounded by the request alone.
TEST(VxRequestFrame, BoundsAreSeenAtTheFieldAnnouncingThem) {
  FramingSession s;
  VxRequestLimits limits;
  limits.request_size = 4096;
  limits.text_size = 100;
  limits.records = 10;
  const std::string head = be(12) + text("c") + be(77);
  const struct {
    std::string bytes;
    std::string error;  // "" for a request that is whole
  } rows[] = {
      {be(0x2012) + be(12) + text(std::string(100, 'n')) + be(77) + text("") + text(""), ""},
      {be(0x2012) + be(12) + be(101), "IAmServer: the 'component name' parameter contains invalid value '101'"},
      {be(0x2013) + be(10) + std::string(240, '\0'), ""},
      {be(0x2013) + be(11), "VirstatExServer: the 'count' parameter contains invalid value '11'"},
      {be(0x200f) + head + be(11), "RightsServer: the 'count' parameter contains invalid value '11'"},
      {be(0x200e) + head + be(1) + text("K") + text(std::string(3000, 'v')), ""},
      {be(0x200e) + head + be(1) + text("K") + be(4096), "ConfigStoreServer: the 'value' parameter contains invalid value '4096'"},
      {be(0x2010) + head + be(200), "SubscribeServer: the 'path' parameter contains invalid value '200'"},
      {be(0x2004) + be(4) + text("l") + be(1) + text("i") + be(0) + be(1) + text("u") + be(11),
       "VirstatServer: the 'url items' parameter contains invalid value '11'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    const VxFrame f = s.Frame(r.bytes, r.bytes.size(), limits);
    if (r.error.empty()) {
      EXPECT_EQ(VxFrame::kWhole, f.kind);
      EXPECT_EQ(r.bytes.size(), f.size);
      continue;
    }
    ASSERT_EQ(VxFrame::kRefused, f.kind);
    EXPECT_EQ(r.bytes.size(), f.size);  // the reader gets up to the field refused
    try {
      std::rethrow_exception(f.error);
    } catch (const vexil::base::VxParameterError& e) {
      EXPECT_EQ(r.error, e.what());
    }
  }
  // The same measure as the server's own: a text's bytes and 16 for each
  // text and element, here the component, the count, its two elements
  // and their texts.
  const std::string two = be(0x200e) + head + be(2) + text("a") + text("bc") + text("d") + text("");
  const VxFrame f = s.Frame(two, two.size(), limits);
  EXPECT_EQ(VxFrame::kWhole, f.kind);
  EXPECT_EQ((1u + 16) + (2 * 16 + 16) + (1 + 16) + (2 + 16) + (1 + 16) + 16, f.decoded);
}

// A session that serves a request whose layout is not known frames
// nothing: every request is served as its bytes come.
TEST(VxRequestFrame, AnUnknownLayoutTurnsFramingOff) {
  class Opaque : public VxServerProtocol {
   public:
    VxDdpUnit* CreateUnit() override { return new VxDdpUnit; }
    bool IsComplete() override { return true; }
    std::int32_t GetId() override { return 0x7777; }
    bool BuildResponse(VxDdpUnit&, VxDdpUnit&) override { return true; }
  } opaque;
  FramingSession s;
  const std::string half = be(0x2012) + be(12);
  EXPECT_EQ(VxFrame::kShort, s.Frame(half, half.size()).kind);
  ASSERT_TRUE(s.session.Register(&opaque));
  EXPECT_EQ(VxFrame::kUnknown, s.Frame(half, half.size()).kind);
  ASSERT_TRUE(s.session.Deregister(&opaque));
  EXPECT_EQ(VxFrame::kShort, s.Frame(half, half.size()).kind);
}

}  // namespace req_frame_test
