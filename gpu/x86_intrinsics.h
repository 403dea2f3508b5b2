// The x86 vector intrinsics for the units whose functions are built for
// AVX2 or AVX-512 by target attributes. Every unit takes them through here,
// so that the first inclusion, which is the one that counts, is always this
// one: GCC 12 warns of the self-initialised placeholder operand that the
// AVX-512 shift, min, max and conversion intrinsics pass
// (_mm512_undefined_*) wherever their code is inlined; the intrinsics' code
// is included here, and its lines keep this state.
#ifndef TOVRIK_X86_INTRINSICS_H
#define TOVRIK_X86_INTRINSICS_H

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#endif
