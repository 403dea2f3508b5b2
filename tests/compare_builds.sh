#!/usr/bin/env bash
# Two builds of the program run the same work file with the same settings,
# with the host sieve and with the device sieve, and must print the same
# lines and write the same results.txt and results.json.txt, but for what
# each build's device is: the device block of the start-up report (from
# "CUDA device info" or "OpenCL device info" to "Automatic parameters"),
# the launch size derived from the device's multiprocessors or compute
# units, the CPU build's own key CPUKernels, and the times, rates and
# timestamps of the run. The first build runs the GPU kernels
# (CPUKernels=0), the kernels the second one has.
#
#   tests/compare_builds.sh PROGRAM_A PROGRAM_B
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 PROGRAM_A PROGRAM_B" >&2
  exit 2
fi
a=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
b=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT

# Two factors in one range, a range without one, and one factor each at
# bit levels 44 and 52.
work='Factor=60000991,37,38
Factor=66362159,40,41
Factor=60000013,44,45
Factor=60000047,52,53
'

# What may differ between the builds' runs, made alike.
normalise() {
  sed -E \
    -e '/^(CUDA|OpenCL) device info$/,/^Automatic parameters$/{/^Automatic parameters$/!d}' \
    -e '/^  CPUKernels /d' \
    -e 's/^(  threads per grid +)[0-9]+$/\1#/' \
    -e 's#^( *[0-9]+/4620 \|[^|]*)\|[^|]*\|[^|]*\|([^|]*)\|.*$#\1|\2#' \
    -e 's/[0-9]+\.[0-9]+(s|ms|M\/s)( |$)/#\1\2/g' \
    -e 's/"timestamp": "[^"]*"/"timestamp": "#"/' \
    -e 's/ +/ /g' \
    "$1"
}

status=0
for sieve in 0 1; do
  for side in a b; do
    dir="$top/$side$sieve"
    mkdir -p "$dir"
    cd "$dir" || exit 1
    printf 'CPUKernels=0\nSieveOnDevice=%s\n' "$sieve" > tovrik.ini
    printf '%s' "$work" > worktodo.ini
    program=$a
    [ "$side" = b ] && program=$b
    "$program" > out.txt 2>&1
    echo "exit $?" >> out.txt
    for f in out.txt results.txt results.json.txt; do normalise "$f" > "$f.norm"; done
  done
  for f in out.txt results.txt results.json.txt; do
    if ! diff -u "$top/a$sieve/$f.norm" "$top/b$sieve/$f.norm"; then
      echo "ERROR: $f differs between the builds with SieveOnDevice=$sieve" >&2
      status=1
    fi
  done
  grep -c "has a factor" "$top/a$sieve/results.txt" | sed "s/^/SieveOnDevice=$sieve: factors found by each build: /"
done
[ $status -eq 0 ] && echo "the builds agree"
exit $status
