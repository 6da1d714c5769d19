// GOST R 34.10 signatures: Jacobian point arithmetic over BIGINT, two-point
// multiplication for checks, and the optional precomputed table.
#include "kern/gost_sign.h"

#include <cstring>

#include "kern/bigint.h"
#include "kern/fileops.h"
#include "kern/random.h"

// Curve constants, least significant word first.
extern constexpr gost_curve_t gost_curve_cryptopro_a = {
    {0xfffffd97, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
    {0xfffffd94, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
    {0x000000a6, 0, 0, 0, 0, 0, 0, 0},
    {0xb761b893, 0x45841b09, 0x995ad100, 0x6c611070, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
    {1, 0, 0, 0, 0, 0, 0, 0},
    {0x9e9f1e14, 0x22acc99c, 0xdf23e3b1, 0x35294f2d, 0x453f2b76, 0x27df505a, 0xe0989cda, 0x8d91e471},
};

// Here q is larger than p, so an x coordinate is already below q. On the CryptoPro curve q is
// smaller than p, and reducing x mod q can change it.
extern constexpr gost_curve_t gost_curve_r3410_test = {
    {0x00000431, 0, 0, 0, 0, 0, 0, 0x80000000},
    {7, 0, 0, 0, 0, 0, 0, 0},
    {0xdae23b7e, 0x514c0ce9, 0x3472fc2a, 0x563f6e6a, 0xfbafef40, 0x39b8e022, 0xaa938ce7, 0x5fbff498},
    {0x3accf5b3, 0xc59cfc19, 0x92976154, 0x50fe8a18, 0x00000001, 0, 0, 0x80000000},
    {2, 0, 0, 0, 0, 0, 0, 0},
    {0xea7e8fc8, 0x2b96abbc, 0x9ca26712, 0x85c97f0a, 0x0e16d19c, 0xbd631603, 0xe65147d4, 0x08e2a8a0},
};

// The one place that chooses the curve shared with every peer.
extern constexpr gost_curve_t gost_curve_production = gost_curve_cryptopro_a;

namespace {

// Temporaries on borrowed stack arrays: the inner loops do not allocate.
#define GOST_TMP(name)         \
  unsigned int name##_st_[18]; \
  BIGINT name(name##_st_, 18)

// Holds the domain parameters as BIGINT for the length of one exported call. The coefficient b is
// left out because neither the doubling nor the addition formula uses it.
struct curve_ctx {
  explicit curve_ctx(const gost_curve_t& c) {
    BIGINT::from_arr8(c.p, p);
    BIGINT::from_arr8(c.a, a);
    BIGINT::from_arr8(c.q, q);
    BIGINT::from_arr8(c.x, px);
    BIGINT::from_arr8(c.y, py);
  }
  BIGINT p, a, q, px, py;
};

// Jacobian coordinates: the triple stands for x = X / Z^2, y = Y / Z^3, which puts off the costly
// inversion until to_affine. Z = 0 alone marks infinity, so X and Y carry no meaning then.
struct jpoint {
  BIGINT X, Y, Z;
  void set_infinity() {
    X = 1;
    Y = 1;
    Z = 0;
  }
  bool infinite() const { return Z.is_zero(); }
};

// out = a * b mod m (inputs in [0, m)).
inline void mulmod(const BIGINT& a, const BIGINT& b, const BIGINT& m, BIGINT& out) {
  // The raw product of two 256-bit residues takes up to 16 words before the reduction, which fits
  // the 18-word temporaries. Callers here pass an out that is neither input.
  BIGINT::mul(a, b, out);
  out %= m;
}
inline void submod(BIGINT& x, const BIGINT& y, const BIGINT& m) {
  x -= y;
  // The difference of two residues lies above -m, so one addition brings it back into range.
  if (x < 0) x += m;
}
inline void addmod(BIGINT& x, const BIGINT& y, const BIGINT& m) {
  x += y;
  // The sum is below 2m, so one subtraction is enough. A sum equal to m must become 0, because the
  // is_zero tests on coordinates rely on each residue having a single form.
  if (!(x < m)) x -= m;
}

// Doubles pt in place. A point with Y = 0 has a vertical tangent, so its double is infinity, and
// infinity doubles to itself.
void point_double(const curve_ctx& c, jpoint& pt) {
  if (pt.Y.is_zero() || pt.Z.is_zero()) {
    pt.set_infinity();
    return;
  }
  const BIGINT& p = c.p;
  GOST_TMP(x2);
  GOST_TMP(z2);
  GOST_TMP(z4);
  GOST_TMP(m);
  GOST_TMP(t);
  GOST_TMP(y2);
  GOST_TMP(s);
  GOST_TMP(y4);
  mulmod(pt.X, pt.X, p, x2);
  mulmod(pt.Z, pt.Z, p, z2);
  mulmod(z2, z2, p, z4);
  m = x2;
  addmod(m, x2, p);
  addmod(m, x2, p);  // 3 X^2
  mulmod(c.a, z4, p, t);
  addmod(m, t, p);  // M = 3 X^2 + a Z^4
  mulmod(pt.Y, pt.Y, p, y2);
  mulmod(pt.X, y2, p, s);
  addmod(s, s, p);
  addmod(s, s, p);  // S = 4 X Y^2
  mulmod(y2, y2, p, y4);
  // Passing the same object twice doubles it, so three calls take Y^4 through 2 and 4 to 8 times
  // its value.
  addmod(y4, y4, p);
  addmod(y4, y4, p);
  addmod(y4, y4, p);  // 8 Y^4
  // Z' = 2 Y Z (before Y changes)
  mulmod(pt.Y, pt.Z, p, t);
  addmod(t, t, p);
  pt.Z = t;
  // X' = M^2 - 2S
  mulmod(m, m, p, t);
  submod(t, s, p);
  submod(t, s, p);
  pt.X = t;
  // Y' = M (S - X') - 8 Y^4
  submod(s, t, p);
  // By now s holds S - X', because t still carried X' when it was subtracted; t can be overwritten
  // from here on.
  mulmod(m, s, p, t);
  submod(t, y4, p);
  pt.Y = t;
}

// pt += (x2, y2) where that point is infinite when z2 is false.
void point_add(const curve_ctx& c, jpoint& pt, const BIGINT& x2, const BIGINT& y2, bool z2) {
  if (!z2) return;
  // The general formula would compute Z' = 0 * H = 0 and lose the second point, so the sum is
  // simply that point with Z = 1.
  if (pt.infinite()) {
    pt.X = x2;
    pt.Y = y2;
    pt.Z = 1;
    return;
  }
  const BIGINT& p = c.p;
  GOST_TMP(z1s);
  GOST_TMP(u);
  GOST_TMP(t);
  GOST_TMP(h);
  GOST_TMP(r);
  // Mixed addition: the second point is affine (its Z is 1), which saves the multiplications by
  // powers of Z2.
  mulmod(pt.Z, pt.Z, p, z1s);
  mulmod(x2, z1s, p, u);  // U = x2 Z1^2
  mulmod(z1s, pt.Z, p, h);
  mulmod(y2, h, p, t);  // T = y2 Z1^3
  h = u;
  submod(h, pt.X, p);  // H = U - X1
  r = t;
  submod(r, pt.Y, p);  // R = T - Y1
  // H = 0 means both points have the same x. With R = 0 they are the same point, and the general
  // formula would wrongly yield Z' = 0, so the doubling is used; otherwise they are opposite
  // points and cancel to infinity.
  if (h.is_zero()) {
    if (r.is_zero()) {
      pt.X = x2;
      pt.Y = y2;
      pt.Z = 1;
      point_double(c, pt);
    } else {
      pt.set_infinity();
    }
    return;
  }
  GOST_TMP(h2);
  GOST_TMP(h3);
  GOST_TMP(x1h2);
  GOST_TMP(nx);
  mulmod(h, h, p, h2);
  mulmod(h2, h, p, h3);
  mulmod(pt.X, h2, p, x1h2);
  mulmod(r, r, p, nx);
  submod(nx, h3, p);
  submod(nx, x1h2, p);
  submod(nx, x1h2, p);  // X' = R^2 - H^3 - 2 X1 H^2
  // x1h2 turns into X1 H^2 - X' here, so its earlier value must already have been subtracted twice
  // from nx.
  submod(x1h2, nx, p);
  mulmod(r, x1h2, p, t);
  mulmod(pt.Y, h3, p, u);
  submod(t, u, p);  // Y' = R (X1 H^2 - X') - Y1 H^3
  mulmod(pt.Z, h, p, u);  // Z' = Z1 H
  // The coordinates are stored only now because the old X, Y and Z are read by the steps above.
  pt.X = nx;
  pt.Y = t;
  pt.Z = u;
}

// (X, Y, Z) to (x, y); false (x = y = 0) for infinity.
bool to_affine(const curve_ctx& c, const jpoint& pt, BIGINT& x, BIGINT& y) {
  if (pt.infinite()) {
    x = 0;
    y = 0;
    return false;
  }
  GOST_TMP(zi);
  GOST_TMP(zi2);
  GOST_TMP(t);
  // The single inversion of a multiplication. Z is nonzero here and p is prime, so the inverse
  // exists; x then needs its square and y its cube.
  mod_inverse(pt.Z, c.p, zi);
  mulmod(zi, zi, c.p, zi2);
  mulmod(pt.X, zi2, c.p, x);
  mulmod(zi2, zi, c.p, t);
  mulmod(pt.Y, t, c.p, y);
  return true;
}

// Bits beyond the stored words read as 0, so callers can scan a fixed 256 positions whatever the
// length of k. Bit 70, for example, is bit 6 of word 2.
inline bool bit_of(const BIGINT& k, int i) {
  const int w = i / 32;
  return w < k.length && ((k.digits[w] >> (i % 32)) & 1);
}

// Double-and-add from the top bit down. For k = 5 (binary 101) the accumulator goes P, 2P, 4P, 5P.
// With k = 0 it returns false and leaves ox and oy unwritten.
bool point_multiply(const curve_ctx& c, const BIGINT& k, const BIGINT& x, const BIGINT& y,
                    BIGINT& ox, BIGINT& oy) {
  if (k.is_zero()) return false;
  if (k == 1) {
    ox = x;
    oy = y;
    return true;
  }
  jpoint acc;
  acc.set_infinity();
  // Skips the doublings before the first set bit, where the accumulator is still infinity.
  bool started = false;
  for (int i = 32 * k.length - 1; i >= 0; --i) {
    if (started) point_double(c, acc);
    if (bit_of(k, i)) {
      point_add(c, acc, x, y, true);
      started = true;
    }
  }
  return to_affine(c, acc, ox, oy);
}

// Computes z1 * P + z2 * Q in one pass, sharing the doublings between both scalars and adding P +
// Q where both bits are set. For z1 = 3 and z2 = 1 the accumulator goes P, 2P, 3P + Q.
bool multiply_two(const curve_ctx& c, const BIGINT& z1, const BIGINT& px, const BIGINT& py,
                  const BIGINT& z2, const BIGINT& qx, const BIGINT& qy, BIGINT& ox, BIGINT& oy) {
  if (z1.is_zero()) return point_multiply(c, z2, qx, qy, ox, oy);
  if (z2.is_zero()) return point_multiply(c, z1, px, py, ox, oy);
  jpoint sum;
  sum.X = px;
  sum.Y = py;
  sum.Z = 1;
  point_add(c, sum, qx, qy, true);
  BIGINT rx, ry;
  const bool r_finite = to_affine(c, sum, rx, ry);
  jpoint acc;
  acc.set_infinity();
  bool started = false;
  // Both scalars come from check_scalars as residues mod q, so 256 bits cover them.
  for (int i = 255; i >= 0; --i) {
    if (started) point_double(c, acc);
    const bool b1 = bit_of(z1, i), b2 = bit_of(z2, i);
    if (b1 && b2) {
      // If Q = -P, their sum is infinite and rx, ry are only zeros; r_finite then makes this
      // addition a no-op.
      point_add(c, acc, rx, ry, r_finite);
      started = true;
    } else if (b1) {
      point_add(c, acc, px, py, true);
      started = true;
    } else if (b2) {
      point_add(c, acc, qx, qy, true);
      started = true;
    }
  }
  return to_affine(c, acc, ox, oy);
}

// Table layout: x of entry i at words 8i.., y at 128 + 8i.., flag at 256 + i.
void table_put(unsigned int* t, int i, const BIGINT& x, const BIGINT& y, bool finite) {
  x.to_arr8(t + 8 * i);
  y.to_arr8(t + 128 + 8 * i);
  t[256 + i] = finite ? 1 : 0;
}

// Does not look at the flag, so a caller must test word 256 + i before using the coordinates as a
// point.
void table_get(const unsigned int* t, int i, BIGINT& x, BIGINT& y) {
  BIGINT::from_arr8(t + 8 * i, x);
  BIGINT::from_arr8(t + 128 + 8 * i, y);
}

// Entry i is a sum selected by its bits: 1 for P, 2 for 2^128 P, 4 for Q, 8 for 2^128 Q. Entry 0
// stays zeroed with flag 0.
void build_table(const curve_ctx& c, const BIGINT& px, const BIGINT& py, const BIGINT& qx,
                 const BIGINT& qy, unsigned int* t) {
  std::memset(t, 0, sizeof(unsigned int) * gost_table_words);
  BIGINT two128, x, y;
  two128 = 1;
  two128 <<= 128;
  table_put(t, 1, px, py, true);
  point_multiply(c, two128, px, py, x, y);
  table_put(t, 2, x, y, true);
  table_put(t, 4, qx, qy, true);
  point_multiply(c, two128, qx, qy, x, y);
  table_put(t, 8, x, y, true);
  // Each row is {target, first, second}, with target = first + second. The order matters, since
  // rows reuse earlier results: 3 must precede 7, 7 must precede 15, and 10 must precede 11.
  static const int sums[][3] = {{3, 1, 2},  {7, 3, 4},  {15, 7, 8}, {5, 1, 4},
                                {13, 5, 8}, {6, 2, 4},  {14, 6, 8}, {9, 1, 8},
                                {10, 2, 8}, {11, 10, 1}, {12, 4, 8}};
  for (const auto& s : sums) {
    BIGINT ax, ay, bx, by;
    table_get(t, s[1], ax, ay);
    table_get(t, s[2], bx, by);
    jpoint pt;
    pt.X = ax;
    pt.Y = ay;
    pt.Z = t[256 + s[1]] ? 1 : 0;
    if (pt.Z.is_zero()) pt.set_infinity();
    point_add(c, pt, bx, by, t[256 + s[2]] != 0);
    const bool finite = to_affine(c, pt, x, y);
    table_put(t, s[0], x, y, finite);
  }
}

// Splits each scalar into two 128-bit halves and handles all four in parallel, so 128 rounds
// replace 256. If bits 0 and 128 of z1 and bit 0 of z2 are set, round 0 uses index 1 + 2 + 4 = 7,
// which is P + 2^128 P + Q.
bool multiply_by_table(const curve_ctx& c, const BIGINT& z1, const BIGINT& z2,
                       const unsigned int* t, BIGINT& ox, BIGINT& oy) {
  jpoint acc;
  acc.set_infinity();
  bool started = false;
  BIGINT ex, ey;
  for (int i = 127; i >= 0; --i) {
    if (started) point_double(c, acc);
    const int idx = (bit_of(z1, i) ? 1 : 0) | (bit_of(z1, i + 128) ? 2 : 0) |
                    (bit_of(z2, i) ? 4 : 0) | (bit_of(z2, i + 128) ? 8 : 0);
    // Index 0 and entries flagged infinite both add nothing, so they are skipped.
    if (idx && t[256 + idx]) {
      table_get(t, idx, ex, ey);
      point_add(c, acc, ex, ey, true);
      started = true;
    }
  }
  return to_affine(c, acc, ox, oy);
}

// Steps 1-5 of a check: residues of r, s, e and the two scalars.
bool check_scalars(const curve_ctx& c, const unsigned int e[8], const unsigned int r[8],
                   const unsigned int s[8], BIGINT& rr, BIGINT& z1, BIGINT& z2) {
  BIGINT ss, ee, v;
  BIGINT::from_arr8(r, rr);
  rr %= c.q;
  if (rr.is_zero()) return false;
  BIGINT::from_arr8(s, ss);
  ss %= c.q;
  if (ss.is_zero()) return false;
  BIGINT::from_arr8(e, ee);
  ee %= c.q;
  // Zero has no inverse, so e = 0 is replaced by 1. sign_digest makes the same substitution, and
  // the two must agree.
  if (ee.is_zero()) ee = 1;
  mod_inverse(ee, c.q, v);
  // Signing sets s = r d + k e, so k = s / e - r d / e mod q. Hence z1 = s / e and z2 = -r / e
  // make z1 * P + z2 * Q equal to k * P, whose x gives r.
  mulmod(ss, v, c.q, z1);
  // rr is between 1 and q - 1 here, so q - rr is the negated residue without a further reduction.
  BIGINT qr(c.q);
  qr -= rr;
  mulmod(qr, v, c.q, z2);
  return true;
}

// The computed x is a residue mod p while rr is one mod q, so x is reduced before the comparison.
// An infinite sum has no x and fails.
int finish_check(const curve_ctx& c, bool ok, BIGINT& cx, const BIGINT& rr) {
  if (!ok) return 1;
  cx %= c.q;
  return cx == rr ? 0 : 1;
}

}  // namespace

int verify_digest(const gost_curve_t& curve, const unsigned int e[8], const unsigned int r[8],
                  const unsigned int s[8], const unsigned int qx[8], const unsigned int qy[8]) {
  const curve_ctx c(curve);
  BIGINT rr, z1, z2, bx, by, cx, cy;
  if (!check_scalars(c, e, r, s, rr, z1, z2)) return 1;
  BIGINT::from_arr8(qx, bx);
  BIGINT::from_arr8(qy, by);
  const bool ok = multiply_two(c, z1, c.px, c.py, z2, bx, by, cx, cy);
  return finish_check(c, ok, cx, rr);
}

// The table must have been built for this same curve and the signer's public point, because it
// stands in for both the base point and Q.
int verify_by_table(const gost_curve_t& curve, const unsigned int e[8], const unsigned int r[8],
                    const unsigned int s[8], const unsigned int* table) {
  const curve_ctx c(curve);
  BIGINT rr, z1, z2, cx, cy;
  if (!check_scalars(c, e, r, s, rr, z1, z2)) return 1;
  const bool ok = multiply_by_table(c, z1, z2, table, cx, cy);
  return finish_check(c, ok, cx, rr);
}

// Produces r from the x of k * P and s = r d + k e mod q. A false return means this k cannot be
// used and the caller should draw another; r and s are written only on success.
bool sign_digest(const gost_curve_t& curve, const unsigned int d[8], const unsigned int k[8],
                 const unsigned int e[8], unsigned int r[8], unsigned int s[8]) {
  const curve_ctx c(curve);
  BIGINT kk, cx, cy, ee, dd, t, u;
  BIGINT::from_arr8(k, kk);
  kk %= c.q;
  if (kk.is_zero()) return false;
  if (!point_multiply(c, kk, c.px, c.py, cx, cy)) return false;
  if (cx.is_zero()) return false;
  BIGINT::from_arr8(e, ee);
  ee %= c.q;
  if (ee.is_zero()) ee = 1;
  BIGINT::from_arr8(d, dd);
  // cx is not yet reduced mod q and d is taken as given; the one reduction of the finished sum
  // yields the same s.
  BIGINT::mul(cx, dd, t);
  BIGINT::mul(kk, ee, u);
  t += u;
  t %= c.q;
  if (t.is_zero()) return false;
  cx %= c.q;
  cx.to_arr8(r);
  t.to_arr8(s);
  return true;
}

bool public_from_private(const gost_curve_t& curve, const unsigned int d[8], unsigned int x[8],
                         unsigned int y[8]) {
  const curve_ctx c(curve);
  BIGINT dd, ox, oy;
  BIGINT::from_arr8(d, dd);
  // Only the local copy is reduced; the caller's d stays as it was. Signing reduces mod q as well,
  // so both forms of d belong to the same public point.
  dd %= c.q;
  if (dd.is_zero()) return false;
  if (!point_multiply(c, dd, c.px, c.py, ox, oy)) return false;
  ox.to_arr8(x);
  oy.to_arr8(y);
  return true;
}

bool point_multiply(const gost_curve_t& curve, const unsigned int k[8], const unsigned int x[8],
                    const unsigned int y[8], unsigned int ox[8], unsigned int oy[8]) {
  const curve_ctx c(curve);
  BIGINT kk, bx, by, rx, ry;
  BIGINT::from_arr8(k, kk);
  BIGINT::from_arr8(x, bx);
  BIGINT::from_arr8(y, by);
  if (!point_multiply(c, kk, bx, by, rx, ry)) return false;
  rx.to_arr8(ox);
  ry.to_arr8(oy);
  return true;
}

void build_table(const gost_curve_t& curve, const unsigned int qx[8], const unsigned int qy[8],
                 unsigned int* table) {
  const curve_ctx c(curve);
  BIGINT bx, by;
  BIGINT::from_arr8(qx, bx);
  BIGINT::from_arr8(qy, by);
  build_table(c, c.px, c.py, bx, by, table);
}

gost_signature_t::gost_signature_t() : gost_signature_t(gost_curve_production) {}

// Only the address of the curve is kept, so the curve must outlive this object.
gost_signature_t::gost_signature_t(const gost_curve_t& c)
    : state(0), id{}, D{}, X{}, Y{}, H{}, R{}, S{}, table(nullptr), curve(&c) {}

gost_signature_t::gost_signature_t(const unsigned int* x, const unsigned int* y)
    : gost_signature_t(gost_curve_production, x, y) {}

gost_signature_t::gost_signature_t(const gost_curve_t& c, const unsigned int* x,
                                   const unsigned int* y)
    : gost_signature_t(c) {
  std::memcpy(X, x, sizeof X);
  std::memcpy(Y, y, sizeof Y);
  state = 1;
}

gost_signature_t::~gost_signature_t() { drop_table(); }

int gost_signature_t::check(unsigned int* hash, unsigned int* r, unsigned int* s) const {
  return verify_digest(*curve, hash, r, s, X, Y);
}

int gost_signature_t::check_by_table(unsigned int* hash, unsigned int* r, unsigned int* s) const {
  if (!table) return check(hash, r, s);
  return verify_by_table(*curve, hash, r, s, table);
}

// The table captures X and Y as they are now and must be rebuilt when they change. The old one is
// dropped first, so a failed build leaves no table and check_by_table falls back to check.
void gost_signature_t::create_table() {
  drop_table();
  unsigned int* t = new unsigned int[gost_table_words];
  try {
    build_table(*curve, X, Y, t);
  } catch (...) {
    // t is not yet a member at this point, so the destructor would not release it.
    delete[] t;
    throw;
  }
  table = t;
}

void gost_signature_t::drop_table() {
  delete[] table;
  table = nullptr;
}

// Wipes only the private number; the public point, id, state and table remain, so signatures can
// still be checked.
void gost_signature_t::clean() { std::memset(D, 0, sizeof D); }

size_t gost_signature_t::sign(unsigned int* hash, unsigned int* r, unsigned int* s) {
  unsigned int k[8];
  size_t attempts = 0;
  do {
    // Each attempt draws a whole new nonce. Reusing one for two different hashes would let D be
    // solved from the two signatures.
    for (unsigned int& w : k) w = sysrnd().next();
    ++attempts;
  } while (!sign_digest(*curve, D, k, hash, r, s));
  volatile unsigned int* vk = k;  // the nonce must not outlive the call
  for (int i = 0; i < 8; ++i) vk[i] = 0;
  return attempts;
}

size_t gost_signature_t::create_key() {
  // The table belongs to the previous public point and would give wrong answers for the new one.
  drop_table();
  create_uuid(id);
  // State 2 makes pri_as_string write X and Y after D.
  state = 2;
  size_t attempts = 0;
  do {
    for (unsigned int& w : D) w = sysrnd().next();
    ++attempts;
  } while (!public_from_private(*curve, D, X, Y));
  return attempts;
}
