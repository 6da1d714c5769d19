// Signed multi-precision integers for the elliptic-curve code.
//
// Digits are 32-bit, least significant first, in an array the object owns or
// borrows from its caller (typically a stack array, so that the hot loops of
// the curve arithmetic do not allocate). A borrowed array is never freed;
// when a value outgrows it, the value moves to a new owned array.
#pragma once

#include <exception>

class BIGINT_exception : public std::exception {
 public:
  explicit BIGINT_exception(const char* m = nullptr) : message(m) {}
  const char* what() const noexcept override {
    return message ? message : "no enough memory for BIGINT";
  }
  const char* message;
};

class BIGINT {
 public:
  enum { default_capacity = 18 };

  BIGINT();
  // capacity 0: no array until one is borrowed or needed.
  explicit BIGINT(int capacity);
  // Borrows storage of `capacity` digits.
  BIGINT(unsigned int* storage, int capacity);
  BIGINT(const BIGINT& other);
  ~BIGINT();

  void reserve(int n);
  // Value must be non-negative and below 2^256.
  void to_arr8(unsigned int out[8]) const;
  static void from_arr8(const unsigned int in[8], BIGINT& out);

  BIGINT& operator=(const BIGINT& other);
  BIGINT& operator=(unsigned int v);
  BIGINT& operator=(int v);

  BIGINT& operator+=(const BIGINT& other);
  BIGINT& operator-=(const BIGINT& other);
  BIGINT& operator+=(unsigned int v);
  BIGINT& operator-=(unsigned int v);
  BIGINT& operator+=(int v);
  BIGINT& operator-=(int v);
  BIGINT& operator*=(unsigned int v);
  BIGINT& operator*=(int v);
  // Remainder of truncated division: sign of the dividend, divisor's sign ignored.
  BIGINT& operator%=(const BIGINT& divisor);
  BIGINT& operator%=(unsigned int divisor);
  BIGINT& operator<<=(unsigned int bits);
  BIGINT& operator>>=(unsigned int bits);

  BIGINT& negate();
  BIGINT& abs();
  // out = a * b; out may be a or b.
  static void mul(const BIGINT& a, const BIGINT& b, BIGINT& out);

  bool is_zero() const { return length == 0; }
  bool is_odd() const { return length > 0 && (digits[0] & 1); }
  // -1, 0, 1 by value.
  int compare(const BIGINT& other) const;
  int compare(long long v) const;

  unsigned int* digits;
  int length;
  int sign;
  int capacity;
  int owner;

 private:
  void grow(int n);  // at least n digits, value kept
  void trim();
  void add_signed(const unsigned int* d, int len, int s);
};

// out = a^-1 mod m (m odd, > 1); true when there is no inverse (out = 0).
bool mod_inverse(const BIGINT& a, const BIGINT& m, BIGINT& out);

inline bool operator==(const BIGINT& a, const BIGINT& b) { return a.compare(b) == 0; }
inline bool operator!=(const BIGINT& a, const BIGINT& b) { return a.compare(b) != 0; }
inline bool operator<(const BIGINT& a, const BIGINT& b) { return a.compare(b) < 0; }
inline bool operator<=(const BIGINT& a, const BIGINT& b) { return a.compare(b) <= 0; }
inline bool operator>(const BIGINT& a, const BIGINT& b) { return a.compare(b) > 0; }
inline bool operator>=(const BIGINT& a, const BIGINT& b) { return a.compare(b) >= 0; }

#define BIGINT_WORD_COMPARISONS(T)                                                    \
  inline bool operator==(const BIGINT& a, T v) { return a.compare((long long)v) == 0; } \
  inline bool operator!=(const BIGINT& a, T v) { return a.compare((long long)v) != 0; } \
  inline bool operator<(const BIGINT& a, T v) { return a.compare((long long)v) < 0; }   \
  inline bool operator<=(const BIGINT& a, T v) { return a.compare((long long)v) <= 0; } \
  inline bool operator>(const BIGINT& a, T v) { return a.compare((long long)v) > 0; }   \
  inline bool operator>=(const BIGINT& a, T v) { return a.compare((long long)v) >= 0; } \
  inline bool operator==(T v, const BIGINT& a) { return a.compare((long long)v) == 0; } \
  inline bool operator!=(T v, const BIGINT& a) { return a.compare((long long)v) != 0; }
BIGINT_WORD_COMPARISONS(int)
BIGINT_WORD_COMPARISONS(unsigned int)
#undef BIGINT_WORD_COMPARISONS
