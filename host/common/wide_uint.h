// u128: an unsigned integer of 128 bits for the host's few wide sums (a
// factor q below 2^96, its proof, its decimal text). Where the compiler has
// unsigned __int128 it is that; where it has not, u128_portable, two 64-bit
// halves whose operators behave as the built-in ones do, so that the code
// using u128 reads the same with either. u128_portable is always defined,
// so the tests hold it to the built-in type on every compiler that has one;
// TOVRIK_PORTABLE_U128 makes u128 the portable one there too.
//
// None of this is fast: division is long division by shifts. It runs for a
// reported factor or a self-test's expected one, never in a loop over k.
#ifndef TOVRIK_WIDE_UINT_H
#define TOVRIK_WIDE_UINT_H

#include <stdint.h>

struct u128_portable {
  uint64_t lo, hi;

  u128_portable() = default;
  // As with the built-in type, a negative value is taken modulo 2^128.
  constexpr u128_portable(int v) : lo((uint64_t)(int64_t)v), hi(v < 0 ? ~0ULL : 0) {}
  constexpr u128_portable(long v) : lo((uint64_t)(int64_t)v), hi(v < 0 ? ~0ULL : 0) {}
  constexpr u128_portable(long long v) : lo((uint64_t)(int64_t)v), hi(v < 0 ? ~0ULL : 0) {}
  constexpr u128_portable(unsigned int v) : lo(v), hi(0) {}
  constexpr u128_portable(unsigned long v) : lo(v), hi(0) {}
  constexpr u128_portable(unsigned long long v) : lo(v), hi(0) {}

  // The low bits, as a cast of the built-in type keeps them.
  template <typename T>
  constexpr explicit operator T() const {
    return (T)lo;
  }
  constexpr explicit operator bool() const { return (lo | hi) != 0; }
};

constexpr u128_portable u128_portable_of(uint64_t hi, uint64_t lo) {
  u128_portable v = 0;
  v.hi = hi;
  v.lo = lo;
  return v;
}

constexpr bool operator==(const u128_portable &a, const u128_portable &b) {
  return a.lo == b.lo && a.hi == b.hi;
}
constexpr bool operator!=(const u128_portable &a, const u128_portable &b) { return !(a == b); }
constexpr bool operator<(const u128_portable &a, const u128_portable &b) {
  return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}
constexpr bool operator>(const u128_portable &a, const u128_portable &b) { return b < a; }
constexpr bool operator<=(const u128_portable &a, const u128_portable &b) { return !(b < a); }
constexpr bool operator>=(const u128_portable &a, const u128_portable &b) { return !(a < b); }

constexpr u128_portable operator~(const u128_portable &a) { return u128_portable_of(~a.hi, ~a.lo); }
constexpr u128_portable operator&(const u128_portable &a, const u128_portable &b) {
  return u128_portable_of(a.hi & b.hi, a.lo & b.lo);
}
constexpr u128_portable operator|(const u128_portable &a, const u128_portable &b) {
  return u128_portable_of(a.hi | b.hi, a.lo | b.lo);
}
constexpr u128_portable operator^(const u128_portable &a, const u128_portable &b) {
  return u128_portable_of(a.hi ^ b.hi, a.lo ^ b.lo);
}

// Shifts by 0 to 127 bits; as with the built-in type, a count outside that
// is the caller's error.
constexpr u128_portable operator<<(const u128_portable &a, int n) {
  return n == 0   ? a
         : n < 64 ? u128_portable_of((a.hi << n) | (a.lo >> (64 - n)), a.lo << n)
                  : u128_portable_of(a.lo << (n - 64), 0);
}
constexpr u128_portable operator>>(const u128_portable &a, int n) {
  return n == 0   ? a
         : n < 64 ? u128_portable_of(a.hi >> n, (a.lo >> n) | (a.hi << (64 - n)))
                  : u128_portable_of(0, a.hi >> (n - 64));
}

constexpr u128_portable operator+(const u128_portable &a, const u128_portable &b) {
  return u128_portable_of(a.hi + b.hi + (a.lo + b.lo < a.lo ? 1 : 0), a.lo + b.lo);
}
constexpr u128_portable operator-(const u128_portable &a, const u128_portable &b) {
  return u128_portable_of(a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo);
}
constexpr u128_portable operator-(const u128_portable &a) { return u128_portable(0) - a; }

// The full product of two 64-bit numbers from their 32-bit halves.
constexpr u128_portable u128_portable_mul64(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // The middle column: at most 3 (2^32 - 1), so it cannot overflow.
  const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  return u128_portable_of(p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32),
                          (mid << 32) | (p00 & 0xFFFFFFFFu));
}

// The product modulo 2^128: the high halves' product falls beyond it.
constexpr u128_portable operator*(const u128_portable &a, const u128_portable &b) {
  const u128_portable low = u128_portable_mul64(a.lo, b.lo);
  return u128_portable_of(low.hi + a.lo * b.hi + a.hi * b.lo, low.lo);
}

// n / d and n % d by long division, one bit of the quotient a step. d must
// not be 0, as with the built-in type.
struct u128_portable_divided {
  u128_portable quotient, remainder;
};
constexpr u128_portable_divided u128_portable_divide(const u128_portable &n,
                                                     const u128_portable &d) {
  u128_portable q = 0, r = 0;
  for (int bit = 127; bit >= 0; bit--) {
    // r < d before the shift, so a carry out of r's top bit would mean
    // r >= 2^127, and then r << 1 >= d whatever d is.
    const bool carry = (r.hi >> 63) != 0;
    r = (r << 1) | ((n >> bit) & 1);
    if (carry || r >= d) {
      r = r - d;
      q = q | (u128_portable(1) << bit);
    }
  }
  return {q, r};
}
constexpr u128_portable operator/(const u128_portable &a, const u128_portable &b) {
  return u128_portable_divide(a, b).quotient;
}
constexpr u128_portable operator%(const u128_portable &a, const u128_portable &b) {
  return u128_portable_divide(a, b).remainder;
}

inline u128_portable &operator+=(u128_portable &a, const u128_portable &b) { return a = a + b; }
inline u128_portable &operator-=(u128_portable &a, const u128_portable &b) { return a = a - b; }
inline u128_portable &operator*=(u128_portable &a, const u128_portable &b) { return a = a * b; }
inline u128_portable &operator/=(u128_portable &a, const u128_portable &b) { return a = a / b; }
inline u128_portable &operator%=(u128_portable &a, const u128_portable &b) { return a = a % b; }
inline u128_portable &operator&=(u128_portable &a, const u128_portable &b) { return a = a & b; }
inline u128_portable &operator|=(u128_portable &a, const u128_portable &b) { return a = a | b; }
inline u128_portable &operator^=(u128_portable &a, const u128_portable &b) { return a = a ^ b; }
inline u128_portable &operator<<=(u128_portable &a, int n) { return a = a << n; }
inline u128_portable &operator>>=(u128_portable &a, int n) { return a = a >> n; }

#if defined(__SIZEOF_INT128__) && !defined(TOVRIK_PORTABLE_U128)
typedef unsigned __int128 u128;
#else
typedef u128_portable u128;
#endif

#endif
