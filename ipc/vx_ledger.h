// The memory a server holds for its connections, and every decision about
// it.
//
// A connection holds, at one time or another: the share of a request as
// its length fields announce it (beyond the usual read-ahead), the room
// reserved for its answer while the answer is made, and the answer kept
// while its client takes it. The ledger is the only place these numbers
// change: each thing that happens to a connection is one call, and the call
// says what follows from it (it fits, it waits, others give way first, or
// the answer goes). The pool keeps its sockets and threads, applies the
// decisions and asks again when something changed.
//
// The promises (checked after every step of an adversary search over
// simulated schedules, tests/ipc/test_ledger_search.cpp). An account's part
// is its fair part of the budget among the accounts holding memory; root's
// is its eighth.
// - Held memory stays within the budget, shares of requests included, but
//   for one connection holding more when nothing else is held.
// - A connection is never named both to go on and to give way: one named
//   goes on no more, though a worker took it up before it was closed, and
//   what it holds is named for one asker only.
// - A request is never closed for another while its account, with what the
//   request still waits for, holds no more than its part.
// - A client of an account with only well-behaved clients (one request at a
//   time, answers taken as they come), whose request fits its share of the
//   least part its account may have, is answered within three seconds,
//   whatever other accounts do; one within its part, by the timeout.
// - Room that fits the first waiter in turn is never left idle.
// - A request of an account within its part (root's aside) is taken up by
//   the workers before any other account has had more of its requests
//   taken up after it was queued than it had queued then, one more, and one
//   for each 64 KiB of the rooms placed up to it in its own account (its
//   own, its account's queued before it and the one taken up last, each
//   with 64 KiB more): however many others keep queued, and however large
//   its room.
//
// The rules that keep them:
// - An account other than root holds no more than its part (VxSharePolicy),
//   but for one connection of an account holding nothing else; together
//   they leave root an eighth of the budget.
// - Past the budget, only accounts past their part give way, and only to
//   root asking within its eighth or to an account within its part (to
//   root, any other account's answers not taken too; an answer of root's
//   made past its room has them give way whatever root holds): the
//   furthest past its part first (parts judged with the asking account
//   counted, and growing as accounts that give way come to hold nothing),
//   its stalled or waiting request that read least, then its answer taken
//   from longest ago (of accounts equally far past, the one whose next is
//   first in that order). A waiter counts what it waits for. A request on
//   its way never gives way; an answer only a second (kTaking) after it is
//   made, and one its client took some of in the last second (OnTaking)
//   only two seconds (kTakingLonger) after. Root is past its part by what
//   it holds beyond its eighth and gives way down to it, its answers only
//   once their client took nothing of them for a second. With none to give
//   way, it waits.
// - Room that comes back is kept for the first waiter in turn (root's within
//   its eighth, then those within their part, then root's past it, then
//   the rest, each in the order they came) until it fits: no later request
//   overtakes it but one already holding some, or one of an account past
//   its part that overtakes only its own account's requests past it (none
//   of them is promised anything). One made only alone (more than the
//   budget, or than seven eighths of it for an account other than root)
//   keeps it only from those past their part. Whenever a grant, a charge
//   or a waiter leaving changes the turn, room is granted again.
// - The first waiter in turn, once it has waited a second, has more give
//   way: any other account's answer its client has taken nothing of for a
//   second (root's aside), whether or not that account is past its part;
//   once a second at most, for the answers that give way are made again
//   when their clients ask again.
// - An answer is made only into room reserved for it: what making it
//   takes, or what its account's clients last left unread of the answer to
//   the same request when that is more. Once made, that room becomes the
//   answer's own size; one larger than its room has answers not taken give
//   way (its own account's too, and within their second), or goes.
// - The workers take up whole requests in the turn's order too:
//   root's within its eighth, then those of accounts within their part,
//   then root's past its eighth, then the rest; within each, by where it
//   ends in the workers' time, set once as it joins the queue: its
//   answer's room after its account's earlier requests end. A small
//   request goes before the large answers other accounts make one after
//   another, an account asking many small ones has no more of the workers
//   than one asking large, and one asking large is taken up once the
//   requests placed to end before it are, whatever others queue after it.
//   However few the workers, making answers for accounts past their part
//   keeps one within it waiting no longer than one answer's making.
//   A request whose client has hung up is closed rather than answered, and
//   so is one granted room then: what it held comes back at once.
//
// The ledger is not locked itself: the pool calls it under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "ipc/vx_pool_policy.h"

namespace vexil {
namespace ipc {

class VxMemoryLedger {
 public:
  // An answer is its client's to take as it comes for this long after it
  // is made (microseconds): within it, it never gives way.
  static constexpr std::int64_t kTaking = 1000000;
  // Until this long after it is made, an answer its client took some of in
  // the last second never gives way either.
  static constexpr std::int64_t kTakingLonger = 2 * kTaking;
  typedef const void* Key;
  enum class Verdict {
    kFits,     // the room is had
    kWaits,    // it waits, unread or unmade, for room to come back
    kGiveWay,  // the room is had: the connections named are to be closed for it
    kDrop,     // the answer goes: its client does not take it and there is no room
  };
  struct Decision {
    Verdict verdict = Verdict::kFits;
    // kGiveWay: the connections to close, in order.
    std::vector<Key> give_way;
  };

  // Whether a connection holding a request's share has its request on its
  // way (its client sent more than the server has read) rather than stalled:
  // one on its way never gives way. Asked only past the budget.
  typedef std::function<bool(Key)> OnItsWay;
  // When, by the clock, the client of a connection holding an answer was
  // last seen taking some of it without the server sending more (the
  // system freed what it had read), or -1. Asked only as an answer may give
  // way.
  typedef std::function<std::int64_t(Key)> OnTaking;
  // Told of each amount given back, and whether connections wait for room.
  typedef std::function<void(std::uint64_t bytes, bool waiters)> OnFreed;

  VxMemoryLedger();
  void SetOnItsWay(const OnItsWay& on_its_way) { m_on_its_way = on_its_way; }
  void SetOnFreed(const OnFreed& on_freed) { m_on_freed = on_freed; }
  void SetOnTaking(const OnTaking& on_taking) { m_on_taking = on_taking; }
  // The time, in microseconds, of a steady clock.
  typedef std::function<std::int64_t()> Clock;
  void SetClock(const Clock& clock) { m_clock = clock; }
  void SetShares(unsigned connections_percent, unsigned memory_percent);
  void SetBudget(std::uint64_t memory, std::uint64_t largest_share);
  std::uint64_t Budget() const { return m_shares.Budget(); }
  // The parts of descriptors, and the connections of each account.
  const VxSharePolicy& Shares() const { return m_shares; }

  // A connection comes and goes; what it held goes back with it (returned).
  void Opened(Key c, std::uint64_t account);
  std::uint64_t Closed(Key c);
  // It is idle between requests, or with a request begun (`progress` bytes
  // read), or in a worker's hands: only an idle one gives its request's
  // share away. A connection named to give way may be taken by a worker
  // before it is closed (its client sent more meanwhile): InHand then says
  // false, and the worker closes it instead of reading on.
  void Parked(Key c, std::size_t progress);
  bool InHand(Key c);

  // Its request announced `want` bytes of share in all.
  Decision RequestBytes(Key c, std::uint64_t want);
  // Its request is whole (`request`, a digest of its bytes): its share is
  // cut to `keep`, and room for its answer is reserved, `making` or the
  // estimate its account's clients left.
  Decision RequestWhole(Key c, std::uint64_t request, std::uint64_t making, std::uint64_t keep);
  // Room came back: the waiters that fit now, in turn. `shares` read on,
  // `whole` go to be answered; `give_way` are to be closed for the first of
  // `whole` (asked again once they are).
  struct Grants {
    std::vector<Key> shares, whole, give_way;
  };
  Grants RoomGranted();
  // Its request is done: its share goes back, unless its next request,
  // already begun, keeps it. Returns what went back.
  std::uint64_t RequestDone(Key c, bool keeps_share);
  // Its answer is made, of `bytes` (0: it went whole at once). `now` orders
  // the answers that give way.
  Decision AnswerMade(Key c, std::uint64_t bytes, std::int64_t now);
  // Its client took some of its answer.
  void BytesSent(Key c, std::int64_t now);
  // Its answer went whole: the same request's next answer has nothing more
  // than its making reserved.
  void AnswerTaken(Key c);
  // Its answer is given up (not taken in time, or its client is gone): the
  // same request's next answer is reserved as much.
  void AnswerGivenUp(Key c);
  // Its request failed while it waited (its time ran out): its share goes
  // back and it waits no more.
  void RequestFailed(Key c);

  // When an answer not taken may next give way to a waiter (the clock's
  // time; -1: none): room is to be granted again then.
  std::int64_t NextTurn() const;

  // Forgets every connection.
  void Clear();

  std::uint64_t Held() const { return m_shares.Held(); }
  std::uint64_t Held(std::uint64_t account) const { return m_shares.Held(account); }
  struct View {
    std::uint64_t account = 0, share = 0, reserve = 0, answer = 0, wanted = 0;
    bool waiting = false, gated = false, kept = false, idle = false, going = false;
  };
  View Of(Key c) const;
  bool Waits(Key c) const;
  // Of the whole requests waiting for a worker, in the order they came, the
  // one a worker takes up next (its index): the first in turn, root's
  // within its eighth, then those of accounts within their part, then
  // root's past its eighth, then the rest; within a turn, the one that
  // ends first in the workers' time: a request starts, as it joins the
  // queue, where its account's earlier ones end, or where the last one
  // taken up started when that is later, and ends its answer's room later;
  // of those ending together, the one that came first.
  std::size_t NextServed(const std::vector<Key>& queued);
  // Whether any connection waits for memory.
  bool HasWaiters() const { return !m_waiters.empty(); }
  // A request past its time that waits for its share may wait on: memory is
  // held by others than requests waiting for theirs, which will come back.
  bool MayWaitOn(Key c) const;
  std::uint64_t Estimate(std::uint64_t account, std::uint64_t request) const {
    return m_shares.AnswerEstimate(account, request);
  }

 private:
  struct conn_t {
    std::uint64_t account = 0;
    std::uint64_t share = 0;    // a request's, as announced
    std::uint64_t reserve = 0;  // its answer's while it is made
    std::uint64_t answer = 0;   // its answer's while its client takes it
    std::uint64_t wanted = 0;   // the share it waits for
    std::uint64_t request = 0;  // digest of its last whole request
    std::uint64_t making = 0;   // what its answer's making takes
    std::size_t progress = 0;   // bytes of its request read, while idle
    std::int64_t taken = 0;     // its answer was kept, or its client last took some
    std::int64_t kept_at = 0;   // its answer was kept (the clock's time)
    std::int64_t waits_since = 0;  // it began to wait (the clock's time)
    std::int64_t read_at = 0;   // its answer was kept, or its client last took some (the clock's time)
    // Queued for a worker: where it starts and ends in the workers' time,
    // and the last pick it was seen queued at.
    std::uint64_t start = 0, ends = 0;
    std::uint64_t placed_round = 0;
    bool waiting = false, gated = false, kept = false, idle = false;
    // Named to give way: what it holds is promised to others once it is
    // closed, and it goes on no more.
    bool going = false;
    std::uint64_t held() const { return share + reserve + answer; }
  };
  // Whether `more` bytes of `c` fit its account's part (kPastPart) and
  // `bound`, or the budget with others giving way.
  enum class fit_t { kFits, kPastPart, kPastBound };
  fit_t fits(const conn_t& c, std::uint64_t more) const;
  bool within_part(std::uint64_t account, std::uint64_t held, std::uint64_t more) const;
  // What accounts other than root may hold together.
  std::uint64_t unreserved() const;
  bool may_have_give_way(const conn_t& c, std::uint64_t more, bool made) const;
  // Whether `account`, with `more`, holds more than its part beside
  // `beside` asking (root: more than its eighth).
  bool past_part(std::uint64_t account, std::uint64_t beside, std::uint64_t more = 0) const;
  // The connections to close, in order, for `more` bytes of `c` past the
  // budget; empty when they do not make the room. `granted` are not
  // counted; `made`: for an answer made past its room; `head`: for the
  // first waiter in turn.
  std::vector<Key> give_way_for(Key key, const conn_t& c, std::uint64_t more, const std::vector<Key>& granted,
                                bool made = false, bool head = false) const;
  Decision decide(Key key, conn_t& c, std::uint64_t more);
  void name_going(const std::vector<Key>& victims);
  // One pass of RoomGranted over the waiters in turn.
  void grant_pass(Grants& g);
  // Its place in turn: root's within its eighth 0, within its account's
  // part 1, root's past its eighth 2, others past their part 3.
  int rank(const conn_t& c, std::uint64_t more) const;
  // Whether it fits only with nothing else held.
  bool alone(const conn_t& c, std::uint64_t more) const;
  // Whether a waiter of its rank or before waits already.
  bool ahead(const conn_t& c, std::uint64_t more) const;
  std::uint64_t wanted_more(const conn_t& c) const;
  std::int64_t now() const;
  std::uint64_t answer_need(const conn_t& c) const;
  void charge(conn_t& c, std::uint64_t conn_t::*field, std::int64_t bytes);
  void wait(Key key, conn_t& c);

  VxSharePolicy m_shares;
  std::unordered_map<Key, conn_t> m_conns;
  // Connections waiting for room, in the order they came.
  std::deque<Key> m_waiters;
  std::uint64_t m_turn = 0;
  // The workers' time given to each account, as the room of the answers
  // queued, where its last one ends in that count, and where the last
  // request taken up began (an account whose requests end before it counts
  // as one with none). `m_round` counts the picks.
  std::unordered_map<std::uint64_t, std::uint64_t> m_worked;
  std::uint64_t m_served = 0;
  std::uint64_t m_round = 1;
  // When room was last granted.
  std::int64_t m_granted_at = 0;
  // When the first in turn last had more give way than others.
  std::int64_t m_head_at = -(1LL << 40);
  OnItsWay m_on_its_way;
  OnTaking m_on_taking;
  OnFreed m_on_freed;
  Clock m_clock;
};

}  // namespace ipc
}  // namespace vexil
