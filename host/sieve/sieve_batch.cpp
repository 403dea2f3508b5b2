// Sieving blocks of a class and reading out their surviving positions.
//
// A block starts as a copy of the class template (13, 17, 19, 23 applied).
// Primes below table index SIEVE_SPLIT strike several times per word's
// worth of positions: because p is odd, its strikes o, o+p, ..., o+31p fall
// on 32 different bit numbers, and each of them repeats every p words, so
// the prime is 32 runs of one fixed mask with a stride of p words. Larger
// primes strike rarely and are cleared bit by bit. The read-out decodes a
// byte at a time through a table and stores positions without a test per
// store, keeping enough free slots at the end of the buffer instead.
#include <string.h>

#include "gpu/sieve_strikes.h"
#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"

// Index of the last, partial word of a block, and the first bit in it.
#define SIEVE_LAST_WORD (SIEVE_SIZE / 32)
#define SIEVE_LAST_WORD_BIT (SIEVE_LAST_WORD * 32)

void sieve_short_strides(uint32_t *bits, int32_t *offsets) {
  for (int i = FIRST_SIEVE_PRIME_INDEX + 3; i < SIEVE_SPLIT; i++) {
    const uint32_t p = (uint32_t)sieve.prime_table[i];
    const uint32_t o = (uint32_t)offsets[i];
    sieve_strike_runs(bits, SIEVE_WORDS, p, o);
    int next = ((int)o - SIEVE_SIZE) % (int)p;
    offsets[i] = next < 0 ? next + (int)p : next;
  }
}

void sieve_long_strides(uint32_t *bits, int32_t *offsets, int sieve_primes) {
  const int32_t *primes = sieve.prime_table;
  uint32_t n = SIEVE_SIZE / (uint32_t)primes[SIEVE_SPLIT];
  for (int i = SIEVE_SPLIT; i < sieve_primes; i++) {
    offsets[i] =
        (int32_t)sieve_strike_bits(bits, SIEVE_SIZE, (uint32_t)primes[i], (uint32_t)offsets[i], n);
  }
}

static void sieve_new_block(int sieve_primes) {
  uint32_t *bits = sieve.sieve_bits;
  memcpy(bits, sieve.sieve_pattern, SIEVE_BYTES);
  sieve_short_strides(bits, sieve.k_init);
  sieve_long_strides(bits, sieve.k_init, sieve_primes);
}

// The read-out's byte decode over a whole block, without a bound or a count:
// a word's survivors and the spare stores of its bytes stay within
// SIEVE_DECODE_ROOM.
// The positions of the survivors in one 32-bit word of the bit array, first
// being the word's first position, through the byte decode table: always
// writes four (or eight) slots, of which the word's survivor count are valid.
static inline int decode_word(uint32_t word, uint32_t first, uint32_t *slot) {
  int n = 0;
  for (int t = 0; t < 4; t++) {
    const byte_bits *decode = &sieve.byte_bit_positions[(word >> (8 * t)) & 0xFF];
    const uint32_t at = first + (uint32_t)(8 * t);
    uint32_t *s = slot + n;
    s[0] = at + (uint32_t)decode->position[0];
    s[1] = at + (uint32_t)decode->position[1];
    s[2] = at + (uint32_t)decode->position[2];
    s[3] = at + (uint32_t)decode->position[3];
    if (decode->count > 4) {
      s[4] = at + (uint32_t)decode->position[4];
      s[5] = at + (uint32_t)decode->position[5];
      s[6] = at + (uint32_t)decode->position[6];
      s[7] = at + (uint32_t)decode->position[7];
    }
    n += decode->count;
  }
  return n;
}

int sieve_decode_block(const uint32_t *bits, uint32_t *positions) {
  int n = 0;
  for (uint32_t w = 0; w < SIEVE_WORDS; w++) {
    uint32_t word = bits[w];
    // The last word's bits from SIEVE_SIZE on are no positions of the block.
    if (SIEVE_SIZE % 32 != 0 && w == SIEVE_WORDS - 1) word &= (1u << (SIEVE_SIZE % 32)) - 1;
    if (word == 0) continue;
    n += decode_word(word, w * 32, positions + n);
  }
  return n;
}

int sieve_fill_batch(int count, uint32_t *out, int sieve_primes, uint32_t last_offset) {
  if (parallel_sieve_runs_class()) return parallel_sieve_fill_batch(count, out, last_offset);
  const uint32_t *bits = sieve.sieve_bits;
  const uint32_t *set = sieve.bit_set_mask;
  int n = 0;
  int base, b;
  // While the bound holds, each block is read out only up to the position of
  // last_offset; once that is reached the batch is cut to whole blocks of
  // threads and goes on to the end of the last one.
  bool bounded = last_offset != UINT32_MAX;
  if (sieve.sieve_next_bit < SIEVE_SIZE) {
    b = sieve.sieve_next_bit;
    base = -b;
  } else {
    sieve_new_block(sieve_primes);
    b = 0;
    base = 0;
  }
  for (;;) {
    int end = SIEVE_SIZE;
    if (bounded && (int64_t)last_offset - base + 1 < SIEVE_SIZE) {
      end = (int)((int64_t)last_offset - base + 1);
    }
    const int word_end = end < SIEVE_LAST_WORD_BIT ? end & ~31 : SIEVE_LAST_WORD_BIT;
    // Head: single bits up to the next word boundary.
    for (; b < end && (b % 32) != 0; b++) {
      if (bits[b / 32] & set[b % 32]) {
        out[n++] = (uint32_t)(base + b);
        if (n == count) {
          sieve.sieve_next_bit = b + 1;
          return n;
        }
      }
    }
    // Words: at least 34 free slots before each word, so neither the
    // survivors of a word nor the spare stores of its bytes reach past the
    // end of the buffer, and n stays below count.
    for (; b < word_end && n < count - 33; b += 32) {
      uint32_t word = bits[b / 32];
      if (word == 0) continue;
      n += decode_word(word, (uint32_t)(base + b), out + n);
    }
    // Tail: single bits to the end of the block, or to the bound.
    for (; b < end; b++) {
      if (bits[b / 32] & set[b % 32]) {
        out[n++] = (uint32_t)(base + b);
        if (n == count) {
          sieve.sieve_next_bit = b + 1;
          return n;
        }
      }
    }
    if (bounded && (int64_t)base + end > (int64_t)last_offset) {
      // Every position up to last_offset is read out: the batch ends with
      // the block of threads that holds the last survivor, before another
      // sieve block is begun when it is complete.
      bounded = false;
      int whole_blocks = (n + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK * THREADS_PER_BLOCK;
      if (whole_blocks < count) count = whole_blocks;
      if (n == count) {
        sieve.sieve_next_bit = b;
        return n;
      }
      continue;
    }
    // The block is used up: the batch goes on in the next one.
    base += SIEVE_SIZE;
    sieve_new_block(sieve_primes);
    b = 0;
  }
}
