// The memory ledger's promises, searched for a schedule that breaks them.
//
// A small simulation of the pool's events around the real ledger: simulated
// time, a few workers that take up requests in the ledger's order and take
// a while to make each answer (in proportion to its size), deadlines, and
// clients of several accounts as state machines (well-behaved, deaf,
// redialling at once, reading slowly, streaming large requests, stalling
// mid-request, killed: gone while their request waits or is in a worker's
// hands). The properties are checked after every step, the workers' order at
// every request taken up; nothing here decides as the ledger does. A failure prints its seed and the steps that led to it.
//
// VEXIL_LEDGER_SEARCH_STEPS (steps in all, default a few seconds' worth)
// and VEXIL_LEDGER_SEARCH_SEED (the first seed) run longer searches by hand.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/vx_ledger.h"

using vexil::ipc::VxMemoryLedger;

namespace ledger_search {

typedef VxMemoryLedger::Verdict Verdict;
const std::int64_t kMs = 1000, kSec = 1000 * kMs;
const std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
const std::uint64_t kRootAccount = 0;
const std::uint64_t kReadAhead = 8 * kKiB;   // what a request holds uncounted
const std::uint64_t kSocketBuffer = 208 * kKiB;  // what a socket takes of an answer at once
const std::int64_t kLiveness = 3 * kSec;     // a well-behaved client's bound

enum class kind_t { kGood, kDeaf, kRedial, kSlow, kStream, kStall, kKilled };
const char* const kKindNames[] = {"good", "deaf", "redial", "slow", "stream", "stall", "killed"};

// Where a connection is, as the pool sees it.
enum class srv_t { kIdle, kReading, kWaitShare, kGated, kQueued, kMaking, kKept, kClosed };
const char* const kSrvNames[] = {"idle", "reading", "wait-share", "gated", "queued", "making", "kept", "closed"};

struct client_t {
  kind_t kind = kind_t::kGood;
  std::uint64_t account = 0;
  // Its request: what it asks and what it is answered.
  std::uint64_t size = 0, answer = 0, digest = 0;
  std::uint64_t sent = 0;      // bytes of its request sent
  std::int64_t asked = -1;     // when its request began, -1 with none
  std::int64_t next = 0;       // when it acts next (asks again, reads on)
  std::uint64_t unread = 0;    // bytes sent the server has not read
  bool promised = false;       // the request falls under the bound of its own
  bool fits_budget = false;    // the request falls under the exchange timeout
};

struct conn_t {
  int id = 0;
  client_t cl;
  srv_t st = srv_t::kClosed;
  std::uint64_t read = 0;      // bytes of the request the server read
  std::uint64_t share = 0;     // share the ledger granted
  std::uint64_t want = 0;      // share asked
  std::uint64_t pending = 0;   // answer bytes not taken
  std::int64_t deadline = -1;  // of its request or its answer
  std::int64_t done_at = 0;    // its answer made (in a worker)
  std::int64_t waits_since = -1;
  long waits_order = 0;        // the order it began to wait in
  bool dead = false;           // its client was killed in a worker's hands
};

struct config_t {
  std::uint64_t budget = 0, max_request = 0;
  int workers = 2;
  // Bytes of answer a worker makes in a second.
  std::uint64_t making_rate = 1024 * 1024 * 1024;
  std::int64_t timeout = 0;
  std::vector<std::pair<std::uint64_t, kind_t>> clients;  // account, kind
  // The answers an account's clients ask, in small requests, each within
  // the timeout however large (the rest ask as the adversary picks).
  std::map<std::uint64_t, std::vector<std::uint64_t>> answers;
  // An answer left for later is counted whole, what the socket took at once
  // included (a local client's answer stays in the sender's memory until
  // it is read).
  bool kept_whole = false;
  // Accounts whose answers take longer to make than a well-behaved
  // client's bound: they are promised only the timeout.
  std::set<std::uint64_t> timeout_only;
};

// The workers' order, as a promise: a request of an account within its part
// (root's aside) is taken up before any other account has had more of its
// requests taken up, after this one was queued, than it had queued then,
// one more, and one for each 64 KiB (what a request counts at least) of the
// rooms placed up to it in its own account: its own, its account's requests
// queued before it and the one taken up last, each its room and 64 KiB.
// However many requests other accounts keep queued after it.
class TurnBound {
 public:
  typedef VxMemoryLedger::Key Key;
  struct queued_t {
    Key key;
    std::uint64_t account, room;
  };
  // `ahead`: the requests queued before it, in order.
  void Queued(const queued_t& q, const std::vector<queued_t>& ahead) {
    if (q.account == kRootAccount) return;
    waiter_t w;
    w.account = q.account;
    std::uint64_t own = 0;
    const auto last = last_room.find(q.account);
    if (last != last_room.end()) own += last->second + kEach;
    for (const queued_t& a : ahead)
      if (a.account == q.account)
        own += a.room + kEach;
      else
        ++w.allowed[a.account];
    own += q.room + kEach;
    w.base = 1 + static_cast<long>(own / kEach);
    waiting[q.key] = w;
  }
  // `standing(account)`: whether the account is within its part. Returns
  // what broke the promise, or nothing.
  std::string Picked(const queued_t& q, const std::function<bool(std::uint64_t)>& standing) {
    last_room[q.account] = q.room;
    waiting.erase(q.key);
    std::string broken;
    for (auto& e : waiting) {
      waiter_t& w = e.second;
      if (!w.standing) continue;
      if (!standing(w.account)) {
        w.standing = false;
        continue;
      }
      if (q.account == w.account || q.account == kRootAccount) continue;
      const long n = ++w.taken[q.account];
      const long allowed = w.base + w.allowed[q.account];
      if (n > allowed && broken.empty())
        broken = "a request of " + std::to_string(w.account) + " within its part waits while " +
                 std::to_string(q.account) + " has " + std::to_string(n) + " taken up (bound " +
                 std::to_string(allowed) + ")";
    }
    return broken;
  }
  // It left the queue otherwise (its connection closed).
  void Gone(Key key) { waiting.erase(key); }

 private:
  static const std::uint64_t kEach = 64 * 1024;
  struct waiter_t {
    std::uint64_t account = 0;
    long base = 0;
    std::map<std::uint64_t, long> allowed, taken;
    bool standing = true;
  };
  std::map<Key, waiter_t> waiting;
  std::map<std::uint64_t, std::uint64_t> last_room;
};

class Sim {
 public:
  Sim(const config_t& cfg, std::uint32_t seed) : cfg(cfg), rnd(seed), seed(seed) {
    ledger.SetBudget(cfg.budget, 3 * cfg.max_request + 64);
    ledger.SetShares(50, 50);
    ledger.SetClock([this] { return now; });
    ledger.SetOnItsWay([this](VxMemoryLedger::Key k) { return conns[index(k)].cl.unread >= kReadAhead; });
    ledger.SetOnFreed([this](std::uint64_t, bool waiters) { freed = freed || waiters; });
    std::set<std::uint64_t> accounts;
    for (const auto& c : cfg.clients) accounts.insert(c.first);
    nonroot_accounts = accounts.size() - accounts.count(kRootAccount);
    for (const auto& c : cfg.clients) {
      conn_t conn;
      conn.id = static_cast<int>(conns.size());
      conn.cl.account = c.first;
      conn.cl.kind = c.second;
      conns.push_back(conn);
    }
    // Liveness is promised to a well-behaved client whose account has only
    // well-behaved clients, each within its share of the account's part.
    for (const conn_t& c : conns) {
      if (c.cl.kind != kind_t::kGood) mixed.insert(c.cl.account);
      ++clients_of[c.cl.account];
    }
  }

  VxMemoryLedger::Key key(int i) const { return &conns[i]; }
  int index(VxMemoryLedger::Key k) const { return static_cast<int>(static_cast<const conn_t*>(k) - &conns[0]); }

  // The least part an account other than root has, whatever the others do.
  std::uint64_t least_part() const {
    const std::uint64_t n = std::max<std::uint64_t>(1, nonroot_accounts);
    return std::min(cfg.budget / 2, (cfg.budget - cfg.budget / 8) / n);
  }

  void note(const conn_t& c, const std::string& what) {
    std::ostringstream s;
    s << now / kMs << "ms #" << c.id << " (" << c.cl.account << " " << kKindNames[static_cast<int>(c.cl.kind)]
      << ") " << what;
    log.push_back(s.str());
    if (log.size() > 60) log.pop_front();
  }
  void fail(const std::string& what) {
    if (!failure.empty()) return;
    std::ostringstream s;
    s << what << " at " << now / kMs << " ms, step " << steps << ", seed " << seed << "\n";
    for (const std::string& l : log) s << "  " << l << "\n";
    s << "  held " << ledger.Held() << " of " << cfg.budget << ":";
    for (const conn_t& c : conns) {
      const VxMemoryLedger::View v = ledger.Of(key(c.id));
      if (c.st == srv_t::kClosed || v.share + v.reserve + v.answer + v.wanted == 0) continue;
      s << " #" << c.id << " " << kSrvNames[static_cast<int>(c.st)] << " s" << v.share << " r" << v.reserve << " a"
        << v.answer << " w" << v.wanted << (v.waiting ? " waits" : "") << (c.cl.unread >= kReadAhead ? " on-way" : "")
        << ";";
    }
    s << "\n  waiting, first in turn first:";
    std::vector<const conn_t*> waiting;
    for (const conn_t& c : conns)
      if (c.st == srv_t::kWaitShare || c.st == srv_t::kGated) waiting.push_back(&c);
    std::sort(waiting.begin(), waiting.end(), [this](const conn_t* a, const conn_t* b) { return turn_before(*a, *b); });
    for (const conn_t* c : waiting) s << " #" << c->id << " (rank " << rank(*c) << ", " << need_more(*c) << " more)";
    failure = s.str();
  }

  // ---- the pool's side ----

  void open(conn_t& c) {
    c.st = srv_t::kIdle;
    c.read = c.share = c.want = c.pending = 0;
    c.deadline = -1;
    c.waits_since = -1;
    c.dead = false;
    c.cl.asked = -1;
    c.cl.sent = c.cl.unread = 0;
    ledger.Opened(key(c.id), c.cl.account);
    note(c, "opens");
  }

  // The connection ends; a client with a request asked loses it.
  void close(conn_t& c, const std::string& why) {
    if (c.st == srv_t::kClosed) return;
    note(c, "closed: " + why);
    if (c.cl.asked >= 0 && standing(c) && (starvation || why.find("timed out") == std::string::npos))
      fail("a well-behaved client's request within its part is lost (" + why + ")");
    ledger.Closed(key(c.id));
    turns.Gone(key(c.id));
    c.st = srv_t::kClosed;
    c.cl.asked = -1;
    c.cl.next = now + (c.cl.kind == kind_t::kRedial || c.cl.kind == kind_t::kKilled ? 0 : some(200) * kMs);
  }

  bool parked(const conn_t& c) const {
    return c.st == srv_t::kIdle || c.st == srv_t::kReading || c.st == srv_t::kWaitShare || c.st == srv_t::kGated;
  }

  // As the pool's give_way: only connections not in a worker's hands close.
  // One whose client sends more meanwhile may be taken by a worker between
  // the decision and its close: it must not go on.
  void give_way(const std::vector<VxMemoryLedger::Key>& victims, const std::string& why) {
    for (VxMemoryLedger::Key k : victims) {
      conn_t& v = conns[index(k)];
      client_t& cl = v.cl;
      const bool sends = cl.asked >= 0 && cl.sent < cl.size && cl.kind != kind_t::kStall;
      if ((v.st == srv_t::kIdle || v.st == srv_t::kReading) && (cl.unread > 0 || sends) && rnd() % 2 == 0) {
        if (sends) {
          const std::uint64_t n = std::min(some(4 * kMiB), cl.size - cl.sent);
          cl.sent += n;
          cl.unread += n;
        }
        note(v, "taken by a worker before it gives way to " + why);
        read_on(v);
        if (v.st != srv_t::kClosed) fail("a connection named to give way goes on");
        continue;
      }
      if (parked(v) || v.st == srv_t::kKept) close(v, "gives way to " + why);
    }
  }

  void applied(const VxMemoryLedger::Decision& d, const std::string& why) {
    if (d.verdict == Verdict::kGiveWay) give_way(d.give_way, why);
  }

  // The server reads what its client sent, within the share it has.
  void read_on(conn_t& c) {
    if (c.st != srv_t::kIdle && c.st != srv_t::kReading) return;
    if (c.cl.unread == 0) return;
    if (c.st == srv_t::kIdle) {
      c.st = srv_t::kReading;
      c.deadline = now + cfg.timeout;
      judge(c);
    }
    if (!ledger.InHand(key(c.id))) {
      close(c, "named to give way, seen by its worker");
      return;
    }
    const std::uint64_t upto = c.read + c.cl.unread;
    if (c.cl.size > kReadAhead) {
      const std::uint64_t want = std::min<std::uint64_t>(3 * cfg.max_request + 64, c.cl.size + 2 * upto);
      if (want > c.share) {
        const VxMemoryLedger::Decision d = ledger.RequestBytes(key(c.id), want);
        c.want = want;
        if (d.verdict == Verdict::kWaits) {
          c.st = srv_t::kWaitShare;
          c.waits_since = now;
          c.waits_order = ++waits;
          ledger.Parked(key(c.id), c.read);
          note(c, "waits for a share of " + std::to_string(want));
          return;
        }
        c.share = want;
        note(c, "share " + std::to_string(want));
        applied(d, "#" + std::to_string(c.id) + "'s share");
        if (c.st == srv_t::kClosed) return;
      }
    }
    c.read = upto;
    c.cl.unread = 0;
    if (c.read < c.cl.size) {
      ledger.Parked(key(c.id), c.read);
      return;
    }
    whole(c);
  }

  void whole(conn_t& c) {
    const std::uint64_t keep = std::min(c.share, 3 * c.cl.size);
    const std::uint64_t making = 3 * (c.cl.answer + 4 * kKiB);
    const VxMemoryLedger::Decision d = ledger.RequestWhole(key(c.id), c.cl.digest, making, keep);
    c.share = std::min(c.share, keep);
    if (d.verdict == Verdict::kWaits) {
      c.st = srv_t::kGated;
      c.waits_since = now;
      c.waits_order = ++waits;
      ledger.Parked(key(c.id), c.read);
      note(c, "whole, waits for room " + std::to_string(making));
      return;
    }
    note(c, "whole, room " + std::to_string(making));
    queue(c);
    applied(d, "#" + std::to_string(c.id) + "'s answer");
  }

  void queue(conn_t& c) {
    c.st = srv_t::kQueued;
    c.deadline = -1;
    c.waits_since = -1;
    if (!ledger.InHand(key(c.id))) {
      close(c, "named to give way, seen by its worker");
      return;
    }
    std::vector<TurnBound::queued_t> ahead;
    for (const int id : workers_queue)
      if (conns[id].st == srv_t::kQueued && id != c.id) ahead.push_back(queued_of(id));
    turns.Queued(queued_of(c.id), ahead);
    workers_queue.push_back(c.id);
  }

  TurnBound::queued_t queued_of(int id) const {
    return {key(id), conns[id].cl.account, ledger.Of(key(id)).reserve};
  }

  void made(conn_t& c) {
    if (c.dead) {
      c.dead = false;
      close(c, "its client was killed");
      return;
    }
    // What the socket does not take at once is kept.
    const std::uint64_t at_once = c.cl.kind == kind_t::kGood || c.cl.kind == kind_t::kStream ? c.cl.answer
                                  : std::min(c.cl.answer, kSocketBuffer);
    c.pending = c.cl.answer - at_once;
    if (c.pending == 0 && ledger.Of(key(c.id)).reserve > 0) ledger.AnswerMade(key(c.id), 0, 0);
    ledger.RequestDone(key(c.id), false);
    c.share = 0;
    if (c.pending == 0) {
      note(c, "answered at once");
      answered(c);
      return;
    }
    const VxMemoryLedger::Decision d =
        ledger.AnswerMade(key(c.id), cfg.kept_whole ? c.cl.answer : c.pending, now);
    if (d.verdict == Verdict::kDrop) {
      close(c, "its answer of " + std::to_string(c.pending) + " is dropped");
      return;
    }
    c.st = srv_t::kKept;
    c.deadline = now + cfg.timeout;
    note(c, "answer kept " + std::to_string(c.pending));
    applied(d, "#" + std::to_string(c.id) + "'s answer made");
  }

  void answered(conn_t& c) {
    const std::int64_t took = now - c.cl.asked;
    if (liveness && c.cl.promised && took > kLiveness)
      fail("a well-behaved client is answered after " + std::to_string(took / kMs) + " ms");
    if (starvation && c.cl.fits_budget && took > cfg.timeout)
      fail("a request within its part is answered after " + std::to_string(took / kMs) + " ms");
    c.st = srv_t::kIdle;
    c.deadline = -1;
    c.cl.asked = -1;
    c.read = 0;
    c.cl.next = now + some(c.cl.kind == kind_t::kGood ? 300 : 5) * kMs;
  }

  // The client took `n` bytes of its answer.
  void taken(conn_t& c, std::uint64_t n) {
    c.pending -= std::min(n, c.pending);
    ledger.BytesSent(key(c.id), now);
    if (c.pending > 0) return;
    ledger.AnswerTaken(key(c.id));
    note(c, "answer taken");
    answered(c);
  }

  void sweep() {
    for (conn_t& c : conns) {
      if (c.deadline < 0 || c.deadline > now || !(parked(c) || c.st == srv_t::kKept)) continue;
      if (c.st == srv_t::kKept) {
        ledger.AnswerGivenUp(key(c.id));
        close(c, "its answer is not taken in time");
        continue;
      }
      if (ledger.MayWaitOn(key(c.id)) && c.cl.unread >= kReadAhead) {
        c.deadline = now + cfg.timeout;
        continue;
      }
      ledger.RequestFailed(key(c.id));
      c.share = 0;
      close(c, "its request timed out");
    }
  }

  void grant() {
    // As the pool's loop: woken when room came back, or when an answer not
    // taken may give way.
    const std::int64_t turn = ledger.NextTurn();
    if (turn >= 0 && turn <= now) freed = true;
    // The pool grants four rounds a pass, and passes again at once while
    // the connections closed for a waiter gave room back.
    for (int round = 0; round < 64 && freed; ++round) {
      freed = false;
      const VxMemoryLedger::Grants g = ledger.RoomGranted();
      for (VxMemoryLedger::Key k : g.give_way)
        if (std::find(g.whole.begin(), g.whole.end(), k) != g.whole.end() ||
            std::find(g.shares.begin(), g.shares.end(), k) != g.shares.end())
          fail("a connection is named both to go on and to give way");
      for (VxMemoryLedger::Key k : g.shares) {
        conn_t& c = conns[index(k)];
        if (c.st != srv_t::kWaitShare) continue;
        c.share = c.want;
        c.st = srv_t::kReading;
        c.waits_since = -1;
        note(c, "granted its share");
      }
      for (VxMemoryLedger::Key k : g.whole) {
        conn_t& c = conns[index(k)];
        if (c.st != srv_t::kGated) continue;
        note(c, "granted room");
        queue(c);
      }
      give_way(g.give_way, "a waiter");
      if (g.give_way.empty()) break;
      freed = true;
    }
  }

  // ---- the clients ----

  std::uint64_t some(std::uint64_t most) { return most == 0 ? 0 : 1 + rnd() % most; }

  void ask(conn_t& c) {
    client_t& cl = c.cl;
    const std::uint64_t b = cfg.budget;
    const unsigned r = rnd() % 8;
    const auto fixed = cfg.answers.find(cl.account);
    if (fixed != cfg.answers.end() && cl.kind != kind_t::kStream) {
      cl.size = some(2 * kKiB);
      cl.answer = fixed->second[rnd() % fixed->second.size()];
    } else if (cl.kind == kind_t::kStream) {
      cl.size = kReadAhead + some(cfg.max_request);
      cl.answer = some(2 * kKiB);
    } else {
      cl.size = r < 6 ? some(2 * kKiB) : kReadAhead + some(std::min(cfg.max_request, b / 4));
      static const unsigned kEighths[] = {0, 0, 1, 1, 2, 3, 6, 12};
      cl.answer = b * kEighths[rnd() % 8] / 8 / 3 + some(16 * kKiB);
    }
    cl.digest = 1 + rnd() % 4;
    cl.sent = 0;
    cl.asked = now;
    const std::uint64_t share = cl.size > kReadAhead ? std::min(3 * cl.size, 3 * cfg.max_request + 64) : 0;
    const std::uint64_t need = 3 * (cl.answer + 4 * kKiB) + share;
    const bool pure = cl.kind == kind_t::kGood && !mixed.count(cl.account);
    // Root's part is its eighth: past it, root's requests rank as past their
    // part.
    cl.promised = pure && !cfg.timeout_only.count(cl.account) && need <= (cl.account == kRootAccount ? b / 8 : least_part()) / clients_of[cl.account];
    judge(c);
    note(c, "asks " + std::to_string(cl.size) + " for " + std::to_string(cl.answer) +
                (cl.promised ? " (promised)" : cl.fits_budget ? " (within its part)" : ""));
  }

  // An account's part; root's is its eighth.
  std::uint64_t part_of(std::uint64_t account) const {
    return account == kRootAccount ? cfg.budget / 8 : ledger.Shares().MemoryPart(account);
  }

  // What an account past its part holds may give way. A well-behaved
  // client's request within its account's part, of an account with only
  // well-behaved clients, is answered by the timeout and never lost while
  // its account stays within its part: judged at the ask, and again as its
  // first bytes are read, for the server knows of it no sooner.
  void judge(conn_t& c) {
    client_t& cl = c.cl;
    const std::uint64_t share = cl.size > kReadAhead ? std::min(3 * cl.size, 3 * cfg.max_request + 64) : 0;
    const std::uint64_t need = 3 * (cl.answer + 4 * kKiB) + share;
    cl.fits_budget = cl.kind == kind_t::kGood && !mixed.count(cl.account) &&
                     (cfg.answers.count(cl.account) || need <= part_of(cl.account) / clients_of[cl.account]);
  }

  // Whether its request keeps its standing: its account within its part,
  // with what it waits for (a row's account whose answers are made only
  // alone keeps it always).
  bool standing(const conn_t& c) const {
    const std::uint64_t more = c.st == srv_t::kWaitShare || c.st == srv_t::kGated ? need_more(c) : 0;
    return c.cl.fits_budget &&
           (cfg.answers.count(c.cl.account) || ledger.Held(c.cl.account) + more <= part_of(c.cl.account));
  }

  void client_step(conn_t& c) {
    client_t& cl = c.cl;
    if (c.st == srv_t::kClosed) {
      if (now >= cl.next) open(c);
      return;
    }
    if (cl.kind == kind_t::kKilled && rnd() % 50 == 0) {
      note(c, "its client is killed");
      if (c.st == srv_t::kQueued || c.st == srv_t::kMaking) {
        c.dead = true;
        cl.asked = -1;
      } else {
        cl.asked = -1;
        close(c, "its client is gone");
      }
      return;
    }
    if (cl.asked < 0) {
      if (now >= cl.next && c.st == srv_t::kIdle) ask(c);
      return;
    }
    // Sending its request.
    if (cl.sent < cl.size) {
      if (cl.kind == kind_t::kStall && cl.sent >= kReadAhead + 1) return;
      std::uint64_t n = cl.kind == kind_t::kStall ? kReadAhead + 1 : some(4 * kMiB);
      // What the socket takes while the server does not read.
      const std::uint64_t room = cl.unread < kSocketBuffer ? kSocketBuffer - cl.unread : 0;
      n = std::min({n, cl.size - cl.sent, c.st == srv_t::kIdle || c.st == srv_t::kReading ? n : room});
      cl.sent += n;
      cl.unread += n;
      return;
    }
    // Reading its answer.
    if (c.st != srv_t::kKept) return;
    switch (cl.kind) {
      case kind_t::kGood:
      case kind_t::kStream:
      case kind_t::kKilled:
        taken(c, c.pending);
        return;
      case kind_t::kSlow:
        if (now >= cl.next) {
          taken(c, some(64 * kKiB));
          cl.next = now + some(1000) * kMs;
        }
        return;
      default:
        return;
    }
  }

  // ---- the properties ----

  void check() {
    std::size_t holding = 0;
    for (const conn_t& c : conns)
      if (c.st != srv_t::kClosed) holding += ledger.Of(key(c.id)).share + ledger.Of(key(c.id)).reserve +
                                                 ledger.Of(key(c.id)).answer > 0;
    if (holding > 1 && ledger.Held() > cfg.budget)
      fail("held " + std::to_string(ledger.Held()) + " past the budget " + std::to_string(cfg.budget) + " by " +
           std::to_string(holding) + " connections");
    for (const conn_t& c : conns) {
      if (c.cl.asked < 0 || c.st == srv_t::kClosed) continue;
      if (liveness && c.cl.promised && now - c.cl.asked > kLiveness)
        fail("a well-behaved client (#" + std::to_string(c.id) + ") waits past its bound (" +
             std::string(kSrvNames[static_cast<int>(c.st)]) + ")");
      if (starvation && c.cl.fits_budget && now - c.cl.asked > cfg.timeout)
        fail("a request within its part (#" + std::to_string(c.id) + ") waits past the timeout");
    }
    // A request whose account went past its part has lost its standing; its
    // bound of three seconds, once its account's own other clients took it
    // past the least part.
    for (conn_t& c : conns) {
      if (c.cl.asked < 0) continue;
      if (c.cl.fits_budget && !standing(c)) c.cl.fits_budget = false;
      const std::uint64_t more = c.st == srv_t::kWaitShare || c.st == srv_t::kGated ? need_more(c) : 0;
      if (c.cl.promised &&
          ledger.Held(c.cl.account) + more > (c.cl.account == kRootAccount ? cfg.budget / 8 : least_part()))
        c.cl.promised = false;
    }
    // Progress: the first waiter in turn does not find room that fits it
    // left idle.
    const conn_t* first = nullptr;
    for (const conn_t& c : conns)
      if ((c.st == srv_t::kWaitShare || c.st == srv_t::kGated) &&
          (!first || turn_before(c, *first)))
        first = &c;
    if (first && progress) {
      const VxMemoryLedger::View v = ledger.Of(key(first->id));
      const std::uint64_t more = need_more(*first);
      const std::uint64_t held = ledger.Held(), mine = ledger.Held(first->cl.account);
      const std::uint64_t others = held - ledger.Held(kRootAccount);
      const bool root = first->cl.account == kRootAccount;
      const bool part = root || mine + more <= ledger.Shares().MemoryPart(first->cl.account) ||
                        mine == v.share + v.reserve + v.answer;
      const bool room = held + more <= cfg.budget && (root || others + more <= cfg.budget - cfg.budget / 8);
      if (part && room)
        fail("room that fits the first waiter (#" + std::to_string(first->id) + ", " + std::to_string(more) +
             " more, " + std::to_string(held) + " held) is left idle");
    }
  }

  // What a waiter waits for: the rest of its share, or room for its answer.
  std::uint64_t need_more(const conn_t& c) const {
    const VxMemoryLedger::View v = ledger.Of(key(c.id));
    if (c.st == srv_t::kWaitShare) return c.want > v.share ? c.want - v.share : 0;
    const std::uint64_t need =
        std::max<std::uint64_t>(3 * (c.cl.answer + 4 * kKiB), ledger.Estimate(c.cl.account, c.cl.digest));
    return need > v.reserve ? need - v.reserve : 0;
  }

  // Root's waiters within its eighth first, then those within their
  // account's part, each in the order they began to wait.
  int rank(const conn_t& c) const {
    const std::uint64_t more = need_more(c);
    if (c.cl.account == kRootAccount) return ledger.Held(kRootAccount) + more <= cfg.budget / 8 ? 0 : 2;
    return ledger.Held(c.cl.account) + more <= ledger.Shares().MemoryPart(c.cl.account) ? 1 : 3;
  }
  bool turn_before(const conn_t& a, const conn_t& b) const {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.waits_order < b.waits_order;
  }

  void step() {
    ++steps;
    now += some(20) * kMs;
    // The clients and the server's reading, in an order of the adversary's.
    std::vector<int> order(conns.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), rnd);
    for (int i : order) {
      client_step(conns[i]);
      read_on(conns[i]);
      if (!failure.empty()) return;
    }
    // The workers, each free one taking up the request the ledger names.
    for (conn_t& c : conns)
      if (c.st == srv_t::kMaking && c.done_at <= now) {
        c.st = srv_t::kIdle;
        made(c);
      }
    int busy = 0;
    for (const conn_t& c : conns) busy += c.st == srv_t::kMaking;
    while (busy < cfg.workers) {
      std::vector<VxMemoryLedger::Key> queued;
      std::vector<int> ids;
      for (const int id : workers_queue)
        if (conns[id].st == srv_t::kQueued && std::find(ids.begin(), ids.end(), id) == ids.end()) {
          ids.push_back(id);
          queued.push_back(key(id));
        }
      workers_queue.assign(ids.begin(), ids.end());
      if (ids.empty()) break;
      const std::size_t pick = ledger.NextServed(queued);
      if (pick >= ids.size()) {
        fail("the ledger names no queued request");
        return;
      }
      conn_t& c = conns[ids[pick]];
      workers_queue.erase(workers_queue.begin() + static_cast<std::ptrdiff_t>(pick));
      const std::string broken = turns.Picked(queued_of(c.id), [this](std::uint64_t a) {
        return ledger.Held(a) <= ledger.Shares().MemoryPart(a);
      });
      if (!broken.empty()) {
        note(c, "taken up");
        fail(broken);
        return;
      }
      // Its client gone while it waited: it is closed, its answer not made.
      if (c.dead) {
        c.dead = false;
        close(c, "its client is gone, seen as a worker takes it up");
        continue;
      }
      c.st = srv_t::kMaking;
      c.done_at = now + 1 * kMs + static_cast<std::int64_t>(c.cl.answer * kSec / cfg.making_rate);
      ++busy;
    }
    sweep();
    grant();
    check();
  }

  void run(long n) {
    for (long i = 0; i < n && failure.empty(); ++i) step();
  }

  config_t cfg;
  std::mt19937 rnd;
  std::uint32_t seed;
  VxMemoryLedger ledger;
  std::vector<conn_t> conns;
  std::deque<int> workers_queue;
  TurnBound turns;
  std::set<std::uint64_t> mixed;
  std::map<std::uint64_t, std::uint64_t> clients_of;
  std::size_t nonroot_accounts = 0;
  std::int64_t now = 0;
  long steps = 0;
  long waits = 0;
  bool freed = false;
  // The bounds of time: a well-behaved client's three seconds, the timeout
  // for a request within its part, and room left idle.
  const bool liveness = true, starvation = true, progress = true;
  std::deque<std::string> log;
  std::string failure;
};

config_t random_config(std::mt19937& rnd) {
  config_t cfg;
  const std::uint64_t budgets[] = {1 * kMiB, 2 * kMiB, 32 * kMiB, 256 * kMiB};
  cfg.budget = budgets[rnd() % 4];
  cfg.max_request = std::max<std::uint64_t>(64 * kKiB, cfg.budget / (1 + rnd() % 8));
  if (rnd() % 4 == 0) cfg.max_request = 20 * kMiB;
  cfg.workers = 1 + rnd() % 8;
  // The largest answer (about half the budget) made in a second.
  cfg.making_rate = std::max<std::uint64_t>(cfg.budget / 2, 16 * kMiB);
  cfg.timeout = 15 * kSec;
  // Root and 1000 behave; the others are the adversary's.
  cfg.clients.push_back({kRootAccount, kind_t::kGood});
  cfg.clients.push_back({1000, kind_t::kGood});
  const int others = 2 + rnd() % 8;
  for (int i = 0; i < others; ++i)
    cfg.clients.push_back({1001 + rnd() % 4, static_cast<kind_t>(rnd() % 7)});
  return cfg;
}

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Two workers, each making 16 MiB of answer a second, at 1 GiB: the agent's
// default of workers against answers of several MiB.
config_t two_workers_at_1GiB() {
  config_t c;
  c.budget = 1024 * kMiB;
  c.max_request = 20 * kMiB;
  c.workers = 2;
  c.making_rate = 16 * kMiB;
  c.timeout = 15 * kSec;
  return c;
}

// The schedules of the rows that failed before, run first.
struct scripted_t {
  const char* name;
  config_t cfg;
  long steps;
  std::uint32_t seed = 0;  // the one seed of a row the search found
};

std::vector<scripted_t> corpus() {
  std::vector<scripted_t> rows;
  {
    // An answer being read closed for an account that never reads: a deaf
    // account redialling at once beside root asking answers near the budget.
    config_t c;
    c.budget = 1 * kMiB;
    c.max_request = 64 * kKiB;
    c.workers = 4;
    c.timeout = 15 * kSec;
    c.clients = {{kRootAccount, kind_t::kGood}, {65533, kind_t::kRedial}, {65533, kind_t::kRedial},
                 {65533, kind_t::kRedial}, {65534, kind_t::kGood}};
    rows.push_back({"row 1: a deaf account redialling beside root", c, 8000});
  }
  {
    // Row 1 with 65534 asking: its answers need more than the budget and
    // are made only alone, beside a deaf account redialling at once whose
    // own answers need all of it but root's eighth.
    config_t c;
    c.budget = 1 * kMiB;
    c.max_request = 64 * kKiB;
    c.workers = 4;
    c.timeout = 15 * kSec;
    c.clients = {{65533, kind_t::kRedial}, {65533, kind_t::kRedial}, {65533, kind_t::kRedial},
                 {65534, kind_t::kGood}};
    c.answers[65533] = {3 * kMiB / 10};
    c.answers[65534] = {kMiB / 2, 99 * kMiB / 100};
    rows.push_back({"row 1: 65534 asks answers made alone beside a deaf account redialling", c, 8000});
    // The same at 2 MiB: the smaller answer is made beside others.
    c.budget = 2 * kMiB;
    rows.push_back({"row 1 at 2 MiB", c, 8000});
  }
  {
    // Twenty deaf accounts holding large answers; root asks a configuration.
    config_t c;
    c.budget = 256 * kMiB;
    c.max_request = 64 * kMiB;
    c.workers = 8;
    c.timeout = 15 * kSec;
    c.clients = {{kRootAccount, kind_t::kGood}};
    for (std::uint64_t a = 0; a < 20; ++a)
      for (int i = 0; i < 3; ++i) c.clients.push_back({60000 + a, kind_t::kRedial});
    rows.push_back({"row 2: twenty deaf accounts at 256 MiB", c, 4000});
  }
  {
    // At 1 GiB, twenty accounts each keep fifteen deaf connections asking
    // 14 MiB answers; another account asks small answers.
    config_t c;
    c.budget = 1024 * kMiB;
    c.max_request = 64 * kMiB;
    c.workers = 8;
    c.timeout = 15 * kSec;
    c.clients = {{kRootAccount, kind_t::kGood}, {65500, kind_t::kGood}};
    for (std::uint64_t a = 0; a < 20; ++a)
      for (int i = 0; i < 15; ++i) c.clients.push_back({60000 + a, kind_t::kRedial});
    rows.push_back({"row 3: twenty accounts of deaf connections at 1 GiB", c, 3000});
  }
  {
    // Three accounts streaming 20 MiB requests at a 1 MiB budget.
    config_t c;
    c.budget = 1 * kMiB;
    c.max_request = 20 * kMiB;
    c.workers = 4;
    c.timeout = 15 * kSec;
    c.clients = {{kRootAccount, kind_t::kGood}, {65499, kind_t::kGood}};
    for (std::uint64_t a = 0; a < 3; ++a)
      for (int i = 0; i < 2; ++i) c.clients.push_back({65500 + a, kind_t::kStream});
    rows.push_back({"row 4: streams of 20 MiB requests at 1 MiB", c, 4000});
  }
  {
    // Two workers, each 8 MiB answer half a second in the making. Twenty
    // accounts in rotation: fifteen deaf connections redialling at once, two
    // streams of 20 MiB requests, thirty slow readers and ten deaf ones, all
    // asking 8 MiB answers; root's components ask small and 1 MiB ones.
    // Beside them at 256 MiB (where one 8 MiB answer in the making is past
    // an account's part), 65533, 65532 and 65528 ask as root does.
    config_t c = two_workers_at_1GiB();
    c.clients = {{kRootAccount, kind_t::kGood}, {kRootAccount, kind_t::kGood}, {kRootAccount, kind_t::kGood}};
    c.answers[kRootAccount] = {kKiB, kMiB};
    const struct {
      int count;
      kind_t kind;
    } attack[] = {{15, kind_t::kRedial}, {2, kind_t::kStream}, {30, kind_t::kSlow}, {10, kind_t::kDeaf}};
    int n = 0;
    for (const auto& a : attack)
      for (int i = 0; i < a.count; ++i, ++n) c.clients.push_back({65500 + n % 20, a.kind});
    for (std::uint64_t a = 0; a < 20; ++a) c.answers[65500 + a] = {8 * kMiB};
    rows.push_back({"row 6: twenty accounts' 8 MiB answers beside root's, 2 workers, at 1 GiB", c, 3000});
    c.budget = 256 * kMiB;
    for (const std::uint64_t a : {65533, 65532, 65528}) c.clients.push_back({a, kind_t::kGood});
    c.answers[65533] = c.answers[65532] = {kKiB};
    c.answers[65528] = {kMiB};
    rows.push_back({"row 6 at 256 MiB, other accounts asking beside root", c, 3000});
  }
  {
    // Twelve accounts within their part, each with two clients asking 12
    // MiB answers (one fits its part at a time, each made in three quarters
    // of a second), keep both workers busy; 65499 asks small answers beside
    // them.
    config_t c = two_workers_at_1GiB();
    c.clients = {{65499, kind_t::kGood}};
    c.answers[65499] = {kKiB};
    for (std::uint64_t a = 0; a < 12; ++a) {
      for (int i = 0; i < 2; ++i) c.clients.push_back({65500 + a, kind_t::kGood});
      c.answers[65500 + a] = {12 * kMiB};
    }
    rows.push_back({"row 7: twelve accounts' slow answers within their part, 2 workers, at 1 GiB", c, 3000});
  }
  {
    // Six accounts each keep deaf connections redialling, asking 300 KiB
    // answers that are counted whole while left unread: together past all
    // the budget but root's eighth. 65528 asks 1 MiB answers (a second
    // in the making), root and 65533 small ones; the two workers never keep
    // up.
    config_t c = two_workers_at_1GiB();
    c.budget = 64 * kMiB;
    c.making_rate = kMiB;
    c.kept_whole = true;
    c.timeout_only = {65528};
    c.clients = {{kRootAccount, kind_t::kGood}, {65533, kind_t::kGood}, {65528, kind_t::kGood}};
    c.answers[kRootAccount] = c.answers[65533] = {kKiB};
    c.answers[65528] = {kMiB};
    for (std::uint64_t a = 0; a < 6; ++a) {
      for (int i = 0; i < 40; ++i) c.clients.push_back({65500 + a, kind_t::kRedial});
      c.answers[65500 + a] = {300 * kKiB};
    }
    rows.push_back({"row 8: six accounts' deaf connections holding answers whole beside 65528, 2 workers", c, 8000});
  }
  return rows;
}

void report(const Sim& s) { ADD_FAILURE() << s.failure; }

config_t random_config(std::mt19937& rnd);

TEST(VxMemoryLedgerSearch, RowsThatFailedBefore) {
  std::vector<scripted_t> rows = corpus();
  {
    // Row 5: a connection named both to go on and to give way, found by the
    // search at this seed.
    std::mt19937 pick(30);
    rows.push_back({"row 5: seed 30 of the search", random_config(pick), 5000, 30});
  }
  for (const scripted_t& row : rows) {
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(row.name);
      Sim s(row.cfg, row.seed ? row.seed : seed);
      s.run(row.steps);
      if (!s.failure.empty()) {
        report(s);
        break;
      }
      if (row.seed) break;
    }
  }
}

// The workers' order alone, with the workers never keeping up: account
// 1001 keeps one request holding its answer's room queued, asking again as
// it is answered; 1002 keeps small ones queued on several connections, each
// asking again as it is answered, so that the queue is never empty of them.
TEST(VxMemoryLedgerSearch, LargeRoomIsTakenUpBesideSmallRequestsKeptQueued) {
  const struct {
    std::uint64_t a_room, b_room;
    int b_conns;
  } rows[] = {
      {3 * kMiB, 12 * kKiB, 4},
      {128 * kKiB, 12 * kKiB, 2},
      {1 * kMiB, 64 * kKiB, 2},
      {32 * kMiB, 4 * kKiB, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.a_room) + " beside " + std::to_string(row.b_conns) + " x " +
                 std::to_string(row.b_room));
    VxMemoryLedger ledger;
    ledger.SetBudget(256 * kMiB, 64 * kMiB);
    ledger.SetShares(50, 50);
    std::vector<int> conns(1 + row.b_conns);
    const auto account = [&conns](VxMemoryLedger::Key k) -> std::uint64_t {
      return k == &conns[0] ? 1001 : 1002;
    };
    TurnBound turns;
    std::vector<TurnBound::queued_t> queue;
    const auto ask = [&](VxMemoryLedger::Key k) {
      const std::uint64_t room = k == &conns[0] ? row.a_room : row.b_room;
      ASSERT_EQ(Verdict::kFits, ledger.RequestWhole(k, 1, room, 0).verdict);
      const TurnBound::queued_t q{k, account(k), ledger.Of(k).reserve};
      turns.Queued(q, queue);
      queue.push_back(q);
    };
    for (std::size_t i = 0; i < conns.size(); ++i) ledger.Opened(&conns[i], account(&conns[i]));
    for (std::size_t i = 1; i < conns.size(); ++i) ask(&conns[i]);
    ask(&conns[0]);
    long a_taken = 0;
    for (long n = 0; n < 100000; ++n) {
      std::vector<VxMemoryLedger::Key> keys;
      for (const TurnBound::queued_t& q : queue) keys.push_back(q.key);
      const std::size_t i = ledger.NextServed(keys);
      ASSERT_LT(i, queue.size());
      const TurnBound::queued_t q = queue[i];
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
      const std::string broken = turns.Picked(q, [&ledger](std::uint64_t a) {
        return ledger.Held(a) <= ledger.Shares().MemoryPart(a);
      });
      if (!broken.empty()) {
        ADD_FAILURE() << broken << " at pick " << n;
        break;
      }
      a_taken += q.key == &conns[0];
      // Answered at once; its client asks again.
      ledger.AnswerMade(q.key, 0, 0);
      ledger.RequestDone(q.key, false);
      ask(q.key);
    }
    // The workers' time goes about evenly: 1001's requests, each of its
    // large room, are taken up as often as that time allows.
    const std::uint64_t each = 64 * kKiB;
    EXPECT_GE(a_taken, 100000L * static_cast<long>(row.b_room + each) /
                               static_cast<long>(row.a_room + row.b_room + 2 * each) / 2);
  }
}

// Seeds of longer searches at which a promise failed once:
// - a request within its part lost as parts shrank (542, 1324, 4154, 8005,
//   12365, 20061);
// - waiters holding shares while they waited for more, root's past its
//   eighth among them, holding the first in turn until the timeout (1, 5, 7,
//   8, 9);
// - a waiter within its part by what it held, past it by what it waited for
//   (482); requests within their part given to the head (258, 2115, 2531);
//   the head kept waiting by a slow reader past its part (890); a request
//   given to root once its account was within its part again (18008);
// - a request within its part lost for parts not reckoned anew as the
//   accounts giving way came to hold nothing (67);
// - room left idle once a grant, a charge or a waiter gone changed the turn
//   (2, 17, 30, 862);
// - an account of several well-behaved clients, one holding the part the
//   others ask within (620, 9317).
TEST(VxMemoryLedgerSearch, SeedsThatFailedBefore) {
  for (const std::uint32_t seed : {1u, 2u, 5u, 7u, 8u, 9u, 17u, 30u, 67u, 258u, 482u, 542u, 620u, 862u, 890u,
                                   1324u, 2115u, 2531u, 4154u, 8005u, 9317u, 12365u, 18008u, 20061u}) {
    std::mt19937 pick(seed);
    Sim s(random_config(pick), seed);
    s.run(5000);
    if (!s.failure.empty()) report(s);
  }
}

TEST(VxMemoryLedgerSearch, KeepsItsPromisesAgainstAnAdversary) {
  const long total = env_long("VEXIL_LEDGER_SEARCH_STEPS", 150000);
  std::uint32_t seed = static_cast<std::uint32_t>(env_long("VEXIL_LEDGER_SEARCH_SEED", 1));
  long done = 0;
  while (done < total) {
    std::mt19937 pick(seed);
    Sim s(random_config(pick), seed);
    s.run(std::min<long>(5000, total - done));
    done += s.steps;
    if (!s.failure.empty()) {
      report(s);
      return;
    }
    ++seed;
  }
}

}  // namespace ledger_search
