// Multi-precision integers of the curve code.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kern/bigint.h"

namespace bigint_test {

// Splits v into two 32-bit halves and negates at the end, so the shift and the addition work on a
// magnitude. Taking the magnitude in unsigned arithmetic covers the lowest long long, whose
// negation would overflow as a signed value: 0 - 2^63 gives 2^63 modulo 2^64. Zero skips the
// negation.
BIGINT from_ll(long long v) {
  BIGINT b;
  unsigned long long mag = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
  b = static_cast<unsigned int>(mag >> 32);
  b <<= 32;
  b += static_cast<unsigned int>(mag);
  if (v < 0) b.negate();
  return b;
}

// The first word drawn ends up as the most significant digit. It may be zero, so ndigits is an
// upper bound on the length. Callers seed the generator with constants, which makes a failing
// trial repeatable.
BIGINT random_big(std::mt19937& g, int ndigits) {
  BIGINT b;
  for (int i = 0; i < ndigits; ++i) {
    b <<= 32;
    b += static_cast<unsigned int>(g());
  }
  return b;
}

// Zero has one accepted form, no digits and a positive sign. The fields are checked beside
// is_zero() because a zero that kept a minus sign from an earlier value could otherwise go
// unnoticed.
void expect_canonical_zero(const BIGINT& b) {
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.sign, 1);
  EXPECT_TRUE(b.is_zero());
}


// Each row is tried with BIGINT operands and, if b fits an int, with the word operators too. The
// long rows cross a digit boundary: 0x100000000 + -1 borrows down to one digit, and -0xffffffff -
// 1 carries up to two.
TEST(Bigint, SignedSumsAndDifferencesWithWordsAndBigints) {
  struct {
    long long a, b, sum, diff;
  } cases[] = {
      {2, 7, 9, -5},   {-3, 10, 7, -13}, {5, -5, 0, 10},   {-5, -5, -10, 0},
      {0, 0, 0, 0},    {0x100000000LL, -1, 0xffffffffLL, 0x100000001LL},
      {-0xffffffffLL, 1, -0xfffffffeLL, -0x100000000LL},
  };
  for (const auto& c : cases) {
    BIGINT x = from_ll(c.a), y = from_ll(c.b);
    BIGINT s(x), d(x);
    s += y;
    d -= y;
    EXPECT_EQ(s.compare(c.sum), 0) << c.a << "+" << c.b;
    EXPECT_EQ(d.compare(c.diff), 0) << c.a << "-" << c.b;
    if (c.sum == 0) expect_canonical_zero(s);
    if (c.diff == 0) expect_canonical_zero(d);
    if (c.b >= INT32_MIN && c.b <= INT32_MAX) {
      BIGINT ws(x), wd(x);
      ws += int(c.b);
      wd -= int(c.b);
      EXPECT_EQ(ws.compare(c.sum), 0);
      EXPECT_EQ(wd.compare(c.diff), 0);
    }
  }
  BIGINT two;
  two = 2;
  // The unsigned operand is larger than the value, so the result has to pass through zero and
  // change sign: 2 - 7 = -5.
  two -= 7u;
  EXPECT_TRUE(two == -5);
  BIGINT m3;
  m3 = -3;
  m3 += 10u;
  EXPECT_TRUE(m3 == 7);
  BIGINT self = from_ll(12345678901LL);
  // The operand is the object being changed, so its digits must not be overwritten before they are
  // read. 12345678901 needs two digits, which brings a carry between them into play.
  self += self;
  EXPECT_EQ(self.compare(24691357802LL), 0);
  self -= self;
  expect_canonical_zero(self);
}

// The remainder takes the sign of the dividend and ignores that of the divisor: -5 % 3 is -2,
// while 5 % -3 is 2.
TEST(Bigint, RemainderSignsAndErrors) {
  BIGINT a;
  a = 5;
  a %= 3u;
  EXPECT_TRUE(a == 2);
  a = -5;
  BIGINT three;
  three = 3;
  a %= three;
  EXPECT_TRUE(a == -2);
  a = 5;
  BIGINT m3;
  m3 = -3;
  a %= m3;
  EXPECT_TRUE(a == 2);
  a = -6;
  a %= three;
  expect_canonical_zero(a);

  // Fewer digits than the divisor: unchanged.
  std::mt19937 g(1);
  BIGINT big = random_big(g, 4), small;
  small = 12345;
  BIGINT keep(small);
  keep %= big;
  EXPECT_TRUE(keep == small);

  BIGINT zero;
  BIGINT x;
  x = 77;
  // A try block is used because the message is checked as well as the type. The divisor has to be
  // tested before the dividend is touched, since x must still be 77 afterwards.
  try {
    x %= zero;
    FAIL() << "no error";
  } catch (const BIGINT_exception& e) {
    EXPECT_STREQ(e.what(), "divide by zero");
  }
  EXPECT_TRUE(x == 77);
  EXPECT_THROW(x %= 0u, BIGINT_exception);
  EXPECT_STREQ(BIGINT_exception().what(), "no enough memory for BIGINT");
}

// a = q*m + r with known r < m must give back r, for divisors of 2 to 9
// digits (top bit set or not) and dividends up to 18 digits: exercises the
// quotient estimate and the add-back of the long division.
TEST(Bigint, LongDivisionRemainderAgainstConstructedValues) {
  std::mt19937 g(5);
  for (int trial = 0; trial < 3000; ++trial) {
    // The divisor length changes with each trial and the quotient length every eighth, so 80
    // trials go through each pairing. Trial 9, for example, has md = 3 and qd = 2.
    const int md = 2 + trial % 8, qd = 1 + (trial / 8) % 10;
    BIGINT m = random_big(g, md);
    if (trial % 3 == 0) m.digits[m.length - 1] |= 0x80000000u;
    // When trial is a multiple of 15 this replaces the digit whose top bit was just set. Either
    // way the top digit stays nonzero, so m.length remains correct.
    if (trial % 5 == 0) m.digits[m.length - 1] = 1;  // heavy normalisation
    if (trial % 7 == 0)  // long runs of ones provoke the add-back step
      for (int i = 0; i < m.length - 1; ++i) m.digits[i] = 0xffffffffu;
    BIGINT q = random_big(g, qd), r = random_big(g, md);
    // Brings r below m; without it r could exceed m and would not be the remainder of q*m + r.
    r %= m;
    BIGINT a;
    BIGINT::mul(q, m, a);
    a += r;
    BIGINT got(a);
    got %= m;
    ASSERT_TRUE(got == r) << "trial " << trial;
    // Negative dividend: remainder -r.
    a.negate();
    a %= m;
    BIGINT nr(r);
    nr.negate();
    ASSERT_TRUE(a == nr) << "trial " << trial;
  }
}

// Right shifts round towards zero: -5 >> 1 is -2, where an arithmetic shift of a machine integer
// would give -3. When the last bit leaves, as with -1 >> 1, the sign must return to positive too.
TEST(Bigint, ShiftsMoveTheMagnitudeOnly) {
  BIGINT a;
  a = -5;
  a >>= 1;
  EXPECT_TRUE(a == -2);
  a = 1;
  a >>= 40;
  expect_canonical_zero(a);
  a = 1;
  a <<= 64;
  // Digits are stored least significant first, so 2^64 has its single bit in digits[2] above two
  // zero digits.
  EXPECT_EQ(a.length, 3);
  EXPECT_EQ(a.digits[2], 1u);
  a >>= 63;
  EXPECT_TRUE(a == 2);
  a = -1;
  a >>= 1;
  expect_canonical_zero(a);
}

// The product may be written over the left operand, the right one or both. The expected value
// comes from a call whose output is a separate object.
TEST(Bigint, ProductsSignsAndAliasing) {
  std::mt19937 g(9);
  BIGINT a = random_big(g, 8), b = random_big(g, 8);
  BIGINT p;
  BIGINT::mul(a, b, p);
  BIGINT pa(a);
  BIGINT::mul(pa, b, pa);
  EXPECT_TRUE(pa == p);
  BIGINT pb(b);
  BIGINT::mul(a, pb, pb);
  EXPECT_TRUE(pb == p);
  BIGINT sq(a), sq2;
  BIGINT::mul(sq, sq, sq);
  BIGINT::mul(a, a, sq2);
  EXPECT_TRUE(sq == sq2);
  // Above the stack scratch size.
  BIGINT big1 = random_big(g, 20), big2 = random_big(g, 20), bp;
  BIGINT::mul(big1, big2, bp);
  EXPECT_EQ(bp.length >= 39, true);
  BIGINT r(bp);
  r %= big1;
  expect_canonical_zero(r);

  BIGINT m = from_ll(-123456789012LL), n = from_ll(1000);
  BIGINT::mul(m, n, p);
  EXPECT_EQ(p.compare(-123456789012000LL), 0);
  BIGINT z;
  // A negative factor times zero must not leave a negative zero.
  BIGINT::mul(m, z, p);
  expect_canonical_zero(p);

  BIGINT w = from_ll(-7);
  w *= -3;
  EXPECT_TRUE(w == 21);
  w *= 0u;
  expect_canonical_zero(w);
}

TEST(Bigint, ComparisonsFollowTheOrderOfValues) {
  BIGINT x;
  x = 5;
  EXPECT_FALSE(x < 5);
  EXPECT_TRUE(x <= 5);
  BIGINT zero;
  EXPECT_TRUE(zero <= 5);
  // The magnitude of INT32_MIN is 2^31, which an int cannot hold, so a comparison that negates its
  // operand as an int would go wrong here.
  EXPECT_TRUE(zero > INT32_MIN);
  EXPECT_TRUE(zero < 0xffffffffu);
  BIGINT mn;
  mn = INT32_MIN;
  EXPECT_TRUE(mn == INT32_MIN);
  EXPECT_TRUE(mn < -2147483647);
  BIGINT mx;
  mx = 0xffffffffu;
  EXPECT_TRUE(mx == 0xffffffffu);
  // 0xffffffff has the bit pattern of -1, so this holds only if unsigned assignment and signed
  // comparison are kept apart.
  EXPECT_TRUE(mx > INT32_MAX);
  EXPECT_TRUE(5 == x);
  EXPECT_TRUE(mn < mx);
  EXPECT_TRUE(mx != mn);
}

// The return value is true when no inverse exists, and out is then zero.
TEST(Bigint, ModularInverse) {
  BIGINT m, a, out;
  m = 1000003;  // prime
  a = 1;
  EXPECT_FALSE(mod_inverse(a, m, out));
  EXPECT_TRUE(out == 1);
  a = 2000006;  // multiple of m
  EXPECT_TRUE(mod_inverse(a, m, out));
  EXPECT_TRUE(out == 0);
  BIGINT m15;
  m15 = 15;
  a = 6;  // shares 3 with 15
  EXPECT_TRUE(mod_inverse(a, m15, out));
  EXPECT_TRUE(out == 0);

  // 256-bit prime modulus (p of the RFC 5832 test curve): a * a^-1 = 1.
  const unsigned int pw[8] = {0x431, 0, 0, 0, 0, 0, 0, 0x80000000};
  BIGINT p;
  BIGINT::from_arr8(pw, p);
  std::mt19937 g(3);
  for (int i = 0; i < 50; ++i) {
    BIGINT x = random_big(g, 1 + i % 8);
    x %= p;
    // Zero has no inverse, so such a draw is skipped.
    if (x.is_zero()) continue;
    BIGINT inv;
    ASSERT_FALSE(mod_inverse(x, p, inv));
    BIGINT prod;
    BIGINT::mul(x, inv, prod);
    prod %= p;
    ASSERT_TRUE(prod == 1);
    // out may be the same object as a
    BIGINT same(x);
    mod_inverse(same, p, same);
    ASSERT_TRUE(same == inv);
  }
  // A negative value is taken modulo m first.
  a = -2;
  ASSERT_FALSE(mod_inverse(a, m, out));
  BIGINT chk;
  BIGINT two;
  two = 2;
  BIGINT::mul(two, out, chk);
  chk %= m;
  // out is the inverse of -2, so 2 * out is -1 modulo m, which is 1000003 - 1.
  EXPECT_TRUE(chk == 1000002);
}

TEST(Bigint, BorrowedStorageIsNeverFreedAndOutgrownIntoOwnedArray) {
  unsigned int storage[2] = {0xdead, 0xbeef};
  {
    BIGINT b(storage, 2);
    b = 7;
    EXPECT_EQ(b.digits, storage);
    EXPECT_EQ(b.owner, 0);
    // 7 << 100 takes 103 bits, hence four digits.
    b <<= 100;  // needs more than two digits
    EXPECT_NE(b.digits, storage);
    EXPECT_EQ(b.owner, 1);
    b >>= 100;
    EXPECT_TRUE(b == 7);
  }  // frees only its own array; ASan reports a bad free otherwise
  EXPECT_EQ(storage[0], 7u);

  BIGINT none(0);
  EXPECT_EQ(none.digits, nullptr);
  none = 3u;
  EXPECT_EQ(none.capacity, 1);
  EXPECT_TRUE(none == 3);
}

TEST(Bigint, Arr8RoundTripDropsLeadingZeroWords) {
  const unsigned int w[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  BIGINT b;
  BIGINT::from_arr8(w, b);
  EXPECT_EQ(b.length, 3);
  unsigned int out[8];
  b.to_arr8(out);
  // out starts uninitialised, so this also shows that to_arr8 writes the zero words above the
  // value's length.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], w[i]);
  const unsigned int z[8] = {};
  BIGINT::from_arr8(z, b);
  expect_canonical_zero(b);
}

}  // namespace bigint_test
