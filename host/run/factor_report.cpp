#include "host/run/factor_report.h"

#include <limits.h>
#include <stdio.h>

#include "host/run/factor_proof.h"
#include "host/run/report.h"

// Long division by 10 from the top limb down, with limbs of `bits` bits.
static void limbs_to_decimal(unsigned int l2, unsigned int l1, unsigned int l0, int bits,
                             int max_digits, char *text) {
  unsigned long long base = 1ULL << bits;
  char digits[32];
  int n = 0;
  while ((l2 | l1 | l0) != 0 && n < max_digits) {
    unsigned long long r = l2 % 10;
    l2 /= 10;
    unsigned long long t = r * base + l1;
    l1 = (unsigned int)(t / 10);
    t = (t % 10) * base + l0;
    l0 = (unsigned int)(t / 10);
    digits[n++] = (char)(t % 10);
  }
  if (n == 0) {
    text[0] = '0';
    text[1] = '\0';
    return;
  }
  for (int i = 0; i < n; i++) text[i] = (char)('0' + digits[n - 1 - i]);
  text[n] = '\0';
}

void int96_to_decimal(int96 factor, char *text) {
  limbs_to_decimal(factor.d2, factor.d1, factor.d0, 32, 29, text);
}

void int72_to_decimal(int72 factor, char *text) {
  limbs_to_decimal(factor.d2, factor.d1, factor.d0, 24, 24, text);
}

// One row's factors in slot order, its note of those beyond RES_MAX_FACTORS,
// and as many as the range's first factors still have room for; returns the
// row's count.
static int report_row(const report_sink *sink, range_state *range, unsigned int exp, int limb24,
                      const unsigned int *row) {
  unsigned int *store = range->first_factors;
  unsigned int count = row[0];
  if (count == 0) return 0;
  unsigned int shown = count < RES_MAX_FACTORS ? count : RES_MAX_FACTORS;
  for (unsigned int s = 0; s < shown; s++) {
    char text[32];
    const unsigned int *w = row + 1 + 3 * s;
    if (limb24)
      int72_to_decimal(int72{w[2], w[1], w[0]}, text);
    else
      int96_to_decimal(int96{w[2], w[1], w[0]}, text);
    if (sink->policy->recorded && range->factor_class >= 0) {
      // Nothing is recorded that the host has not proved itself.
      if (!factor_proved(exp, factor_from_decimal(text), range->factor_class)) {
        report_line("ERROR: the device reported %s as a factor of M%u, which it is not\n", text,
                    exp);
        range->false_factors++;
        continue;
      }
      report_factor(sink, range, exp, s, text);
      char note[256];
      if (composite_factor_note(exp, text, &range->found, note, sizeof note)) {
        report_line("%s", note);
      }
    } else {
      report_factor(sink, range, exp, s, text);
    }
  }
  if (count >= RES_MAX_FACTORS) {
    report_additional_factors(sink, range, exp, (int)(count - RES_MAX_FACTORS));
  }
  unsigned int stored = store[0];
  unsigned int take = RES_MAX_FACTORS - stored < count ? RES_MAX_FACTORS - stored : count;
  for (unsigned int i = 0; i < 3 * take; i++) store[1 + 3 * stored + i] = row[1 + i];
  store[0] = stored + take;
  return (int)count;
}

// A row's count comes from the device: one that a faulty copy left as
// garbage must not overflow the class's total.
static int add_count(int total, int count) {
  const long long sum = (long long)total + (count >= 0 ? count : INT_MAX);
  return sum < INT_MAX ? (int)sum : INT_MAX;
}

int report_factors(const report_sink *sink, range_state *range, const unsigned int *results,
                   int rows, unsigned int exp, int limb24) {
  int total = 0;
  for (int j = 0; j < rows; j++) {
    total =
        add_count(total, report_row(sink, range, exp, limb24, results + (long)j * RES_ROW_WORDS));
  }
  return total;
}

int report_factor_rows(const report_sink *sink, range_state *range, const unsigned int *results,
                       unsigned int exp, int limb24, const unsigned int *listed, int count) {
  int total = 0;
  for (int i = 0; i < count; i++) {
    total = add_count(
        total, report_row(sink, range, exp, limb24, results + (long)listed[i] * RES_ROW_WORDS));
  }
  return total;
}
