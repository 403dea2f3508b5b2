#!/usr/bin/env bash
# One binary runs on any x86-64 processor: the program is built for the
# baseline, and only functions built for more (per-function target
# attributes) may hold AVX, AVX2 or AVX-512 instructions; they run only
# where the processor has what they need. Such functions carry the
# instruction set in their names (ifma52, avx2, avx512), so that any other
# function with a VEX- or EVEX-encoded instruction is a leak of a wider
# target into code every processor runs (an inline function or template of
# a target unit kept by the linker for all callers, a stray -m flag).
#
#   tests/isa_check.sh PROGRAM
set -u
if [ $# -ne 1 ]; then
  echo "usage: $0 PROGRAM" >&2
  exit 2
fi
command -v objdump >/dev/null 2>&1 || { echo "objdump missing: not checked"; exit 0; }
listing=$(objdump -d --no-show-raw-insn -C "$1") || { echo "ERROR: cannot disassemble $1" >&2; exit 1; }
# Each function that holds a v-prefixed instruction (every VEX and EVEX
# one: SSE has none) or names a ymm, zmm or mask register.
wide=$(printf '%s\n' "$listing" | awk '
  /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<")); next }
  /\tv[a-z0-9]+[ \t]|%[yz]mm[0-9]|%k[0-7]/ { if (fn != "" && !(fn in seen)) { seen[fn] = 1; print fn } }
')
allowed='ifma52|avx2|avx512'
leaks=$(printf '%s\n' "$wide" | grep -v '^$' | grep -Eiv "$allowed")
if [ -n "$leaks" ]; then
  echo "ERROR: wider instructions outside the functions built for them:"
  printf '%s\n' "$leaks"
  exit 1
fi
echo "functions with wider instructions: $(printf '%s\n' "$wide" | grep -c -v '^$'), all named for their instruction set"
