/*
 * Checks the message queue, the requests it carries and the identities of connection ends.
 * Messages are chained through Next between the queue's head and tail, and hash_msg_queue walks
 * that chain and hands the bytes of each request to a hash. A queue owns what is pushed and
 * destroys what is left in it, while a popped message belongs to the caller. A recording hash and
 * a request that counts its destruction make the walk and the ownership visible.
 */
#include "kern/reqqueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "kern/exceptions.h"
#include "kern/ioport.h"
#include "kern/md5.h"

namespace reqqueue_test {

// Records every update it is given.
class recording_hash_t : public if_hash_t {
 public:
  void init() override { parts.clear(); }
  // Each call becomes one entry, even with length 0, so the tests see how the data was divided and
  // not only what it was.
  void update(size_t length, const void* data) override {
    parts.push_back(std::string(static_cast<const char*>(data), length));
  }
  void final() override {}
  const unsigned char* digest() override { return nullptr; }
  const char* hex_digest() override { return ""; }
  std::vector<std::string> parts;
};

// A request that counts its destruction.
class counted_req_t : public base_n::req_t {
 public:
  // The request copies its text, so the argument need not outlive it; the counter behind gone
  // must.
  counted_req_t(const char* text, int* gone) : req_t(lstr_t(text), c_copy, 0), gone_(gone) {}
  ~counted_req_t() override { ++*gone_; }

 private:
  int* gone_;
};

// A message that is not a request, used to show where the queue functions tell the two apart.
class plain_msg_t : public base_n::msg_t {};

}  // namespace reqqueue_test

using reqqueue_test::counted_req_t;
using reqqueue_test::plain_msg_t;
using reqqueue_test::recording_hash_t;

TEST(ReqQueue, TopOfAnEmptyQueueIsNone) {
  base_n::msg_queue_t q;
  EXPECT_EQ(q.top(), nullptr);
  recording_hash_t h;
  base_n::hash_msg_queue(h, q);
  EXPECT_TRUE(h.parts.empty());
}

TEST(ReqQueue, HashesEveryRequestInOrder) {
  base_n::req_t* a = new base_n::req_t(lstr_t("abc"));
  EXPECT_EQ(a->Next, a);  // in no queue: links to itself
  base_n::req_t* b = new base_n::req_t(lstr_t(""));
  base_n::req_t* c = new base_n::req_t(lstr_t("defg"));
  base_n::msg_queue_t q;
  q.push(a);
  q.push(b);
  q.push(c);
  EXPECT_EQ(q.top(), a);
  // Pushing replaces the self-link of a free message by null at the end of the chain.
  EXPECT_EQ(c->Next, nullptr);

  recording_hash_t h;
  base_n::hash_msg_queue(h, q);
  // The empty request still causes an update of its own.
  EXPECT_EQ(h.parts, (std::vector<std::string>{"abc", "", "defg"}));

  // Hashing request by request equals hashing the joined 3 + 0 + 4 bytes, so the boundaries
  // between requests leave no trace in the digest.
  md5_t whole, joined;
  base_n::hash_msg_queue(whole, q);
  whole.final();
  joined.update(7, "abcdefg");
  joined.final();
  EXPECT_STREQ(whole.hex_digest(), joined.hex_digest());

  // A last request that links to itself ends the walk as well.
  c->Next = c;
  h.parts.clear();
  base_n::hash_msg_queue(h, q);
  EXPECT_EQ(h.parts.size(), 3u);
  // The chain is restored before q is destroyed and walks it to delete the requests.
  c->Next = nullptr;
}

TEST(ReqQueueDeathTest, HalfSetQueueStopsTheProcess) {
  base_n::req_t a(lstr_t("x"));
  base_n::msg_queue_t q;
  // Only one end is set, a state that push and pop do not leave behind. EXPECT_DEATH runs its
  // statement in a child process, so the test itself goes on.
  q.head = &a;
  EXPECT_DEATH(q.top(), "Queue inconsistency detected!");
  q.head = nullptr;
  q.tail = &a;
  recording_hash_t h;
  EXPECT_DEATH(base_n::hash_msg_queue(h, q), "Queue inconsistency detected!");
  // Both ends must be null again before q goes away, since a is a local object that the queue must
  // not delete.
  q.tail = nullptr;
}

TEST(ReqQueue, RequestsBorrowTakeOrCopyTheirBytes) {
  char bytes[] = "hello";
  {
    base_n::req_t ref(lstr_t(5, bytes), base_n::req_t::c_ref, 3);
    EXPECT_TRUE(ref.is_ref());
    // c_ref keeps the caller's pointer, so the bytes have to outlive the request.
    EXPECT_EQ(ref.data, bytes);
    EXPECT_EQ(ref.tag, 3);
  }
  EXPECT_STREQ(bytes, "hello");  // left alone by the destructor

  // Any non-zero kind copies a slice, c_take included.
  base_n::req_t taken(lstr_t(5, bytes), base_n::req_t::c_take, 1);
  EXPECT_FALSE(taken.is_ref());
  EXPECT_NE(taken.data, bytes);
  EXPECT_EQ(taken.text().str(), "hello");

  mbuf_t buf;
  buf.append(lstr_t("payload"));
  {
    base_n::req_t copy(buf, base_n::req_t::c_copy, 0);
    EXPECT_NE(copy.data, buf.data());
    base_n::req_t borrowed(buf, base_n::req_t::c_ref, 0);
    EXPECT_TRUE(borrowed.is_ref());
    EXPECT_EQ(borrowed.data, buf.data());
  }
  // Saved beforehand, because taking leaves buf with a null pointer.
  char* storage = buf.data();
  base_n::req_t took(buf, base_n::req_t::c_take, 9);
  // The storage changes hands without a copy: the address is the same, and buf is left empty but
  // usable, as the next append shows.
  EXPECT_EQ(took.buffer, storage);
  EXPECT_EQ(took.size, 7u);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(buf.data(), nullptr);
  EXPECT_EQ(buf.capacity(), 0u);

  buf.append(lstr_t("kept"));
  try {
    // The cast forces a kind outside the enumeration; the constructor must throw before it touches
    // the buffer.
    base_n::req_t bad(buf, static_cast<base_n::req_t::c_type>(7), 0);
    FAIL();
  } catch (BUG_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "attempt to create base_n::req_t of unknown type #7");
  }
  EXPECT_EQ(buf.str(), "kept");

  base_n::req_t empty;
  EXPECT_EQ(empty.tag, 0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_TRUE(empty.is_ref());
}

TEST(ReqQueue, QueuesOwnMoveAndCountTheirMessages) {
  int gone = 0;
  {
    base_n::msg_queue_t q;
    q.push(new counted_req_t("ab", &gone));
    q.push(new plain_msg_t);
    q.push(new counted_req_t("cde", &gone));
    EXPECT_EQ(net_n::count_msgs(q.head), 3u);
    // The second argument is an upper limit, so three messages with a limit of 2 count as 2.
    EXPECT_EQ(net_n::count_msgs(q.head, 2), 2u);
    EXPECT_EQ(net_n::count_msgs(q.head, 0), 0u);
    EXPECT_EQ(net_n::msgs_size(q.head), 5u);  // the plain message adds nothing

    base_n::msg_queue_t moved(std::move(q));
    // The source must let go of its chain, or both queues would destroy the same messages.
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(net_n::count_msgs(moved.head), 3u);

    base_n::msg_t* first = moved.pop();
    // pop links the message to itself again, and count_msgs takes that as the end instead of
    // looping.
    EXPECT_EQ(first->Next, first);
    EXPECT_EQ(net_n::count_msgs(first), 1u);  // an unlinked message
    delete first;
    EXPECT_EQ(gone, 1);
    // So a null from top() does not prove the queue empty: it also means that the first message is
    // not a request.
    EXPECT_EQ(moved.top(), nullptr);  // a plain message is first now
  }
  EXPECT_EQ(gone, 2);  // the queue destroyed what it still held
  EXPECT_EQ(net_n::count_msgs(nullptr), 0u);
  EXPECT_EQ(net_n::msgs_size(nullptr), 0u);
}

TEST(ReqQueue, StaticIdentitiesCompareByAddressTexts) {
  // The first two texts are the local and remote address and alone decide comparisons; the host
  // texts of same differ and it still equals a.
  base_n::iopid_static_t a("l1", "r1", "lh", "rh", "lhf", "rhf");
  base_n::iopid_static_t same("l1", "r1", "x", "y", "z", "w");
  base_n::iopid_static_t above("l2", "r2", "", "", "", "");
  base_n::iopid_static_t crossed("l2", "r0", "", "", "", "");
  EXPECT_TRUE(a == same);
  EXPECT_FALSE(a < same);
  EXPECT_FALSE(same < a);
  // Less means that both addresses are smaller: l1 before l2 and r1 before r2.
  EXPECT_TRUE(a < above);
  EXPECT_FALSE(above < a);
  // Only one text greater: neither is less, yet they differ.
  EXPECT_FALSE(a < crossed);
  EXPECT_FALSE(crossed < a);
  EXPECT_FALSE(a == crossed);

  // clone returns a new object that the caller owns.
  std::unique_ptr<base_n::if_iopid_t> c(a.clone());
  std::string out;
  // Each accessor appends to out, so the four calls build one text; the flag picks the short or
  // the long host form, here "lh" and "rhf".
  c->l_addr(out);
  c->r_addr(out);
  c->l_host(out, false);
  c->r_host(out, true);
  EXPECT_EQ(out, "l1r1lhrhf");
  EXPECT_TRUE(*c == a);

  // A second implementation of the interface: comparing with another type throws std::bad_cast and
  // does not answer false.
  struct foreign_t : base_n::if_iopid_t {
    bool operator<(const if_iopid_t&) const override { return false; }
    bool operator==(const if_iopid_t&) const override { return false; }
    if_iopid_t* clone() const override { return nullptr; }
    void l_addr(std::string&) const override {}
    void l_host(std::string&, bool) const override {}
    void r_addr(std::string&) const override {}
    void r_host(std::string&, bool) const override {}
  } foreign;
  EXPECT_THROW((void)(a == foreign), std::bad_cast);
  EXPECT_THROW((void)(a < foreign), std::bad_cast);
}
