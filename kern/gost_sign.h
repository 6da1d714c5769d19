// GOST R 34.10 elliptic-curve signatures over 256-bit curves, with the key
// files and signed files that give a key its persistent forms.
//
// Every 256-bit number crosses these interfaces as eight 32-bit words, word 0
// least significant.
#pragma once

#include <cstddef>
#include <string>

// Domain parameters: y^2 = x^3 + a*x + b over GF(p), base point (x, y) of
// prime order q.
struct gost_curve_t {
  unsigned int p[8], a[8], b[8], q[8], x[8], y[8];
};

// The curve every peer of this system uses (the KS server, the producer of
// signed files): id-GostR3410-2001-CryptoPro-A-ParamSet.
extern const gost_curve_t gost_curve_production;
extern const gost_curve_t gost_curve_cryptopro_a;
// The test curve of GOST R 34.10-2001 (RFC 5832 example).
extern const gost_curve_t gost_curve_r3410_test;

// Words of the precomputed table: 16 x, 16 y (8 words each), 16 flags.
enum { gost_table_words = 16 * 8 * 2 + 16 };

// Module functions on eight-word arrays; the base point comes from the curve.
// They return 0 for a valid signature and 1 otherwise (verify_*), or true on
// success (the others).
int verify_digest(const gost_curve_t& c, const unsigned int e[8], const unsigned int r[8],
                  const unsigned int s[8], const unsigned int qx[8], const unsigned int qy[8]);
int verify_by_table(const gost_curve_t& c, const unsigned int e[8], const unsigned int r[8],
                    const unsigned int s[8], const unsigned int* table);
bool sign_digest(const gost_curve_t& c, const unsigned int d[8], const unsigned int k[8],
                 const unsigned int e[8], unsigned int r[8], unsigned int s[8]);
bool public_from_private(const gost_curve_t& c, const unsigned int d[8], unsigned int x[8],
                         unsigned int y[8]);
// k * (x, y) in affine form; false for k = 0 or an infinite result.
bool point_multiply(const gost_curve_t& c, const unsigned int k[8], const unsigned int x[8],
                    const unsigned int y[8], unsigned int ox[8], unsigned int oy[8]);
void build_table(const gost_curve_t& c, const unsigned int qx[8], const unsigned int qy[8],
                 unsigned int* table);

// One GOST R 34.10 key: private D and/or public point (X, Y).
class gost_signature_t {
 public:
  // Empty object on the production curve; every field zero, no table.
  gost_signature_t();
  explicit gost_signature_t(const gost_curve_t& c);
  // Public key from eight words each; state 1.
  gost_signature_t(const unsigned int* x, const unsigned int* y);
  gost_signature_t(const gost_curve_t& c, const unsigned int* x, const unsigned int* y);
  ~gost_signature_t();
  gost_signature_t(const gost_signature_t&) = delete;
  gost_signature_t& operator=(const gost_signature_t&) = delete;

  // 0 when (r, s) is a valid signature of hash under (X, Y), else 1.
  int check(unsigned int* hash, unsigned int* r, unsigned int* s) const;
  // The same through the table; without a table it runs check.
  int check_by_table(unsigned int* hash, unsigned int* r, unsigned int* s) const;
  void create_table();
  void drop_table();
  void clean();
  // Signs hash with D; returns the number of attempts (at least 1).
  size_t sign(unsigned int* hash, unsigned int* r, unsigned int* s);
  // New key pair and id; returns the number of attempts.
  size_t create_key();

  // Key files (text) and signed files.
  void pub_as_string(std::string& out) const;
  void save_pub(std::string& out) const;
  void save_pub(const char* path) const;
  void pri_as_string(std::string& out) const;
  void save_pri(const char* path, bool compressed) const;
  void load_pub(const char* path);
  void load_pub_buf(const char* text, size_t length);
  void load_pri(const char* path);
  static void unsigned_arr8_as_string(const unsigned int words[8], std::string& out);
  static void unsigned_arr8_from_string(unsigned int words[8], const char* text, int length);
  // 0 valid, 1 not signed, 2 content changed, 3 bad signature.
  int check_file(const void* data, size_t size);
  int check_file(const char* path);
  // Appends the 108-byte trailer; returns the attempt count of sign.
  size_t sign_file(const char* path);

  int state;
  char id[40];
  unsigned int D[8];
  unsigned int X[8];
  unsigned int Y[8];
  unsigned int H[8];
  unsigned int R[8];
  unsigned int S[8];
  unsigned int* table;
  const gost_curve_t* curve;  // never null
};
