#include "ipc/vx_ledger.h"

#include <algorithm>
#include <map>

namespace vexil {
namespace ipc {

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
  // A waiter that goes may have held back those behind it.
  if (conn.waiting && freed == 0 && m_on_freed) m_on_freed(0, true);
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
  m_worked.clear();
  m_served = 0;
  m_round = 1;
  m_shares.Clear();
}

void VxMemoryLedger::Parked(Key c, std::size_t progress) {
  const auto it = m_conns.find(c);
  if (it == m_conns.end()) return;
  it->second.idle = true;
  it->second.progress = progress;
}

bool VxMemoryLedger::InHand(Key c) {
  const auto it = m_conns.find(c);
  if (it == m_conns.end()) return true;
  it->second.idle = false;
  return !it->second.going;
}

void VxMemoryLedger::name_going(const std::vector<Key>& victims) {
  for (const Key key : victims) {
    const auto it = m_conns.find(key);
    if (it != m_conns.end()) it->second.going = true;
  }
}

void VxMemoryLedger::charge(conn_t& c, std::uint64_t conn_t::*field, std::int64_t bytes) {
  if (bytes == 0) return;
  const bool first = m_shares.Held(c.account) == 0;
  c.*field += static_cast<std::uint64_t>(bytes);
  m_shares.Charge(c.account, bytes);
  if (!m_on_freed) return;
  if (bytes < 0) {
    m_on_freed(static_cast<std::uint64_t>(-bytes), !m_waiters.empty());
    return;
  }
  // Turns may change: an account that comes to hold memory shrinks every
  // other's part, and one holding more may put its own waiters past theirs.
  if (m_waiters.empty()) return;
  bool turn = first;
  for (std::size_t i = 0; !turn && i < m_waiters.size(); ++i) {
    const auto w = m_conns.find(m_waiters[i]);
    turn = w != m_conns.end() && w->second.waiting && w->second.account == c.account;
  }
  if (turn) m_on_freed(0, true);
}

void VxMemoryLedger::wait(Key key, conn_t& c) {
  if (!c.waiting) {
    m_waiters.push_back(key);
    c.waits_since = now();
  }
  c.waiting = true;
}

std::int64_t VxMemoryLedger::now() const { return m_clock ? m_clock() : 0; }

bool VxMemoryLedger::within_part(std::uint64_t account, std::uint64_t held, std::uint64_t more) const {
  return held + more <= m_shares.MemoryPart(account);
}

VxMemoryLedger::fit_t VxMemoryLedger::fits(const conn_t& c, std::uint64_t more) const {
  const std::uint64_t mine = m_shares.Held(c.account);
  // An account holding nothing else may take one share or answer past its
  // part.
  if (c.account != VxSharePolicy::kRoot && !within_part(c.account, mine, more) && mine != c.held())
    return fit_t::kPastPart;
  const std::uint64_t held = m_shares.Held();
  // Nothing else held: one connection may take more than the budget.
  if (held == c.held()) return fit_t::kFits;
  if (held + more > m_shares.Budget()) return fit_t::kPastBound;
  // Root's reserve is no other account's.
  if (c.account != VxSharePolicy::kRoot && held - m_shares.Held(VxSharePolicy::kRoot) + more > unreserved())
    return fit_t::kPastBound;
  return fit_t::kFits;
}

std::uint64_t VxMemoryLedger::unreserved() const { return m_shares.Budget() - m_shares.Budget() / 8; }

bool VxMemoryLedger::past_part(std::uint64_t account, std::uint64_t beside, std::uint64_t more) const {
  return m_shares.Held(account) + more >
         (account == VxSharePolicy::kRoot ? m_shares.Budget() / 8 : m_shares.MemoryPart(account, beside));
}

bool VxMemoryLedger::may_have_give_way(const conn_t& c, std::uint64_t more, bool made) const {
  // Root's answer made past its room has others give way whatever root
  // holds; its requests, only within its eighth.
  if (c.account == VxSharePolicy::kRoot)
    return made || m_shares.Held(VxSharePolicy::kRoot) + more <= m_shares.Budget() / 8;
  return within_part(c.account, m_shares.Held(c.account), more);
}

std::vector<VxMemoryLedger::Key> VxMemoryLedger::give_way_for(Key key, const conn_t& c, std::uint64_t more,
                                                              const std::vector<Key>& granted, bool made,
                                                              bool head) const {
  std::vector<Key> order;
  if (!head && !may_have_give_way(c, more, made)) return order;
  const std::int64_t t = now();
  struct candidate_t {
    Key key;
    int kind;  // 0 a stalled request, 2 an answer not taken
    std::int64_t order;
    std::uint64_t held;
    std::uint64_t waits;  // what it waits for, a waiter
    bool operator<(const candidate_t& o) const {
      if (kind != o.kind) return kind < o.kind;
      return order != o.order ? order < o.order : key < o.key;
    }
  };
  std::map<std::uint64_t, std::vector<candidate_t>> by_account;
  for (const auto& e : m_conns) {
    const conn_t& o = e.second;
    // One already named to give way is promised to another asker.
    if (e.first == key || o.held() == 0 || o.going) continue;
    // When its client last took some of its answer: what the server sent,
    // or what the system saw it read of what was sent (asked only when it
    // decides).
    std::int64_t taken_at = -1;
    const auto read_at = [&] {
      if (taken_at < 0) taken_at = std::max(o.read_at, m_on_taking ? m_on_taking(e.first) : -1);
      return taken_at;
    };
    // An answer made past its room (none was reserved for it) has the
    // answers not taken give way, its own account's too, and in their first
    // second; else the asking account's own never gives way, nor root's
    // but as follows.
    const bool own = o.account == c.account;
    const bool of_root = o.account == VxSharePolicy::kRoot;
    if (!made && own) continue;
    if (made && !own && of_root) continue;
    // Root's memory gives way only to an account within its part, and only
    // down to root's eighth: its answers once their client took nothing for
    // a second, its requests as any other account's.
    if (!made && of_root && !(c.account != VxSharePolicy::kRoot &&
                              within_part(c.account, m_shares.Held(c.account), more) &&
                              (!(o.kept && o.answer > 0) || (o.share == 0 && t - read_at() >= kTaking))))
      continue;
    if (std::find(granted.begin(), granted.end(), e.first) != granted.end()) continue;
    int kind;
    std::int64_t at;
    if (o.kept && o.answer > 0 && o.share == 0) {
      // Its client has had its time to take it as it comes; to the head
      // other than root, one of an account within its part gives way only
      // once its client has taken nothing of it for as long.
      if (!made && t - o.kept_at < kTaking) continue;
      // One its client is still taking stays its second more, whatever its
      // account holds: a client may read slowly at first.
      if (!made && t - o.kept_at < kTakingLonger && t - read_at() < kTaking) continue;
      if (!made && head && c.account != VxSharePolicy::kRoot && t - read_at() < kTaking &&
          !past_part(o.account, c.account))
        continue;
    }
    if (o.kept && o.answer > 0 && o.share == 0) {
      kind = 2;
      at = o.taken;
    } else if (o.idle && o.share > 0 && o.reserve == 0 && o.answer == 0 &&
               (o.waiting || !(m_on_its_way && m_on_its_way(e.first)))) {
      // A stalled request, or one waiting for more, of an account past its
      // part beside the asking one. A waiter is judged with what it waits
      // for: one that would take its account past its part would hold its
      // share only to wait, and others with it.
      if (own || !past_part(o.account, c.account, o.waiting ? wanted_more(o) : 0)) continue;
      kind = 0;
      at = static_cast<std::int64_t>(o.progress);
    } else {
      continue;
    }
    by_account[o.account].push_back({e.first, kind, at, o.held(), kind == 0 && o.waiting ? wanted_more(o) : 0});
  }
  for (auto& a : by_account)
    std::sort(a.second.begin(), a.second.end(), [](const candidate_t& x, const candidate_t& y) { return y < x; });
  // What an account holds, with what its waiters that may give way wait
  // for: it is past its part by both.
  std::map<std::uint64_t, std::uint64_t> held, waits;
  for (const auto& a : by_account) {
    held[a.first] = m_shares.Held(a.first);
    for (const candidate_t& x : a.second) waits[a.first] += x.waits;
  }
  std::uint64_t total = m_shares.Held();
  std::uint64_t others = total - m_shares.Held(VxSharePolicy::kRoot);
  const bool root = c.account == VxSharePolicy::kRoot;
  const std::uint64_t budget = m_shares.Budget();
  // Parts grow as accounts that give way come to hold nothing.
  std::size_t holders = m_shares.MemoryHolders(c.account);
  for (;;) {
    const bool fit = total == c.held() ||
                     (total + more <= budget && (root || others + more <= unreserved()));
    if (fit) return order;
    // The account furthest past its part gives way; to root, any other
    // account, to an account within its part, only those past theirs.
    std::uint64_t victim = 0;
    bool found = false;
    std::int64_t furthest = 0;
    const candidate_t* next = nullptr;
    for (auto& a : by_account) {
      if (a.second.empty()) continue;
      // To another account, root is past its part by what it holds beyond
      // its eighth, and gives way only down to it.
      const bool eighth = !made && a.first == VxSharePolicy::kRoot;
      const std::uint64_t part = eighth ? m_shares.Budget() / 8
                                 : a.first == VxSharePolicy::kRoot ? m_shares.Budget()
                                                                   : m_shares.MemoryPartAmong(holders);
      const std::int64_t past =
          static_cast<std::int64_t>(held[a.first] + waits[a.first]) - static_cast<std::int64_t>(part);
      if (eighth && past <= 0) continue;
      if (past <= 0 && !(made && a.first == c.account)) {
        if (!root && !head) continue;
        // To root or the head, an account within its part gives only answers
        // its client does not take; its requests stay.
        a.second.erase(std::remove_if(a.second.begin(), a.second.end(),
                                      [](const candidate_t& x) { return x.kind != 2; }),
                       a.second.end());
        if (a.second.empty()) continue;
      }
      // Of accounts equally far past, the one whose next is first in the
      // order above goes.
      if (!found || past > furthest || (past == furthest && a.second.back() < *next)) {
        victim = a.first;
        next = &a.second.back();
        furthest = past;
        found = true;
      }
    }
    if (!found) return std::vector<Key>();
    auto& listed = by_account[victim];
    const candidate_t gone = listed.back();
    listed.pop_back();
    held[victim] -= gone.held;
    waits[victim] -= gone.waits;
    if (held[victim] == 0 && victim != VxSharePolicy::kRoot && victim != c.account && holders > 1) --holders;
    total -= gone.held;
    if (victim != VxSharePolicy::kRoot) others -= gone.held;
    order.push_back(gone.key);
  }
}

VxMemoryLedger::Decision VxMemoryLedger::decide(Key key, conn_t& c, std::uint64_t more) {
  Decision d;
  if (more == 0) return d;
  // No overtaking: room that came back is kept for those that wait before
  // it (root's first, then those within their part), but for one already
  // holding some: its memory comes back once it is served.
  if (!c.waiting && c.held() == 0 && ahead(c, more)) {
    d.verdict = Verdict::kWaits;
    return d;
  }
  switch (fits(c, more)) {
    case fit_t::kFits:
      return d;
    case fit_t::kPastPart:
      d.verdict = Verdict::kWaits;
      return d;
    case fit_t::kPastBound:
      d.give_way = give_way_for(key, c, more, std::vector<Key>());
      d.verdict = d.give_way.empty() ? Verdict::kWaits : Verdict::kGiveWay;
      name_going(d.give_way);
      return d;
  }
  return d;
}

bool VxMemoryLedger::alone(const conn_t& c, std::uint64_t more) const {
  return c.held() + more > (c.account == VxSharePolicy::kRoot ? m_shares.Budget() : unreserved());
}

int VxMemoryLedger::rank(const conn_t& c, std::uint64_t more) const {
  // Root's waiter goes first within root's eighth; past it, root is past its
  // part, and takes no one's turn.
  if (c.account == VxSharePolicy::kRoot)
    return m_shares.Held(VxSharePolicy::kRoot) + more <= m_shares.Budget() / 8 ? 0 : 2;
  return within_part(c.account, m_shares.Held(c.account), more) ? 1 : 3;
}

bool VxMemoryLedger::ahead(const conn_t& c, std::uint64_t more) const {
  const int mine = rank(c, more);
  for (const Key k : m_waiters) {
    const auto it = m_conns.find(k);
    if (it == m_conns.end() || !it->second.waiting || it->second.going || &it->second == &c) continue;
    const std::uint64_t wants = wanted_more(it->second);
    // One waiting for its own account's memory holds no one else's turn;
    // one that goes only alone, none of root's or of those within their
    // part.
    if (fits(it->second, wants) == fit_t::kPastPart) continue;
    if (alone(it->second, wants) && mine < 2) continue;
    const int theirs = rank(it->second, wants);
    // Within an account past its part, a later request may go before its
    // own account's earlier ones: none of them is promised anything.
    if (it->second.account == c.account && mine >= 2 && theirs >= 2) continue;
    if (theirs <= mine) return true;
  }
  return false;
}

std::uint64_t VxMemoryLedger::wanted_more(const conn_t& c) const {
  if (c.gated) {
    const std::uint64_t need = answer_need(c);
    return need > c.reserve ? need - c.reserve : 0;
  }
  return c.wanted > c.share ? c.wanted - c.share : 0;
}

VxMemoryLedger::Decision VxMemoryLedger::RequestBytes(Key key, std::uint64_t want) {
  Decision d;
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return d;
  conn_t& c = it->second;
  if (want <= c.share) return d;
  const std::uint64_t more = want - c.share;
  d = decide(key, c, more);
  if (d.verdict == Verdict::kWaits) {
    c.wanted = want;
    wait(key, c);
    return d;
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
  if (need <= c.reserve) {
    c.gated = c.waiting = false;
    return d;
  }
  const std::uint64_t more = need - c.reserve;
  d = decide(key, c, more);
  if (d.verdict == Verdict::kWaits) {
    c.gated = true;
    wait(key, c);
    return d;
  }
  charge(c, &conn_t::reserve, static_cast<std::int64_t>(more));
  c.gated = c.waiting = false;
  return d;
}

std::int64_t VxMemoryLedger::NextTurn() const {
  if (m_waiters.empty()) return -1;
  std::int64_t next = -1;
  for (const auto& e : m_conns) {
    const conn_t& o = e.second;
    if (!o.kept || o.answer == 0) continue;
    // Root's gives way only once its client has taken nothing of it for as
    // long, and only past root's eighth.
    const bool of_root = o.account == VxSharePolicy::kRoot;
    if (of_root && m_shares.Held(VxSharePolicy::kRoot) <= m_shares.Budget() / 8) continue;
    // Another account's may give way a second after it is made; to the
    // first in turn, and root's to anyone, a second after its client last
    // took some.
    const std::int64_t made = o.kept_at + kTaking, idle = std::max(o.kept_at, o.read_at) + kTaking;
    for (const std::int64_t at : {of_root ? idle : made, idle, of_root ? idle : o.kept_at + kTakingLonger})
      if (at > m_granted_at && (next < 0 || at < next)) next = at;
  }
  // The first in turn has more give way once it has waited a second.
  for (const Key key : m_waiters) {
    const auto it = m_conns.find(key);
    if (it == m_conns.end() || !it->second.waiting) continue;
    const std::int64_t at = std::max(it->second.waits_since, m_head_at) + kTaking;
    if (at > m_granted_at && (next < 0 || at < next)) next = at;
  }
  return next;
}

VxMemoryLedger::Grants VxMemoryLedger::RoomGranted() {
  Grants g;
  m_granted_at = now();
  // What one grant changes (an account's part, root's standing) may let
  // another waiter go first: passes go on while they grant.
  for (int pass = 0; pass < 16; ++pass) {
    const std::size_t granted = g.whole.size() + g.shares.size();
    grant_pass(g);
    if (!g.give_way.empty() || g.whole.size() + g.shares.size() == granted) break;
  }
  return g;
}

void VxMemoryLedger::grant_pass(Grants& g) {
  struct waiter_t {
    Key key;
    int rank;
    std::size_t came;
  };
  std::vector<waiter_t> waiters;
  std::vector<Key> seen;
  std::size_t came = 0;
  for (const Key key : m_waiters) {
    const auto it = m_conns.find(key);
    if (it == m_conns.end() || !it->second.waiting || it->second.going) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    waiters.push_back({key, rank(it->second, wanted_more(it->second)), came++});
  }
  // Root's within its eighth first, then those within their account's part,
  // then root's past its eighth, then the rest, each in the order they
  // came; the first that does not fit keeps what comes back.
  std::stable_sort(waiters.begin(), waiters.end(),
                   [](const waiter_t& a, const waiter_t& b) { return a.rank < b.rank; });
  // Behind one that keeps what comes back, or one held back by it, those
  // of its rank and after wait, but for those already holding some (their
  // memory comes back once they are served) and for one of an account past
  // its part behind only its own account's requests past it.
  struct keeper_t {
    std::uint64_t account;
    int rank;
    int from;
  };
  std::vector<keeper_t> keepers;
  const auto held_back = [&keepers](const conn_t& c, int rank) {
    for (const keeper_t& k : keepers)
      if (rank >= k.from && !(k.account == c.account && k.rank >= 2 && rank >= 2)) return true;
    return false;
  };
  for (const waiter_t& w : waiters) {
    conn_t& c = m_conns.find(w.key)->second;
    const std::uint64_t more = wanted_more(c);
    const bool kept = !keepers.empty();
    if (c.held() == 0 && held_back(c, w.rank)) {
      keepers.push_back({c.account, w.rank, w.rank});
      continue;
    }
    const fit_t f = fits(c, more);
    if (f == fit_t::kPastPart) {
      // It waits for its own account's memory: that is no other's turn.
      continue;
    }
    if (f == fit_t::kPastBound) {
      std::vector<Key> granted = g.whole;
      granted.insert(granted.end(), g.shares.begin(), g.shares.end());
      // The first in turn, once it has waited its second, has more give
      // way (see give_way_for), once a second at most: answers made again
      // for the clients that reconnect would otherwise take the machine.
      std::vector<Key> victims = give_way_for(w.key, c, more, granted);
      if (victims.empty() && !kept && m_granted_at - c.waits_since >= kTaking && m_granted_at - m_head_at >= kTaking) {
        victims = give_way_for(w.key, c, more, granted, false, true);
        if (!victims.empty()) m_head_at = m_granted_at;
      }
      if (victims.empty()) {
        // One that goes only alone holds back only those past their part.
        keepers.push_back({c.account, w.rank, alone(c, more) ? 2 : 0});
        continue;
      }
      g.give_way = victims;
      name_going(victims);
    }
    if (c.gated) {
      charge(c, &conn_t::reserve, static_cast<std::int64_t>(more));
      g.whole.push_back(w.key);
      // It goes to a worker.
      c.idle = false;
    } else {
      charge(c, &conn_t::share, static_cast<std::int64_t>(more));
      g.shares.push_back(w.key);
    }
    c.gated = c.waiting = false;
    m_turn = c.account;
    // Those to give way go first; the others are asked again then.
    if (!g.give_way.empty()) break;
  }
  std::deque<Key> left;
  for (const Key key : seen)
    if (m_conns.find(key)->second.waiting) left.push_back(key);
  m_waiters.swap(left);
}

std::uint64_t VxMemoryLedger::RequestDone(Key key, bool keeps_share) {
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return 0;
  if (keeps_share) return 0;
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
    // fit like any other memory; it takes no turn, as it holds its room.
    const std::uint64_t more = bytes - already;
    switch (fits(c, more)) {
      case fit_t::kFits:
        break;
      case fit_t::kPastPart:
        // Its account's clients do not read what they asked for: this one
        // goes.
        charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
        d.verdict = Verdict::kDrop;
        return d;
      case fit_t::kPastBound:
        d.give_way = give_way_for(key, c, more, std::vector<Key>(), true);
        if (d.give_way.empty()) {
          charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
          d.verdict = Verdict::kDrop;
          return d;
        }
        d.verdict = Verdict::kGiveWay;
        name_going(d.give_way);
        break;
    }
  }
  // The room of its making becomes its own: a promise kept while its client
  // reads.
  charge(c, &conn_t::answer, static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(c.answer));
  charge(c, &conn_t::reserve, -static_cast<std::int64_t>(c.reserve));
  c.kept = true;
  c.taken = now;
  c.kept_at = c.read_at = this->now();
  // Waiters may have others' answers give way now.
  if (!m_waiters.empty() && m_on_freed) m_on_freed(0, true);
  return d;
}

void VxMemoryLedger::BytesSent(Key key, std::int64_t now) {
  const auto it = m_conns.find(key);
  if (it == m_conns.end()) return;
  it->second.taken = now;
  it->second.read_at = this->now();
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
  if (c.waiting && c.share == 0 && m_on_freed) m_on_freed(0, true);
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
  v.going = c.going;
  return v;
}

bool VxMemoryLedger::Waits(Key key) const {
  const auto it = m_conns.find(key);
  return it != m_conns.end() && it->second.waiting;
}

std::size_t VxMemoryLedger::NextServed(const std::vector<Key>& queued) {
  // The answers of accounts past their part (redialling clients that never
  // read make them as fast as they are closed) would otherwise keep the
  // workers from root and from those within their part: each waits at most
  // for one answer in the making. Within a turn, requests are taken up by
  // where they end in the workers' time, set as they join the queue: a
  // small request goes before the large answers other accounts make one
  // after another, and a large one is not put back behind the small ones
  // that keep coming after it.
  if (queued.empty()) return 0;
  // What taking up a request costs beyond its answer's room, so that those
  // answered without room held count too.
  const std::uint64_t kEach = 64 * 1024;
  ++m_round;
  std::size_t pick = queued.size();
  std::uint64_t pick_ends = 0;
  int best = 4;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const auto it = m_conns.find(queued[i]);
    // One not known (gone meanwhile) is taken up at once, to be let go.
    if (it == m_conns.end()) return i;
    conn_t& c = it->second;
    // Its place is set once, as it is first seen queued: it starts where
    // its account's earlier requests end, or where the last one taken up
    // started when that is later, and ends its answer's room later. One
    // taken up elsewhere (alone in the queue) is placed afresh when it
    // comes again.
    if (c.placed_round + 1 != m_round) {
      std::uint64_t& ends = m_worked[c.account];
      c.start = std::max(ends, m_served);
      c.ends = ends = c.start + c.reserve + kEach;
    }
    c.placed_round = m_round;
    const int turn = rank(c, 0);
    if (turn > best || (turn == best && c.ends >= pick_ends)) continue;
    best = turn;
    pick = i;
    pick_ends = c.ends;
  }
  conn_t& picked = m_conns.find(queued[pick])->second;
  picked.placed_round = 0;
  m_served = std::max(m_served, picked.start);
  for (auto it = m_worked.begin(); it != m_worked.end();)
    it = it->second <= m_served ? m_worked.erase(it) : std::next(it);
  return pick;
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
  if (fits(c, more) == fit_t::kPastPart) return m_shares.Held(c.account) > stuck_account;
  return m_shares.Held() > stuck_total;
}

}  // namespace ipc
}  // namespace vexil
