// The host's proof of a reported factor. This file is built twice: once as
// every build has it, and once with TOVRIK_PORTABLE_U128, where the proof's
// arithmetic runs on the two-half u128 that compilers without unsigned
// __int128 get; both must reach the same verdicts.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <type_traits>

#include "host/common/factor_list.h"
#include "host/driver/known_factors.h"
#include "host/run/factor_proof.h"
#include "params.h"

#ifdef TOVRIK_PORTABLE_U128
static_assert(std::is_same<u128, u128_portable>::value, "the portable build must use the struct");
#endif

namespace {

int class_of(unsigned int exp, u128 q) { return (int)(((q - 1) / (2 * (u128)exp)) % CLASS_COUNT); }

// q's decimal text, from its base-10^12 digits: no printf has a conversion
// for 128 bits.
std::string decimal(u128 q) {
  const u128 e12 = 1000000000000ULL;
  char text[48];
  if (q >= e12 * e12) {
    snprintf(text, sizeof text, "%llu%012llu%012llu", (unsigned long long)(q / e12 / e12),
             (unsigned long long)(q / e12 % e12), (unsigned long long)(q % e12));
  } else if (q >= e12) {
    snprintf(text, sizeof text, "%llu%012llu", (unsigned long long)(q / e12),
             (unsigned long long)(q % e12));
  } else {
    snprintf(text, sizeof text, "%llu", (unsigned long long)q);
  }
  return text;
}

// GMP's verdicts, the oracle: whether q divides 2^exp - 1 and whether q is
// prime.
struct oracle {
  bool divides;
  bool prime;
};
oracle gmp_verdicts(unsigned int exp, u128 q) {
  mpz_t m, r, two;
  mpz_inits(m, r, two, NULL);
  mpz_set_ui(m, (unsigned long)(uint64_t)(q >> 64));
  mpz_mul_2exp(m, m, 64);
  mpz_add_ui(m, m, (unsigned long)(uint64_t)q);
  mpz_set_ui(two, 2);
  mpz_powm_ui(r, two, exp, m);
  oracle o = {mpz_cmp_ui(r, 1) == 0, mpz_probab_prime_p(m, 40) != 0};
  mpz_clears(m, r, two, NULL);
  return o;
}

}  // namespace

// Every factor of the self-test's table (2^26 to 2^95) is proved in its own
// class and no other and reads back from its decimal text; it and its
// neighbours of the same class, one and two class periods on, get GMP's
// verdicts on dividing and on being prime (a few of the table's factors are
// composite).
TEST(FactorProof, KnownFactorsAndTheirNeighbours) {
  for (int i = 0; i < known_factor_count; i++) {
    const known_factor &f = known_factors[i];
    const u128 q = (u128)2 * f.k * f.exp + 1;
    SCOPED_TRACE(std::to_string(f.exp) + " " + decimal(q));
    const int cls = class_of(f.exp, q);
    EXPECT_TRUE(factor_proved(f.exp, q, cls));
    EXPECT_FALSE(factor_proved(f.exp, q, (cls + 1) % CLASS_COUNT));
    EXPECT_FALSE(factor_proved(f.exp + 2, q, cls));
    EXPECT_TRUE(factor_from_decimal(decimal(q).c_str()) == q);
    for (int j = 0; j <= 2; j++) {
      const u128 n = q + (u128)2 * f.exp * CLASS_COUNT * (unsigned int)j;
      if (n >= (u128)1 << 96) continue;
      const oracle o = gmp_verdicts(f.exp, n);
      EXPECT_EQ(factor_proved(f.exp, n, cls) != 0, o.divides) << decimal(n);
      EXPECT_EQ(factor_is_prime(n) != 0, o.prime) << decimal(n);
    }
  }
}

// Only q = 2 k exp + 1 below 2^96 and above 1 is ever proved, even where
// it divides 2^exp - 1: 2^96 + 1 would need more bits than the proof keeps.
TEST(FactorProof, OutsideItsRange) {
  const u128 a = 162362681647ULL;  // a factor of M60000991
  const int cls = class_of(60000991, a);
  EXPECT_FALSE(factor_proved(0, a, cls));
  EXPECT_FALSE(factor_proved(60000991, 0, 0));
  EXPECT_FALSE(factor_proved(60000991, 1, 0));
  EXPECT_FALSE(factor_proved(60000991, (u128)1 << 96, 0));
  EXPECT_FALSE(factor_proved(60000991, ~(u128)0, 0));
  // The smallest there is: 7 = 2 * 1 * 3 + 1 divides 2^3 - 1.
  EXPECT_TRUE(factor_proved(3, 7, 1));
  EXPECT_FALSE(factor_is_prime(0));
  EXPECT_FALSE(factor_is_prime(1));
  EXPECT_TRUE(factor_is_prime(2));
  EXPECT_TRUE(factor_is_prime(71));
  EXPECT_FALSE(factor_is_prime(73 * 73));
  EXPECT_TRUE(factor_is_prime(((u128)1 << 89) - 1));
  EXPECT_FALSE(factor_is_prime(((u128)1 << 96) - 1));
}

TEST(FactorProof, DecimalText) {
  const u128 e12 = 1000000000000ULL;
  struct row {
    const char *text;
    u128 value;
  };
  const row rows[] = {
      {"", 0},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"162362681647", 162362681647ULL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", (u128)1 << 64},
      // 2^96 - 1 and the largest 29 digits, which pass 2^96 but fit 128 bits.
      {"79228162514264337593543950335", ((u128)1 << 96) - 1},
      {"99999999999999999999999999999", (u128)99999 * e12 * e12 + (e12 * e12 - 1)},
      {"999999999999999999999999999999", 0},  // 30 digits
      {"12a", 0},
      {"-7", 0},
      {"+7", 0},
      {" 7", 0},
      {"7 ", 0},
  };
  for (const row &r : rows) {
    EXPECT_TRUE(factor_from_decimal(r.text) == r.value) << '"' << r.text << '"';
  }
}

TEST(FactorProof, PrimesCompositesAndNotes) {
  // 162362681647 * 176282911559 divides M60000991 too.
  const u128 a = 162362681647ULL, b = 176282911559ULL, ab = a * b;
  EXPECT_TRUE(factor_proved(60000991, a, (int)(((a - 1) / (2 * 60000991)) % CLASS_COUNT)));
  EXPECT_TRUE(factor_proved(60000991, ab, (int)(((ab - 1) / (2 * 60000991)) % CLASS_COUNT)));
  EXPECT_FALSE(factor_proved(60000991, a + 2 * 60000991ULL * CLASS_COUNT,
                             (int)(((a - 1) / (2 * 60000991)) % CLASS_COUNT)));
  EXPECT_FALSE(factor_proved(60000991, a + 1, 0));
  EXPECT_TRUE(factor_is_prime(a));
  EXPECT_FALSE(factor_is_prime(ab));
  EXPECT_TRUE(factor_is_prime(((u128)1 << 89) - 1));   // M89
  EXPECT_FALSE(factor_is_prime((u128)3215031751ULL));  // a strong pseudoprime to 2, 3, 5, 7
  factor_list known;
  factor_list_clear(&known);
  char note[256];
  char ab_text[32];
  snprintf(ab_text, sizeof ab_text, "%llu%012llu", (unsigned long long)(ab / 1000000000000ULL),
           (unsigned long long)(ab % 1000000000000ULL));
  EXPECT_EQ(composite_factor_note(60000991, "162362681647", &known, note, sizeof note), 0);
  ASSERT_EQ(composite_factor_note(60000991, ab_text, &known, note, sizeof note), 1);
  EXPECT_EQ(std::string(note), std::string("M60000991: ") + ab_text +
                                   " is composite (its factors are not among those reported in "
                                   "this range)\n");
  factor_list_add(&known, "162362681647");
  ASSERT_EQ(composite_factor_note(60000991, ab_text, &known, note, sizeof note), 1);
  EXPECT_EQ(std::string(note), std::string("M60000991: ") + ab_text +
                                   " is composite: 162362681647 * (a factor not reported in this "
                                   "range)\n");
  factor_list_add(&known, "176282911559");
  factor_list_add(&known, ab_text);
  ASSERT_EQ(composite_factor_note(60000991, ab_text, &known, note, sizeof note), 1);
  EXPECT_EQ(std::string(note),
            std::string("M60000991: ") + ab_text + " is composite: 162362681647 * 176282911559\n");
}
