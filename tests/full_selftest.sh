#!/usr/bin/env bash
# The full self-test: every row of the table with every kernel of its bit
# level, for each kernel family the build has. Passes when the program
# reports every test successful: 4050 with the GPU kernels, 4011 with the
# CPU build's own kernels (fewer kernels serve some levels), and leaves no
# results or checkpoints behind.
set -u
# The program, by a path that still holds in the scratch directory.
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

# The run with the settings file's text $1; its output is in $out.
run_selftest() {
  printf '%b' "$1" > tovrik.ini
  out=$("$bin" -st)
  code=$?
  echo "$out" | tail -6
  [ "$code" -eq 0 ]
}

# Every one of $1 tests passed, and nothing is left behind.
all_passed() {
  echo "$out" | grep -q "^  number of tests           $1\$" &&
    echo "$out" | grep -q "^  successfull tests         $1\$" &&
    echo "$out" | grep -q "^selftest PASSED!\$" &&
    [ ! -e results.txt ] && ! ls M*.ckp >/dev/null 2>&1
}

run_selftest "" || exit 1
# The CPU build reports its CPUKernels key at start-up and runs its own
# kernels by default; the CUDA build has the GPU kernels only.
if echo "$out" | grep -q "^  CPUKernels "; then
  all_passed 4011 || exit 1
  run_selftest "CPUKernels=0\n" || exit 1
fi
all_passed 4050
