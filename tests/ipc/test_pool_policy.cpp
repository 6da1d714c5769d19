// The sharing decisions between local accounts, apart from sockets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/vx_pool_policy.h"

namespace pool_policy_test {

using vexil::ipc::VxSharePolicy;

const std::uint64_t kRoot = VxSharePolicy::kRoot;
const std::uint64_t kMiB = 1u << 20;

// Accounts holding connections make each other's parts smaller, so that
// together they always leave an eighth of the descriptors for root and a
// newcomer; the percent stays the ceiling, and root has no part.
TEST(VxSharePolicy, ConnectionPartsLeaveARoom) {
  struct row_t {
    std::vector<std::uint64_t> holding;  // one connection each
    std::uint64_t asking;
    unsigned percent;
    std::uint32_t part;
  };
  const row_t rows[] = {
      {{}, 1000, 50, 500},                     // alone: its percent
      {{1000}, 1000, 50, 500},                 // alone, counted once
      {{1000}, 1001, 50, 437},                 // two: 7/8 shared
      {{1000, 1001}, 1001, 100, 437},          // the percent does not let two take all
      {{1000, 1001, 1002}, 1003, 50, 218},     // a fourth counts itself in
      {{kRoot, 1000}, 1001, 50, 437},          // root is not one of them
      {{kRoot}, kRoot, 50, 1000},              // and is held to the bound alone
      {{1000, 1001}, 1002, 1, 10},
  };
  for (const row_t& r : rows) {
    VxSharePolicy p;
    p.SetShares(r.percent, 50);
    for (const std::uint64_t a : r.holding) p.Opened(a);
    EXPECT_EQ(r.part, p.ConnectionPart(r.asking, 1000)) << r.asking << " with " << r.holding.size();
  }
  // Tiny pools still give one connection each.
  VxSharePolicy p;
  for (std::uint64_t a = 1; a <= 20; ++a) p.Opened(a);
  EXPECT_EQ(1u, p.ConnectionPart(21, 8));
}

// Memory: an account fits within its part and the bound; one holding
// nothing else may have one share past its part (never past the bound);
// root fits anywhere within the bound; the part shrinks as accounts hold
// memory, and grows back as they give it back.
TEST(VxSharePolicy, MemoryFitsTheAccountsPart) {
  VxSharePolicy p;
  p.SetBudget(256 * kMiB, 200 * kMiB);
  EXPECT_EQ(128 * kMiB, p.MemoryPart(1000));
  p.Charge(1000, 100 * kMiB);
  EXPECT_EQ(112 * kMiB, p.MemoryPart(1001));  // two share 7/8
  p.Charge(1001, 10 * kMiB);
  struct row_t {
    std::uint64_t account, own, more;
    bool fits;
  };
  const row_t rows[] = {
      {1000, 0, 12 * kMiB, true},           // 112 of its part
      {1000, 0, 13 * kMiB, false},          // past it
      {1000, 100 * kMiB, 20 * kMiB, true},  // it holds nothing else: one at a time
      {1001, 0, 102 * kMiB, true},
      {1001, 0, 103 * kMiB, false},
      {1001, 10 * kMiB, 103 * kMiB, true},
      {1002, 0, 74 * kMiB, true},           // three share 7/8
      {1002, 0, 146 * kMiB, true},          // nothing else held: past its part
      {1002, 0, 147 * kMiB, false},         // but not past the bound
      {kRoot, 0, 146 * kMiB, true},
      {kRoot, 0, 147 * kMiB, false},
  };
  for (const row_t& r : rows)
    EXPECT_EQ(r.fits, p.Fits(r.account, r.own, r.more, 256 * kMiB)) << r.account << " +" << r.more / kMiB << " MiB";
  EXPECT_FALSE(p.Fits(1000, 0, 12 * kMiB, 100 * kMiB));
  p.Charge(1001, -10 * static_cast<std::int64_t>(kMiB));
  p.Charge(1000, -100 * static_cast<std::int64_t>(kMiB));
  EXPECT_EQ(0u, p.Held());
  EXPECT_EQ(128 * kMiB, p.MemoryPart(1001));
  EXPECT_EQ(256 * kMiB, p.ShareBound());
  p.SetBudget(100 * kMiB, 200 * kMiB);
  EXPECT_EQ(200 * kMiB, p.ShareBound());
}

// Past the bound, the account that would hold most gives way; the asking
// one pays itself on a tie or when it would hold most.
// Room for an answer before it is made: within the account's part and the
// budget; past the part one at a time; an answer larger than the budget
// alone once nothing else is held, so that it is never kept waiting for
// room that cannot come.
TEST(VxSharePolicy, AnswerRoom) {
  using Room = VxSharePolicy::Room;
  const std::uint64_t kLarge = 10500000;  // past the budget alone
  struct row_t {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> held;  // by account
    std::uint64_t account, own, more;
    Room room;
  };
  const row_t rows[] = {
      {"root, none held", {}, kRoot, 0, kLarge, Room::kFits},
      {"root, another holds", {{1000, kMiB}}, kRoot, 0, kLarge, Room::kPastBound},
      {"root, its own connection holds", {{kRoot, kMiB}}, kRoot, kMiB, kLarge - kMiB, Room::kFits},
      {"root, within the budget", {{1000, 4 * kMiB}}, kRoot, 0, 3 * kMiB, Room::kFits},
      {"root, past the budget", {{1000, 6 * kMiB}}, kRoot, 0, 3 * kMiB, Room::kPastBound},
      {"within the part", {}, 1000, 0, 3 * kMiB, Room::kFits},
      {"past the part, another held", {{1000, 2 * kMiB}}, 1000, 0, 3 * kMiB, Room::kPastPart},
      {"past the part, one at a time", {}, 1000, 0, 6 * kMiB, Room::kFits},
      {"past the budget alone", {}, 1000, 0, kLarge, Room::kFits},
      {"past the budget alone, another of its own", {{1000, kMiB}}, 1000, 0, kLarge, Room::kPastPart},
      {"past the budget alone, another account", {{1001, kMiB}}, 1000, 0, kLarge, Room::kPastBound},
  };
  for (const row_t& r : rows) {
    VxSharePolicy p;
    p.SetBudget(8 * kMiB, 4 * kMiB);
    for (const auto& h : r.held) p.Charge(h.first, static_cast<std::int64_t>(h.second));
    EXPECT_EQ(r.room, p.AnswerRoom(r.account, r.own, r.more, r.own + r.more)) << r.name;
  }
  // What a request's answer left goes with an answer taken whole.
  VxSharePolicy p;
  p.Charge(1000, 1);
  p.NoteAnswer(1000, 7, kLarge);
  p.NoteAnswer(1000, 8, kMiB);
  EXPECT_EQ(kLarge, p.AnswerEstimate(1000, 7));
  p.NoteAnswer(1000, 7, 0);
  EXPECT_EQ(0u, p.AnswerEstimate(1000, 7));
  EXPECT_EQ(kMiB, p.AnswerEstimate(1000, 8));
}

TEST(VxSharePolicy, TheAccountHoldingMostGivesWay) {
  VxSharePolicy p;
  p.Charge(1000, 180 * kMiB);
  p.Charge(1001, 70 * kMiB);
  p.Charge(kRoot, 2 * kMiB);
  struct row_t {
    std::uint64_t asking, more;
    std::vector<std::uint64_t> candidates;
    std::uint64_t victim;
  };
  const row_t rows[] = {
      {1002, 8 * kMiB, {1000, 1001}, 1000},
      {kRoot, 3 * kMiB, {1001, 1000}, 1000},
      {1002, 8 * kMiB, {1001}, 1001},          // only that one has anything to give
      {1001, 8 * kMiB, {1001}, 1001},          // its own
      {1001, 110 * kMiB, {1000, 1001}, 1001},  // 180 against 180: itself
      {1002, 8 * kMiB, {}, 1002},              // none: itself
      {1001, 8 * kMiB, {1002}, 1001},          // one holding nothing never pays for another
  };
  for (const row_t& r : rows) EXPECT_EQ(r.victim, p.MemoryVictim(r.asking, r.more, r.candidates)) << r.asking;
  // What an answer is reserved before it is made: by account and request,
  // what its clients last left of the answer to the same request, until one
  // is taken whole. Other requests, and other accounts, are not held to it;
  // an account keeps the last few only.
  p.NoteAnswer(1000, 7, 8 * kMiB);
  EXPECT_EQ(8 * kMiB, p.AnswerEstimate(1000, 7));
  EXPECT_EQ(0u, p.AnswerEstimate(1000, 8));
  EXPECT_EQ(0u, p.AnswerEstimate(1001, 7));
  p.NoteAnswer(1000, 7, 0);
  EXPECT_EQ(0u, p.AnswerEstimate(1000, 7));
  for (std::uint64_t r = 0; r <= VxSharePolicy::kAnswersKept; ++r) p.NoteAnswer(1000, 100 + r, kMiB + r);
  EXPECT_EQ(0u, p.AnswerEstimate(1000, 100));
  EXPECT_EQ(kMiB + 1, p.AnswerEstimate(1000, 101));
  EXPECT_EQ(kMiB + VxSharePolicy::kAnswersKept, p.AnswerEstimate(1000, 100 + VxSharePolicy::kAnswersKept));
}

// Who makes room for a new connection: at its part, the account's own,
// longest without a completed request first; at a shortage, the account
// holding most connections first, and a client at rest only for an account
// holding fewer (or none, when the new one's account is not known).
TEST(VxSharePolicy, ShedOrder) {
  VxSharePolicy p;
  int keys[8];
  std::vector<VxSharePolicy::Candidate> idle;
  const auto add = [&](std::uint64_t account, int i, std::int64_t since, bool served) {
    VxSharePolicy::Candidate c;
    c.account = account;
    c.since = since;
    c.key = &keys[i];
    c.served = served;
    p.Opened(account);
    idle.push_back(c);
  };
  add(1000, 0, 50, true);
  add(1000, 1, 10, false);
  add(1000, 2, 30, true);
  add(kRoot, 3, 5, true);
  add(kRoot, 4, 40, false);
  add(1001, 5, 1, true);
  const auto names = [&](const std::vector<VxSharePolicy::Candidate>& order) {
    std::string s;
    for (const auto& c : order) s += std::to_string(static_cast<const int*>(c.key) - keys);
    return s;
  };
  struct row_t {
    std::uint64_t account;
    bool at_part;
    std::string order;
  };
  const row_t rows[] = {
      {1000, true, "120"},         // its own, served or not
      {1001, true, "5"},
      {1002, true, ""},
      {1001, false, "12034"},      // 1000 (3) then root (2); 1001 is not the bigger of itself
      {kRoot, false, "1204"},      // root holds 2: 1000's clients at rest go, not root's own
      {1000, false, "14"},         // the biggest itself: only those that never completed one
      {VxSharePolicy::kNotYetKnown, false, "14"},
  };
  for (const row_t& r : rows) EXPECT_EQ(r.order, names(p.ShedOrder(idle, r.account, r.at_part, 8))) << r.account;
  EXPECT_EQ("1", names(p.ShedOrder(idle, 1000, true, 1)));
  // Only the connections without a request in hand are candidates.
  idle.erase(idle.begin() + 1);
  EXPECT_EQ("20", names(p.ShedOrder(idle, 1000, true, 8)));
}

// Waiters are served one account at a time, from the account after the one
// served last, in the order they came within an account.
TEST(VxSharePolicy, TurnOrder) {
  struct row_t {
    std::vector<std::uint64_t> accounts;
    std::uint64_t last;
    std::vector<std::size_t> order;
  };
  const row_t rows[] = {
      {{}, 0, {}},
      {{7, 7, 7}, 7, {0, 1, 2}},
      {{5, 5, 5, 0}, 0, {0, 3, 1, 2}},   // root's one goes second, not last
      {{5, 5, 5, 0}, 5, {3, 0, 1, 2}},
      {{9, 5, 9, 0, 5}, 5, {0, 3, 1, 2, 4}},
      {{9, 5, 9, 0, 5}, 100, {3, 1, 0, 4, 2}},
  };
  for (const row_t& r : rows) EXPECT_EQ(r.order, VxSharePolicy::TurnOrder(r.accounts, r.last)) << r.last;
}

}  // namespace pool_policy_test
