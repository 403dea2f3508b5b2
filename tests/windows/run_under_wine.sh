#!/usr/bin/env bash
# The Windows build's tests: tovrik.exe, cross-compiled with mingw-w64, run
# under Wine by the Linux build's whole-program tests, which expect the same
# output of it as of the Linux program (tests/test_support.cpp:
# TOVRIK_TEST_PROGRAM, TOVRIK_TEST_RUNNER), and the files it writes compared
# byte for byte with those of the Linux build (compare_with_linux.sh).
#
#   tests/windows/run_under_wine.sh BUILD_LINUX BUILD_WINDOWS
#
# BUILD_LINUX is a built Linux tree (its test binaries and tovrik), and
# BUILD_WINDOWS the cross-built tree with tovrik.exe. Exit status 1 when
# any check fails.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_LINUX BUILD_WINDOWS" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "$1" && pwd)
exe=$(cd "$2" && pwd)/tovrik.exe
if [ ! -f "$exe" ]; then
  echo "ERROR: no $exe" >&2
  exit 1
fi
export WINEDEBUG=-all
status=0
failed() {
  echo "FAILED: $1" >&2
  status=1
}

echo "== tovrik.exe needs no DLL beyond Windows' own"
if command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1; then
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^.*DLL Name: //p' | tr -d '\r')
  echo "$dlls" | tr '\n' ' '
  echo
  # Windows' own libraries; libstdc++, libgcc and winpthread are linked in.
  if echo "$dlls" | grep -viqE '^(kernel32|msvcrt|ucrtbase|advapi32|user32|ws2_32|ntdll|bcrypt|shell32|ole32|api-ms-win-[a-z0-9-]+)\.dll$'; then
    failed "tovrik.exe needs other DLLs"
  fi
fi

# The first start on a fresh machine makes Wine's prefix, which takes a
# while and prints a note of its own: not part of any test's output.
# One wineserver for the whole run: by default it ends a few seconds after
# its last program, and a program that starts just then fails with "wine
# client error: ... Connection reset by peer". So the server of earlier
# programs (and of the first start) is waited for to end, and then a
# persistent one started, which ends with this script.
echo "== first start under Wine"
wineserver -w
wine "$exe" --version < /dev/null || failed "tovrik.exe --version"
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null' EXIT

echo "== the same files as the Linux build writes"
"$here/compare_with_linux.sh" "$linux/tovrik" "$exe" || failed "compare_with_linux.sh"

# The whole-program tests chosen for the Windows build: the command line,
# the start-up report, the work-file loop and its results, a resume after a
# kill from outside and after the program's own kill points (137 from
# TerminateProcess), worktodo.add, the instance lock and Ctrl-C (SIGINT to
# Wine arrives as a CTRL_C_EVENT). Tests that cannot hold under Wine skip
# themselves (SKIP_UNDER_WINE) with the reason.
export TOVRIK_TEST_PROGRAM=$exe TOVRIK_TEST_RUNNER=wine
run_tests() {
  local binary=$1 filter=$2
  echo "== $binary $filter"
  local log
  log=$(mktemp)
  # A program that hangs under Wine fails its tests instead of the whole run.
  if timeout --kill-after=10 900 "$linux/tests/$binary" --gtest_filter="$filter" > "$log" 2>&1; then
    # The count and time of the tests, and each skipped one with its reason.
    grep -E '^\[==========\] .* ran\.|^\[  (PASSED|SKIPPED) +\]|^under Wine: ' "$log"
  else
    cat "$log"
    failed "$binary"
  fi
  rm -f "$log"
}
run_tests test_cli '*'
run_tests test_startup '*StartupReport.*:*SetupFailures.*:Startup.*:ShippedSettings.*'
run_tests test_e2e '*WorkFileOfRanges.*:EndToEnd.ResumesAfterTheCheckpointsClass:EndToEnd.KilledAndRestartedRunsLoseNothing:EndToEnd.StopAfterClassEndsAfterTheFactorsClass'
run_tests test_exactly_once '*KilledAtAStep.*:ExactlyOnce.KilledAfterTheRewriteOfATwin'
run_tests test_results_json_runs '*'
run_tests test_workflow '*'
run_tests test_nothing_lost '*'

if [ $status -eq 0 ]; then
  echo "== the Windows build passed under Wine"
fi
exit $status
