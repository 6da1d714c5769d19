#include "kern/reqqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/md5.h"

namespace reqqueue_test {

// Records every update it is given.
class recording_hash_t : public if_hash_t {
 public:
  void init() override { parts.clear(); }
  void update(size_t length, const void* data) override {
    parts.push_back(std::string(static_cast<const char*>(data), length));
  }
  void final() override {}
  const unsigned char* digest() override { return nullptr; }
  const char* hex_digest() override { return ""; }
  std::vector<std::string> parts;
};


TEST(ReqQueue, TopOfAnEmptyQueueIsNone) {
  base_n::msg_queue_t q;
  EXPECT_EQ(q.top(), nullptr);
  recording_hash_t h;
  base_n::hash_msg_queue(h, q);
  EXPECT_TRUE(h.parts.empty());
}

TEST(ReqQueue, HashesEveryRequestInOrder) {
  base_n::req_t a(lstr_t("abc")), b(lstr_t("")), c(lstr_t("defg"));
  EXPECT_EQ(a.next, &a);  // in no queue: links to itself
  base_n::msg_queue_t q;
  q.head = &a;
  q.tail = &c;
  a.next = &b;
  b.next = &c;
  c.next = nullptr;
  EXPECT_EQ(q.top(), &a);

  recording_hash_t h;
  base_n::hash_msg_queue(h, q);
  EXPECT_EQ(h.parts, (std::vector<std::string>{"abc", "", "defg"}));

  md5_t whole, joined;
  base_n::hash_msg_queue(whole, q);
  whole.final();
  joined.update(7, "abcdefg");
  joined.final();
  EXPECT_STREQ(whole.hex_digest(), joined.hex_digest());

  // A last request that links to itself ends the walk as well.
  c.next = &c;
  h.parts.clear();
  base_n::hash_msg_queue(h, q);
  EXPECT_EQ(h.parts.size(), 3u);
}

TEST(ReqQueueDeathTest, HalfSetQueueStopsTheProcess) {
  base_n::req_t a(lstr_t("x"));
  base_n::msg_queue_t q;
  q.head = &a;
  EXPECT_DEATH(q.top(), "Queue inconsistency detected!");
  q.head = nullptr;
  q.tail = &a;
  recording_hash_t h;
  EXPECT_DEATH(base_n::hash_msg_queue(h, q), "Queue inconsistency detected!");
}

}  // namespace reqqueue_test
