// u128_portable, the u128 of compilers without unsigned __int128, against the
// built-in type and GMP: every operator on a table of edge values, paired
// each with each, and on random values of random widths.
#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/common/wide_uint.h"

namespace {

typedef unsigned __int128 native;

native to_native(u128_portable v) { return ((native)v.hi << 64) | v.lo; }
u128_portable to_portable(native v) { return u128_portable_of((uint64_t)(v >> 64), (uint64_t)v); }

std::string hex(native v) {
  char text[40];
  snprintf(text, sizeof text, "%016llx%016llx", (unsigned long long)(v >> 64),
           (unsigned long long)v);
  return text;
}

// GMP's value of v, and its value of a GMP number reduced mod 2^128.
void to_mpz(mpz_t z, native v) {
  mpz_set_ui(z, (unsigned long)(uint64_t)(v >> 64));
  mpz_mul_2exp(z, z, 64);
  mpz_add_ui(z, z, (unsigned long)(uint64_t)v);
}
native from_mpz(const mpz_t z) {
  mpz_t low, high;
  mpz_inits(low, high, NULL);
  mpz_fdiv_r_2exp(low, z, 64);  // floor: a negative difference wraps as it must
  mpz_fdiv_q_2exp(high, z, 64);
  mpz_fdiv_r_2exp(high, high, 64);
  native v = ((native)mpz_get_ui(high) << 64) | mpz_get_ui(low);
  mpz_clears(low, high, NULL);
  return v;
}

const native one = 1;
const std::vector<native> edges = {
    0,
    1,
    2,
    3,
    10,
    0xFFFFFFFFu,
    (native)0xFFFFFFFFu + 1,
    one << 63,
    ~(uint64_t)0,
    one << 64,
    (one << 64) + 1,
    (one << 64) | (one << 63),
    one << 95,
    (one << 96) - 1,
    one << 96,
    one << 127,
    (one << 127) - 1,
    ~(native)0,
    ~(native)0 - 1,
    ((native)0x0123456789ABCDEFULL << 64) | 0xFEDCBA9876543210ULL,
    ((native)0x9E3779B97F4A7C15ULL << 64) | 0xF39CC0605CEDC834ULL,
    (native)0x5851F42D4C957F2DULL,
};

// Random values of random bit widths, so that quotients of every size come up.
std::vector<native> random_values(int count) {
  std::mt19937_64 rng(20261226);
  std::vector<native> v;
  for (int i = 0; i < count; i++) {
    native x = ((native)rng() << 64) | rng();
    int bits = (int)(rng() % 129);
    v.push_back(bits == 128 ? x : x & ((one << bits) - 1));
  }
  return v;
}

// Every binary operator of a and b, from u128_portable, the built-in type and
// (for the arithmetic) GMP.
void check_pair(native a, native b) {
  SCOPED_TRACE(hex(a) + " " + hex(b));
  const u128_portable pa = to_portable(a), pb = to_portable(b);
  mpz_t za, zb, z;
  mpz_inits(za, zb, z, NULL);
  to_mpz(za, a);
  to_mpz(zb, b);

  mpz_add(z, za, zb);
  EXPECT_EQ(hex(to_native(pa + pb)), hex(a + b));
  EXPECT_EQ(hex(a + b), hex(from_mpz(z)));
  mpz_sub(z, za, zb);
  EXPECT_EQ(hex(to_native(pa - pb)), hex(a - b));
  EXPECT_EQ(hex(a - b), hex(from_mpz(z)));
  mpz_mul(z, za, zb);
  EXPECT_EQ(hex(to_native(pa * pb)), hex(a * b));
  EXPECT_EQ(hex(a * b), hex(from_mpz(z)));
  if (b != 0) {
    mpz_fdiv_q(z, za, zb);
    EXPECT_EQ(hex(to_native(pa / pb)), hex(a / b));
    EXPECT_EQ(hex(a / b), hex(from_mpz(z)));
    mpz_fdiv_r(z, za, zb);
    EXPECT_EQ(hex(to_native(pa % pb)), hex(a % b));
    EXPECT_EQ(hex(a % b), hex(from_mpz(z)));
  }
  EXPECT_EQ(hex(to_native(pa & pb)), hex(a & b));
  EXPECT_EQ(hex(to_native(pa | pb)), hex(a | b));
  EXPECT_EQ(hex(to_native(pa ^ pb)), hex(a ^ b));
  EXPECT_EQ(pa == pb, a == b);
  EXPECT_EQ(pa != pb, a != b);
  EXPECT_EQ(pa < pb, a < b);
  EXPECT_EQ(pa > pb, a > b);
  EXPECT_EQ(pa <= pb, a <= b);
  EXPECT_EQ(pa >= pb, a >= b);
  EXPECT_EQ(mpz_cmp(za, zb) < 0, a < b);

  // The compound forms do what the plain ones do.
  u128_portable c = pa;
  c += pb;
  EXPECT_TRUE(c == pa + pb);
  c = pa, c -= pb;
  EXPECT_TRUE(c == pa - pb);
  c = pa, c *= pb;
  EXPECT_TRUE(c == pa * pb);
  if (b != 0) {
    c = pa, c /= pb;
    EXPECT_TRUE(c == pa / pb);
    c = pa, c %= pb;
    EXPECT_TRUE(c == pa % pb);
  }
  c = pa, c &= pb;
  EXPECT_TRUE(c == (pa & pb));
  c = pa, c |= pb;
  EXPECT_TRUE(c == (pa | pb));
  c = pa, c ^= pb;
  EXPECT_TRUE(c == (pa ^ pb));
  mpz_clears(za, zb, z, NULL);
}

// The one-operand operators, the shifts by every count and the conversions.
void check_one(native a) {
  SCOPED_TRACE(hex(a));
  const u128_portable pa = to_portable(a);
  EXPECT_EQ(hex(to_native(~pa)), hex(~a));
  EXPECT_EQ(hex(to_native(-pa)), hex(-a));
  EXPECT_EQ((bool)pa, a != 0);
  EXPECT_EQ(!pa, !a);
  EXPECT_EQ((uint64_t)pa, (uint64_t)a);
  EXPECT_EQ((unsigned int)pa, (unsigned int)a);
  EXPECT_EQ((int)pa, (int)a);
  EXPECT_EQ((unsigned char)pa, (unsigned char)a);
  for (int n = 0; n < 128; n++) {
    SCOPED_TRACE(n);
    EXPECT_EQ(hex(to_native(pa << n)), hex(a << n));
    EXPECT_EQ(hex(to_native(pa >> n)), hex(a >> n));
    u128_portable c = pa;
    c <<= n;
    EXPECT_TRUE(c == (pa << n));
    c = pa, c >>= n;
    EXPECT_TRUE(c == (pa >> n));
  }
}

}  // namespace

TEST(WideUint, EdgeValuesPairedEachWithEach) {
  for (native a : edges) {
    check_one(a);
    for (native b : edges) check_pair(a, b);
  }
}

// Division where it matters most to long division: by 1, by itself, by a
// larger value, by values above 2^64 and by those just around a power of 2.
TEST(WideUint, DivisionCases) {
  for (native a : edges) {
    check_pair(a, 1);
    check_pair(a, a);
    if (a != ~(native)0) check_pair(a, a + 1);
    check_pair(a, (one << 64) + 12345);
    check_pair(a, ~(native)0 / 3);
  }
  for (int bits = 1; bits < 128; bits++) {
    check_pair(~(native)0, (one << bits) - 1);
    check_pair(~(native)0, one << bits);
    check_pair(~(native)0, (one << bits) + 1);
    check_pair((one << bits) - 1, one << (bits / 2));
  }
}

TEST(WideUint, RandomValues) {
  const std::vector<native> v = random_values(4000);
  for (size_t i = 0; i + 1 < v.size(); i += 2) check_pair(v[i], v[i + 1]);
  for (size_t i = 0; i < 200; i++) check_one(v[i]);
}

// Integers of every kind convert as they do to the built-in type: a negative
// one modulo 2^128, an unsigned one as it is; and mixed operands work.
TEST(WideUint, FromIntegersAndMixedOperands) {
  EXPECT_EQ(hex(to_native(u128_portable(-1))), hex((native)-1));
  EXPECT_EQ(hex(to_native(u128_portable(-5L))), hex((native)-5L));
  EXPECT_EQ(hex(to_native(u128_portable(-7LL))), hex((native)-7LL));
  EXPECT_EQ(hex(to_native(u128_portable(0x80000000u))), hex((native)0x80000000u));
  EXPECT_EQ(hex(to_native(u128_portable(~0UL))), hex((native)~0UL));
  EXPECT_EQ(hex(to_native(u128_portable(~0ULL))), hex((native)~0ULL));
  EXPECT_EQ(hex(to_native(u128_portable('7' - '0'))), hex(7));
  const u128_portable q = u128_portable_of(0x12345ULL, 0xFFFFFFFFFFFFFFFFULL);
  const native nq = to_native(q);
  EXPECT_EQ(hex(to_native(q * 10 + 3u)), hex(nq * 10 + 3u));
  EXPECT_EQ(hex(to_native(1 % q)), hex(1 % nq));
  EXPECT_EQ(hex(to_native(q % 4620)), hex(nq % 4620));
  EXPECT_EQ(hex(to_native((q >> 3) & 1)), hex((nq >> 3) & 1));
  EXPECT_TRUE(q > 1 && q != 0ULL && !(q == 7u));
}
