// The memory ledger alone, over random sequences of what happens to the
// connections of several accounts, against a small model of the rules
// written apart from it: every decision is the model's, and the promises
// hold after each step.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/vx_ledger.h"

using vexil::ipc::VxMemoryLedger;

namespace vexil {
namespace ipc {
// Decisions by name in a failure's text.
void PrintTo(VxMemoryLedger::Verdict v, std::ostream* out) {
  static const char* const kNames[] = {"fits", "waits", "others give way", "drop"};
  *out << kNames[static_cast<int>(v)];
}
}  // namespace ipc
}  // namespace vexil

namespace ledger_test {

typedef VxMemoryLedger::Verdict Verdict;
const std::uint64_t kMiB = 1u << 20;
const std::uint64_t kKiB = 1024;
const std::uint64_t kRoot = 0;

enum class st_t { kIdle, kReading, kWaitShare, kGated, kMaking, kKept };

struct conn_t {
  bool open = false;
  std::uint64_t account = 0;
  st_t st = st_t::kIdle;
  std::uint64_t share = 0, reserve = 0, answer = 0, wanted = 0;
  std::uint64_t request = 0, making = 0;
  bool idle = false, on_way = false;
  std::size_t progress = 0;
  std::uint64_t part = 0;  // the largest part of its account since its request began
  std::int64_t taken = 0, taken_at = 0;
  std::uint64_t held() const { return share + reserve + answer; }
};

// The rules as the README words them, counted afresh at every question.
struct model_t {
  std::uint64_t budget = 0, largest_share = 0;
  unsigned percent = 50;
  std::vector<conn_t> conns;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> left;  // unread answers' sizes

  std::uint64_t held() const {
    std::uint64_t n = 0;
    for (const conn_t& c : conns) n += c.open ? c.held() : 0;
    return n;
  }
  std::uint64_t held(std::uint64_t account) const {
    std::uint64_t n = 0;
    for (const conn_t& c : conns) n += c.open && c.account == account ? c.held() : 0;
    return n;
  }
  // An account's part among those holding memory, itself and `beside` (an
  // account asking) counted, and those in `gone` not.
  std::uint64_t part(std::uint64_t account, std::uint64_t beside = kRoot,
                     const std::function<std::uint64_t(std::uint64_t)>& holds = nullptr) const {
    if (account == kRoot) return budget;
    std::set<std::uint64_t> active{account};
    if (beside != kRoot) active.insert(beside);
    for (const conn_t& c : conns)
      if (c.open && c.account != kRoot && (holds ? holds(c.account) : held(c.account)) > 0) active.insert(c.account);
    return std::min(budget * percent / 100, (budget - budget / 8) / active.size());
  }
  std::uint64_t unreserved() const { return budget - budget / 8; }
  std::uint64_t need(const conn_t& c) const {
    const auto e = left.find({c.account, c.request});
    return std::max(c.making, e == left.end() ? 0 : e->second);
  }
  // The clock, in steps: an answer is its client's for four of them.
  std::int64_t now = 0;
  static std::int64_t clock(std::int64_t step) { return step * VxMemoryLedger::kTaking / 4; }
  enum class fit_t { kFits, kPastPart, kPastBound };
  fit_t fits(const conn_t& c, std::uint64_t more) const {
    const std::uint64_t mine = held(c.account);
    // One of an account holding nothing else passes the part.
    if (c.account != kRoot && mine + more > part(c.account) && mine != c.held()) return fit_t::kPastPart;
    // One connection holding all may pass the budget.
    if (held() == c.held()) return fit_t::kFits;
    if (held() + more > budget) return fit_t::kPastBound;
    // Root's eighth is no other account's.
    if (c.account != kRoot && held() - held(kRoot) + more > unreserved()) return fit_t::kPastBound;
    return fit_t::kFits;
  }
  bool waits(const conn_t& c) const { return c.open && (c.st == st_t::kWaitShare || c.st == st_t::kGated); }
  std::uint64_t wants(const conn_t& c) const {
    if (c.st == st_t::kGated) return need(c) > c.reserve ? need(c) - c.reserve : 0;
    return c.wanted > c.share ? c.wanted - c.share : 0;
  }
  int rank(const conn_t& c, std::uint64_t more) const {
    // Root's first only within its eighth.
    if (c.account == kRoot) return held(kRoot) + more <= budget / 8 ? 0 : 2;
    return held(c.account) + more <= part(c.account) ? 1 : 3;
  }
  // A waiter before it in turn: root's, then those within their part, then
  // the rest; one waiting for its own account's memory holds no one's turn,
  // one that goes only alone none of root's or of those within their part,
  // and one of an account past its part none of its own account's.
  bool ahead(const conn_t& c, std::uint64_t more) const {
    for (const conn_t& o : conns) {
      if (!waits(o) || &o == &c) continue;
      if (fits(o, wants(o)) == fit_t::kPastPart) continue;
      if (o.held() + wants(o) > (o.account == kRoot ? budget : unreserved()) && rank(c, more) < 2) continue;
      if (o.account == c.account && rank(c, more) >= 2 && rank(o, wants(o)) >= 2) continue;
      if (rank(o, wants(o)) <= rank(c, more)) return true;
    }
    return false;
  }
  // Whether an account, with `more`, holds past its part beside `beside`
  // asking; root past its eighth.
  bool past_part(std::uint64_t account, std::uint64_t beside, std::uint64_t more) const {
    return held(account) + more > (account == kRoot ? budget / 8 : part(account, beside));
  }
  // An answer made past its room has the answers not taken give way, of its
  // own account too and in their first second. Root's give way only to
  // another account within its part: its answers once their client took
  // nothing for a second, its stalled or waiting requests past its eighth.
  int candidate(std::size_t i, const conn_t& asker, std::uint64_t more, bool made) const {
    const conn_t& o = conns[i];
    if (!o.open || &o == &asker || o.held() == 0) return -1;
    const bool own = o.account == asker.account;
    if (made ? !own && o.account == kRoot : own) return -1;
    const bool kept = o.st == st_t::kKept && o.answer > 0 && o.share == 0;
    if (!made && o.account == kRoot) {
      if (asker.account == kRoot || held(asker.account) + more > part(asker.account)) return -1;
      if (kept && clock(now) - clock(o.taken) < VxMemoryLedger::kTaking) return -1;
    }
    if (kept) return made || clock(now) - clock(o.taken_at) >= VxMemoryLedger::kTaking ? 2 : -1;
    // A stalled request, or a waiting one judged with what it waits for.
    if (!own && o.idle && (waits(o) || !o.on_way) && o.share > 0 && o.reserve == 0 && o.answer == 0 &&
        past_part(o.account, asker.account, waits(o) ? wants(o) : 0))
      return 0;
    return -1;
  }
  // Past the budget: to an account within its part, those past theirs
  // (root past its eighth); to root, also others' answers not taken; the furthest
  // past its part first, its stalled request read least first, then its
  // answer taken longest ago (between accounts equally far past, too), until
  // it fits.
  std::vector<std::size_t> give_way(const conn_t& c, std::uint64_t more, bool made = false) const {
    std::vector<std::size_t> gone;
    const bool root = c.account == kRoot;
    if (!root && held(c.account) + more > part(c.account)) return gone;
    // Root's requests past its eighth have none give way.
    if (root && !made && held(kRoot) + more > budget / 8) return gone;
    std::set<std::size_t> closed;
    const auto sim_held = [&](std::uint64_t account) {
      std::uint64_t n = 0;
      for (std::size_t i = 0; i < conns.size(); ++i)
        if (conns[i].open && !closed.count(i) && (account == ~0ull || conns[i].account == account))
          n += conns[i].held();
      return n;
    };
    for (;;) {
      const std::uint64_t total = sim_held(~0ull), others = total - sim_held(kRoot);
      if (total == c.held() || (total + more <= budget && (root || others + more <= unreserved()))) return gone;
      long best = -1;
      // Parts grow as the accounts that give way come to hold nothing.
      const auto part_now = [&](std::uint64_t account) { return part(account, c.account, sim_held); };
      // An account is past its part by what it holds and what its waiters
      // that may give way wait for.
      const auto holds_and_waits = [&](std::uint64_t account) {
        std::uint64_t n = sim_held(account);
        for (std::size_t j = 0; j < conns.size(); ++j)
          if (!closed.count(j) && conns[j].open && conns[j].account == account && waits(conns[j]) &&
              candidate(j, c, more, made) == 0)
            n += wants(conns[j]);
        return n;
      };
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (closed.count(i) || candidate(i, c, more, made) < 0) continue;
        const bool eighth = !made && conns[i].account == kRoot;
        const std::int64_t past = static_cast<std::int64_t>(holds_and_waits(conns[i].account)) -
                                  static_cast<std::int64_t>(eighth ? budget / 8 : part_now(conns[i].account));
        if (eighth && past <= 0) continue;
        // To root, an account within its part gives only answers not taken.
        if (past <= 0 && !(made && conns[i].account == c.account) && (!root || candidate(i, c, more, made) != 2))
          continue;
        const conn_t& o = conns[i];
        if (best >= 0) {
          const conn_t& b = conns[best];
          const std::int64_t bpast = static_cast<std::int64_t>(holds_and_waits(b.account)) -
                                     static_cast<std::int64_t>(!made && b.account == kRoot ? budget / 8
                                                                                           : part_now(b.account));
          if (past != bpast) {
            if (past < bpast) continue;
          } else {
            const int ok = candidate(i, c, more, made), bk = candidate(best, c, more, made);
            const std::int64_t oo = ok == 2 ? o.taken : static_cast<std::int64_t>(o.progress);
            const std::int64_t bo = bk == 2 ? b.taken : static_cast<std::int64_t>(b.progress);
            if (ok != bk ? ok > bk : oo >= bo) continue;
          }
        }
        best = static_cast<long>(i);
      }
      if (best < 0) return {};
      closed.insert(static_cast<std::size_t>(best));
      gone.push_back(static_cast<std::size_t>(best));
    }
  }
  // A request asking room: it waits behind those before it in turn (unless
  // it holds some already), past its part, or past the budget with none to
  // give way.
  bool decide(const conn_t& c, std::uint64_t more, std::vector<std::size_t>* victims) const {
    if (more == 0) return false;
    if (c.held() == 0 && ahead(c, more)) return true;
    const fit_t f = fits(c, more);
    if (f == fit_t::kPastPart) return true;
    if (f == fit_t::kFits) return false;
    *victims = give_way(c, more);
    return victims->empty();
  }
};

class LedgerRun {
 public:
  LedgerRun(std::uint32_t seed) : rnd(seed) {
    const std::uint64_t budgets[] = {1 * kMiB, 4 * kMiB, 8 * kMiB, 16 * kMiB, 32 * kMiB};
    model.budget = budgets[rnd() % 5];
    model.largest_share = model.budget / (1 + rnd() % 4);
    model.conns.resize(kSlots);
    ledger.SetBudget(model.budget, model.largest_share);
    ledger.SetShares(50, model.percent);
    ledger.SetOnItsWay([this](VxMemoryLedger::Key k) { return model.conns[index(k)].on_way; });
    ledger.SetClock([this] { return model_t::clock(model.now); });
    // As the pool's loop, told that room came back while some wait.
    ledger.SetOnFreed([this](std::uint64_t, bool waiters) { room_freed = room_freed || waiters; });
  }

  VxMemoryLedger::Key key(std::size_t i) const { return &slots[i]; }
  std::size_t index(VxMemoryLedger::Key k) const {
    return static_cast<std::size_t>(static_cast<const int*>(k) - slots);
  }

  std::uint64_t some(std::uint64_t most) { return most == 0 ? 0 : 1 + rnd() % most; }
  // An answer bound at a fraction of the budget, at times past it.
  std::uint64_t some_answer() {
    static const unsigned eighths[] = {0, 1, 2, 3, 4, 8, 12};
    return model.budget * eighths[rnd() % 7] / 8 + rnd() % 4096;
  }

  void check(const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(model.held(), ledger.Held());
    for (std::uint64_t a : kAccounts) ASSERT_EQ(model.held(a), ledger.Held(a)) << a;
    std::size_t holding = 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
      const conn_t& c = model.conns[i];
      if (!c.open) continue;
      holding += c.held() > 0;
      const VxMemoryLedger::View v = ledger.Of(key(i));
      ASSERT_EQ(c.share, v.share) << i;
      ASSERT_EQ(c.reserve, v.reserve) << i;
      ASSERT_EQ(c.answer, v.answer) << i;
    }
    // The budget holds, but for one connection holding all.
    if (holding > 1) { ASSERT_LE(model.held(), model.budget); }
    // No whole request waits that the rules let go: its account holds
    // nothing else and all the others hold can give way.
    for (std::size_t i = 0; i < kSlots; ++i) {
      const conn_t& c = model.conns[i];
      if (c.open && c.st == st_t::kGated) { ASSERT_FALSE(free_to_go(c)) << i; }
    }
  }

  // Nothing else is held.
  bool free_to_go(const conn_t& c) const { return model.held() == c.held(); }

  void close(std::size_t i) {
    conn_t& c = model.conns[i];
    ASSERT_EQ(c.held(), ledger.Closed(key(i)));
    const std::uint64_t account = c.account;
    c = conn_t();
    // An account gone leaves nothing behind.
    bool any = false;
    for (const conn_t& o : model.conns) any = any || (o.open && o.account == account);
    if (!any)
      for (auto e = model.left.begin(); e != model.left.end();)
        e = e->first.first == account ? model.left.erase(e) : ++e;
  }

  // A decision that others give way is the model's, and they are closed.
  void apply(const VxMemoryLedger::Decision& d, const std::vector<std::size_t>& expected) {
    std::vector<std::size_t> got;
    for (VxMemoryLedger::Key k : d.give_way) got.push_back(index(k));
    ASSERT_EQ(expected, got);
    for (std::size_t v : got) close(v);
  }

  void step() {
    const std::size_t i = rnd() % kSlots;
    conn_t& c = model.conns[i];
    ++now;
    model.now = now;
    if (!c.open) {
      c = conn_t();
      c.open = true;
      c.account = kAccounts[rnd() % kAccounts.size()];
      ledger.Opened(key(i), c.account);
      return;
    }
    if (rnd() % 8 == 0) {
      c.on_way = rnd() % 2;
      return;
    }
    switch (c.st) {
      case st_t::kIdle:
      case st_t::kReading: {
        const unsigned what = rnd() % 5;
        if (what == 0) {
          c.progress = rnd() % 100000;
          c.idle = true;
          ledger.Parked(key(i), c.progress);
          return;
        }
        c.idle = false;
        ledger.InHand(key(i));
        if (what <= 2) {
          const std::uint64_t want = c.share + some(model.largest_share / 2);
          const std::uint64_t more = want - c.share;
          c.part = std::max(c.part, model.part(c.account));
          std::vector<std::size_t> victims;
          const bool waits = model.decide(c, more, &victims);
          const VxMemoryLedger::Decision d = ledger.RequestBytes(key(i), want);
          ASSERT_EQ(waits, d.verdict == Verdict::kWaits);
          if (waits) {
            c.st = st_t::kWaitShare;
            c.wanted = want;
            c.idle = true;
            ledger.Parked(key(i), c.progress);
            return;
          }
          c.share = want;
          c.st = st_t::kReading;
          apply(d, victims);
          return;
        }
        // Whole: a few requests asked again and again.
        c.request = 1 + rnd() % 4;
        c.making = rnd() % 3 == 0 ? 0 : 3 * some_answer();
        const std::uint64_t keep = rnd() % (c.share + 1);
        c.share = std::min(c.share, keep);
        const std::uint64_t need = model.need(c);
        std::vector<std::size_t> victims;
        const bool waits = model.decide(c, need, &victims);
        const bool free = free_to_go(c);
        const VxMemoryLedger::Decision d = ledger.RequestWhole(key(i), c.request, c.making, keep);
        ASSERT_EQ(waits, d.verdict == Verdict::kWaits);
        // Its account holding nothing else, and the others only what can
        // give way: answered, whatever the budget.
        if (free) { ASSERT_NE(Verdict::kWaits, d.verdict); }
        if (waits) {
          c.st = st_t::kGated;
          c.idle = true;
          ledger.Parked(key(i), c.progress);
          return;
        }
        c.reserve = need;
        c.st = st_t::kMaking;
        if (need > 0) apply(d, victims);
        return;
      }
      case st_t::kWaitShare:
      case st_t::kGated:
        if (rnd() % 3 == 0) {
          // Its time ran out.
          ledger.RequestFailed(key(i));
          c.share = 0;
          c.wanted = 0;
          c.part = 0;
          c.st = st_t::kIdle;
          return;
        }
        grant();
        return;
      case st_t::kMaking: {
        const bool keeps = rnd() % 4 == 0;
        ASSERT_EQ(keeps ? 0 : c.share, ledger.RequestDone(key(i), keeps));
        if (!keeps) c.share = 0;
        c.part = keeps ? model.part(c.account) : 0;
        const unsigned what = rnd() % 6;
        if (what == 0) {
          ledger.AnswerMade(key(i), 0, now);
          c.reserve = 0;
          model.left.erase({c.account, c.request});
          c.st = st_t::kIdle;
          return;
        }
        // Mostly within the room reserved, at times past it.
        const std::uint64_t bytes = what == 1 ? c.reserve + some(model.budget) : some(c.reserve > 0 ? c.reserve : 4096);
        const std::uint64_t more = bytes > c.reserve ? bytes - c.reserve : 0;
        auto fit = model_t::fit_t::kFits;
        std::vector<std::size_t> victims;
        if (more > 0) {
          fit = model.fits(c, more);
          if (fit == model_t::fit_t::kPastBound) victims = model.give_way(c, more, true);
        }
        const VxMemoryLedger::Decision d = ledger.AnswerMade(key(i), bytes, now);
        model.left[{c.account, c.request}] = bytes;
        const bool drop = fit == model_t::fit_t::kPastPart || (fit == model_t::fit_t::kPastBound && victims.empty());
        // Made into its room: kept.
        if (bytes <= c.reserve) { ASSERT_EQ(Verdict::kFits, d.verdict); }
        ASSERT_EQ(drop, d.verdict == Verdict::kDrop);
        c.reserve = 0;
        if (drop) {
          close(i);
          return;
        }
        c.answer = bytes;
        c.taken = now;
        c.taken_at = now;
        c.st = st_t::kKept;
        apply(d, victims);
        return;
      }
      case st_t::kKept: {
        const unsigned what = rnd() % 4;
        if (what == 0) {
          ledger.BytesSent(key(i), now);
          c.taken = now;
        } else if (what == 1) {
          ledger.AnswerTaken(key(i));
          model.left.erase({c.account, c.request});
          c.answer = 0;
          c.st = st_t::kIdle;
        } else if (what == 2) {
          ledger.AnswerGivenUp(key(i));
          c.answer = 0;
          close(i);
        } else {
          close(i);
        }
        return;
      }
    }
  }

  // Room given back: the waiters that fit go on, requests on their way
  // first; a whole one may have others give way.
  void grant() {
    for (int round = 0; round < 4; ++round) {
      // What each waiter would be granted, in the model, is at least what
      // the ledger grants: every one granted fits by the rules.
      const VxMemoryLedger::Grants g = ledger.RoomGranted();
      for (VxMemoryLedger::Key k : g.shares) {
        conn_t& c = model.conns[index(k)];
        ASSERT_EQ(st_t::kWaitShare, c.st);
        c.share = std::max(c.share, c.wanted);
        c.st = st_t::kReading;
      }
      for (VxMemoryLedger::Key k : g.whole) {
        conn_t& c = model.conns[index(k)];
        ASSERT_EQ(st_t::kGated, c.st);
        c.reserve = model.need(c);
        c.st = st_t::kMaking;
        c.idle = false;
        ledger.InHand(k);
      }
      for (VxMemoryLedger::Key k : g.give_way) close(index(k));
      if (g.give_way.empty()) return;
    }
  }

  void close_all() {
    for (std::size_t i = 0; i < kSlots; ++i)
      if (model.conns[i].open) close(i);
    ASSERT_EQ(0u, ledger.Held());
    for (std::uint64_t a : kAccounts) ASSERT_EQ(0u, ledger.Held(a));
  }

  static const std::size_t kSlots = 12;
  const std::vector<std::uint64_t> kAccounts{kRoot, 1000, 1001, 1002};
  int slots[kSlots] = {};
  std::mt19937 rnd;
  model_t model;
  VxMemoryLedger ledger;
  std::int64_t now = 0;
  bool room_freed = false;
};

// Many sequences, each from its own seed (printed when one fails).
TEST(VxMemoryLedger, KeepsItsPromisesOverRandomSequences) {
  const int kRuns = 400, kSteps = 600;
  for (int run = 0; run < kRuns; ++run) {
    const std::uint32_t seed = 0x5eed0000u + static_cast<std::uint32_t>(run);
    SCOPED_TRACE("seed " + std::to_string(seed));
    LedgerRun r(seed);
    for (int s = 0; s < kSteps; ++s) {
      r.step();
      if (::testing::Test::HasFatalFailure()) return;
      if (r.room_freed) {
        r.room_freed = false;
        r.grant();
        if (::testing::Test::HasFatalFailure()) return;
      }
      r.check("step " + std::to_string(s));
      if (::testing::Test::HasFatalFailure()) return;
    }
    r.close_all();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The rows that failed before, as plain cases: an answer whose making
// takes more than the budget, asked with the request's own share held;
// another account's never-read answers giving way, one after another, to
// a reservation larger than any of them.
TEST(VxMemoryLedger, AnAnswerMadeIsKeptAndOthersGiveWayInTurn) {
  for (const std::uint64_t budget : {1 * kMiB, 4 * kMiB, 8 * kMiB, 16 * kMiB}) {
    SCOPED_TRACE(budget);
    for (const std::uint64_t answer : {budget / 4, budget / 2, budget, budget + budget / 2}) {
      SCOPED_TRACE(answer);
      VxMemoryLedger ledger;
      ledger.SetBudget(budget, budget / 2);
      int a = 0;
      for (const std::uint64_t account : {kRoot, std::uint64_t(65534)}) {
        ledger.Opened(&a, account);
        for (int ask = 0; ask < 3; ++ask) {
          ASSERT_EQ(Verdict::kFits, ledger.RequestBytes(&a, 40000).verdict);
          ASSERT_EQ(Verdict::kFits, ledger.RequestWhole(&a, 7, 3 * (answer + 4096), 30000).verdict);
          ledger.RequestDone(&a, false);
          ASSERT_EQ(Verdict::kFits, ledger.AnswerMade(&a, answer, ask).verdict);
          EXPECT_EQ(answer, ledger.Held());
          if (ask == 1)
            ledger.AnswerGivenUp(&a);
          else
            ledger.AnswerTaken(&a);
        }
        EXPECT_EQ(0u, ledger.Closed(&a));
      }
    }
  }
  // 32 MiB: fifteen 1 MB answers of one account left unread past their
  // time; root's 10 MB answer, past root's eighth, has them go once it has
  // waited a second first in turn, the oldest first, until its room fits.
  VxMemoryLedger ledger;
  std::int64_t clock = 0;
  ledger.SetClock([&clock] { return clock; });
  ledger.SetBudget(32 * kMiB, 8 * kMiB);
  int deaf[15], root = 0;
  const std::uint64_t kDeaf = 65534, kAnswer = 1000000;
  int kept = 0;
  for (int i = 0; i < 15; ++i) {
    ledger.Opened(&deaf[i], kDeaf);
    if (ledger.RequestWhole(&deaf[i], 1, 3 * kAnswer, 0).verdict == Verdict::kWaits) continue;
    ASSERT_EQ(Verdict::kFits, ledger.AnswerMade(&deaf[i], kAnswer, i).verdict);
    ++kept;
  }
  EXPECT_GE(kept, 10);
  ledger.Opened(&root, kRoot);
  EXPECT_EQ(Verdict::kWaits, ledger.RequestWhole(&root, 2, 30 * kMiB, 0).verdict);
  // Within their time, they are their clients' to take.
  clock = VxMemoryLedger::kTaking - 1;
  EXPECT_TRUE(ledger.RoomGranted().give_way.empty());
  clock = VxMemoryLedger::kTaking;
  const VxMemoryLedger::Grants d = ledger.RoomGranted();
  EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&root}, d.whole);
  ASSERT_FALSE(d.give_way.empty());
  for (std::size_t i = 0; i < d.give_way.size(); ++i) {
    EXPECT_EQ(&deaf[i], d.give_way[i]) << i;
    ledger.Closed(d.give_way[i]);
  }
  EXPECT_LE(ledger.Held(), 32 * kMiB);
  EXPECT_GT(ledger.Held() + kAnswer, 32 * kMiB);
}

// A connection named to give way that a worker takes before the pool
// closes it (its client sent more meanwhile) goes on no more, and what it
// holds is promised once: the next asker waits for it to close rather than
// count on it again.
TEST(VxMemoryLedger, OneNamedToGiveWayGoesOnNoMore) {
  VxMemoryLedger ledger;
  ledger.SetBudget(1 * kMiB, kMiB / 2);
  ledger.SetShares(50, 50);
  int stalled = 0, asker = 0, next = 0;
  // Alone, it reads a 20 MiB request, and stalls.
  ledger.Opened(&stalled, 65400);
  ASSERT_EQ(Verdict::kFits, ledger.RequestBytes(&stalled, 20 * kMiB).verdict);
  ledger.Parked(&stalled, 16 * kMiB);
  ledger.Opened(&asker, 65401);
  const VxMemoryLedger::Decision d = ledger.RequestBytes(&asker, 64 * 1024);
  ASSERT_EQ(Verdict::kGiveWay, d.verdict);
  ASSERT_EQ(std::vector<VxMemoryLedger::Key>{&stalled}, d.give_way);
  EXPECT_TRUE(ledger.Of(&stalled).going);
  // Before the pool closes it, another asks: not granted on the same room.
  ledger.Opened(&next, 65402);
  EXPECT_EQ(Verdict::kWaits, ledger.RequestBytes(&next, 64 * 1024).verdict);
  // A worker took it meanwhile: it is told it goes.
  EXPECT_FALSE(ledger.InHand(&stalled));
  ledger.Closed(&stalled);
  EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&next}, ledger.RoomGranted().shares);
  EXPECT_EQ(128u * 1024, ledger.Held());
  EXPECT_TRUE(ledger.InHand(&next));
}

// The workers take up whole requests in the turn's order: root's within its
// eighth, then those of accounts within their part, one account after
// another, and last an account's past its part, whatever order they came in.
TEST(VxMemoryLedger, WorkersTakeUpRequestsInTurn) {
  VxMemoryLedger ledger;
  ledger.SetBudget(64 * kMiB, 32 * kMiB);
  ledger.SetShares(50, 50);
  int past = 0, first = 0, second = 0, also_first = 0, root = 0;
  const std::pair<int*, std::uint64_t> opened[] = {
      {&past, 1000}, {&first, 1001}, {&second, 1002}, {&also_first, 1001}, {&root, kRoot}};
  for (const auto& o : opened) ledger.Opened(o.first, o.second);
  // Alone, 1000 has room past its part for an answer made in 40 MiB.
  ASSERT_EQ(Verdict::kFits, ledger.RequestWhole(&past, 1, 40 * kMiB, 0).verdict);
  for (int* c : {&first, &second, &also_first, &root})
    ASSERT_EQ(Verdict::kFits, ledger.RequestWhole(c, 2, 1 * kMiB, 0).verdict);
  std::vector<VxMemoryLedger::Key> queued{&past, &first, &also_first, &second, &root};
  std::vector<VxMemoryLedger::Key> served;
  while (!queued.empty()) {
    const std::size_t i = ledger.NextServed(queued);
    ASSERT_LT(i, queued.size());
    served.push_back(queued[i]);
    queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(i));
  }
  EXPECT_EQ((std::vector<VxMemoryLedger::Key>{&root, &first, &second, &also_first, &past}), served);
}

}  // namespace ledger_test

namespace ledger_test {

// The edges of the rules, each where a slip of one comparison shows.
TEST(VxMemoryLedger, EdgesOfTheRules) {
  const std::uint64_t kBudget = 1 * kMiB;
  std::int64_t clock = 0;
  const auto fresh = [&clock](VxMemoryLedger& l) {
    l.SetClock([&clock] { return clock; });
    l.SetBudget(kBudget, kBudget / 2);
    l.SetShares(50, 50);
  };
  int a = 0, b = 0, c = 0;
  {
    SCOPED_TRACE("what brings the memory held to the budget exactly fits");
    VxMemoryLedger l;
    fresh(l);
    l.Opened(&a, kRoot);
    l.Opened(&b, kRoot);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&a, kBudget - 4096).verdict);
    EXPECT_EQ(Verdict::kFits, l.RequestBytes(&b, 4096).verdict);
    EXPECT_EQ(Verdict::kWaits, l.RequestBytes(&b, 4097).verdict);
  }
  {
    SCOPED_TRACE("an account's part held exactly is within it");
    VxMemoryLedger l;
    fresh(l);
    l.Opened(&a, 1000);
    l.Opened(&b, 1000);
    const std::uint64_t part = l.Shares().MemoryPart(1000);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&a, part - 4096).verdict);
    EXPECT_EQ(Verdict::kFits, l.RequestBytes(&b, 4096).verdict);
    EXPECT_EQ(Verdict::kWaits, l.RequestBytes(&b, 4097).verdict);
  }
  {
    SCOPED_TRACE("an account holding exactly its part does not give way");
    VxMemoryLedger l;
    fresh(l);
    l.Opened(&a, 1000);
    l.Opened(&b, 1001);
    // Its part beside 1001 asking: both counted.
    const std::uint64_t part = l.Shares().MemoryPart(1000, 1001);
    // 1000 holds its part exactly in an answer left unread past its time.
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(&a, 1, part, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(&a, part, 0).verdict);
    clock = VxMemoryLedger::kTaking;
    // 1001, within its part, asks room past the budget but for 1000's.
    l.Opened(&c, kRoot);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&c, kBudget - part - 100000).verdict);
    ASSERT_LE(200000u, l.Shares().MemoryPart(1001));
    const VxMemoryLedger::Decision d = l.RequestWhole(&b, 2, 200000, 0);
    EXPECT_EQ(Verdict::kWaits, d.verdict);
    EXPECT_TRUE(d.give_way.empty());
    // Root past its eighth has none give way as it asks; first in turn, once
    // it has waited a second, it has the answer not taken give way.
    l.RequestFailed(&b);
    ASSERT_EQ(Verdict::kWaits, l.RequestBytes(&c, kBudget - part + 100000).verdict);
    clock = 2 * VxMemoryLedger::kTaking;
    const VxMemoryLedger::Grants g = l.RoomGranted();
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&a}, g.give_way);
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&c}, g.shares);
    clock = 0;
  }
  {
    SCOPED_TRACE("the first in turn has more give way once a second at most");
    VxMemoryLedger l;
    fresh(l);
    int x = 0;
    l.Opened(&a, 1000);
    l.Opened(&x, 1003);
    l.Opened(&b, 1001);
    l.Opened(&c, 1002);
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(&a, 1, 400000, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(&a, 400000, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(&x, 1, 300000, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(&x, 300000, 0).verdict);
    // Two accounts past their part wait, none giving way to them as they
    // ask.
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&b, 2, 500000, 0).verdict);
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&c, 3, 400000, 0).verdict);
    clock = VxMemoryLedger::kTaking;
    VxMemoryLedger::Grants g = l.RoomGranted();
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&a}, g.give_way);
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&b}, g.whole);
    l.Closed(&a);
    // The next first in turn has waited its second too, but waits for the
    // next second.
    clock = VxMemoryLedger::kTaking + 1;
    g = l.RoomGranted();
    EXPECT_TRUE(g.give_way.empty() && g.whole.empty());
    EXPECT_EQ(2 * VxMemoryLedger::kTaking, l.NextTurn());
    clock = 2 * VxMemoryLedger::kTaking;
    g = l.RoomGranted();
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&x}, g.give_way);
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&c}, g.whole);
    clock = 0;
  }
  for (const bool other_between : {false, true}) {
    SCOPED_TRACE(other_between ? "a later request of an account past its part never goes before another account's"
                               : "a later request of an account past its part goes before its own account's");
    VxMemoryLedger l;
    fresh(l);
    int r1 = 0, r2 = 0, k = 0, w = 0, o = 0;
    l.Opened(&a, 1000);
    l.Opened(&b, 1001);
    l.Opened(&r1, kRoot);
    l.Opened(&r2, kRoot);
    l.Opened(&k, 1002);
    l.Opened(&w, 1002);
    l.Opened(&o, 1003);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&a, 4096).verdict);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&b, 4096).verdict);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&r1, 500000).verdict);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&r2, 300000).verdict);
    // 1002's first request, past its part and the budget, waits; 1003's too.
    const std::uint64_t small = 320000;
    ASSERT_LT(l.Shares().MemoryPart(1002), small);
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&k, 1, 600000, 0).verdict);
    if (other_between) {
      ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&o, 2, small, 0).verdict);
    }
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&w, 3, small, 0).verdict);
    if (!other_between) {
      ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&o, 2, small, 0).verdict);
    }
    // Room comes back for one small answer, not for 1002's first.
    l.RequestDone(&r2, false);
    const VxMemoryLedger::Grants g = l.RoomGranted();
    EXPECT_TRUE(g.give_way.empty());
    EXPECT_EQ(other_between ? std::vector<VxMemoryLedger::Key>() : std::vector<VxMemoryLedger::Key>{&w}, g.whole);
  }
  {
    SCOPED_TRACE("a share waiting is granted once the room comes back, and may wait on meanwhile");
    VxMemoryLedger l;
    fresh(l);
    l.Opened(&a, kRoot);
    l.Opened(&b, 1000);
    l.Opened(&c, 1001);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&a, kBudget - 4096).verdict);
    ASSERT_EQ(Verdict::kWaits, l.RequestBytes(&b, 100000).verdict);
    l.Parked(&b, 100);
    // Root's share will come back: the waiter may wait on.
    EXPECT_TRUE(l.MayWaitOn(&b));
    // A whole request waiting for room for its answer does not.
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&c, 3, 200000, 0).verdict);
    EXPECT_FALSE(l.MayWaitOn(&c));
    // Not waiting: nothing holds it.
    EXPECT_TRUE(l.MayWaitOn(&a));
    l.RequestDone(&a, false);
    const VxMemoryLedger::Grants g = l.RoomGranted();
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&b}, g.shares);
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&c}, g.whole);
    EXPECT_TRUE(g.give_way.empty());
    EXPECT_EQ(100000u + 200000u, l.Held());
  }
  {
    SCOPED_TRACE("shares waiting only on each other's memory do not wait on");
    VxMemoryLedger l;
    fresh(l);
    l.Opened(&a, 1000);
    l.Opened(&b, 1000);
    const std::uint64_t part = l.Shares().MemoryPart(1000);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&a, part - 8192).verdict);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&b, 8192).verdict);
    // Both wait for more: their account's memory is theirs alone.
    ASSERT_EQ(Verdict::kWaits, l.RequestBytes(&a, part).verdict);
    ASSERT_EQ(Verdict::kWaits, l.RequestBytes(&b, 16384).verdict);
    EXPECT_FALSE(l.MayWaitOn(&a));
    EXPECT_FALSE(l.MayWaitOn(&b));
  }
  {
    SCOPED_TRACE("the first in turn, once it waited a second, has an answer within its part not taken give way");
    VxMemoryLedger l;
    fresh(l);
    l.Opened(&a, 1000);
    l.Opened(&b, 1001);
    const std::uint64_t answer = 400000;
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(&a, 1, answer, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(&a, answer, 0).verdict);
    ASSERT_LE(answer, l.Shares().MemoryPart(1000));
    // 1001 asks past its part: none gives way to it as it comes.
    const VxMemoryLedger::Decision d = l.RequestWhole(&b, 2, kBudget - answer + 1, 0);
    ASSERT_EQ(Verdict::kWaits, d.verdict);
    clock = VxMemoryLedger::kTaking - 1;
    VxMemoryLedger::Grants g = l.RoomGranted();
    EXPECT_TRUE(g.give_way.empty() && g.whole.empty());
    // The client of 1000 takes some: its answer is its own a second more.
    l.BytesSent(&a, clock);
    clock = VxMemoryLedger::kTaking;
    g = l.RoomGranted();
    EXPECT_TRUE(g.give_way.empty() && g.whole.empty());
    // The next turn is when it has taken nothing for a second.
    EXPECT_EQ(2 * VxMemoryLedger::kTaking - 1, l.NextTurn());
    clock = 2 * VxMemoryLedger::kTaking - 1;
    g = l.RoomGranted();
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&a}, g.give_way);
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&b}, g.whole);
    clock = 0;
  }
  {
    SCOPED_TRACE("a waiter within its part by what it holds, past it by what it waits for, gives way");
    VxMemoryLedger l;
    fresh(l);
    int r = 0;
    l.Opened(&a, 1000);
    l.Opened(&b, 1001);
    l.Opened(&r, kRoot);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&a, 400 * kKiB).verdict);
    ASSERT_EQ(Verdict::kFits, l.RequestBytes(&r, 500 * kKiB).verdict);
    // 1000 holds 400 KiB, within its part beside 1001 (458 KiB), and waits
    // for 300 KiB more of answer room.
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&a, 1, 300 * kKiB, 400 * kKiB).verdict);
    l.Parked(&a, 100);
    ASSERT_GE(l.Shares().MemoryPart(1000, 1001), 400 * kKiB);
    const VxMemoryLedger::Decision d = l.RequestBytes(&b, 200 * kKiB);
    ASSERT_EQ(Verdict::kGiveWay, d.verdict);
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&a}, d.give_way);
  }
  for (const bool lower_first : {true, false}) {
    SCOPED_TRACE(lower_first ? "of two accounts equally far past their part, the answer taken longest ago goes (1000's)"
                             : "of two accounts equally far past their part, the answer taken longest ago goes (1001's)");
    VxMemoryLedger l;
    fresh(l);
    l.Opened(&a, 1000);
    l.Opened(&b, 1001);
    l.Opened(&c, 1002);
    // Each holds an equal answer left unread; the one made first was taken
    // from longest ago.
    VxMemoryLedger::Key first = lower_first ? &a : &b, then = lower_first ? &b : &a;
    clock = 0;
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(first, 1, 440 * kKiB, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(first, 440 * kKiB, clock).verdict);
    clock = 1000;
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(then, 2, 440 * kKiB, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(then, 440 * kKiB, clock).verdict);
    clock = 2 * VxMemoryLedger::kTaking;
    ASSERT_LT(l.Shares().MemoryPart(1000, 1002), 440 * kKiB);
    // 1002, within its part, asks room that one of them makes.
    const VxMemoryLedger::Decision d = l.RequestWhole(&c, 3, 200 * kKiB, 0);
    ASSERT_EQ(Verdict::kGiveWay, d.verdict);
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{first}, d.give_way);
    clock = 0;
  }
  {
    // 1000's answer past its part, made at 0; 1001, within its part, asks
    // room it holds. Its client was seen taking some (by the system, or by
    // what was sent) at `took`, or never (-1).
    struct row_t {
      std::int64_t took;
      bool sent;
      std::int64_t asked;
      bool gives;
    } rows[] = {
        {-1, false, VxMemoryLedger::kTaking, true},
        {500000, false, VxMemoryLedger::kTaking, false},
        {500000, true, VxMemoryLedger::kTaking, false},
        {500000, false, 1500000, true},
        {1200000, false, 2 * VxMemoryLedger::kTaking - 1, false},
        {1200000, true, 2 * VxMemoryLedger::kTaking - 1, false},
        {1200000, false, 2 * VxMemoryLedger::kTaking, true},
    };
    for (const row_t& row : rows) {
      SCOPED_TRACE("an answer its client took some of in the last second stays until two seconds after it is made: "
                   "took " + std::to_string(row.took) + (row.sent ? " (sent)" : "") + ", asked " +
                   std::to_string(row.asked));
      VxMemoryLedger l;
      fresh(l);
      std::int64_t seen = -1;
      if (!row.sent) l.SetOnTaking([&seen](VxMemoryLedger::Key) { return seen; });
      l.Opened(&a, 1000);
      l.Opened(&b, 1001);
      clock = 0;
      ASSERT_EQ(Verdict::kFits, l.RequestWhole(&a, 1, 700 * kKiB, 0).verdict);
      ASSERT_EQ(Verdict::kFits, l.AnswerMade(&a, 700 * kKiB, 0).verdict);
      clock = row.took;
      if (row.sent) l.BytesSent(&a, clock);
      seen = row.took;
      clock = row.asked;
      const VxMemoryLedger::Decision d = l.RequestWhole(&b, 2, 300 * kKiB, 0);
      EXPECT_EQ(row.gives ? std::vector<VxMemoryLedger::Key>{&a} : std::vector<VxMemoryLedger::Key>{}, d.give_way);
      clock = 0;
    }
  }
  {
    SCOPED_TRACE("parts grow as the accounts that give way come to hold nothing");
    VxMemoryLedger l;
    fresh(l);
    int s[4] = {}, r = 0;
    const std::uint64_t accounts[4] = {1002, 1001, 1000, 1004};
    const std::uint64_t held[4] = {260 * kKiB, 240 * kKiB, 100 * kKiB, 100 * kKiB};
    for (int i = 0; i < 4; ++i) {
      l.Opened(&s[i], accounts[i]);
      ASSERT_EQ(Verdict::kFits, l.RequestBytes(&s[i], held[i]).verdict) << i;
      l.Parked(&s[i], 100);
    }
    // Among four accounts (229 KiB each) 1002 and 1001 are past their
    // parts; once 1002's stalled request goes, among three (305 KiB) 1001 is
    // within its own, and its request stays: root's 700 KiB waits.
    ASSERT_LT(l.Shares().MemoryPart(1001), 240 * kKiB);
    l.Opened(&r, kRoot);
    const VxMemoryLedger::Decision d = l.RequestBytes(&r, 700 * kKiB);
    EXPECT_EQ(Verdict::kWaits, d.verdict);
    EXPECT_TRUE(d.give_way.empty());
  }
  {
    SCOPED_TRACE("one made only alone holds back those past their part, not those within it");
    VxMemoryLedger l;
    fresh(l);
    int d = 0, e = 0;
    l.Opened(&a, 1000);
    l.Opened(&b, 1001);
    l.Opened(&c, 1002);
    l.Opened(&d, 1003);
    l.Opened(&e, kRoot);
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(&a, 1, 100000, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(&a, 100000, 0).verdict);
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&b, 2, kBudget + 1, 0).verdict);
    // Within its part, and root: they go on.
    EXPECT_EQ(Verdict::kFits, l.RequestWhole(&c, 3, 50000, 0).verdict);
    EXPECT_EQ(Verdict::kFits, l.RequestWhole(&e, 4, 50000, 0).verdict);
    // Past its part, though room is free for it: it waits its turn.
    const std::uint64_t past = l.Shares().MemoryPart(1003) + 1;
    ASSERT_LE(l.Held() + past, kBudget - kBudget / 8);
    EXPECT_EQ(Verdict::kWaits, l.RequestWhole(&d, 5, past, 0).verdict);
  }
  {
    SCOPED_TRACE("room that comes back behind root's made only alone goes to one within its part");
    VxMemoryLedger l;
    fresh(l);
    int d = 0;
    l.Opened(&a, 1000);
    l.Opened(&b, kRoot);
    l.Opened(&c, 1002);
    l.Opened(&d, 1003);
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(&a, 1, 300000, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.AnswerMade(&a, 300000, 0).verdict);
    ASSERT_EQ(Verdict::kFits, l.RequestWhole(&d, 2, 400000, 0).verdict);
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&b, 3, kBudget + 1, 0).verdict);
    ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&c, 4, 400000, 0).verdict);
    l.AnswerMade(&d, 0, 0);
    const VxMemoryLedger::Grants g = l.RoomGranted();
    EXPECT_EQ(std::vector<VxMemoryLedger::Key>{&c}, g.whole);
    EXPECT_TRUE(l.Waits(&b));
  }
  {
    // Root's answers left unread past its eighth: another account's ask
    // within its part has them give way, and root's waiter takes no turn
    // before it; within its eighth, root's answers stay.
    const std::uint64_t kBig = 256 * kMiB;
    struct row_t {
      const char* name;
      std::uint64_t root_answer;  // root's answers, each of this size
      int root_answers;
      // Other accounts' answers: the account, how many, of what size.
      std::vector<std::tuple<std::uint64_t, int, std::uint64_t>> others;
      bool root_waits;
      bool root_gives;
    } rows[] = {
        {"root holding fifteen 14 MiB answers unread, its waiter queued", 14 * kMiB, 15,
         {{65533, 1, 14 * kMiB}, {65534, 1, 14 * kMiB}, {65535, 1, 18 * kMiB}}, true, true},
        {"root holding its eighth exactly", 16 * kMiB, 2, {{65533, 1, 150 * kMiB}, {65534, 1, 74 * kMiB}}, false,
         false},
    };
    for (const row_t& row : rows) {
      SCOPED_TRACE(row.name);
      VxMemoryLedger l;
      clock = 0;
      l.SetClock([&clock] { return clock; });
      l.SetBudget(kBig, kBig / 4);
      l.SetShares(50, 50);
      std::deque<int> conns;
      std::vector<VxMemoryLedger::Key> roots;
      std::uint64_t request = 0;
      const auto answer = [&](std::uint64_t account, std::uint64_t bytes) {
        conns.emplace_back();
        VxMemoryLedger::Key k = &conns.back();
        l.Opened(k, account);
        ASSERT_EQ(Verdict::kFits, l.RequestWhole(k, ++request, bytes, 0).verdict);
        ASSERT_EQ(Verdict::kFits, l.AnswerMade(k, bytes, 0).verdict);
        if (account == kRoot) roots.push_back(k);
      };
      for (int i = 0; i < row.root_answers; ++i) ASSERT_NO_FATAL_FAILURE(answer(kRoot, row.root_answer));
      for (const auto& o : row.others)
        for (int i = 0; i < std::get<1>(o); ++i) ASSERT_NO_FATAL_FAILURE(answer(std::get<0>(o), std::get<2>(o)));
      // The budget is held whole.
      ASSERT_EQ(kBig, l.Held());
      if (row.root_waits) {
        conns.emplace_back();
        l.Opened(&conns.back(), kRoot);
        ASSERT_EQ(Verdict::kWaits, l.RequestWhole(&conns.back(), ++request, 14 * kMiB, 0).verdict);
      }
      // Past every answer's second, none of them read from.
      clock = 2 * VxMemoryLedger::kTaking;
      conns.emplace_back();
      VxMemoryLedger::Key asker = &conns.back();
      l.Opened(asker, 65532);
      const VxMemoryLedger::Decision d = l.RequestWhole(asker, ++request, 1 * kMiB, 0);
      ASSERT_EQ(Verdict::kGiveWay, d.verdict);
      ASSERT_EQ(1u, d.give_way.size());
      EXPECT_EQ(row.root_gives, std::find(roots.begin(), roots.end(), d.give_way[0]) != roots.end());
    }
    clock = 0;
  }
}

}  // namespace ledger_test
