/*
 * Generates pseudo-random 32-bit words with ISAAC. A constructor passes 256 seed words to seed(),
 * which spreads them over the state and runs a first round(). next() then takes words from the
 * finished block and calls round() again once the block is used up. The state changes with each
 * word taken, and next() is the one place that locks the guard, so a constructor must finish
 * before the generator is shared.
 */
#include "kern/random.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "kern/fdio.h"
#include "kern/sync.h"
#include "platform/fd.h"

namespace {

// Arguments are modified in place and expanded many times, so they must be plain variables. The
// order of the steps determines the sequence a given seed produces.
#define ISAAC_MIX(a, b, c, d, e, f, g, h) \
  {                                       \
    a ^= b << 11;                         \
    d += a;                               \
    b += c;                               \
    b ^= c >> 2;                          \
    e += b;                               \
    c += d;                               \
    c ^= d << 8;                          \
    f += c;                               \
    d += e;                               \
    d ^= e >> 16;                         \
    g += d;                               \
    e += f;                               \
    e ^= f << 10;                         \
    h += e;                               \
    f += g;                               \
    f ^= g >> 4;                          \
    a += f;                               \
    g += h;                               \
    g ^= h << 8;                          \
    b += g;                               \
    h += a;                               \
    h ^= a >> 9;                          \
    c += h;                               \
    a += b;                               \
  }

// Uses bits 2 to 9 of x as the index, which stays in range because size is a power of two: x =
// 0x404 gives 0x101, masked to 1.
inline d_uint32_t ind(const d_uint32_t* mm, d_uint32_t x) { return mm[(x >> 2) & (isaac_rng_t::size - 1)]; }

bool read_kernel_random(unsigned char* out, size_t length) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues after the part already
  // filled.
  while (done < length) {
    ssize_t n = platform::retry_eintr([&] { return getrandom(out + done, length - done, 0); });
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == length) return true;
  // Bytes already obtained are kept; the device supplies just the rest.
  platform::unique_fd_t fd = kern_n::open_fd("/dev/urandom", O_RDONLY);
  if (!fd) return false;
  return platform::read_full(fd.get(), out + done, length - done) == length - done;
}

}  // namespace

void random_seed_words(d_uint32_t* words, unsigned count) {
  if (read_kernel_random(reinterpret_cast<unsigned char*>(words), count * sizeof(d_uint32_t))) return;
  // Last resort only: process, thread and the sub-second clock.
  for (unsigned i = 0; i < count; ++i) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // At most 999999 * 100 = 99999900, which fits in 32 bits.
    d_uint32_t ticks = static_cast<d_uint32_t>(tv.tv_usec) * 100u;
    words[i] = static_cast<d_uint32_t>(getpid()) ^ (static_cast<d_uint32_t>(pthread_self()) << 16) ^ ticks;
  }
}

isaac_rng_t::isaac_rng_t(mutex_t* guard) : a_(0), b_(0), c_(0), remaining_(0), guard_(guard) {
  d_uint32_t words[size];
  random_seed_words(words, size);
  seed(words);
  memset(words, 0, sizeof(words));
}

isaac_rng_t::isaac_rng_t(mutex_t* guard, const d_uint32_t* words)
    : a_(0), b_(0), c_(0), remaining_(0), guard_(guard) {
  seed(words);
}

void isaac_rng_t::seed(const d_uint32_t* words) {
  memcpy(results_, words, sizeof(results_));
  a_ = b_ = c_ = 0;
  d_uint32_t a, b, c, d, e, f, g, h;
  a = b = c = d = e = f = g = h = 0x9e3779b9u;
  for (int i = 0; i < 4; ++i) ISAAC_MIX(a, b, c, d, e, f, g, h);
  // The first pass mixes in the seed words, the second mixes memory_ into itself. Without the
  // second pass memory_[0] to memory_[7] would depend on the first eight seed words alone, since a
  // to h carry later words only forward.
  for (int pass = 0; pass < 2; ++pass) {
    const d_uint32_t* src = pass == 0 ? results_ : memory_;
    for (int i = 0; i < size; i += 8) {
      a += src[i];
      b += src[i + 1];
      c += src[i + 2];
      d += src[i + 3];
      e += src[i + 4];
      f += src[i + 5];
      g += src[i + 6];
      h += src[i + 7];
      ISAAC_MIX(a, b, c, d, e, f, g, h);
      memory_[i] = a;
      memory_[i + 1] = b;
      memory_[i + 2] = c;
      memory_[i + 3] = d;
      memory_[i + 4] = e;
      memory_[i + 5] = f;
      memory_[i + 6] = g;
      memory_[i + 7] = h;
    }
  }
  // This round overwrites the seed words still lying in results_, so next() cannot hand them out.
  round();
  remaining_ = size;
}

void isaac_rng_t::round() {
  d_uint32_t* mm = memory_;
  d_uint32_t* r = results_;
  d_uint32_t a = a_;
  // c_ counts the rounds and enters b, so it is advanced in the member itself, while a and b are
  // stored back after the loop.
  d_uint32_t b = b_ + (++c_);
  d_uint32_t x, y;
  const int half = size / 2;
  for (int i = 0; i < size; ++i) {
    d_uint32_t mix;
    switch (i & 3) {
      case 0: mix = a << 13; break;
      case 1: mix = a >> 6; break;
      case 2: mix = a << 2; break;
      default: mix = a >> 16; break;
    }
    x = mm[i];
    // The partner word lies half the table away and wraps round: i = 0 uses 128, i = 200 uses 72.
    a = (a ^ mix) + mm[(i + half) % size];
    // mm[i] must be replaced before the next line, whose lookup may land on this same slot and has
    // to see the new value.
    mm[i] = y = ind(mm, x) + a + b;
    r[i] = b = ind(mm, y >> 8) + x;
  }
  a_ = a;
  b_ = b;
}

d_uint32_t isaac_rng_t::next() {
  // The lock covers both the refill and the taking of a word, so two threads can neither run a
  // round together nor receive the same slot.
  late_locker_t<mutex_t> guard(guard_);
  if (remaining_ == 0) {
    round();
    remaining_ = size;
  }
  --remaining_;
  return results_[remaining_];
}

isaac_rng_t& sysrnd() {
  // Neither object is ever deleted, so the generator stays usable while other statics are
  // destroyed at exit. The mutex comes first because the generator keeps a pointer to it.
  static mutex_t* guard = new mutex_t;
  static isaac_rng_t* rng = new isaac_rng_t(guard);
  return *rng;
}
