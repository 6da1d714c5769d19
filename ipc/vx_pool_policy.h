// How the server shares its descriptors and its memory for requests and
// answers between the local accounts of its peers.
//
// Shares are max-min fair: at a shortage the account holding most gives way
// to one holding less, and an account's part shrinks as more accounts are
// active, so that the accounts together always leave a reserve for root and
// for an account holding little. Root is held to the bounds alone.
//
// The policy only decides; the pool applies its decisions to connections.
// It is not locked itself: the pool calls it under the lock of its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vexil {
namespace ipc {

class VxSharePolicy {
 public:
  static constexpr std::uint64_t kRoot = 0;
  // A connection the system has not given yet: its account is not known.
  static constexpr std::uint64_t kNotYetKnown = ~std::uint64_t(0);
  // A connection without a request in hand: ordered by the time since it
  // last completed a request (or was accepted, when it never did).
  struct Candidate {
    std::uint64_t account = 0;
    std::int64_t since = 0;
    const void* key = nullptr;
    // It has completed a request: it is a client at rest, not one that
    // connected and sent nothing (or only part of a request).
    bool served = false;
    bool operator<(const Candidate& o) const { return since != o.since ? since < o.since : key < o.key; }
  };

  // Percent of the descriptors and of the memory one account may hold at
  // most, however few accounts are active (each 1..100).
  void SetShares(unsigned connections_percent, unsigned memory_percent);
  // The memory for requests and answers, and the share of the largest
  // request, which one request may take even past its account's part.
  void SetBudget(std::uint64_t memory, std::uint64_t largest_share);
  std::uint64_t Budget() const { return m_budget; }
  // The bound a share of a request is held to: one largest request is had
  // even when it is above the budget.
  std::uint64_t ShareBound() const { return m_budget > m_largest_share ? m_budget : m_largest_share; }

  void Opened(std::uint64_t account);
  void Closed(std::uint64_t account);
  std::uint32_t Connections(std::uint64_t account) const;
  // Accounts holding connections, root and the unknown counted.
  std::size_t ConnectedAccounts() const { return m_connected; }
  // The connections `account` may hold of `usable` descriptors: its percent,
  // and no more than an equal part, among the accounts that hold some (it
  // counted), of what the reserve leaves.
  std::uint32_t ConnectionPart(std::uint64_t account, std::uint64_t usable) const;

  // The memory `account` may hold, the same way; `beside`, an account
  // asking, counted among those holding some.
  std::uint64_t MemoryPart(std::uint64_t account) const;
  std::uint64_t MemoryPart(std::uint64_t account, std::uint64_t beside) const;
  // The part of an account other than root among `holders` accounts holding
  // memory, and how many hold some, `beside` counted.
  std::uint64_t MemoryPartAmong(std::size_t holders) const;
  std::size_t MemoryHolders(std::uint64_t beside) const;
  // Whether `more` bytes fit `bound` and the part of `account`, of which the
  // connection asking holds `own` already. An account holding nothing else
  // may take one share or answer past its part (within the bound).
  bool Fits(std::uint64_t account, std::uint64_t own, std::uint64_t more, std::uint64_t bound) const;
  // Whether `more` bytes of an answer that takes `whole` in all, of which
  // the connection holds `own` already, may be reserved before it is made:
  // within the account's part (kPastPart) and the budget (kPastBound). An
  // answer larger than the budget alone is had once nothing else is held.
  enum class Room { kFits, kPastPart, kPastBound };
  Room AnswerRoom(std::uint64_t account, std::uint64_t own, std::uint64_t more, std::uint64_t whole) const;
  void Charge(std::uint64_t account, std::int64_t bytes);
  std::uint64_t Held() const { return m_held; }
  std::uint64_t Held(std::uint64_t account) const;
  // The account that gives way when `more` bytes of `asking` do not fit the
  // budget: of `asking` (counted with `more`) and the accounts with
  // something to give (`candidates`), the one that would hold most; on a
  // tie, `asking`.
  std::uint64_t MemoryVictim(std::uint64_t asking, std::uint64_t more,
                             const std::vector<std::uint64_t>& candidates) const;

  // What the answer to a request of `account` is reserved before it is
  // made: the size of the last answer to the same request (`request`, a
  // digest of its bytes) that its client left (kept or dropped), until one
  // is taken whole. Other requests are not held to it: a client that leaves
  // one large configuration unread still has its other requests answered.
  // An account keeps the last kAnswersKept such sizes.
  static constexpr std::size_t kAnswersKept = 32;
  void NoteAnswer(std::uint64_t account, std::uint64_t request, std::uint64_t left);
  std::uint64_t AnswerEstimate(std::uint64_t account, std::uint64_t request) const;

  // Of the connections without a request in hand (`idle`, in any order;
  // they are looked at only when a connection is to make room, so a
  // request costs no bookkeeping of them), the ones that may make room for
  // a new one of `account`, in the order to try them, at most `look` of
  // each account. At its part: its own,
  // longest without completing a request first. At a shortage of
  // descriptors: those of the account holding most connections first (then
  // most memory); a client at rest gives way only to an account holding
  // fewer connections than its own, one that never completed a request to
  // any; a client at rest gives way to none when `account` is not yet
  // known.
  std::vector<Candidate> ShedOrder(const std::vector<Candidate>& idle, std::uint64_t account, bool at_part,
                                   std::size_t look) const;

  // The order in which to serve `accounts[i]` (the account of each waiter,
  // in the order they came): one of each account in turn, starting with the
  // first account after `last`, in the order they came within an account.
  static std::vector<std::size_t> TurnOrder(const std::vector<std::uint64_t>& accounts, std::uint64_t last);

  void Clear();

 private:
  struct account_t {
    std::uint32_t connections = 0;
    std::uint64_t held = 0;
    // By request: the answers left, the last noted at the back.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> answers;
  };
  // Non-root accounts holding connections (memory), `account` counted.
  std::size_t active_connections(std::uint64_t account) const;
  std::size_t active_memory(std::uint64_t account, std::uint64_t beside) const;
  void forget_if_empty(std::unordered_map<std::uint64_t, account_t>::iterator a);

  unsigned m_connections_percent = 50;
  unsigned m_memory_percent = 50;
  std::uint64_t m_budget = 256u << 20;
  std::uint64_t m_largest_share = 0;
  std::uint64_t m_held = 0;
  std::size_t m_connected = 0;
  std::unordered_map<std::uint64_t, account_t> m_accounts;
};

}  // namespace ipc
}  // namespace vexil
