// GOST R 34.10 signatures.
//
// The RFC 5832 example (section 7.1, test curve, given d, k and e) and the
// domain parameters were recomputed independently by testbed/gost_ref.py:
// both base points lie on their curves and have order q, Q = dP, and r, s
// follow from k.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "kern/bigint.h"
#include "kern/gost_sign.h"

namespace gost_sign_test {

struct w8 {
  unsigned int w[8];
};

// A 256-bit number written most significant digit first.
w8 num(const std::string& hex) {
  w8 r{};
  std::string h = std::string(64 - hex.size(), '0') + hex;
  for (int i = 0; i < 8; ++i) r.w[i] = std::stoul(h.substr(64 - 8 * (i + 1), 8), nullptr, 16);
  return r;
}

bool same(const unsigned int* a, const unsigned int* b) { return std::memcmp(a, b, 32) == 0; }

w8 add(const w8& a, const w8& b) {
  w8 r{};
  unsigned long long c = 0;
  for (int i = 0; i < 8; ++i) {
    c += (unsigned long long)a.w[i] + b.w[i];
    r.w[i] = unsigned(c);
    c >>= 32;
  }
  return r;
}

const w8 d_rfc = num("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
const w8 qx_rfc = num("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B");
const w8 qy_rfc = num("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA");
const w8 e_rfc = num("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
const w8 k_rfc = num("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3");
const w8 r_rfc = num("41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493");
const w8 s_rfc = num("01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");


TEST(GostCurves, DomainParametersAreThePublishedOnes) {
  const gost_curve_t& t = gost_curve_r3410_test;
  EXPECT_TRUE(same(t.p, num("8000000000000000000000000000000000000000000000000000000000000431").w));
  EXPECT_TRUE(same(t.q, num("8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3").w));
  EXPECT_TRUE(same(t.b, num("5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E").w));
  EXPECT_TRUE(same(t.y, num("08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8").w));
  const gost_curve_t& a = gost_curve_cryptopro_a;
  EXPECT_TRUE(same(a.p, num("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97").w));
  EXPECT_TRUE(same(a.a, num("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94").w));
  EXPECT_TRUE(same(a.q, num("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893").w));
  EXPECT_TRUE(same(a.y, num("8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14").w));
  EXPECT_EQ(0, std::memcmp(&gost_curve_production, &gost_curve_cryptopro_a, sizeof(gost_curve_t)));
}

// y^2 = x^3 + a x + b (mod p) at the base point, and a typo in any of the
// six constants breaks it (b is not used by the arithmetic otherwise).
TEST(GostCurves, BasePointsLieOnTheirCurves) {
  for (const gost_curve_t* c : {&gost_curve_r3410_test, &gost_curve_cryptopro_a}) {
    BIGINT p, a, b, x, y, lhs, rhs, t;
    BIGINT::from_arr8(c->p, p);
    BIGINT::from_arr8(c->a, a);
    BIGINT::from_arr8(c->b, b);
    BIGINT::from_arr8(c->x, x);
    BIGINT::from_arr8(c->y, y);
    BIGINT::mul(y, y, lhs);
    lhs %= p;
    BIGINT::mul(x, x, t);
    t %= p;
    BIGINT::mul(t, x, rhs);
    BIGINT::mul(a, x, t);
    rhs += t;
    rhs += b;
    rhs %= p;
    EXPECT_TRUE(lhs == rhs);
  }
}

TEST(GostSign, Rfc5832ExampleGivesPublishedKeyAndSignature) {
  const gost_curve_t& c = gost_curve_r3410_test;
  w8 x, y;
  ASSERT_TRUE(public_from_private(c, d_rfc.w, x.w, y.w));
  EXPECT_TRUE(same(x.w, qx_rfc.w));
  EXPECT_TRUE(same(y.w, qy_rfc.w));
  w8 r, s;
  ASSERT_TRUE(sign_digest(c, d_rfc.w, k_rfc.w, e_rfc.w, r.w, s.w));
  EXPECT_TRUE(same(r.w, r_rfc.w));
  EXPECT_TRUE(same(s.w, s_rfc.w));
}

TEST(GostSign, CheckAcceptsTheExampleAndRejectsAnyChangedPart) {
  gost_signature_t sig(gost_curve_r3410_test, qx_rfc.w, qy_rfc.w);
  EXPECT_EQ(sig.state, 1);
  w8 e = e_rfc, r = r_rfc, s = s_rfc;
  EXPECT_EQ(sig.check(e.w, r.w, s.w), 0);
  for (int word : {0, 3, 7}) {
    w8 e2 = e, r2 = r, s2 = s;
    e2.w[word] ^= 1;
    r2.w[word] ^= 0x10;
    s2.w[word] ^= 0x100;
    EXPECT_EQ(sig.check(e2.w, r.w, s.w), 1);
    EXPECT_EQ(sig.check(e.w, r2.w, s.w), 1);
    EXPECT_EQ(sig.check(e.w, r.w, s2.w), 1);
  }
  // Zero halves and halves equal to q are residue 0: invalid.
  w8 zero{}, q;
  std::memcpy(q.w, gost_curve_r3410_test.q, 32);
  EXPECT_EQ(sig.check(e.w, zero.w, s.w), 1);
  EXPECT_EQ(sig.check(e.w, r.w, zero.w), 1);
  EXPECT_EQ(sig.check(e.w, q.w, s.w), 1);
  EXPECT_EQ(sig.check(e.w, r.w, q.w), 1);
  // r + q and s + q fit in 256 bits here and have the same residues.
  w8 rq = add(r, q), sq = add(s, q);
  EXPECT_EQ(sig.check(e.w, rq.w, s.w), 0);
  EXPECT_EQ(sig.check(e.w, r.w, sq.w), 0);
  // A wrong public key rejects.
  gost_signature_t other(gost_curve_r3410_test, qy_rfc.w, qx_rfc.w);
  EXPECT_EQ(other.check(e.w, r.w, s.w), 1);
}

TEST(GostSign, TableCheckAgreesWithPlainCheck) {
  gost_signature_t sig(gost_curve_r3410_test, qx_rfc.w, qy_rfc.w);
  w8 e = e_rfc, r = r_rfc, s = s_rfc;
  // Without a table it falls back to check.
  EXPECT_EQ(sig.check_by_table(e.w, r.w, s.w), 0);
  sig.create_table();
  ASSERT_NE(sig.table, nullptr);
  EXPECT_EQ(sig.check_by_table(e.w, r.w, s.w), 0);
  std::mt19937 g(4);
  for (int i = 0; i < 6; ++i) {
    w8 e2 = e, r2 = r, s2 = s;
    (i % 3 == 0 ? e2 : i % 3 == 1 ? r2 : s2).w[g() % 8] ^= 1u << (g() % 32);
    EXPECT_EQ(sig.check_by_table(e2.w, r2.w, s2.w), sig.check(e2.w, r2.w, s2.w));
    EXPECT_EQ(sig.check_by_table(e2.w, r2.w, s2.w), 1);
  }
  sig.drop_table();
  sig.drop_table();
  EXPECT_EQ(sig.table, nullptr);
}

TEST(GostSign, ProductionCurveKeySignCheckRoundTrip) {
  gost_signature_t key;
  const size_t attempts = key.create_key();
  EXPECT_GE(attempts, 1u);
  EXPECT_EQ(key.state, 2);
  EXPECT_EQ(std::strlen(key.id), 36u);
  w8 x, y;
  ASSERT_TRUE(public_from_private(gost_curve_production, key.D, x.w, y.w));
  EXPECT_TRUE(same(x.w, key.X));
  EXPECT_TRUE(same(y.w, key.Y));

  w8 h = num("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), r, s;
  EXPECT_GE(key.sign(h.w, r.w, s.w), 1u);
  gost_signature_t pub(key.X, key.Y);
  EXPECT_EQ(pub.check(h.w, r.w, s.w), 0);
  pub.create_table();
  EXPECT_EQ(pub.check_by_table(h.w, r.w, s.w), 0);
  h.w[0] ^= 1;
  EXPECT_EQ(pub.check(h.w, r.w, s.w), 1);
  EXPECT_EQ(pub.check_by_table(h.w, r.w, s.w), 1);

  // A hash that is a multiple of q is signed and checked as the value 1.
  w8 q, one{};
  std::memcpy(q.w, gost_curve_production.q, 32);
  one.w[0] = 1;
  key.sign(q.w, r.w, s.w);
  EXPECT_EQ(pub.check(q.w, r.w, s.w), 0);
  EXPECT_EQ(pub.check(one.w, r.w, s.w), 0);

  key.clean();
  for (unsigned d : key.D) EXPECT_EQ(d, 0u);
}

TEST(GostSign, PointMultiplyEdgeCases) {
  const gost_curve_t& c = gost_curve_r3410_test;
  w8 one{}, zero{}, q, ox, oy;
  one.w[0] = 1;
  std::memcpy(q.w, c.q, 32);
  ASSERT_TRUE(point_multiply(c, one.w, c.x, c.y, ox.w, oy.w));
  EXPECT_TRUE(same(ox.w, c.x));
  EXPECT_TRUE(same(oy.w, c.y));
  EXPECT_FALSE(point_multiply(c, zero.w, c.x, c.y, ox.w, oy.w));
  EXPECT_FALSE(point_multiply(c, q.w, c.x, c.y, ox.w, oy.w));
  // (q - 1) P = -P: same x, y negated.
  w8 qm1 = q;
  qm1.w[0] -= 1;
  ASSERT_TRUE(point_multiply(c, qm1.w, c.x, c.y, ox.w, oy.w));
  EXPECT_TRUE(same(ox.w, c.x));
  w8 ysum = add(oy, *reinterpret_cast<const w8*>(c.y));
  EXPECT_TRUE(same(ysum.w, c.p));
}

}  // namespace gost_sign_test
