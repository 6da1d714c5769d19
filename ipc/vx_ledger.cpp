#include "ipc/vx_ledger.h"

#include <algorithm>
#include <map>

namespace vexil {
namespace ipc {

namespace {

const std::uint64_t kNoBound = ~std::uint64_t(0);

}  // namespace

VxMemoryLedger::VxMemoryLedger() {}

void VxMemoryLedger::SetShares(unsigned connections_percent, unsigned memory_percent) {
  m_shares.SetShares(connections_percent, memory_percent);
}

void VxMemoryLedger::SetBudget(std::uint64_t memory, std::uint64_t largest_share) {
  m_shares.SetBudget(memory, largest_share);
}

void VxMemoryLedger::Opened(Key c, std::uint64_t account) {
  conn_t& conn = m_conns[c];
  conn = conn_t();
  conn.account = account;
  m_shares.Opened(account);
}

std::uint64_t VxMemoryLedger::Closed(Key c) {
  const auto it = m_conns.find(c);
  if (it == m_conns.end()) return 0;
  conn_t& conn = it->second;
  const std::uint64_t freed = conn.held();
  charge(conn, &conn_t::share, -static_cast<std::int64_t>(conn.share));
  charge(conn, &conn_t::reserve, -static_cast<std::int64_t>(conn.reserve));
  charge(conn, &conn_t::answer, -static_cast<std::int64_t>(conn.answer));
  m_shares.Closed(conn.account);
  m_conns.erase(it);
  return freed;
}

void VxMemoryLedger::Clear() {
  m_conns.clear();
  m_waiters.clear();
  m_shares.Clear();
}

void VxMemoryLedger::Parked(Key c, std::size_t progress) {
  const auto it = m_conns.find(c);
  if (it == m_conns.end()) return;
  it->second.idle = true;
  it->second.progress = progress;
}

void VxMemoryLedger::InHand(Key c) {
  const auto it = m_conns.find(c);
  if (it != m_conns.end()) it->second.idle = false;
}

void VxMemoryLedger::charge(conn_t& c, std::uint64_t conn_t::*field, std::int64_t bytes) {
  if (bytes == 0) return;
  c.*field += static_cast<std::uint64_t>(bytes);
  m_shares.Charge(c.account, bytes);
  if (bytes < 0 && m_on_freed) m_on_freed(static_cast<std::uint64_t>(-bytes), !m_waiters.empty());
}

void VxMemoryLedger::wait(Key key, conn_t& c) {
  if (!c.waiting) m_waiters.push_back(key);
  c.waiting = true;
}

VxMemoryLedger::fit_t VxMemoryLedger::fits(const conn_t& c, std::uint64_t more, std::uint64_t bound) const {
  if (c.account != VxSharePolicy::kRoot) {
    // An account holding nothing else may take one share or answer past
    // its part.
    const std::uint64_t held = m_shares.Held(c.account);
    if (held + more > m_shares.MemoryPart(c.account) && held != c.held()) return fit_t::kPastPart;
  }
  const std::uint64_t held = m_shares.Held();
  // Nothing else held: one connection may take more than the budget.
  if (held + more <= bound || held == c.held()) return fit_t::kFits;
  return fit_t::kPastBound;
}

std::vector<VxMemoryLedger::Key> VxMemoryLedger::give_way_for(Key key, const conn_t& c, std::uint64_t more,
                                                              std::uint64_t bound, bool own_answers) const {
  struct candidate_t {
    Key key;
    bool answer;
    std::int64_t order;
    std::uint64_t held;
    bool operator<(const candidate_t& o) const {
      // A stalled request before an answer; the request read least, the
      // answer taken from longest ago.
      if (answer != o.answer) return !answer;
      return order != o.order ? order < o.order : key < o.key;
    }
  };
  std::map<std::uint64_t, std::vector<candidate_t>> by_account;
  for (const auto& e : m_conns) {
    const conn_t& o = e.second;
    if (e.first == key || o.held() == 0) continue;
    const bool answer = o.kept && o.answer > 0;
    const bool stalled = !answer && o.idle && o.share > 0 && o.reserve == 0 &&
                         !(m_on_its_way && m_on_its_way(e.first));
    if (!answer && !stalled) continue;
    if (o.account == c.account && !(own_answers && answer)) continue;
    by_account[o.account].push_back(
        {e.first, answer, answer ? o.taken : static_cast<std::int64_t>(o.progress), o.held()});
  }
  // The first to go at the back.
  for (auto& a : by_account)
    std::sort(a.second.begin(), a.second.end(), [](const candidate_t& x, const candidate_t& y) { return y < x; });
  std::map<std::uint64_t, std::uint64_t> held;
  for (const auto& a : by_account) held[a.first] = m_shares.Held(a.first);
  held[c.account] = m_shares.Held(c.account);
  std::uint64_t total = m_shares.Held();
  const std::uint64_t own = c.held();
  std::vector<Key> order;
  for (;;) {
    if (total + more <= bound || total == own) return order;
    // The account holding most gives way; on a tie, the asking one. The
    // asking connection's own request is not counted: an account asking
    // with nothing else held is the one holding least.
    std::uint64_t victim = c.account;
    std::uint64_t most = held[c.account] - own;
    for (const auto& a : by_account)
      if (a.first != c.account && !a.second.empty() && held[a.first] > most) {
        victim = a.first;
        most = held[a.first];
      }
    auto& listed = by_account[victim];
    if (listed.empty()) return std::vector<Key>();
    const candidate_t gone = listed.back();
    listed.pop_back();
    held[victim] -= gone.held;
    total -= gone.held;
    order.push_back(gone.key);
  }
}

VxMemoryLedger::Decision VxMemoryLedger::RequestBytes(Key key, std::uint64_t want) {
  Decision d;
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return d;
  conn_t& c = it->second;
  if (want <= c.share) return d;
  const std::uint64_t more = want - c.share;
  switch (fits(c, more, m_shares.ShareBound())) {
    case fit_t::kFits:
      break;
    case fit_t::kPastPart:
      c.wanted = want;
      wait(key, c);
      d.verdict = Verdict::kWaits;
      return d;
    case fit_t::kPastBound:
      // Its own account's answers not taken give way too: its requests on
      // their way are not stalled for their sake.
      d.give_way = give_way_for(key, c, more, m_shares.ShareBound(), true);
      if (d.give_way.empty()) {
        c.wanted = want;
        wait(key, c);
        d.verdict = Verdict::kWaits;
        return d;
      }
      d.verdict = Verdict::kGiveWay;
      break;
  }
  charge(c, &conn_t::share, static_cast<std::int64_t>(more));
  c.waiting = false;
  return d;
}

std::uint64_t VxMemoryLedger::answer_need(const conn_t& c) const {
  return std::max(c.making, m_shares.AnswerEstimate(c.account, c.request));
}

VxMemoryLedger::Decision VxMemoryLedger::RequestWhole(Key key, std::uint64_t request, std::uint64_t making,
                                                      std::uint64_t keep) {
  Decision d;
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return d;
  conn_t& c = it->second;
  // Of its share, what it still takes: its buffer, what it decodes into and
  // the copy its handler is given.
  if (c.share > keep) charge(c, &conn_t::share, -static_cast<std::int64_t>(c.share - keep));
  c.request = request;
  c.making = making;
  c.wanted = 0;
  const std::uint64_t need = answer_need(c);
  if (need <= c.reserve) return d;
  const std::uint64_t more = need - c.reserve;
  switch (fits(c, more, m_shares.Budget())) {
    case fit_t::kFits:
      break;
    case fit_t::kPastPart:
      c.gated = true;
      wait(key, c);
      d.verdict = Verdict::kWaits;
      return d;
    case fit_t::kPastBound:
      // Not its own account's answers left unread: this request's answer
      // would take their room only to be left in turn.
      d.give_way = give_way_for(key, c, more, m_shares.Budget(), false);
      if (d.give_way.empty()) {
        c.gated = true;
        wait(key, c);
        d.verdict = Verdict::kWaits;
        return d;
      }
      d.verdict = Verdict::kGiveWay;
      break;
  }
  charge(c, &conn_t::reserve, static_cast<std::int64_t>(more));
  c.gated = c.waiting = false;
  return d;
}

VxMemoryLedger::Grants VxMemoryLedger::RoomGranted() {
  Grants g;
  std::vector<Key> waiters;
  std::vector<std::uint64_t> accounts;
  for (const Key key : m_waiters) {
    const auto it = m_conns.find(key);
    if (it == m_conns.end() || !it->second.waiting) continue;
    if (std::find(waiters.begin(), waiters.end(), key) != waiters.end()) continue;
    waiters.push_back(key);
    accounts.push_back(it->second.account);
  }
  const std::vector<std::size_t> order = VxSharePolicy::TurnOrder(accounts, m_turn);
  // Requests on their way first: their memory comes back once they are
  // served. Answers to be made wait for what is left: theirs stays as long
  // as their clients leave them.
  for (const std::size_t i : order) {
    conn_t& c = m_conns.find(waiters[i])->second;
    if (c.gated) continue;
    const std::uint64_t more = c.wanted > c.share ? c.wanted - c.share : 0;
    if (fits(c, more, m_shares.ShareBound()) != fit_t::kFits) continue;
    charge(c, &conn_t::share, static_cast<std::int64_t>(more));
    c.waiting = false;
    g.shares.push_back(waiters[i]);
    m_turn = accounts[i];
  }
  for (const std::size_t i : order) {
    conn_t& c = m_conns.find(waiters[i])->second;
    if (!c.gated) continue;
    const std::uint64_t need = answer_need(c);
    const std::uint64_t more = need > c.reserve ? need - c.reserve : 0;
    const fit_t f = fits(c, more, m_shares.Budget());
    if (f == fit_t::kPastPart) continue;
    if (f == fit_t::kPastBound) {
      // Others' answers not taken may have come since it began to wait:
      // one waiter at a time has them give way.
      if (!g.give_way.empty()) continue;
      g.give_way = give_way_for(waiters[i], c, more, m_shares.Budget(), false);
      if (g.give_way.empty()) continue;
    }
    charge(c, &conn_t::reserve, static_cast<std::int64_t>(more));
    c.gated = c.waiting = false;
    g.whole.push_back(waiters[i]);
  }
  std::deque<Key> left;
  for (const Key key : waiters)
    if (m_conns.find(key)->second.waiting) left.push_back(key);
  m_waiters.swap(left);
  return g;
}

std::uint64_t VxMemoryLedger::RequestDone(Key key, bool keeps_share) {
  const auto it = m_conns.find(key);
  if (it == m_conns.end() || keeps_share) return 0;
  const std::uint64_t freed = it->second.share;
  charge(it->second, &conn_t::share, -static_cast<std::int64_t>(freed));
  return freed;
}

VxMemoryLedger::Decision VxMemoryLedger::AnswerMade(Key key, std::uint64_t bytes, std::int64_t now) {
  Decision d;
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return d;
  conn_t& c = it->second;
  if (bytes == 0) {
    // It went whole at once.
    charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
    m_shares.NoteAnswer(c.account, c.request, 0);
    return d;
  }
  // The same request of its account has as much reserved before its answer
  // is made next time, whether this one stays or goes: answers are not made
  // only to be dropped.
  m_shares.NoteAnswer(c.account, c.request, bytes);
  const std::uint64_t already = c.reserve + c.answer;
  if (bytes > already) {
    // Larger than the room it was made into: what it takes beyond that must
    // fit like any other memory.
    const std::uint64_t more = bytes - already;
    switch (fits(c, more, m_shares.Budget())) {
      case fit_t::kFits:
        break;
      case fit_t::kPastPart:
        // Its account's clients do not read what they asked for: this one
        // goes.
        charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
        d.verdict = Verdict::kDrop;
        return d;
      case fit_t::kPastBound:
        d.give_way = give_way_for(key, c, more, m_shares.Budget(), true);
        if (d.give_way.empty()) {
          charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
          d.verdict = Verdict::kDrop;
          return d;
        }
        d.verdict = Verdict::kGiveWay;
        break;
    }
  }
  // The room of its making becomes its own: a promise kept while its client
  // reads.
  charge(c, &conn_t::answer, static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(c.answer));
  charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
  c.kept = true;
  c.taken = now;
  // Waiters may have others' answers give way now.
  if (!m_waiters.empty() && m_on_freed) m_on_freed(0, true);
  return d;
}

void VxMemoryLedger::BytesSent(Key key, std::int64_t now) {
  const auto it = m_conns.find(key);
  if (it != m_conns.end()) it->second.taken = now;
}

void VxMemoryLedger::AnswerTaken(Key key) {
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return;
  conn_t& c = it->second;
  charge(c, &conn_t::answer, -static_cast<std::int64_t>(c.answer));
  c.kept = false;
  m_shares.NoteAnswer(c.account, c.request, 0);
}

void VxMemoryLedger::AnswerGivenUp(Key key) {
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return;
  conn_t& c = it->second;
  charge(c, &conn_t::answer, -static_cast<std::int64_t>(c.answer));
  charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
  c.kept = false;
}

void VxMemoryLedger::RequestFailed(Key key) {
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return;
  conn_t& c = it->second;
  charge(c, &conn_t::share, -static_cast<std::int64_t>(c.share));
  c.waiting = c.gated = false;
  c.wanted = 0;
}

VxMemoryLedger::View VxMemoryLedger::Of(Key key) const {
  View v;
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return v;
  const conn_t& c = it->second;
  v.account = c.account;
  v.share = c.share;
  v.reserve = c.reserve;
  v.answer = c.answer;
  v.wanted = c.wanted;
  v.waiting = c.waiting;
  v.gated = c.gated;
  v.kept = c.kept;
  v.idle = c.idle;
  return v;
}

bool VxMemoryLedger::Waits(Key key) const {
  const auto it = m_conns.find(key);
  return it != m_conns.end() && it->second.waiting;
}

bool VxMemoryLedger::MayWaitOn(Key key) const {
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return false;
  const conn_t& c = it->second;
  // A whole request waiting for room for its answer holds no longer than
  // the timeout, however many follow behind it.
  if (c.gated) return false;
  if (!c.waiting) return true;
  // Memory held by requests waiting for a share: a wait that only such
  // waits hold would never end.
  std::uint64_t stuck_account = 0, stuck_total = 0;
  for (const auto& e : m_conns)
    if (e.second.waiting && !e.second.gated) {
      stuck_total += e.second.held();
      if (e.second.account == c.account) stuck_account += e.second.held();
    }
  const std::uint64_t more = c.wanted > c.share ? c.wanted - c.share : 0;
  if (fits(c, more, kNoBound) == fit_t::kPastPart) return m_shares.Held(c.account) > stuck_account;
  return m_shares.Held() > stuck_total;
}

}  // namespace ipc
}  // namespace vexil
