#!/usr/bin/env bash
# The Windows side of the platform layer's pages and fibers, for real: the
# cases of os_fibers_pages_cases.h built with mingw-w64 as a static Windows
# program and run under Wine, whose output must be every case holding.
# Skipped (77) where there is no mingw-w64 or Wine.
set -u
source_dir=$1
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null || ! command -v wine >/dev/null; then
  echo "no $cxx or wine: skipped"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A wineserver that is ending (it lingers a few seconds after its last
# program) refuses a program that starts just then: wait for it first.
wineserver -w
if ! "$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -static -pthread -I"$source_dir" \
  -o "$scratch/os_fibers_pages.exe" "$source_dir/tests/windows/os_fibers_pages_wine.cpp" \
  "$source_dir/platform/os_fibers_win32.cpp" "$source_dir/platform/os_pages_win32.cpp"; then
  echo "FAIL: the Windows program does not build"
  exit 1
fi
expected="ok page_size_is_a_power_of_two
ok pages_commit_guard_commit
ok pages_reserve_a_gigabyte
ok fibers_pass_rounds
ok fibers_unwind_and_restart
ok fibers_guard_finds_an_overrun"
(cd "$scratch" && WINEDEBUG=-all wine ./os_fibers_pages.exe >stdout 2>stderr)
status=$?
output=$(tr -d '\r' <"$scratch/stdout")
if [ "$output" != "$expected" ] || [ "$status" -ne 0 ]; then
  echo "FAIL: exit code $status, output:"
  echo "$output"
  cat "$scratch/stderr"
  exit 1
fi
echo "$output"
