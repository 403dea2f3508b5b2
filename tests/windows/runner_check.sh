#!/usr/bin/env bash
# Checks the whole-program tests' runner under Wine against runner_probe.exe,
# a small Windows program built here with mingw-w64: the part of
# run_under_wine.sh that needs no tovrik.exe. Exit 77 (skipped) on a machine
# without the cross compiler or Wine.
#   runner_check.sh SOURCE_DIR TEST_BINARY SCRATCH_DIR
set -euo pipefail
source_dir=$1
test_binary=$2
scratch=$3
compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1; then
  echo "skipped: no $compiler or no wine on this machine"
  exit 77
fi
mkdir -p "$scratch"
# A wineserver that is ending (it lingers a few seconds after its last
# program) refuses a program that starts just then: wait for it first.
wineserver -w
"$compiler" -std=c++17 -O2 -Wall -Wextra -static -I"$source_dir" \
  "$source_dir/tests/windows/runner_probe.cpp" "$source_dir/platform/os_process_win32.cpp" \
  -o "$scratch/runner_probe.exe"
TOVRIK_TEST_PROGRAM="$scratch/runner_probe.exe" TOVRIK_TEST_RUNNER=wine "$test_binary"
