// Multi-precision integer arithmetic (schoolbook product, Knuth division for
// the remainder, binary extended Euclid for inverses).
#include "kern/bigint.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

typedef std::uint32_t u32;
typedef std::uint64_t u64;

// Lengths are compared before digits, which is right only while neither magnitude has zero digits
// at the top; trim() and word_digits() keep to that rule.
int cmp_mag(const u32* a, int la, const u32* b, int lb) {
  if (la != lb) return la < lb ? -1 : 1;
  for (int i = la - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

u32* new_digits(int n) {
  u32* p = new (std::nothrow) u32[n > 0 ? n : 1];
  if (!p) throw BIGINT_exception("no enough memory for newDigitSpace");
  return p;
}

// Digits of a machine word as a magnitude (up to two digits).
int word_digits(unsigned long long mag, u32 d[2]) {
  d[0] = u32(mag);
  d[1] = u32(mag >> 32);
  return d[1] ? 2 : (d[0] ? 1 : 0);
}

}  // namespace

BIGINT::BIGINT() : digits(nullptr), length(0), sign(1), capacity(0), owner(0) {
  digits = new (std::nothrow) u32[default_capacity];
  if (!digits) throw BIGINT_exception();
  capacity = default_capacity;
  owner = 1;
}

BIGINT::BIGINT(int cap) : digits(nullptr), length(0), sign(1), capacity(0), owner(0) {
  if (cap > 0) {
    digits = new (std::nothrow) u32[cap];
    if (!digits) throw BIGINT_exception();
    capacity = cap;
    owner = 1;
  }
}

// The value starts as zero whatever the array holds. The array must stay alive for as long as the
// object uses it.
BIGINT::BIGINT(unsigned int* storage, int cap)
    : digits(storage), length(0), sign(1), capacity(cap), owner(0) {}

// Delegating to BIGINT() gives the assignment a complete object to work on, so the destructor
// still frees the array if the assignment throws.
BIGINT::BIGINT(const BIGINT& other) : BIGINT() { *this = other; }

BIGINT::~BIGINT() {
  if (owner) delete[] digits;
}

// Moves to a fresh owned array even when the capacity would do, so pointers to the old digits go
// stale. All current digits are copied, so n must not be below length. The new array is obtained
// before the old one is freed, which keeps the value intact if the allocation throws.
void BIGINT::reserve(int n) {
  u32* p = new_digits(n);
  if (length) std::memcpy(p, digits, sizeof(u32) * length);
  if (owner) delete[] digits;
  digits = p;
  capacity = n;
  owner = 1;
}

void BIGINT::grow(int n) {
  if (capacity < n) reserve(n);
}

// Restores the normal form the other methods rely on: no zero digit at the top, and sign 1 for
// zero. compare() looks at the signs first, so a zero with sign -1 would count as less than 0.
void BIGINT::trim() {
  while (length > 0 && digits[length - 1] == 0) --length;
  if (length == 0) sign = 1;
}

void BIGINT::to_arr8(unsigned int out[8]) const {
  for (int i = 0; i < 8; ++i) out[i] = i < length ? digits[i] : 0;
}

void BIGINT::from_arr8(const unsigned int in[8], BIGINT& out) {
  out.grow(8);
  std::memcpy(out.digits, in, 8 * sizeof(u32));
  out.length = 8;
  out.sign = 1;
  out.trim();
}

BIGINT& BIGINT::operator=(const BIGINT& other) {
  if (this == &other) return *this;
  const int n = other.digits ? other.length : 0;
  // The old value is about to be replaced, so unlike in grow() its digits are not copied to the
  // new array.
  if (capacity < n) {
    u32* p = new_digits(n + 1);
    if (owner) delete[] digits;
    digits = p;
    capacity = n + 1;
    owner = 1;
  }
  if (n) std::memcpy(digits, other.digits, sizeof(u32) * n);
  length = n;
  sign = n ? other.sign : 1;
  return *this;
}

BIGINT& BIGINT::operator=(unsigned int v) {
  grow(1);
  digits[0] = v;
  length = v ? 1 : 0;
  sign = 1;
  return *this;
}

BIGINT& BIGINT::operator=(int v) {
  // Widening before the negation keeps the smallest int well defined: -2147483648 gives the
  // magnitude 2147483648, which fits an unsigned int.
  const unsigned long long mag = v < 0 ? 0ull - (unsigned long long)(long long)v : (unsigned long long)v;
  *this = static_cast<unsigned int>(mag);
  if (v < 0) sign = -1;
  return *this;
}

// this += s * |d|, for a magnitude that is not this object's own array.
void BIGINT::add_signed(const unsigned int* d, int len, int s) {
  if (len == 0) return;
  if (length == 0) {
    grow(len + 1);
    std::memcpy(digits, d, sizeof(u32) * len);
    length = len;
    sign = s;
    return;
  }
  // Equal signs add the magnitudes. The extra digit in n is for a final carry: 0xFFFFFFFF + 1
  // leaves 0 in digit 0 and a carry of 1, which the loop's second condition writes to digit 1.
  if (s == sign) {
    const int n = (length > len ? length : len) + 1;
    grow(n);
    u64 carry = 0;
    int i = 0;
    for (; i < len || (carry && i < n); ++i) {
      u64 t = carry + (i < length ? digits[i] : 0) + (i < len ? d[i] : 0);
      digits[i] = u32(t);
      carry = t >> 32;
    }
    if (i > length) length = i;
    trim();
    return;
  }
  // With opposite signs the smaller magnitude is taken from the larger, so no borrow is left over
  // at the end.
  const int c = cmp_mag(digits, length, d, len);
  if (c == 0) {
    length = 0;
    sign = 1;
    return;
  }
  if (c > 0) {  // |this| - |d|, sign kept
    u64 borrow = 0;
    for (int i = 0; i < length && (i < len || borrow); ++i) {
      u64 t = u64(digits[i]) - (i < len ? d[i] : 0) - borrow;
      digits[i] = u32(t);
      // A difference below zero wraps around and sets the top bit: 0 - 1 stores the digit
      // 0xFFFFFFFF and borrows 1 from the next digit.
      borrow = (t >> 63) & 1;
    }
  } else {  // |d| - |this|, sign of d
    grow(len + 1);
    u64 borrow = 0;
    for (int i = 0; i < len; ++i) {
      u64 t = u64(d[i]) - (i < length ? digits[i] : 0) - borrow;
      digits[i] = u32(t);
      borrow = (t >> 63) & 1;
    }
    length = len;
    sign = s;
  }
  trim();
}

BIGINT& BIGINT::operator+=(const BIGINT& other) {
  if (this == &other) {
    // add_signed() may free or overwrite this object's array while it still reads d, so doubling a
    // value needs a copy.
    BIGINT copy(other);
    add_signed(copy.digits, copy.length, copy.sign);
  } else {
    add_signed(other.digits, other.length, other.sign);
  }
  return *this;
}

BIGINT& BIGINT::operator-=(const BIGINT& other) {
  if (this == &other) {
    length = 0;
    sign = 1;
  } else {
    add_signed(other.digits, other.length, -other.sign);
  }
  return *this;
}

BIGINT& BIGINT::operator+=(unsigned int v) {
  u32 d[2];
  add_signed(d, word_digits(v, d), 1);
  return *this;
}

BIGINT& BIGINT::operator-=(unsigned int v) {
  u32 d[2];
  add_signed(d, word_digits(v, d), -1);
  return *this;
}

BIGINT& BIGINT::operator+=(int v) {
  u32 d[2];
  const unsigned long long mag = v < 0 ? 0ull - (unsigned long long)(long long)v : (unsigned long long)v;
  add_signed(d, word_digits(mag, d), v < 0 ? -1 : 1);
  return *this;
}

BIGINT& BIGINT::operator-=(int v) {
  u32 d[2];
  const unsigned long long mag = v < 0 ? 0ull - (unsigned long long)(long long)v : (unsigned long long)v;
  add_signed(d, word_digits(mag, d), v < 0 ? 1 : -1);
  return *this;
}

BIGINT& BIGINT::operator*=(unsigned int v) {
  if (v == 0 || length == 0) {
    length = 0;
    sign = 1;
    return *this;
  }
  grow(length + 2);
  u64 carry = 0;
  for (int i = 0; i < length; ++i) {
    u64 t = u64(digits[i]) * v + carry;
    digits[i] = u32(t);
    carry = t >> 32;
  }
  if (carry) digits[length++] = u32(carry);
  return *this;
}

BIGINT& BIGINT::operator*=(int v) {
  const unsigned long long mag = v < 0 ? 0ull - (unsigned long long)(long long)v : (unsigned long long)v;
  *this *= static_cast<unsigned int>(mag);
  if (v < 0 && length) sign = -sign;
  return *this;
}

void BIGINT::mul(const BIGINT& a, const BIGINT& b, BIGINT& out) {
  if (a.length == 0 || b.length == 0) {
    out.length = 0;
    out.sign = 1;
    return;
  }
  const int n = a.length + b.length;
  u32 stack_scratch[35];
  std::vector<u32> heap;
  // The product is built apart from out, because out may be a or b, whose digits are needed until
  // the last row. Up to 35 digits stay on the stack; longer products allocate.
  u32* r = stack_scratch;
  if (n > 35) {
    heap.assign(n + 2, 0);
    r = heap.data();
  }
  std::memset(r, 0, sizeof(u32) * n);
  for (int i = 0; i < a.length; ++i) {
    u64 carry = 0;
    const u64 ai = a.digits[i];
    for (int j = 0; j < b.length; ++j) {
      u64 t = ai * b.digits[j] + r[i + j] + carry;
      r[i + j] = u32(t);
      carry = t >> 32;
    }
    // No earlier row has reached this digit, so the carry is stored, not added.
    r[i + b.length] = u32(carry);
  }
  const int s = a.sign == b.sign ? 1 : -1;
  if (out.capacity < n) {
    u32* p = new_digits(n + 2);
    if (out.owner) delete[] out.digits;
    out.digits = p;
    out.capacity = n + 2;
    out.owner = 1;
  }
  std::memcpy(out.digits, r, sizeof(u32) * n);
  out.length = n;
  out.sign = s;
  out.trim();
}

BIGINT& BIGINT::operator%=(unsigned int d) {
  if (d == 0) throw BIGINT_exception("divide by zero");
  u64 r = 0;
  // Long division from the top digit down that keeps only the remainder. r stays below d, so r <<
  // 32 with a digit added fits 64 bits. For 2^32 + 5 modulo 7, the digits 1 and 5 give r = 1 and
  // then r = 2.
  for (int i = length - 1; i >= 0; --i) r = ((r << 32) | digits[i]) % d;
  if (length == 0) return *this;
  digits[0] = u32(r);
  length = 1;
  trim();
  return *this;
}

BIGINT& BIGINT::operator%=(const BIGINT& divisor) {
  if (divisor.length == 0) throw BIGINT_exception("divide by zero");
  if (length < divisor.length) return *this;
  // The general path reads vn[n - 2], so it needs a divisor of at least two digits.
  if (divisor.length == 1) return *this %= divisor.digits[0];
  if (this == &divisor) {
    length = 0;
    sign = 1;
    return *this;
  }
  const int n = divisor.length, m = length;
  // Knuth, algorithm D: normalise so that the divisor's top bit is set.
  u32 su[34], sv[17];
  std::vector<u32> hu, hv;
  u32* un = su;
  u32* vn = sv;
  if (m > 16 || n > 16) {
    hu.assign(m + 3, 0);
    hv.assign(n + 3, 0);
    un = hu.data();
    vn = hv.data();
  }
  // The count is undefined for a zero digit, so this depends on the divisor being trimmed. When s
  // is 0 the lines below avoid shifting by 32 - s, since shifting a 32-bit value by 32 is
  // undefined.
  const int s = __builtin_clz(divisor.digits[n - 1]);
  for (int i = n - 1; i > 0; --i)
    vn[i] = s ? (divisor.digits[i] << s) | (divisor.digits[i - 1] >> (32 - s)) : divisor.digits[i];
  vn[0] = divisor.digits[0] << s;
  un[m] = s ? digits[m - 1] >> (32 - s) : 0;
  for (int i = m - 1; i > 0; --i)
    un[i] = s ? (digits[i] << s) | (digits[i - 1] >> (32 - s)) : digits[i];
  un[0] = digits[0] << s;

  const u64 B = u64(1) << 32;
  for (int j = m - n; j >= 0; --j) {
    const u64 num = (u64(un[j + n]) << 32) | un[j + n - 1];
    u64 qhat = num / vn[n - 1];
    u64 rhat = num % vn[n - 1];
    // The estimate from the leading digits can be too large, and testing it against the next
    // divisor digit lowers it. Once rhat reaches 2^32 the test could no longer hold and rhat << 32
    // would overflow, so the loop stops.
    while (qhat >= B || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= B) break;
    }
    // un[j..j+n] -= qhat * vn
    std::int64_t borrow = 0;
    u64 carry = 0;
    for (int i = 0; i < n; ++i) {
      u64 p = qhat * vn[i] + carry;
      carry = p >> 32;
      std::int64_t t = std::int64_t(un[i + j]) - std::int64_t(u32(p)) + borrow;
      un[i + j] = u32(t);
      borrow = t >> 32;
    }
    std::int64_t t = std::int64_t(un[j + n]) - std::int64_t(carry) + borrow;
    un[j + n] = u32(t);
    if (t < 0) {  // estimate one too large: add the divisor back
      u64 c = 0;
      for (int i = 0; i < n; ++i) {
        u64 a = u64(un[i + j]) + vn[i] + c;
        un[i + j] = u32(a);
        c = a >> 32;
      }
      un[j + n] = u32(u64(un[j + n]) + c);
    }
  }
  // Remainder: un[0..n-1] >> s.
  for (int i = 0; i < n; ++i)
    digits[i] = s ? (un[i] >> s) | (un[i + 1] << (32 - s)) : un[i];
  length = n;
  trim();
  return *this;
}

BIGINT& BIGINT::operator<<=(unsigned int bits) {
  if (length == 0) return *this;
  const int w = int(bits / 32), b = int(bits % 32);
  grow(length + w + 2);
  if (b == 0) {
    std::memmove(digits + w, digits, sizeof(u32) * length);
  } else {
    // Source and target overlap, so the digits are written from the top down. For 1 << 33, w = 1
    // and b = 1 give the digits 0, 2, 0 from the lowest up, and trim() drops the last.
    digits[length + w] = digits[length - 1] >> (32 - b);
    for (int i = length - 1; i > 0; --i)
      digits[i + w] = (digits[i] << b) | (digits[i - 1] >> (32 - b));
    digits[w] = digits[0] << b;
  }
  std::memset(digits, 0, sizeof(u32) * w);
  length += w + (b ? 1 : 0);
  trim();
  return *this;
}

BIGINT& BIGINT::operator>>=(unsigned int bits) {
  const unsigned w = bits / 32, b = bits % 32;
  if (w >= unsigned(length)) {
    length = 0;
    sign = 1;
    return *this;
  }
  const int n = length - int(w);
  // Works upward so that each digit is read before it is overwritten. Only the magnitude is
  // shifted, so negative values round toward zero: -3 >> 1 gives -1.
  for (int i = 0; i < n; ++i) {
    u32 lo = digits[i + w] >> b;
    u32 hi = (b && i + 1 < n) ? digits[i + w + 1] << (32 - b) : 0;
    digits[i] = lo | hi;
  }
  length = n;
  trim();
  return *this;
}

BIGINT& BIGINT::negate() {
  if (length) sign = -sign;
  return *this;
}

BIGINT& BIGINT::abs() {
  sign = 1;
  return *this;
}

int BIGINT::compare(const BIGINT& o) const {
  if (sign != o.sign) return sign < o.sign ? -1 : 1;
  const int c = cmp_mag(digits, length, o.digits, o.length);
  return sign > 0 ? c : -c;
}

int BIGINT::compare(long long v) const {
  u32 d[2];
  const unsigned long long mag = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
  const int len = word_digits(mag, d);
  const int vs = v < 0 ? -1 : 1;
  if (sign != vs) return sign < vs ? -1 : 1;
  const int c = cmp_mag(digits, length, d, len);
  return sign > 0 ? c : -c;
}

// Keeps x1 * a = u and x2 * a = v modulo m while u shrinks, so x1 is the inverse once u is 1. For
// a = 3 and m = 7, the pair (u, x1) goes from (3, 1) to (7, 0) by the swap, to (4, 6) by the
// subtraction, then to (2, 3) and (1, 5) by halving; 3 * 5 = 15 is 1 modulo 7. out is written just
// before each return, so it may be a or m itself.
bool mod_inverse(const BIGINT& a, const BIGINT& m, BIGINT& out) {
  if (a == 1) {
    out = 1;
    return false;
  }
  BIGINT u(a);
  u %= m;
  if (u < 0) u += m;
  if (u.is_zero()) {
    out = 0;
    return true;
  }
  BIGINT x1, x2, v(m);
  x1 = 1;
  x2 = 0;
  auto halve = [&](BIGINT& val, BIGINT& x) {
    val >>= 1;
    // Since m is odd, adding it makes an odd x even without changing it modulo m. The result stays
    // in range, as (x + m) / 2 is below m when x is.
    if (x.is_odd()) x += m;
    x >>= 1;
  };
  while (!u.is_odd()) halve(u, x1);
  for (;;) {
    if (u == 1) {
      out = x1;
      return false;
    }
    // Equal values above 1 are a common divisor of a and m, so there is no inverse.
    if (u == v) {
      out = 0;
      return true;
    }
    if (u < v) {
      // Exchanging the fields swaps the arrays without copying digits. All five must move
      // together, since capacity and owner describe the array in digits.
      std::swap(u.digits, v.digits);
      std::swap(u.length, v.length);
      std::swap(u.sign, v.sign);
      std::swap(u.capacity, v.capacity);
      std::swap(u.owner, v.owner);
      std::swap(x1.digits, x2.digits);
      std::swap(x1.length, x2.length);
      std::swap(x1.sign, x2.sign);
      std::swap(x1.capacity, x2.capacity);
      std::swap(x1.owner, x2.owner);
    }
    // Both values are odd and differ, so the result is even and not zero, and the halving below
    // ends.
    u -= v;
    x1 -= x2;
    if (x1 < 0) x1 += m;
    do {
      halve(u, x1);
    } while (!u.is_odd());
  }
}
