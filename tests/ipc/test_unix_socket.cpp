/*
 * Takes connections over UNIX sockets through their whole life: parsing the name, binding,
 * listening, accepting, exchanging bytes and removing the socket file. A server is marked as
 * server side, then Create binds its name and Listen opens it to clients; Accept on a fresh server
 * does these steps itself. A client just connects. Failures come back as exceptions whose text is
 * compared literally, and what an exception does not tell is looked up in a captured log. The
 * tests that touch the file system work in temporary folders of their own.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "ipc/vx_factory.h"
#include "ipc/vx_unix_socket.h"
#include "tests/support/log_capture.h"

using namespace vexil::base;
using namespace vexil::ipc;

namespace unix_socket_test {

VxTimeout ms(int v) { return VxTimeout(v, VxTimeout::kMilliseconds); }

// The side without a name is passed as empty text. The cast gives null if the factory made some
// other kind of connection.
boost::shared_ptr<VxUnixSocket> unix_conn(const std::string& local, const std::string& remote) {
  return boost::dynamic_pointer_cast<VxUnixSocket>(VxIpcFactory::Instance().CreateIpc(local, remote));
}

// The name is bound and listening on return, so a client can connect at once. The caller must keep
// the pointer: the destructor closes the socket and removes its file.
boost::shared_ptr<VxUnixSocket> listening(const std::string& path) {
  auto s = unix_conn("local:" + path, "");
  s->SetServerSide(true);
  s->Create();
  s->Listen(5);
  return s;
}

// Leaves a socket file behind with nobody listening on it.
void leave_stale_socket(const std::string& path) {
  // Closing a bound socket does not remove its name, so the file stays and a connect to it is
  // refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  std::memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)));
  ::close(fd);
}

// Builds the message a VxSystemError is expected to carry, for example "VxSocket::Connect: [111]
// Connection refused" for ECONNREFUSED on Linux.
std::string sys_text(const std::string& place, int e) {
  return place + ": [" + std::to_string(e) + "] " + std::strerror(e);
}

void send_text(VxIfIPC& c, const std::string& s) { c.Send(boost::asio::buffer(s), ms(2000)); }

// Receive fills the whole buffer or throws, so n must be the exact number of bytes expected.
std::string receive_text(VxIfIPC& c, std::size_t n, int timeout_ms = 2000) {
  std::string s(n, '\0');
  c.Receive(boost::asio::buffer(&s[0], n), ms(timeout_ms));
  return s;
}


TEST(VxUnixSocket, AcceptAndExchange) {
  vx_test::temp_dir_t dir;
  const std::string path = dir.file("srv");
  auto server = unix_conn("local:" + path, "");
  // The first Accept creates, binds and listens; the client comes when the file exists.
  auto accepted = std::async(std::launch::async, [&] { return server->Accept(5, ms(10000)); });
  // The same 10 s bound the Accept has, so a server that fails to start ends the test instead of
  // hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!boost::filesystem::exists(path) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The file appears at the bind, a moment before the listen: a refusal
  // until then is tried again.
  auto client = unix_conn("", "local:" + path);
  for (;;) {
    try {
      ASSERT_TRUE(client->Connect(ms(2000)));
      break;
    } catch (const std::exception& e) {
      // A refusal is retried until the bound has passed; another error, or a refusal after it,
      // goes on to fail the test.
      if (std::string(e.what()).find("Connection refused") == std::string::npos ||
          std::chrono::steady_clock::now() >= until)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Each new attempt gets a fresh client, so nothing left by the failed Connect carries over.
    client = unix_conn("", "local:" + path);
  }
  VxIfIPCPtr conn = accepted.get();
  ASSERT_TRUE(conn);

  EXPECT_TRUE(client->IsOpen());
  EXPECT_TRUE(client->IsClientSide());
  // The client never bound a name, so its local address is the bare prefix.
  EXPECT_EQ("local:", client->GetLocalAddressText());
  EXPECT_EQ("local:" + path, client->GetRemoteAddressText());
  EXPECT_EQ("connection (fd->" + std::to_string(client->GetHandle()) + ", local->local:, server->local:" + path + ")",
            client->Describe());

  auto sconn = boost::dynamic_pointer_cast<VxUnixSocket>(conn);
  EXPECT_TRUE(sconn->IsOpen());
  EXPECT_TRUE(sconn->IsServerSide());
  // The accepted connection is on the server side but must not take over the listening state of
  // the socket it came from.
  EXPECT_FALSE(sconn->IsListening());
  EXPECT_EQ("local:" + path, sconn->GetLocalAddressText());
  EXPECT_EQ("local:", sconn->GetRemoteAddressText());  // the client never bound a name
  EXPECT_EQ("connection (fd->" + std::to_string(sconn->GetHandle()) + ", local->local:" + path +
                ", client->local:)",
            sconn->Describe());
  EXPECT_TRUE(server->IsListening());
  EXPECT_EQ("a listening connection (fd->" + std::to_string(server->GetHandle()) + ", local->local:" + path +
                ", client->*)",
            server->Describe());

  // Close-on-exec must be set on the connected, accepted and listening descriptors alike, or a
  // program started by this process would inherit them and keep the sockets open.
  for (int fd : {client->GetHandle(), sconn->GetHandle(), server->GetHandle()})
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;

  send_text(*client, "hello");
  EXPECT_EQ("hello", receive_text(*conn, 5));
  send_text(*conn, "world!");
  EXPECT_EQ("world!", receive_text(*client, 6));

  // Closing the accepted connection leaves the listener's file alone.
  conn->Close();
  EXPECT_TRUE(boost::filesystem::exists(path));
  server->Close();
  EXPECT_FALSE(boost::filesystem::exists(path));
  // A second Close must do nothing; the handle already reads -1.
  server->Close();
  EXPECT_EQ(-1, server->GetHandle());
}

TEST(VxUnixSocket, SilentPeerTimesOutAndPeerCloseIsClear) {
  vx_test::temp_dir_t dir;
  auto server = listening(dir.file("s"));
  auto client = unix_conn("", "local:" + dir.file("s"));
  ASSERT_TRUE(client->Connect(ms(2000)));
  VxIfIPCPtr conn = server->Accept(5, ms(2000));

  char buf[4];
  try {
    conn->Receive(boost::asio::buffer(buf, 4), ms(100));
    FAIL();
  } catch (const VxTimedOut& e) {
    EXPECT_STREQ("a waiting of VxSocket::Receive: timed out (timeout= 100 ms)", e.what());
  }
  // The timeout clears the open flag but leaves the descriptor in place, which is why the Receive
  // below still works.
  EXPECT_FALSE(conn->IsOpen());
  // The timed-out read was cancelled: the next bytes reach the next Receive.
  send_text(*client, "next");
  EXPECT_EQ("next", receive_text(*conn, 4));

  client->Close();
  try {
    receive_text(*conn, 4);
    FAIL();
  } catch (const VxSystemError& e) {
    // End of stream sets no errno of its own, so it is reported as ECONNRESET, 104 on Linux.
    EXPECT_STREQ("VxSocket::Receive: [104] end of stream: the peer closed the connection", e.what());
    EXPECT_EQ(ECONNRESET, e.GetErrno());
  }
  // Sending to a closed peer fails without SIGPIPE.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) send_text(*conn, std::string(65536, 'x'));
      },
      VxSystemError);
}

TEST(VxUnixSocket, RefusedAndMissing) {
  vx_test::temp_dir_t dir;
  // A file without a listener gives ECONNREFUSED, while a name that does not exist gives ENOENT;
  // callers can tell the two apart by the errno.
  leave_stale_socket(dir.file("dead"));
  auto c1 = unix_conn("", "local:" + dir.file("dead"));
  try {
    c1->Connect(ms(2000));
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ(sys_text("VxSocket::Connect", ECONNREFUSED), e.what());
  }
  EXPECT_FALSE(c1->IsOpen());
  auto c2 = unix_conn("", "unix:" + dir.file("none"));
  try {
    c2->Connect(ms(2000));
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ(sys_text("VxSocket::Connect", ENOENT), e.what());
  }
}

TEST(VxUnixSocket, StaleFileIsTakenOverLiveOneIsRefused) {
  vx_test::temp_dir_t dir;
  const std::string path = dir.file("agent");
  leave_stale_socket(path);
  // The capture starts before the server does, because the messages looked for are written while
  // Create runs.
  vx_test::ipc_log_capture_t log;
  auto server = listening(path);
  ASSERT_NE(-1, server->GetHandle());
  bool warned = false, detected = false;
  // rfind with position 0 tests for a prefix. The descriptor number varies, so the text before and
  // after it is matched separately.
  for (const std::string& m : log.messages(" WARN "))
    warned |= m.rfind("UnixSocket::Create a listening connection (fd->", 0) == 0 &&
              m.find(", local->local:" + path + ", client->*) stalled socket has been removed and binded") !=
                  std::string::npos;
  // The refused connect quoted in this message is the sign that nobody listens on the file and
  // that it may be replaced.
  for (const std::string& m : log.messages(" INFO "))
    detected |= m.find(" stalled socket has been detected (" + sys_text("VxSocket::Connect", ECONNREFUSED) + ")") !=
                std::string::npos;
  EXPECT_TRUE(warned) << log.text();
  EXPECT_TRUE(detected) << log.text();

  log.clear();
  auto intruder = unix_conn("local:" + path, "");
  intruder->SetServerSide(true);
  try {
    // This time the name has a live listener, so Create must give up with EADDRINUSE and not
    // remove the file.
    intruder->Create();
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ(sys_text("UnixSocket::Create", EADDRINUSE), e.what());
  }
  // A failed Create leaves no descriptor behind.
  EXPECT_EQ(-1, intruder->GetHandle());
  bool somebody = false;
  for (const std::string& m : log.messages(" ERROR "))
    somebody |= m.find(" - somebody uses this socket") != std::string::npos;
  EXPECT_TRUE(somebody) << log.text();
  // The live server keeps its file and still serves.
  ASSERT_TRUE(boost::filesystem::exists(path));
  auto client = unix_conn("", "local:" + path);
  EXPECT_TRUE(client->Connect(ms(2000)));
  EXPECT_TRUE(server->Accept(5, ms(2000)));
}

TEST(VxUnixSocket, SocketFileModeAndRemoval) {
  vx_test::temp_dir_t dir;
  {
    // The inner scope destroys the server without a Close, so the check after it covers removal by
    // the destructor.
    auto s = listening(dir.file("a"));
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("a").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 0770 is the mode a socket file gets when SetMode was not called.
    EXPECT_EQ(0770u, st.st_mode & 07777);
  }
  EXPECT_FALSE(boost::filesystem::exists(dir.file("a")));  // the destructor removed it
  auto s = unix_conn("local:" + dir.file("b"), "");
  // Set before Create, because the file receives its mode at the bind.
  s->SetMode(0600);
  s->SetServerSide(true);
  s->Create();
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.file("b").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The socket was bound but never listened; Close must remove its file all the same.
  s->Close();
  EXPECT_FALSE(boost::filesystem::exists(dir.file("b")));
}

// The file gets its mode as it is bound, whatever the process's umask, and
// the umask stays as it was for the rest of the process.
TEST(VxUnixSocket, ModeIsTheFilesFromItsBindWhateverTheUmask) {
  vx_test::temp_dir_t dir;
  // Masks that would take bits away and one that takes none. Under 077 an ordinary creation would
  // lose the group and other bits, yet 0666 must come out whole; under 0 the file must not become
  // wider than 0600.
  const struct {
    mode_t umask;
    std::uint16_t mode;
  } cases[] = {{022, 0666}, {077, 0666}, {0, 0600}, {027, 0770}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    const std::string path = dir.file("s" + std::to_string(n++));
    const mode_t saved = ::umask(c.umask);
    auto s = unix_conn("local:" + path, "");
    s->SetMode(c.mode);
    s->SetServerSide(true);
    s->Create();
    // One call does two things: umask returns the mask in force, which must be the one set above,
    // and puts the saved one back.
    EXPECT_EQ(c.umask, ::umask(saved));
    struct stat st;
    // lstat looks at the name itself, so a link standing there would not pass for a socket.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(c.mode, st.st_mode & 07777);
  }
}

// What stands at the name other than a socket nobody listens on is not the
// server's: it is neither followed, changed nor removed, and the name is
// refused as taken.
TEST(VxUnixSocket, NameHoldingAnythingButAStaleSocketIsLeftAlone) {
  vx_test::temp_dir_t dir;
  const std::string precious = dir.file("precious");
  vx_test::write_file(precious, "root only\n");
  ASSERT_EQ(0, ::chmod(precious.c_str(), 0600));
  const std::string path = dir.file("agent");
  // Three things that may hold the name: a link to an existing file, a link to nothing, and a
  // plain file. An ASSERT inside a lambda ends just the lambda, not the test.
  const std::vector<std::function<void()>> plants = {
      [&] { ASSERT_EQ(0, ::symlink(precious.c_str(), path.c_str())); },
      [&] { ASSERT_EQ(0, ::symlink(dir.file("missing").c_str(), path.c_str())); },
      [&] { vx_test::write_file(path, "x"); },
  };
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    plants[i]();
    struct stat before, after;
    // lstat records the entry itself, a link included, so the inode and mode compared below show
    // whether it was replaced or changed.
    ASSERT_EQ(0, ::lstat(path.c_str(), &before));
    auto s = unix_conn("local:" + path, "");
    s->SetMode(0666);
    s->SetServerSide(true);
    EXPECT_EQ(sys_text("UnixSocket::Create", EADDRINUSE), vx_test::error_of<VxSystemError>([&] { s->Create(); }));
    ASSERT_EQ(0, ::lstat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    // stat on the target shows whether the requested 0666 reached it through the link.
    ASSERT_EQ(0, ::stat(precious.c_str(), &after));
    EXPECT_EQ(0600u, after.st_mode & 07777);
    // Following the dangling link at the bind would have created its target.
    EXPECT_FALSE(boost::filesystem::exists(dir.file("missing")));
    // Frees the name for the next plant.
    ASSERT_EQ(0, ::unlink(path.c_str()));
  }
}

// Another account owning the folder swaps the socket's name with a link to
// a file of root's, over and over, while servers start there: no mode ever
// reaches the file through the name.
TEST(VxUnixSocket, NoModeLandsThroughASwappedName) {
  vx_test::temp_dir_t dir;
  const std::string precious = dir.file("precious");
  vx_test::write_file(precious, "root only\n");
  ASSERT_EQ(0, ::chmod(precious.c_str(), 0600));
  const std::string path = dir.file("agent");
  const std::string link = dir.file("link");
  // Declared outside the block that owns the thread, so they outlive their use there.
  std::atomic<bool> stop(false);
  std::atomic<unsigned> swaps(0);
  {
    vx_test::guarded_thread_t swapper(
        [&] {
          // RENAME_EXCHANGE swaps the two names in one atomic step and fails if either is missing,
          // so a swap is counted just when both exist.
          while (!stop.load())
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        },
        [&] { stop = true; });
    // Each round puts the link back and starts a server on the contested name. A round may fail to
    // bind; what counts is that the target's mode never changes.
    for (int round = 0; round < 100; ++round) {
      ::unlink(link.c_str());
      ::symlink(precious.c_str(), link.c_str());
      auto s = unix_conn("local:" + path, "");
      // Differs from the target's 0600, so a mode applied through the link would show.
      s->SetMode(0666);
      s->SetServerSide(true);
      try {
        s->Create();
      } catch (const VxSystemError&) {
        // The link stood at the name at the bind.
      }
      s->Close();
      ::unlink(path.c_str());
    }
    stop = true;
  }
  // Checked after the block has ended, when the swapping thread's object is gone. The swap count
  // goes into the failure text to show how much the names really moved.
  struct stat st;
  ASSERT_EQ(0, ::stat(precious.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777) << swaps.load() << " swaps";
}

TEST(VxUnixSocket, MissingDirectoryFailsWithBindError) {
  vx_test::temp_dir_t dir;
  // The folder "no" does not exist, and Create is not expected to make it: the bind's ENOENT comes
  // through.
  auto s = unix_conn("local:" + dir.file("no/such"), "");
  s->SetServerSide(true);
  try {
    s->Create();
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ(sys_text("UnixSocket::Create", ENOENT), e.what());
  }
}

TEST(VxUnixSocket, WaitReadableAndConnectErrors) {
  vx_test::temp_dir_t dir;
  vx_test::ipc_log_capture_t log;
  auto c = unix_conn("", "local:" + dir.file("x"));
  try {
    // A connection that was never opened must fail as closed at once, not as timed out, and the
    // check after it wants no ERROR entry in the log.
    c->WaitReadable(ms(10));
    FAIL();
  } catch (const VxIpcErrorClosed& e) {
    EXPECT_EQ("Socket::WaitReadable for " + c->Describe() + "- closed", e.what());
  }
  EXPECT_TRUE(log.messages(" ERROR ").empty());

  auto server = listening(dir.file("w"));
  auto client = unix_conn("", "local:" + dir.file("w"));
  client->Connect(ms(2000));
  EXPECT_THROW(client->WaitReadable(ms(50)), VxTimedOut);
  EXPECT_TRUE(log.contains(" ERROR ", "WaitReadable error: a waiting of VxSocket::WaitReadable: timed out (timeout= 50 ms)"));
  EXPECT_TRUE(client->IsOpen());  // WaitReadable leaves the open flag alone

  // Built directly and not by the factory, so it has no addresses and Connect has nowhere to go.
  auto bare = boost::make_shared<VxUnixSocket>(VxIpcFactory::Instance().GetRunner());
  try {
    bare->Connect(ms(10));
    FAIL();
  } catch (const VxIpcError& e) {
    EXPECT_STREQ("Socket::Connectconnection (fd->invalid)cannot get remote address", e.what());
  }
  EXPECT_TRUE(log.contains(" DEBUG ", "Socket::Connect failed because cannot get remote address"));
  // Without a descriptor ApplyOptions returns false and logs the reason instead of throwing.
  EXPECT_FALSE(bare->ApplyOptions());
  EXPECT_TRUE(log.contains(" DEBUG ", "Socket::ApplyOptions - handle is invalid"));
  EXPECT_FALSE(bare->GetLocalAsSocketAddress());
}

TEST(VxUnixSocket, SendFileRanges) {
  vx_test::temp_dir_t dir;
  std::string content;
  // The letters repeat every 26 bytes, so a shifted range shows up in the comparison: offset 5000
  // is 192 * 26 + 8 and starts with 'i'.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  { std::ofstream(dir.file("f")) << content; }
  { std::ofstream(dir.file("empty")); }
  auto server = listening(dir.file("s"));
  auto client = unix_conn("", "local:" + dir.file("s"));
  client->Connect(ms(2000));
  VxIfIPCPtr conn = server->Accept(5, ms(2000));
  vx_test::ipc_log_capture_t log;

  EXPECT_TRUE(client->SendFile(dir.file("f"), 5000, 1234, ms(2000)));
  EXPECT_EQ(content.substr(5000, 1234), receive_text(*conn, 1234));
  EXPECT_TRUE(client->SendFile(dir.file("f"), 0, 10000, ms(2000)));
  EXPECT_EQ(content, receive_text(*conn, 10000));

  // Empty ranges send nothing and succeed.
  EXPECT_TRUE(client->SendFile(dir.file("empty"), 0, 0, ms(2000)));
  // A start equal to the file size is still in range when the length is 0.
  EXPECT_TRUE(client->SendFile(dir.file("f"), 10000, 0, ms(2000)));
  EXPECT_TRUE(client->SendFile(dir.file("f"), 300, 0, ms(2000)));
  // A single stray byte from the empty ranges would make this read succeed.
  EXPECT_THROW(receive_text(*conn, 1, 50), VxTimedOut);

  // One byte too many: 9000 + 1001 = 10001 in a file of 10000. A bad range returns false, while a
  // missing file throws.
  EXPECT_FALSE(client->SendFile(dir.file("f"), 9000, 1001, ms(2000)));
  EXPECT_TRUE(log.contains(" ERROR ", "Error in VxSocket::SendFile(), requested start: 9000 length: 1001 actual_size:10000"));
  // An offset + length that wraps around is still out of range.
  EXPECT_FALSE(client->SendFile(dir.file("f"), 10, 0xFFFFFFFFFFFFFFF9ull, ms(2000)));
  try {
    client->SendFile(dir.file("missing"), 0, 1, ms(2000));
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ(sys_text("VxSocket::SendFile::stat", ENOENT), e.what());
  }
}

TEST(VxUnixSocketAddress, Parsing) {
  VxUnixSocketAddress a("local:/tmp/x");
  VxUnixSocketAddress b("unix:/tmp/x");
  ASSERT_TRUE(a.Parse());
  ASSERT_TRUE(b.Parse());
  // Both prefixes must give the same native address; they differ just in the text that is kept.
  EXPECT_EQ(a.GetNativeSize(), b.GetNativeSize());
  EXPECT_EQ(0, std::memcmp(a.GetNative(), b.GetNative(), a.GetNativeSize()));
  EXPECT_EQ("unix:/tmp/x", b.GetText());
  // Rebuilding makes the text from the native address, which does not know the prefix used, so
  // "unix:" becomes "local:".
  b.RebuildText();
  EXPECT_EQ("local:/tmp/x", b.GetText());
  EXPECT_STREQ("/tmp/x", b.GetPath());

  VxUnixSocketAddress e("local:");
  EXPECT_TRUE(e.Parse());
  EXPECT_EQ(kIpcDomainUnix, e.GetDomain());
  // An empty path leaves just the two bytes of the address family.
  EXPECT_EQ(2u, e.GetNativeSize());

  VxUnixSocketAddress ok("local:/" + std::string(102, 'p'));
  EXPECT_TRUE(ok.Parse());
  // 2 bytes of family plus a path of 103 characters, the slash and 102 letters, make 105; no
  // terminating zero is counted.
  EXPECT_EQ(105u, ok.GetNativeSize());
  // One more character passes the limit, and Parse throws instead of returning false.
  VxUnixSocketAddress longer("local:/" + std::string(103, 'p'));
  try {
    longer.Parse();
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(ENAMETOOLONG, e.code().value());
  }

  // The prefix must stand at the very start. The domain stays UNIX even though parsing failed.
  VxUnixSocketAddress later("xlocal:/a");
  EXPECT_FALSE(later.Parse());
  EXPECT_EQ(kIpcDomainUnix, later.GetDomain());
  EXPECT_FALSE(later.SetText("inet:1@h"));

  // SetNative beyond the native structure is refused.
  char big[200] = {0};
  // 200 bytes do not fit into a sockaddr_un, so the call must throw before copying.
  EXPECT_THROW(a.SetNative(big, sizeof(big)), boost::system::system_error);

  // The copy also shows that the refused SetNative left the old address in a as it was.
  VxUnixSocketAddress copy(&a);
  EXPECT_EQ("local:/tmp/x", copy.GetText());
  // A null source gives an address without a domain; the cast picks the constructor that takes an
  // address pointer.
  VxUnixSocketAddress none(static_cast<const VxIpcAddress*>(nullptr));
  EXPECT_EQ(kIpcDomainNone, none.GetDomain());
}

TEST(VxUnixSocket, ListeningHasNoPeerAndCloneCopiesFlags) {
  vx_test::temp_dir_t dir;
  auto server = listening(dir.file("l"));
  // A listener still has a remote address object, so callers need no null check, but its text is
  // empty.
  EXPECT_TRUE(server->GetRemoteSocketAddress());
  EXPECT_EQ("", server->GetRemoteAddress()->GetText());
  // The clone takes the flags and the domain but neither the descriptor nor the name. It reports
  // itself as listening while its handle is -1, so the flag alone does not prove an open socket.
  auto clone = boost::dynamic_pointer_cast<VxIPC>(server->Clone());
  EXPECT_TRUE(clone->IsServerSide());
  EXPECT_TRUE(clone->IsListening());
  EXPECT_EQ(-1, clone->GetHandle());
  EXPECT_EQ("", clone->GetLocalAddress()->GetText());
  EXPECT_EQ(kIpcDomainUnix, clone->GetLocalAddress()->GetDomain());
}

}  // namespace unix_socket_test
