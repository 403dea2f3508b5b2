#!/usr/bin/env bash
# The full self-test: every row of the table with every kernel of its bit
# level, for each kernel family the build has, and in the CPU build for each
# family of native kernels this processor runs (CPUKernels=2 and up: the
# family's kernels and the baseline ones it falls back to). Passes when the program
# reports every test successful, as many as selftest_count (built with the
# tests) derives from the tables for the family and this processor (the CPU
# build's own kernels make other counts: fewer of them serve some levels,
# more where a family adds its kernels), and leaves no results or
# checkpoints behind.
#
#   tests/full_selftest.sh PROGRAM SELFTEST_COUNT
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 PROGRAM SELFTEST_COUNT" >&2
  exit 2
fi
# The runs each family makes, asked before leaving for the scratch directory.
runs_gpu=$("$2" gpu) && runs_cpu=$("$2" cpu) || { echo "ERROR: $2 gave no count" >&2; exit 1; }
# Counts, and at least one GPU run: every build has the GPU kernels.
for runs in "$runs_gpu" "$runs_cpu"; do
  case "$runs" in '' | *[!0-9]*)
    echo "ERROR: $2 gave \"$runs\" for a count of runs" >&2
    exit 1
    ;;
  esac
done
[ "$runs_gpu" -gt 0 ] || { echo "ERROR: $2 counts no runs with the GPU kernels" >&2; exit 1; }
# The programs, by paths that still hold in the scratch directory.
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
count=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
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
  [ "$runs_cpu" -gt 0 ] || { echo "ERROR: $2 counts no runs with the CPU kernels" >&2; exit 1; }
  echo "expected with the CPU build's own kernels: $runs_cpu tests"
  all_passed "$runs_cpu" || exit 1
  for family in 2 3 4; do
    runs_family=$("$count" cpu "$family" 2>/dev/null)
    case $? in
      0) ;;
      3) echo "CPUKernels=$family: not on this processor"; continue ;;
      *) echo "ERROR: $2 gave no count for CPUKernels=$family" >&2; exit 1 ;;
    esac
    run_selftest "CPUKernels=$family\n" || exit 1
    echo "expected with CPUKernels=$family: $runs_family tests"
    all_passed "$runs_family" || exit 1
  done
  run_selftest "CPUKernels=0\n" || exit 1
fi
echo "expected with the GPU kernels: $runs_gpu tests"
all_passed "$runs_gpu"
