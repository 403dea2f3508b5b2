// The arithmetic of the CPU build's native kernels: 2^exp mod q for q =
// 2 k exp + 1 with 64-bit limbs and the processor's 64 x 64 -> 128-bit
// products, Montgomery squarings with R = 2^64 (one limb) or R = 2^128 (two
// limbs), CPU64_GROUP candidates of one exponent at a time.
//
// Why groups: a squaring is a chain of dependent products (the square, the
// reduction's multiplier, its product with q), and a core that can start a
// product every cycle waits three or four cycles for each result. The
// candidates of a group share the exponent, hence every step and every
// branch, while their chains are independent: interleaved lane by lane in
// one fully unrolled loop over arrays, they keep the multiplier busy. A step
// then costs about what its products cost: 3 for one limb, 9 for two.
//
// Every candidate a batch can hold, q < 2^97 (k < 2^64, exp < 2^32), comes
// out exact: a group with a q beyond its kernel's limbs goes to the widest
// arithmetic instead (only the last batches of a class, far past the range's
// top, ever hold one).
//
// The start power is the kernel's own: the leading bits of exp whose value j
// is small enough that 2^j R mod q costs one or two divisions. The class's
// start exponent of the GPU kernels reaches 2 bit_min, which would take a
// wider division; the native kernels ignore it.
#ifndef TOVRIK_CPU64_ARITH_H
#define TOVRIK_CPU64_ARITH_H

#include <stdint.h>

#if defined(TOVRIK_CUDA) || defined(TOVRIK_OPENCL)
#error "the native kernels exist only in the CPU build"
#endif

typedef uint32_t cpu64_u32;
typedef uint64_t cpu64_u64;
typedef unsigned __int128 cpu64_u128;

// Candidates interleaved per worker loop: enough independent chains to
// cover the latency of the two-limb step (about 30 cycles for about 10
// cycles of products), few enough to keep the lanes' state in registers and
// the first-level cache. 4 to 16 lanes measure alike within a few percent;
// 8 is the best of them for every kernel.
#define CPU64_GROUP 8

// The leading bits of exp whose value j is at most limit, as the start power
// 2^j; returns how many bits of exp follow them (the squaring steps).
static inline int cpu64_split_exponent(cpu64_u32 exp, cpu64_u32 limit, cpu64_u32 *start) {
  *start = 0;
  if (exp == 0) return 0;
  int low = 32 - __builtin_clz(exp);
  cpu64_u32 j = 0;
  while (low > 0) {
    cpu64_u32 next = (j << 1) | ((exp >> (low - 1)) & 1u);
    if (next > limit) break;
    j = next;
    low--;
  }
  *start = j;
  return low;
}

// q^-1 mod 2^64 for odd q: (3 q) xor 2 holds the low 5 bits, each Newton
// step x (2 - q x) doubles them (10, 20, 40, 80).
static inline cpu64_u64 cpu64_inverse(cpu64_u64 q) {
  cpu64_u64 x = (3 * q) ^ 2;
  x *= 2 - q * x;
  x *= 2 - q * x;
  x *= 2 - q * x;
  x *= 2 - q * x;
  return x;
}

// The full product a b as *hi 2^64 + the result. One mul instruction on
// x86-64: written as a 128-bit product, GCC at times multiplies by a high
// half it no longer knows to be zero, or keeps the halves in memory.
static inline cpu64_u64 cpu64_mul(cpu64_u64 a, cpu64_u64 b, cpu64_u64 *hi) {
#if defined(__x86_64__)
  cpu64_u64 lo;
  __asm__("mulq %3" : "=a"(lo), "=d"(*hi) : "%a"(a), "rm"(b) : "cc");
  return lo;
#else
  const cpu64_u128 p = (cpu64_u128)a * b;
  *hi = (cpu64_u64)(p >> 64);
  return (cpu64_u64)p;
#endif
}

// (hi 2^64 + lo) mod d for hi < d: one hardware division, whose quotient
// then fits in 64 bits.
static inline cpu64_u64 cpu64_rem_128_64(cpu64_u64 hi, cpu64_u64 lo, cpu64_u64 d) {
#if defined(__x86_64__)
  cpu64_u64 quotient, remainder;
  __asm__("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  (void)quotient;
  return remainder;
#else
  return (cpu64_u64)((((cpu64_u128)hi << 64) | lo) % d);
#endif
}

// ---- one limb: q < 2^64, R = 2^64, residues fully reduced (a < q) ----

// The start power's limit: 2^j < 2^64.
#define CPU64_LIMIT64 63

// 2^j R mod q = 2^(64 + j) mod q for j < 64: one division of 2^j 2^64 by q
// when 2^j < q (the quotient then fits), after 2^j mod q otherwise. The
// second division costs less than the squarings a shorter start would add:
// the divider is not the multiplier.
static inline cpu64_u64 cpu64_mont64_pow2(cpu64_u32 j, cpu64_u64 q) {
  cpu64_u64 hi = (cpu64_u64)1 << j;
  if (hi >= q) hi %= q;
  return cpu64_rem_128_64(hi, 0, q);
}

// a^2 R^-1 mod q for a < q, with qinv = q^-1 mod 2^64. The subtracting
// form: m = T qinv makes T - m q vanish in its low word exactly, so the
// result is hi(T) - hi(m q), in (-q, q), and one addition of q completes it.
// The adding form would need a 65th bit for q >= 2^63. The portable form;
// on x86-64 the kernels run cpu64_mont64_square below.
static inline cpu64_u64 cpu64_mont64_square_portable(cpu64_u64 a, cpu64_u64 q, cpu64_u64 qinv) {
  cpu64_u64 hi, mq_hi;
  const cpu64_u64 m = cpu64_mul(a, a, &hi) * qinv;
  cpu64_mul(m, q, &mq_hi);
  const cpu64_u64 r = hi - mq_hi;
  return hi < mq_hi ? r + q : r;
}

// The same as one sequence, the addition of q masked by the borrow: a few
// instructions fewer than the compiler's comparison and move, 4 percent of
// the kernel's time.
static inline cpu64_u64 cpu64_mont64_square(cpu64_u64 a, cpu64_u64 q, cpu64_u64 qinv) {
#if defined(__x86_64__)
  cpu64_u64 r, fix;
  __asm__(
      "movq %[a], %%rax\n\t"
      "mulq %%rax\n\t"
      "imulq %[qinv], %%rax\n\t"
      "movq %%rdx, %[r]\n\t"
      "mulq %[q]\n\t"
      "subq %%rdx, %[r]\n\t"
      "sbbq %[fix], %[fix]\n\t"
      "andq %[q], %[fix]\n\t"
      "addq %[fix], %[r]\n\t"
      : [r] "=&r"(r), [fix] "=&r"(fix)
      : [a] "r"(a), [q] "rm"(q), [qinv] "rm"(qinv)
      : "rax", "rdx", "cc");
  return r;
#else
  return cpu64_mont64_square_portable(a, q, qinv);
#endif
}

// 2 a^2 R^-1 mod q for a < q < 2^63: the square doubled before its
// reduction, which 2 T < q R allows, in place of a doubling after it (a
// chain of five instructions more). 8 percent of the kernel's time.
static inline cpu64_u64 cpu64_mont64_square_double_portable(cpu64_u64 a, cpu64_u64 q,
                                                            cpu64_u64 qinv) {
  const cpu64_u128 t = ((cpu64_u128)a * a) << 1;
  cpu64_u64 mq_hi;
  cpu64_mul((cpu64_u64)t * qinv, q, &mq_hi);
  const cpu64_u64 hi = (cpu64_u64)(t >> 64);
  const cpu64_u64 r = hi - mq_hi;
  return hi < mq_hi ? r + q : r;
}

static inline cpu64_u64 cpu64_mont64_square_double(cpu64_u64 a, cpu64_u64 q, cpu64_u64 qinv) {
#if defined(__x86_64__)
  cpu64_u64 r, fix;
  __asm__(
      "movq %[a], %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %%rax, %%rax\n\t"
      "adcq %%rdx, %%rdx\n\t"
      "imulq %[qinv], %%rax\n\t"
      "movq %%rdx, %[r]\n\t"
      "mulq %[q]\n\t"
      "subq %%rdx, %[r]\n\t"
      "sbbq %[fix], %[fix]\n\t"
      "andq %[q], %[fix]\n\t"
      "addq %[fix], %[r]\n\t"
      : [r] "=&r"(r), [fix] "=&r"(fix)
      : [a] "r"(a), [q] "rm"(q), [qinv] "rm"(qinv)
      : "rax", "rdx", "cc");
  return r;
#else
  return cpu64_mont64_square_double_portable(a, q, qinv);
#endif
}

// 2 a mod q for a < q.
static inline cpu64_u64 cpu64_mont64_double(cpu64_u64 a, cpu64_u64 q) {
  const cpu64_u64 u = q - a;  // 2a >= q exactly when a >= u
  return a < u ? a + a : a - u;
}

// a R^-1 mod q: the square's reduction with hi(T) = 0.
static inline cpu64_u64 cpu64_mont64_out(cpu64_u64 a, cpu64_u64 q, cpu64_u64 qinv) {
  cpu64_u64 mq_hi;
  cpu64_mul(a * qinv, q, &mq_hi);
  return mq_hi == 0 ? 0 : q - mq_hi;
}

// ---- two limbs: R = 2^128, residues kept below 2q ----
//
// The adding reduction (T + m q) / R, m = -T q^-1 mod 2^64 per limb, gives
// a result below T / R + q. For inputs a < 4q (after a doubling) and
// 16 q < R that is below 2q again, so the steps never compare with q and a
// doubling is a shift: only the final residue is reduced. With WIDE the top
// limb of a may exceed 32 bits and T holds four limbs, right for every
// q < 2^97. Without it a stays below 2^95 and T + m q below 2^192, which
// holds for q < 2^93 (the kernel that uses it sends larger q to the wide
// kind) and saves a wide product and a limb of carries.

// q = 2 k exp + 1 in full.
static inline cpu64_u128 cpu64_candidate(cpu64_u32 exp, cpu64_u64 k) {
  return (cpu64_u128)k * ((cpu64_u64)exp << 1) + 1;
}

// The start power's limit: 2^128 mod q shifted by j stays below 2^128.
#define CPU64_LIMIT128 31

// 2^j R mod q = 2^(128 + j) mod q for j <= CPU64_LIMIT128 and odd q < 2^97:
// 2^128 mod q as (2^128 - q) mod q, then shifted by j and reduced again.
// The library's 128-bit remainder measures faster here than a long
// division of our own.
static inline cpu64_u128 cpu64_mont128_pow2(cpu64_u32 j, cpu64_u128 q) {
  const cpu64_u128 r = (0 - q) % q;
  return (r << j) % q;
}

// a = a^2 R^-1 mod q, below 2q for a < 4q; ninv = -q^-1 mod 2^64. The
// portable form; on x86-64 the kernels run cpu64_mont128_square below.
template <bool WIDE>
static inline void cpu64_mont128_square_portable(cpu64_u64 &a0, cpu64_u64 &a1, cpu64_u64 q0,
                                                 cpu64_u64 q1, cpu64_u64 ninv) {
  const cpu64_u128 p00 = (cpu64_u128)a0 * a0;
  const cpu64_u128 p01 = (cpu64_u128)a0 * a1;
  const cpu64_u64 t0 = (cpu64_u64)p00;
  const cpu64_u128 s = (p00 >> 64) + (p01 << 1);
  cpu64_u64 t1 = (cpu64_u64)s;
  // T >> 128: one limb below 2^192, two for the wide kind.
  cpu64_u128 top;
  if (WIDE)
    top = (s >> 64) + (cpu64_u128)a1 * a1;
  else
    top = (cpu64_u64)(s >> 64) + a1 * a1;

  const cpu64_u64 m0 = t0 * ninv;
  cpu64_u128 x = (cpu64_u128)m0 * q0 + t0;
  x = (x >> 64) + (cpu64_u128)m0 * q1 + t1;
  t1 = (cpu64_u64)x;
  if (WIDE)
    top += x >> 64;
  else
    top = (cpu64_u64)top + (cpu64_u64)(x >> 64);

  const cpu64_u64 m1 = t1 * ninv;
  x = (cpu64_u128)m1 * q0 + t1;
  x = (x >> 64) + (cpu64_u128)m1 * q1 + (cpu64_u64)top;
  a0 = (cpu64_u64)x;
  a1 = (WIDE ? (cpu64_u64)(top >> 64) : 0) + (cpu64_u64)(x >> 64);
}

#if defined(__x86_64__)
// The same step as one sequence of instructions: GCC keeps the 128-bit
// partial sums of the portable form in memory and reloads them inside the
// chain, which costs nearly twice the products' time. Here a step is its 9
// products and the carries between them; T lives in t0 .. t3, and each
// reduction round clears one limb: t0 with m0 = t0 ninv, then t1 with
// m1 = t1 ninv, leaving the result in t2, t3.
template <bool WIDE>
static inline void cpu64_mont128_square(cpu64_u64 &a0, cpu64_u64 &a1, cpu64_u64 q0, cpu64_u64 q1,
                                        cpu64_u64 ninv) {
  cpu64_u64 t0, t1, t2, t3, m;
  if (!WIDE) {
    __asm__(
        // T = a0^2 + 2 a0 a1 2^64 + a1^2 2^128, a1^2 below 2^64
        "movq %[a0], %%rax\n\t"
        "mulq %[a0]\n\t"
        "movq %%rax, %[t0]\n\t"
        "movq %%rdx, %[t1]\n\t"
        "movq %[a0], %%rax\n\t"
        "mulq %[a1]\n\t"
        "addq %%rax, %[t1]\n\t"
        "movq %%rdx, %[t2]\n\t"
        "adcq $0, %[t2]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq %%rdx, %[t2]\n\t"
        "movq %[a1], %[m]\n\t"
        "imulq %[m], %[m]\n\t"
        "addq %[m], %[t2]\n\t"
        // round 0
        "movq %[t0], %[m]\n\t"
        "imulq %[ninv], %[m]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q0]\n\t"
        "addq %%rax, %[t0]\n\t"
        "adcq %%rdx, %[t1]\n\t"
        "adcq $0, %[t2]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q1]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq %%rdx, %[t2]\n\t"
        // round 1
        "movq %[t1], %[m]\n\t"
        "imulq %[ninv], %[m]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q0]\n\t"
        "xorl %k[t3], %k[t3]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq %%rdx, %[t2]\n\t"
        "adcq $0, %[t3]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q1]\n\t"
        "addq %%rax, %[t2]\n\t"
        "adcq %%rdx, %[t3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m)
        : [a0] "r"(a0), [a1] "r"(a1), [q0] "rm"(q0), [q1] "rm"(q1), [ninv] "rm"(ninv)
        : "rax", "rdx", "cc");
  } else {
    __asm__(
        // T = a0^2 + 2 a0 a1 2^64 + a1^2 2^128, a1^2 of two limbs
        "movq %[a0], %%rax\n\t"
        "mulq %[a0]\n\t"
        "movq %%rax, %[t0]\n\t"
        "movq %%rdx, %[t1]\n\t"
        "movq %[a0], %%rax\n\t"
        "mulq %[a1]\n\t"
        "addq %%rax, %[t1]\n\t"
        "movq %%rdx, %[t2]\n\t"
        "adcq $0, %[t2]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq %%rdx, %[t2]\n\t"
        "movq %[a1], %%rax\n\t"
        "mulq %[a1]\n\t"
        "addq %%rax, %[t2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t3]\n\t"
        // round 0
        "movq %[t0], %[m]\n\t"
        "imulq %[ninv], %[m]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q0]\n\t"
        "addq %%rax, %[t0]\n\t"
        "adcq %%rdx, %[t1]\n\t"
        "adcq $0, %[t2]\n\t"
        "adcq $0, %[t3]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q1]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq %%rdx, %[t2]\n\t"
        "adcq $0, %[t3]\n\t"
        // round 1
        "movq %[t1], %[m]\n\t"
        "imulq %[ninv], %[m]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q0]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq %%rdx, %[t2]\n\t"
        "adcq $0, %[t3]\n\t"
        "movq %[m], %%rax\n\t"
        "mulq %[q1]\n\t"
        "addq %%rax, %[t2]\n\t"
        "adcq %%rdx, %[t3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m)
        : [a0] "r"(a0), [a1] "r"(a1), [q0] "rm"(q0), [q1] "rm"(q1), [ninv] "rm"(ninv)
        : "rax", "rdx", "cc");
  }
  a0 = t2;
  a1 = t3;
}
#else
template <bool WIDE>
static inline void cpu64_mont128_square(cpu64_u64 &a0, cpu64_u64 &a1, cpu64_u64 q0, cpu64_u64 q1,
                                        cpu64_u64 ninv) {
  cpu64_mont128_square_portable<WIDE>(a0, a1, q0, q1, ninv);
}
#endif

// a R^-1 mod q, fully reduced, for a < 2q: the two reduction rounds with the
// square's top limbs 0 give at most q, and q itself means 0.
static inline cpu64_u128 cpu64_mont128_out(cpu64_u64 a0, cpu64_u64 a1, cpu64_u64 q0, cpu64_u64 q1,
                                           cpu64_u64 ninv) {
  const cpu64_u64 m0 = a0 * ninv;
  cpu64_u128 x = (cpu64_u128)m0 * q0 + a0;
  x = (x >> 64) + (cpu64_u128)m0 * q1 + a1;
  const cpu64_u64 t1 = (cpu64_u64)x;
  const cpu64_u64 t2 = (cpu64_u64)(x >> 64);
  const cpu64_u64 m1 = t1 * ninv;
  x = (cpu64_u128)m1 * q0 + t1;
  x = (x >> 64) + (cpu64_u128)m1 * q1 + t2;
  const cpu64_u128 q = ((cpu64_u128)q1 << 64) | q0;
  return x >= q ? x - q : x;
}

// ---- the groups: N candidates k[0 .. N) of one exponent ----
//
// The steps branch once per bit of exp for the whole group; the lanes' loops
// are unrolled in full, which also keeps the compiler from turning the loop
// nest around (one lane's steps in a row would wait on every product).

// Two limbs; WIDE as above. A group of the narrow kind with a q of 2^80 or
// more runs as the wide kind.
template <int N, bool WIDE>
static inline void cpu64_group_mont128(cpu64_u32 exp, const cpu64_u64 *k, cpu64_u128 *residue,
                                       cpu64_u128 *q_out) {
  cpu64_u64 q0[N], q1[N], ninv[N], a0[N], a1[N];
  cpu64_u64 beyond = 0;
  for (int l = 0; l < N; l++) {
    const cpu64_u128 q = cpu64_candidate(exp, k[l]);
    q0[l] = (cpu64_u64)q;
    q1[l] = (cpu64_u64)(q >> 64);
    beyond |= q1[l] >> 16;
  }
  if (!WIDE && beyond != 0) {
    cpu64_group_mont128<N, true>(exp, k, residue, q_out);
    return;
  }
  cpu64_u32 j;
  const int low = cpu64_split_exponent(exp, CPU64_LIMIT128, &j);
  for (int l = 0; l < N; l++) {
    ninv[l] = 0 - cpu64_inverse(q0[l]);
    const cpu64_u128 a = cpu64_mont128_pow2(j, ((cpu64_u128)q1[l] << 64) | q0[l]);
    a0[l] = (cpu64_u64)a;
    a1[l] = (cpu64_u64)(a >> 64);
  }
  for (int b = low - 1; b >= 0; b--) {
    if ((exp >> b) & 1u) {
#pragma GCC unroll 16
      for (int l = 0; l < N; l++) {
        cpu64_mont128_square<WIDE>(a0[l], a1[l], q0[l], q1[l], ninv[l]);
        a1[l] = (a1[l] << 1) | (a0[l] >> 63);
        a0[l] <<= 1;
      }
    } else {
#pragma GCC unroll 16
      for (int l = 0; l < N; l++) cpu64_mont128_square<WIDE>(a0[l], a1[l], q0[l], q1[l], ninv[l]);
    }
  }
  for (int l = 0; l < N; l++) {
    residue[l] = cpu64_mont128_out(a0[l], a1[l], q0[l], q1[l], ninv[l]);
    q_out[l] = ((cpu64_u128)q1[l] << 64) | q0[l];
  }
}

// One limb. A group with a q of 2^64 or more runs on two limbs.
template <int N>
static inline void cpu64_group_mont64(cpu64_u32 exp, const cpu64_u64 *k, cpu64_u128 *residue,
                                      cpu64_u128 *q_out) {
  cpu64_u64 q[N], qinv[N], a[N];
  cpu64_u64 beyond = 0;
  for (int l = 0; l < N; l++) {
    const cpu64_u128 qq = cpu64_candidate(exp, k[l]);
    q[l] = (cpu64_u64)qq;
    beyond |= (cpu64_u64)(qq >> 64);
  }
  if (beyond != 0) {
    cpu64_group_mont128<N, true>(exp, k, residue, q_out);
    return;
  }
  cpu64_u32 j;
  const int low = cpu64_split_exponent(exp, CPU64_LIMIT64, &j);
  for (int l = 0; l < N; l++) {
    qinv[l] = cpu64_inverse(q[l]);
    a[l] = cpu64_mont64_pow2(j, q[l]);
  }
  // Below 2^63 (every q but those of bit level 63) a doubling folds into
  // the square.
  cpu64_u64 all = 0;
  for (int l = 0; l < N; l++) all |= q[l];
  const bool fold = (all >> 63) == 0;
  for (int b = low - 1; b >= 0; b--) {
    if ((exp >> b) & 1u) {
      if (fold) {
#pragma GCC unroll 16
        for (int l = 0; l < N; l++) a[l] = cpu64_mont64_square_double(a[l], q[l], qinv[l]);
      } else {
#pragma GCC unroll 16
        for (int l = 0; l < N; l++) {
          a[l] = cpu64_mont64_double(cpu64_mont64_square(a[l], q[l], qinv[l]), q[l]);
        }
      }
    } else {
#pragma GCC unroll 16
      for (int l = 0; l < N; l++) a[l] = cpu64_mont64_square(a[l], q[l], qinv[l]);
    }
  }
  for (int l = 0; l < N; l++) {
    residue[l] = cpu64_mont64_out(a[l], q[l], qinv[l]);
    q_out[l] = q[l];
  }
}

#endif
