// The process's random generator: ISAAC (32-bit words, 256-word state).
#pragma once

#include "kern/amtypes.h"

class mutex_t;

class isaac_rng_t {
 public:
  enum { size = 256 };

  // Seeds from the kernel's random source (getrandom). With a guard every
  // next() is serialised; without one the generator belongs to one thread.
  explicit isaac_rng_t(mutex_t* guard);
  // Seeds with the given 256 words (reproducible sequences).
  isaac_rng_t(mutex_t* guard, const d_uint32_t* seed);

  // Hands out each block of results from its last word down to its first;
  // an exhausted block is refilled by one ISAAC round first.
  d_uint32_t next();

 private:
  isaac_rng_t(const isaac_rng_t&) = delete;
  isaac_rng_t& operator=(const isaac_rng_t&) = delete;

  void seed(const d_uint32_t* words);
  void round();

  d_uint32_t results_[size];
  d_uint32_t memory_[size];
  d_uint32_t a_, b_, c_;
  d_uint32_t remaining_;
  mutex_t* guard_;
};

// The process-wide generator, with a guard mutex of its own; created and
// seeded on first use (start-up touches it before any thread exists).
isaac_rng_t& sysrnd();

// Fills `count` words from the kernel's random source. Falls back to a mix of
// process id, thread and clock only when the kernel gives nothing.
void random_seed_words(d_uint32_t* words, unsigned count);
