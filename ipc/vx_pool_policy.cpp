/*
 * Keeps a record of connections and bytes held for each account, and works out from these records
 * who may take more and who gives way. Opened, Closed, Charge and NoteAnswer change the records,
 * while the parts, the fit tests and the shedding order are computed afresh from them at each
 * question, so a part shrinks as soon as another account becomes active. A record lives only while
 * its account has a connection or holds bytes, and the answer sizes remembered in it go with it.
 * Results are only verdicts and orders: the caller carries them out and reports back through
 * Closed and Charge.
 */
#include "ipc/vx_pool_policy.h"

#include <algorithm>
#include <map>

namespace vexil {
namespace ipc {

namespace {

// What the accounts other than root leave together, of the descriptors and
// of the memory: root's components and an account just come are served
// there while the others hold their parts.
std::uint64_t after_reserve(std::uint64_t total) { return total - total / 8; }

}  // namespace

// Out-of-range values are clamped, 0 to 1 and 250 to 100, so the percent bound never exceeds the
// whole.
void VxSharePolicy::SetShares(unsigned connections_percent, unsigned memory_percent) {
  m_connections_percent = std::max(1u, std::min(100u, connections_percent));
  m_memory_percent = std::max(1u, std::min(100u, memory_percent));
}

void VxSharePolicy::SetBudget(std::uint64_t memory, std::uint64_t largest_share) {
  m_budget = memory;
  m_largest_share = largest_share;
}

// Makes the record when there is none. Only the step from 0 to 1 adds to the connected accounts,
// and Closed takes it off at the step back to 0, so the calls must pair up.
void VxSharePolicy::Opened(std::uint64_t account) {
  if (++m_accounts[account].connections == 1) ++m_connected;
}

void VxSharePolicy::Closed(std::uint64_t account) {
  const auto a = m_accounts.find(account);
  if (a == m_accounts.end()) return;
  // A record may exist for its memory alone; testing for 0 first keeps the unsigned count from
  // wrapping.
  if (a->second.connections > 0 && --a->second.connections == 0) --m_connected;
  forget_if_empty(a);
}

// The iterator may be invalid afterwards, so callers make this their last use of it.
void VxSharePolicy::forget_if_empty(std::unordered_map<std::uint64_t, account_t>::iterator a) {
  if (a->second.connections == 0 && a->second.held == 0) m_accounts.erase(a);
}

std::uint32_t VxSharePolicy::Connections(std::uint64_t account) const {
  const auto a = m_accounts.find(account);
  return a == m_accounts.end() ? 0 : a->second.connections;
}

std::size_t VxSharePolicy::active_connections(std::uint64_t account) const {
  std::size_t n = 0;
  bool counted = false;
  for (const auto& a : m_accounts) {
    if (a.first == kRoot || a.second.connections == 0) continue;
    ++n;
    counted = counted || a.first == account;
  }
  // The asking account counts even before its first connection, so the result is at least 1 and
  // can be divided by.
  return counted ? n : n + 1;
}

std::size_t VxSharePolicy::active_memory(std::uint64_t account, std::uint64_t beside) const {
  std::size_t n = 0;
  // Root is never counted, and an account beside itself must not count twice, so both start as
  // counted. With 5 and 6 holding memory, 7 asking beside 8 gives 2 + 1 + 1 = 4.
  bool counted = false, beside_counted = beside == kRoot || beside == account;
  for (const auto& a : m_accounts) {
    if (a.first == kRoot || a.second.held == 0) continue;
    ++n;
    counted = counted || a.first == account;
    beside_counted = beside_counted || a.first == beside;
  }
  return n + (counted ? 0 : 1) + (beside_counted ? 0 : 1);
}

// With 800 usable and 50 percent, the percent allows 400 and the reserve leaves 700: a single
// active account gets 400, each of three gets 233. The result is at least 1, however many accounts
// share.
std::uint32_t VxSharePolicy::ConnectionPart(std::uint64_t account, std::uint64_t usable) const {
  if (account == kRoot) return static_cast<std::uint32_t>(std::min<std::uint64_t>(usable, 0xFFFFFFFFu));
  const std::uint64_t by_percent = usable * m_connections_percent / 100;
  const std::uint64_t equal = after_reserve(usable) / active_connections(account);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(by_percent, equal)));
}

std::uint64_t VxSharePolicy::MemoryPart(std::uint64_t account) const { return MemoryPart(account, account); }

std::uint64_t VxSharePolicy::MemoryPart(std::uint64_t account, std::uint64_t beside) const {
  if (account == kRoot) return m_budget;
  return MemoryPartAmong(active_memory(account, beside));
}

// For root nobody is added, so the result may be 0; MemoryPartAmong divides by at least 1 for that
// reason.
std::size_t VxSharePolicy::MemoryHolders(std::uint64_t beside) const {
  if (beside == kRoot) {
    std::size_t n = 0;
    for (const auto& a : m_accounts) n += a.first != kRoot && a.second.held > 0;
    return n;
  }
  return active_memory(beside, beside);
}

// With a budget of 256 MiB at 50 percent, one holder may have 128 MiB; two get 112 MiB each, half
// of the 224 MiB outside the reserve.
std::uint64_t VxSharePolicy::MemoryPartAmong(std::size_t holders) const {
  const std::uint64_t by_percent = m_budget * m_memory_percent / 100;
  return std::min(by_percent, after_reserve(m_budget) / std::max<std::size_t>(1, holders));
}

bool VxSharePolicy::Fits(std::uint64_t account, std::uint64_t own, std::uint64_t more, std::uint64_t bound) const {
  // The bound comes first because it holds for root too.
  if (m_held + more > bound) return false;
  if (account == kRoot) return true;
  const std::uint64_t held = Held(account);
  if (held + more <= MemoryPart(account)) return true;
  // A request or an answer larger than the part is still had, one at a time.
  return held == own;
}

VxSharePolicy::Room VxSharePolicy::AnswerRoom(std::uint64_t account, std::uint64_t own, std::uint64_t more,
                                              std::uint64_t whole) const {
  // With the largest possible bound only the account's part can fail here, which tells the two
  // refusals apart.
  if (!Fits(account, own, more, ~std::uint64_t(0))) return Room::kPastPart;
  // With a budget of 100, an answer of 150 is measured against 150: it fits while nothing else is
  // held, and not once another holds 10.
  if (!Fits(account, own, more, std::max(m_budget, whole))) return Room::kPastBound;
  return Room::kFits;
}

void VxSharePolicy::Charge(std::uint64_t account, std::int64_t bytes) {
  // A negative amount subtracts through unsigned wrap-around, so no more may be given back than
  // was charged.
  m_held += bytes;
  auto a = m_accounts.find(account);
  if (a == m_accounts.end()) {
    if (bytes <= 0) return;
    a = m_accounts.emplace(account, account_t()).first;
  }
  a->second.held += bytes;
  if (bytes < 0) forget_if_empty(a);
}

std::uint64_t VxSharePolicy::Held(std::uint64_t account) const {
  const auto a = m_accounts.find(account);
  return a == m_accounts.end() ? 0 : a->second.held;
}

std::uint64_t VxSharePolicy::MemoryVictim(std::uint64_t asking, std::uint64_t more,
                                          const std::vector<std::uint64_t>& candidates) const {
  std::uint64_t victim = asking;
  std::uint64_t most = Held(asking) + more;
  // Ties go to the asking account: it pays before another of the same size.
  for (const std::uint64_t account : candidates) {
    const std::uint64_t held = Held(account);
    // An asking account listed among the candidates is skipped, as its total with the new bytes is
    // already the starting value. Holding 40 and asking 20, it yields to a candidate with 70 but
    // pays itself against one with 60.
    if (account != asking && held > most) {
      victim = account;
      most = held;
    }
  }
  return victim;
}

void VxSharePolicy::NoteAnswer(std::uint64_t account, std::uint64_t request, std::uint64_t left) {
  const auto a = m_accounts.find(account);
  if (a == m_accounts.end()) return;
  auto& answers = a->second.answers;
  const auto it = std::find_if(answers.begin(), answers.end(),
                               [request](const std::pair<std::uint64_t, std::uint64_t>& e) { return e.first == request; });
  // Removing the old entry first moves a repeated request to the back, and keeps it from pushing
  // out another when the list is full.
  if (it != answers.end()) answers.erase(it);
  if (left == 0) return;
  // The one noted longest ago makes room.
  if (answers.size() >= kAnswersKept) answers.erase(answers.begin());
  answers.emplace_back(request, left);
}

std::uint64_t VxSharePolicy::AnswerEstimate(std::uint64_t account, std::uint64_t request) const {
  const auto a = m_accounts.find(account);
  if (a == m_accounts.end()) return 0;
  for (const auto& e : a->second.answers)
    if (e.first == request) return e.second;
  return 0;
}

std::vector<VxSharePolicy::Candidate> VxSharePolicy::ShedOrder(const std::vector<Candidate>& idle,
                                                               std::uint64_t account, bool at_part,
                                                               std::size_t look) const {
  // Each account's, longest without completing a request first.
  std::unordered_map<std::uint64_t, std::vector<Candidate>> by_account;
  for (const Candidate& c : idle)
    if (!at_part || c.account == account) by_account[c.account].push_back(c);
  for (auto& a : by_account) std::sort(a.second.begin(), a.second.end());
  std::vector<Candidate> order;
  // Served connections passed over do not use up the limit, so a later unserved one is still
  // found.
  const auto take = [&order, look](const std::vector<Candidate>& listed, bool served_too) {
    std::size_t n = 0;
    for (auto c = listed.begin(); c != listed.end() && n < look; ++c) {
      if (c->served && !served_too) continue;
      order.push_back(*c);
      ++n;
    }
  };
  if (at_part) {
    const auto a = by_account.find(account);
    if (a != by_account.end()) take(a->second, true);
    return order;
  }
  std::vector<std::pair<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t>> by_size;
  for (const auto& a : by_account) by_size.push_back({{Connections(a.first), Held(a.first)}, a.first});
  // Most connections come first, then most memory; the lower id settles what is left, so the hash
  // map's order never shows.
  std::sort(by_size.begin(), by_size.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  // The highest count makes the comparison below fail for every account.
  const std::uint32_t mine = account == kNotYetKnown ? 0xFFFFFFFFu : Connections(account);
  for (const auto& s : by_size) {
    // The comparison is strict: against an asking account with 5 connections, one with 5 keeps its
    // clients at rest and one with 6 may lose one.
    const bool holds_more = s.second != account && s.first.first > mine;
    take(by_account.at(s.second), holds_more);
  }
  return order;
}

// For accounts 5, 5, 7, 5 and a last of 5, account 7 leads and the order is 2, 0, 1, 3. The last
// account served need not be among the waiters.
std::vector<std::size_t> VxSharePolicy::TurnOrder(const std::vector<std::uint64_t>& accounts, std::uint64_t last) {
  // Each account's waiters in the order they came; accounts taken in the
  // order of their ids, from the first after `last`, round and round.
  std::map<std::uint64_t, std::vector<std::size_t>> queues;
  for (std::size_t i = 0; i < accounts.size(); ++i) queues[accounts[i]].push_back(i);
  // Pointers into the map stay valid because it is not changed after this.
  std::vector<std::pair<std::uint64_t, std::vector<std::size_t>*>> turn;
  for (auto q = queues.upper_bound(last); q != queues.end(); ++q) turn.emplace_back(q->first, &q->second);
  for (auto q = queues.begin(); q != queues.end() && q->first <= last; ++q) turn.emplace_back(q->first, &q->second);
  std::vector<std::size_t> order;
  order.reserve(accounts.size());
  for (std::size_t round = 0; order.size() < accounts.size(); ++round)
    for (const auto& t : turn)
      if (round < t.second->size()) order.push_back((*t.second)[round]);
  return order;
}

// The percents and the budget stay as set.
void VxSharePolicy::Clear() {
  m_accounts.clear();
  m_held = 0;
  m_connected = 0;
}

}  // namespace ipc
}  // namespace vexil
