// Port wrappers: the encryption and compression switches, activation, and
// the transformations of outgoing and incoming queues.
#include <gtest/gtest.h>

#include <string>

#include "kern/exceptions.h"
#include "kern/ioport_cc.h"
#include "tests/support/support.h"

namespace ioport_cc_test {

// The wrapper alone; the port operations are not used here.
class bare_port_t : public net_n::ioport_allow_cc_t {
 public:
  void destroy() override {}
  base_n::if_iopid_t* id(int) override { return nullptr; }
  void bind(base_n::if_ioapp_t*, int) override {}
  bool send(base_n::msg_queue_t) override { return false; }
  int get_socket() override { return -1; }
  std::size_t get_chunk() override { return 0; }
  bool is_alive() override { return true; }
  bool send_activate(base_n::msg_queue_t) override { return false; }
};

// Unlike bare_port_t, this class leaves send_activate to its base, since the last test checks the
// base's own refusal.
class deny_port_t : public net_n::ioport_deny_cc_t {
 public:
  void destroy() override {}
  base_n::if_iopid_t* id(int) override { return nullptr; }
  void bind(base_n::if_ioapp_t*, int) override {}
  bool send(base_n::msg_queue_t) override { return false; }
  int get_socket() override { return -1; }
  std::size_t get_chunk() override { return 0; }
  bool is_alive() override { return true; }
};

std::string bytes_of(const base_n::msg_queue_t& q) {
  std::string s;
  // A message whose Next points to itself ends the walk just as a null Next does. Messages that
  // are not req_t add nothing, and the queue is left intact.
  for (base_n::msg_t* m = q.head; m; m = m->Next == m ? nullptr : m->Next)
    if (auto* r = dynamic_cast<base_n::req_t*>(m)) s.append(r->data, r->size);
  return s;
}

// Cuts s into pieces, the last one possibly shorter: 11 bytes with piece 4 give 4, 4 and 3. c_copy
// is needed because the substr temporary dies at the end of the statement. A piece of 0 would loop
// forever on non-empty text.
base_n::msg_queue_t queue_of(const std::string& s, std::size_t piece, int tag = 0) {
  base_n::msg_queue_t q;
  for (std::size_t i = 0; i < s.size(); i += piece)
    q.push(new base_n::req_t(lstr_t(s.substr(i, piece)), base_n::req_t::c_copy, tag));
  return q;
}

std::string sample(std::size_t n) {
  std::string s;
  // The index moves by 7 modulo 8 and slips one further every 13 characters, so the text is
  // repeatable and compressible without being one constant run. At i = 13 it is (91 + 1) % 8 = 4,
  // an 'e'.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>("abcdefgh"[(i * 7 + i / 13) % 8]);
  return s;
}

// Runs data from a to b in pieces of the given size.
std::string through(bare_port_t& a, bare_port_t& b, const std::string& data, std::size_t cut_a,
                    std::size_t cut_b) {
  std::size_t produced = 0, consumed = 0;
  base_n::msg_queue_t wire = a.compress_and_encrypt(queue_of(data, cut_a), produced, consumed);
  EXPECT_EQ(data.size(), consumed);
  EXPECT_EQ(produced, bytes_of(wire).size());
  // The wire bytes are joined and cut again, so the receiver cannot rely on the sender's message
  // boundaries.
  base_n::msg_queue_t in = queue_of(bytes_of(wire), cut_b);
  return bytes_of(b.decrypt_and_expand(in));
}

TEST(PortWrappers, SwitchingOffWithExchangeWritesTheMarker) {
  bare_port_t p;
  d_uint32_t words[2] = {1, 2};
  p.do_crypt(true, words, "key", true);
  EXPECT_TRUE(p.do_crypt());
  p.activate();
  // Switching off with the exchange flag set overwrites both words with the marker and also drops
  // the active state gained just above.
  p.do_crypt(false, words, "key", true);
  EXPECT_FALSE(p.do_crypt());
  EXPECT_FALSE(p.is_active());
  EXPECT_EQ(net_n::no_crypt_sync_marker, words[0]);
  EXPECT_EQ(net_n::no_crypt_sync_marker, words[1]);
  p.do_compress(true, 8192);
  EXPECT_TRUE(p.do_compress());
  p.do_compress(false, 0);
  EXPECT_FALSE(p.do_compress());
}

TEST(PortWrappers, NothingIsTransformedBeforeActivation) {
  bare_port_t p;
  d_uint32_t words[2];
  p.do_crypt(true, words, "key", true);
  p.do_compress(true, 8192);
  std::size_t produced = 0, consumed = 0;
  base_n::msg_queue_t out = p.compress_and_encrypt(queue_of("hello world", 4), produced, consumed);
  EXPECT_EQ("hello world", bytes_of(out));
  EXPECT_EQ(11u, produced);
  EXPECT_EQ(11u, consumed);
  base_n::msg_queue_t in = queue_of("plain", 2);
  EXPECT_EQ("plain", bytes_of(p.decrypt_and_expand(in)));
  // The queue is passed as an lvalue, and the call must leave it drained.
  EXPECT_TRUE(in.empty());
}

TEST(PortWrappers, HandOverGivesPeersThatReadEachOther) {
  const std::string data = sample(30000);
  struct mode_t {
    bool crypt, compress;
  } modes[] = {{true, false}, {false, true}, {true, true}};
  for (const mode_t& m : modes) {
    // Labels a failure with the mode: "10" is encryption alone, "01" compression alone, "11" both.
    SCOPED_TRACE(std::to_string(m.crypt) + std::to_string(m.compress));
    bare_port_t a, b;
    d_uint32_t words[2] = {0, 0};
    if (m.crypt) {
      // The key text counts up to its first NUL on both sides.
      a.do_crypt(true, words, std::string("shared key\0a", 12), true);
      // The same words array passes through a with the flag true and then through b with false, so
      // a's call has to come first. The key given to a is 12 bytes with a NUL after the tenth, yet
      // it must match b's plain 10-character key.
      b.do_crypt(true, words, "shared key", false);
    }
    if (m.compress) {
      a.do_compress(true, 8192);
      b.do_compress(true, 8192);
    }
    a.activate();
    b.activate();
    // Both directions, cut differently on each side, twice in a row.
    for (int round = 0; round < 2; ++round) {
      // With 977-byte pieces the 30000 bytes go in as 30 full pieces and one of 690.
      EXPECT_EQ(data, through(a, b, data, 977, 1501));
      EXPECT_EQ(data, through(b, a, data, 4096, 13));
    }
  }
}

TEST(PortWrappers, BorrowedBytesStayAsTheyWere) {
  bare_port_t p;
  d_uint32_t words[2];
  p.do_crypt(true, words, "key", true);
  p.activate();
  std::string text = "borrowed bytes";
  const std::string before = text;
  base_n::msg_queue_t q;
  // c_ref makes the request point into text itself, so encrypting in place would alter the
  // caller's string. The result must own its bytes and still carry tag 5.
  q.push(new base_n::req_t(lstr_t(text), base_n::req_t::c_ref, 5));
  std::size_t produced = 0, consumed = 0;
  base_n::msg_queue_t out = p.compress_and_encrypt(std::move(q), produced, consumed);
  EXPECT_EQ(before, text);
  base_n::req_t* r = out.top();
  ASSERT_NE(nullptr, r);
  EXPECT_FALSE(r->is_ref());
  EXPECT_EQ(5, r->tag);
  // Shows that encryption really took place; otherwise an unchanged text would prove nothing.
  EXPECT_NE(before, std::string(r->data, r->size));
}

TEST(PortWrappers, PortsWithoutTransformationsRefuseEverySwitch) {
  deny_port_t p;
  d_uint32_t words[2];
  const std::string crypt = "This type of ioport doesn`t support crypt";
  const std::string compress = "This type of ioport doesn`t support compress";
  // Each call sits in a lambda so that it runs, and throws, inside the helper rather than while
  // the arguments are being evaluated.
  EXPECT_EQ(crypt, vx_test::error_of<BUG_exception_shell_t>([&] { p.do_crypt(true, words, "k", true); }));
  EXPECT_EQ(crypt, vx_test::error_of<BUG_exception_shell_t>([&] { p.do_crypt(); }));
  EXPECT_EQ(compress, vx_test::error_of<BUG_exception_shell_t>([&] { p.do_compress(true, 1); }));
  EXPECT_EQ(compress, vx_test::error_of<BUG_exception_shell_t>([&] { p.do_compress(); }));
  // Activation belongs to both transformations, but it is refused with the compression message, as
  // is send_activate below.
  EXPECT_EQ(compress, vx_test::error_of<BUG_exception_shell_t>([&] { p.activate(); }));
  EXPECT_EQ(compress, vx_test::error_of<BUG_exception_shell_t>([&] {
              p.send_activate(base_n::msg_queue_t());
            }));
}

}  // namespace ioport_cc_test
