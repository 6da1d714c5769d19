/*
 * Turns spec strings into addresses and sockets through the one shared factory and checks what
 * comes back. A spec that matches no known form gives a null pointer, and the reason is read from
 * the captured log, so most tests clear the capture before the call they examine. An overlong path
 * or a malformed host name is thrown instead.
 */
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ipc/vx_factory.h"
#include "ipc/vx_inet_socket.h"
#include "ipc/vx_unix_socket.h"
#include "tests/support/log_capture.h"

using namespace vexil::base;
using namespace vexil::ipc;

namespace factory_test {
VxIpcFactory& factory() { return VxIpcFactory::Instance(); }

TEST(VxIpcFactory, CreateAddressKinds) {
  vx_test::ipc_log_capture_t log;
  // A prefix counts only at the very start, so the leading space in the last spec is enough to
  // have it refused.
  for (const char* spec : {"", "*", "pid:/var/run/x.pid", "tcp:1@h", " local:/x"})
    EXPECT_FALSE(factory().CreateAddress(spec)) << spec;

  auto u = factory().CreateAddress("unix:/tmp/a");
  ASSERT_TRUE(u);
  EXPECT_EQ(kIpcDomainUnix, u->GetDomain());
  EXPECT_EQ("unix:/tmp/a", u->GetText());
  // Until this call the text is the spec as it was given; rebuilding writes the path under
  // "local:", even when it came in as "unix:".
  u->RebuildText();
  EXPECT_EQ("local:/tmp/a", u->GetText());

  log.clear();
  auto i = factory().CreateAddress("inet:2193@127.0.0.1");
  ASSERT_TRUE(i);
  EXPECT_EQ(kIpcDomainInet, i->GetDomain());
  const auto debug = log.messages(" DEBUG ");
  // Only the first three messages are pinned, and the assertion stops the test before the indexing
  // below could run past the end.
  ASSERT_GE(debug.size(), 3u);
  EXPECT_EQ("CreateAddress: creating ipc address by spec=inet:2193@127.0.0.1 ...", debug[0]);
  EXPECT_EQ("UnixSocketAddress::Parse(inet:2193@127.0.0.1) failed - specifiers 'unix:' or 'local:' were not found",
            debug[1]);
  EXPECT_EQ("CreateAddress:   this is not an unix address", debug[2]);

  log.clear();
  EXPECT_FALSE(factory().CreateAddress("other"));
  // Both parsers are tried and each logs its own failure: the opening line, then two lines for
  // unix and two for inet. A prefix that doesn't match is no error.
  EXPECT_EQ(5u, log.messages(" DEBUG ").size());
  EXPECT_TRUE(log.contains(" DEBUG ", "CreateAddress: this is not an inet address"));
  EXPECT_TRUE(log.messages(" ERROR ").empty());
}

TEST(VxIpcFactory, CreateIpcKinds) {
  VxIPCPtr s = factory().CreateIpc("local:/tmp/srv", "");
  ASSERT_TRUE(boost::dynamic_pointer_cast<VxUnixSocket>(s));
  // The side left empty still gets an address object, without text but in the domain of the side
  // that was given.
  EXPECT_EQ("", s->GetRemoteAddress()->GetText());
  EXPECT_EQ(kIpcDomainUnix, s->GetRemoteAddress()->GetDomain());
  EXPECT_FALSE(s->IsOpen() || s->IsServerSide() || s->IsListening());
  EXPECT_EQ(-1, s->GetHandle());

  VxIPCPtr c = factory().CreateIpc("", "inet:2193@127.0.0.1");
  ASSERT_TRUE(boost::dynamic_pointer_cast<VxInetSocket>(c));
  EXPECT_EQ("", c->GetLocalAddress()->GetText());
  EXPECT_EQ(kIpcDomainInet, c->GetLocalAddress()->GetDomain());

  // The reference form works on copies.
  VxUnixSocketAddress local("local:/tmp/l");
  local.Parse();
  VxUnixSocketAddress remote("local:/tmp/r");
  remote.Parse();
  VxIPCPtr r = factory().CreateIpc(local, remote);
  ASSERT_TRUE(r);
  EXPECT_NE(&local, r->GetLocalAddress().get());
  EXPECT_EQ("local:/tmp/r", r->GetRemoteAddressText());
}

TEST(VxIpcFactory, CreateIpcFailuresAreLoggedNotThrown) {
  vx_test::ipc_log_capture_t log;
  const struct {
    const char* local;
    const char* remote;
    const char* error;
  } cases[] = {
      {"", "", "IPC factory: local and remote addresses: the 'not defined' parameter is invalid"},
      {"*", "bogus:1", "IPC factory: local and remote addresses: the 'not defined' parameter is invalid"},
      {"local:/tmp/a", "inet:2193@127.0.0.1", "IPC factory: local and remote address have different protocols families"},
  };
  // In the second case neither spec yields an address, so it ends in the same error as two empty
  // ones; in the third both parse and only their domains clash.
  for (const auto& c : cases) {
    log.clear();
    EXPECT_FALSE(factory().CreateIpc(std::string(c.local), std::string(c.remote))) << c.local << " " << c.remote;
    const auto errors = log.messages(" ERROR ");
    ASSERT_EQ(1u, errors.size()) << c.local << " " << c.remote;
    EXPECT_EQ(c.error, errors[0]);
  }
}

TEST(VxIpcFactory, RemoteSpecIsParsedFirst) {
  vx_test::ipc_log_capture_t log;
  factory().CreateIpc(std::string("local:/tmp/L"), std::string("local:/tmp/R"));
  const auto debug = log.messages(" DEBUG ");
  // A unix spec that parses adds just its opening line, hence one line for the pair and one for
  // each side.
  ASSERT_EQ(3u, debug.size());
  EXPECT_EQ("IPC factory: creating ipc by spec { local=local:/tmp/L, remote=local:/tmp/R }", debug[0]);
  EXPECT_EQ("CreateAddress: creating ipc address by spec=local:/tmp/R ...", debug[1]);
  EXPECT_EQ("CreateAddress: creating ipc address by spec=local:/tmp/L ...", debug[2]);
}

TEST(VxIpcFactory, PathLengthLimit) {
  // The slash and 102 letters make a path of 103 characters, the longest accepted; one letter
  // more, 104, throws below.
  const std::string ok = "local:/" + std::string(102, 'x');
  EXPECT_TRUE(factory().CreateIpc(ok, ""));
  try {
    factory().CreateIpc("local:/" + std::string(103, 'x'), "");
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(ENAMETOOLONG, e.code().value());
  }
  EXPECT_THROW(factory().CreateAddress("inet:1@bad host"), std::invalid_argument);
}

}  // namespace factory_test
