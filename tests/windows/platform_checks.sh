#!/usr/bin/env bash
# The Win32 sides of the platform layer, for real: each check program below
# is built with mingw-w64 as a static Windows program from the layer's
# Win32 sources (and, for host_files_check, the program's own file code on
# them), run under Wine in a scratch directory of its own, and must exit 0
# with no line of its output a "FAIL ...". os_console_check also needs two
# Ctrl-C, which its own script sends. Skipped (77) without mingw-w64 or Wine.
#   tests/windows/platform_checks.sh SOURCE_DIR
set -u
top=$1
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1; then
  echo "skipped: no $cxx or no wine on this machine"
  exit 77
fi
export WINEDEBUG=-all
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A wineserver that is ending (it lingers a few seconds after its last
# program) refuses a program that starts just then: wait for it first.
wineserver -w
status=0

build() {
  local name=$1
  shift
  local sources=()
  for source in "$@"; do sources+=("$top/$source"); done
  if ! "$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -static -pthread -I"$top" \
    -o "$scratch/$name.exe" "$top/tests/windows/$name.cpp" "${sources[@]}"; then
    echo "FAIL: $name does not build"
    status=1
    return 1
  fi
}

run() {
  local name=$1
  mkdir -p "$scratch/run-$name"
  local code=0
  (cd "$scratch/run-$name" && wine "$scratch/$name.exe" >out 2>&1) || code=$?
  if [ "$code" -ne 0 ] || grep -q '^FAIL' "$scratch/run-$name/out"; then
    echo "FAIL: $name (exit code $code):"
    cat "$scratch/run-$name/out"
    status=1
  else
    echo "$name: $(grep -c '^ok' "$scratch/run-$name/out") checks passed"
  fi
}

build os_files_check platform/os_files_win32.cpp platform/os_process_win32.cpp &&
  run os_files_check
build host_files_check host/files/replace_file.cpp host/files/regular_file.cpp \
  host/files/work_lock.cpp host/files/workfile_write.cpp host/files/workfile_line.cpp \
  host/files/work_add.cpp host/files/file_lease.cpp host/driver/instance_lock.cpp \
  host/common/timer.cpp platform/os_files_win32.cpp platform/os_process_win32.cpp \
  platform/os_clock_win32.cpp &&
  run host_files_check
build os_system_check platform/os_clock_win32.cpp platform/os_system_win32.cpp \
  platform/os_console_win32.cpp platform/os_cpu.cpp &&
  run os_system_check
if build os_console_check host/common/stop_signal.cpp platform/os_clock_win32.cpp \
  platform/os_console_win32.cpp; then
  "$top/tests/windows/os_console_check.sh" "$scratch/os_console_check.exe" || status=1
fi
exit $status
