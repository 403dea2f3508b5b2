// A small OpenCL C kernel of the shape of the factoring kernels, for
// tools/kernel_cost_amd.py and its test: q = 2 k exp + 1 in three 32-bit
// limbs, a loop over the exponent's low bits with one Montgomery squaring
// (R = 2^96) per bit, the carry chains written with an explicit carry flag
// as the portable twins of the PTX chains are, and the thread's position
// from get_local_id/get_group_id. The start value 2^e R mod q comes from a
// loop of doublings before the exponentiation, as the kernels' set-up has
// loops of its own: the step is the last loop. sample_no_loop is the same
// test without the loop, which the tool must refuse; sample_call_in_step
// calls a library function (rotate) that the tool does not map in its step.
typedef uint u32;
typedef ulong u64;

#define STEP_BITS_END 0x80000000u
#define THREADS_PER_BLOCK 256

static inline u32 add_cc(u32 a, u32 b, u32 *cf) {
  u64 s = (u64)a + b;
  *cf = (u32)(s >> 32);
  return (u32)s;
}
static inline u32 addc_cc(u32 a, u32 b, u32 *cf) {
  u64 s = (u64)a + b + *cf;
  *cf = (u32)(s >> 32);
  return (u32)s;
}
static inline u32 addc(u32 a, u32 b, u32 cf) { return a + b + cf; }
static inline u32 sub_cc(u32 a, u32 b, u32 *cf) {
  *cf = a < b;
  return a - b;
}
static inline u32 subc_cc(u32 a, u32 b, u32 *cf) {
  u64 d = (u64)a - b - *cf;
  *cf = (u32)(d >> 63);
  return (u32)d;
}
static inline u32 subc(u32 a, u32 b, u32 cf) { return a - b - cf; }
static inline u32 mul_hi32(u32 a, u32 b) { return (u32)(((u64)a * b) >> 32); }
static inline u32 mad_lo_cc(u32 a, u32 b, u32 c, u32 *cf) { return add_cc(a * b, c, cf); }
static inline u32 madc_lo_cc(u32 a, u32 b, u32 c, u32 *cf) { return addc_cc(a * b, c, cf); }
static inline u32 mad_hi_cc(u32 a, u32 b, u32 c, u32 *cf) { return add_cc(mul_hi32(a, b), c, cf); }
static inline u32 madc_hi_cc(u32 a, u32 b, u32 c, u32 *cf) { return addc_cc(mul_hi32(a, b), c, cf); }
static inline u32 madc_hi(u32 a, u32 b, u32 c, u32 cf) { return mul_hi32(a, b) + c + cf; }

// t[0..3] += m q + cin 2^96 with t[0] + lo(m q[0]) = 0 mod 2^32.
static inline u32 montgomery_mac_3(u32 *t, u32 m, const u32 *q, u32 cin) {
  u32 cf, c;
  t[0] = add_cc(t[0], 0xFFFFFFFFu, &cf);
  t[1] = madc_lo_cc(m, q[1], t[1], &cf);
  t[2] = madc_lo_cc(m, q[2], t[2], &cf);
  t[3] = addc_cc(t[3], cin, &cf);
  c = addc(0, 0, cf);
  t[1] = mad_hi_cc(m, q[0], t[1], &cf);
  t[2] = madc_hi_cc(m, q[1], t[2], &cf);
  t[3] = madc_hi_cc(m, q[2], t[3], &cf);
  c = addc(c, 0, cf);
  t[0] = 0;
  return c;
}

static inline void sqr_3(u32 *x, const u32 *a) {
  u32 cf, a0 = a[0], a1 = a[1], a2 = a[2];
  u32 x1 = a0 * a1;
  u32 x2 = mul_hi32(a0, a1);
  u32 x3 = a1 * a2;
  u32 x4 = mul_hi32(a1, a2);
  x2 = mad_lo_cc(a0, a2, x2, &cf);
  x3 = madc_hi_cc(a0, a2, x3, &cf);
  x4 = addc(x4, 0, cf);
  x1 = add_cc(x1, x1, &cf);
  x2 = addc_cc(x2, x2, &cf);
  x3 = addc_cc(x3, x3, &cf);
  x4 = addc_cc(x4, x4, &cf);
  u32 x5 = addc(0, 0, cf);
  x[0] = a0 * a0;
  x[1] = mad_hi_cc(a0, a0, x1, &cf);
  x[2] = madc_lo_cc(a1, a1, x2, &cf);
  x[3] = madc_hi_cc(a1, a1, x3, &cf);
  x[4] = madc_lo_cc(a2, a2, x4, &cf);
  x[5] = madc_hi(a2, a2, x5, cf);
}

// r = top 2^96 + r - q when that is not negative.
static inline void csub_3(u32 *r, u32 top, const u32 *q) {
  u32 cf;
  u32 d0 = sub_cc(r[0], q[0], &cf);
  u32 d1 = subc_cc(r[1], q[1], &cf);
  u32 d2 = subc_cc(r[2], q[2], &cf);
  u32 m = subc(top, 0, cf);
  r[0] = m != 0 ? r[0] : d0;
  r[1] = m != 0 ? r[1] : d1;
  r[2] = m != 0 ? r[2] : d2;
}

static inline u32 funnel_l(u32 lo, u32 hi, u32 s) {
  return s == 0 ? hi : (hi << s) | (lo >> (32 - s));
}

static inline void candidate96(u32 exp, u64 k, u32 *q) {
  u64 lo = (u64)(u32)k * exp;
  u64 hi = (u64)(u32)(k >> 32) * exp + (lo >> 32);
  q[0] = ((u32)lo << 1) | 1u;
  q[1] = ((u32)hi << 1) | ((u32)lo >> 31);
  q[2] = (u32)(hi >> 31);
}

static inline u32 montgomery_inverse(u32 q0) {
  u32 inv = q0;
  for (int i = 0; i < 4; i++) inv *= 2 - q0 * inv;
  return 0u - inv;
}

// r = 2 r mod q for r < q.
static inline void double_mod_3(u32 *r, const u32 *q) {
  u32 top = r[2] >> 31;
  r[2] = funnel_l(r[1], r[2], 1);
  r[1] = funnel_l(r[0], r[1], 1);
  r[0] = r[0] << 1;
  csub_3(r, top, q);
}

static inline void montgomery_step(u32 *a, const u32 *q, u32 qinv, u32 bit) {
  u32 t[6];
  sqr_3(t, a);
  u32 c = montgomery_mac_3(&t[0], t[0] * qinv, q, 0);
  c = montgomery_mac_3(&t[1], t[1] * qinv, q, c);
  c = montgomery_mac_3(&t[2], t[2] * qinv, q, c);
  a[0] = t[3];
  a[1] = t[4];
  a[2] = t[5];
  csub_3(a, c, q);
  u32 top = funnel_l(a[2], 0, bit);
  a[2] = funnel_l(a[1], a[2], bit);
  a[1] = funnel_l(a[0], a[1], bit);
  a[0] = a[0] << bit;
  csub_3(a, top, q);
}

static inline void record(__global u32 *res, u32 i, const u32 *a, const u32 *q) {
  if (a[0] == 1 && a[1] == 0 && a[2] == 0) {
    u32 slot = atomic_add(&res[i * 4], 1u);
    if (slot == 0) {
      res[i * 4 + 1] = q[2];
      res[i * 4 + 2] = q[1];
      res[i * 4 + 3] = q[0];
    }
  }
}

__kernel __attribute__((reqd_work_group_size(THREADS_PER_BLOCK, 1, 1))) void sample_montgomery(
    u32 exp, u64 k_base, __global const u32 *ktab, int exp_low_bits, int start_exponent,
    __global u32 *res) {
  u32 i = (u32)get_group_id(0) * THREADS_PER_BLOCK + (u32)get_local_id(0);
  u32 q[3], a[3];
  candidate96(exp, k_base + (u64)ktab[i] * 4620, q);
  u32 qinv = montgomery_inverse(q[0]);
  // R mod q = 2^96 mod q for q > 2^64, then e doublings.
  a[0] = 0u - q[0];
  a[1] = ~q[1];
  a[2] = ~q[2];
  for (int j = 0; j < start_exponent; j++) double_mod_3(a, q);
  for (u32 w = (exp << (32 - exp_low_bits)) | (STEP_BITS_END >> exp_low_bits); w != STEP_BITS_END;
       w <<= 1)
    montgomery_step(a, q, qinv, w >> 31);
  record(res, i, a, q);
}

__kernel __attribute__((reqd_work_group_size(THREADS_PER_BLOCK, 1, 1))) void sample_no_loop(
    u32 exp, u64 k_base, __global const u32 *ktab, int exp_low_bits, __global u32 *res) {
  u32 i = (u32)get_group_id(0) * THREADS_PER_BLOCK + (u32)get_local_id(0);
  u32 q[3], a[3] = {1, 0, 0};
  candidate96(exp, k_base + (u64)ktab[i] * 4620, q);
  montgomery_step(a, q, montgomery_inverse(q[0]), exp & 1);
  record(res, i, a, q);
}

__kernel __attribute__((reqd_work_group_size(THREADS_PER_BLOCK, 1, 1))) void sample_call_in_step(
    u32 exp, u64 k_base, __global const u32 *ktab, int exp_low_bits, __global u32 *res) {
  u32 i = (u32)get_group_id(0) * THREADS_PER_BLOCK + (u32)get_local_id(0);
  u32 q[3], a[3] = {1, 0, 0};
  candidate96(exp, k_base + (u64)ktab[i] * 4620, q);
  u32 qinv = montgomery_inverse(q[0]);
  for (u32 w = (exp << (32 - exp_low_bits)) | (STEP_BITS_END >> exp_low_bits); w != STEP_BITS_END;
       w <<= 1) {
    montgomery_step(a, q, qinv, w >> 31);
    a[0] = rotate(a[0], 1u);
  }
  record(res, i, a, q);
}
