#!/usr/bin/env bash
# The Linux build and the Windows build (under Wine) run the same jobs in
# scratch directories of their own and must write the same files, byte for
# byte: results.txt as it is, results.json.txt but for the timestamp and the
# name of the system, the work file that is left, and the same screen output
# but for times and rates. Every line ends in "\n" alone in both. The jobs:
# the README's main job (-tf with the shipped tovrik.ini), and a work file of
# four ranges with the host sieve and with the device sieve.
#
#   tests/windows/compare_with_linux.sh LINUX_PROGRAM WINDOWS_PROGRAM
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_PROGRAM WINDOWS_PROGRAM" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
windows=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
export WINEDEBUG=-all
# What starts the Windows program: wine, unless TOVRIK_TEST_RUNNER says
# otherwise (empty: the program is started as it is).
runner=${TOVRIK_TEST_RUNNER-wine}

# Two factors in one range, a range without one, and one factor each at
# bit levels 44 and 52.
work='Factor=60000991,37,38
Factor=66362159,40,41
Factor=60000013,44,45
Factor=60000047,52,53
'

# Times, rates and the class rows' timing columns.
normalise_output() {
  sed -E \
    -e 's#^( *[0-9]+/4620 \|[^|]*)\|[^|]*\|[^|]*\|([^|]*)\|.*$#\1|\2#' \
    -e 's/[0-9]+\.[0-9]+(s|ms|M\/s)( |$)/#\1\2/g' \
    "$1"
}

# The moment and the system of the run.
normalise_json() {
  sed -E -e 's/"timestamp": "[^"]*"/"timestamp": "#"/' -e 's/"os": \{"os": "[^"]*"/"os": {"os": "#"/' "$1"
}

status=0
# run JOB SIDE ARGS...: the job's files are in $top/JOB.SIDE.
run() {
  local job=$1 side=$2
  shift 2
  local dir="$top/$job.$side"
  cp -r "$top/$job.setup" "$dir"
  cd "$dir" || exit 1
  if [ "$side" = linux ]; then
    "$linux" "$@" > out.txt 2>&1
  else
    $runner "$windows" "$@" < /dev/null > out.txt 2>&1
  fi
  echo "exit $?" >> out.txt
  cd "$top" || exit 1
}

compare() {
  local job=$1 f
  for f in out.txt results.txt results.json.txt worktodo.ini; do
    local a="$top/$job.linux/$f" b="$top/$job.windows/$f"
    if [ -e "$a" ] && [ ! -e "$b" ] || { [ ! -e "$a" ] && [ -e "$b" ]; }; then
      echo "ERROR: $job: $f is written by one build only" >&2
      status=1
      continue
    fi
    [ -e "$a" ] || continue
    if grep -q $'\r' "$b"; then
      echo "ERROR: $job: the Windows build's $f has a carriage return" >&2
      status=1
    fi
    case $f in
      out.txt) normalise_output "$a" > "$a.norm"; normalise_output "$b" > "$b.norm" ;;
      results.json.txt) normalise_json "$a" > "$a.norm"; normalise_json "$b" > "$b.norm" ;;
      *) cp "$a" "$a.norm"; cp "$b" "$b.norm" ;;
    esac
    if ! cmp -s "$a.norm" "$b.norm"; then
      echo "ERROR: $job: $f differs between the Linux and the Windows build" >&2
      diff -u "$a.norm" "$b.norm" | head -40 >&2
      status=1
    fi
  done
}

# The README's main job.
mkdir -p "$top/readme.setup"
cp "$source_dir/tovrik.ini" "$top/readme.setup/"
for side in linux windows; do run readme "$side" -tf 60000991 37 38; done
compare readme
grep -h "has a factor" "$top/readme.windows/results.txt" | sed 's/^/README main job on Windows: /'

for sieve in 0 1; do
  mkdir -p "$top/work$sieve.setup"
  printf 'SieveOnDevice=%s\n' "$sieve" > "$top/work$sieve.setup/tovrik.ini"
  printf '%s' "$work" > "$top/work$sieve.setup/worktodo.ini"
  for side in linux windows; do run "work$sieve" "$side"; done
  compare "work$sieve"
  grep -c "has a factor" "$top/work$sieve.windows/results.txt" |
    sed "s/^/SieveOnDevice=$sieve: factors found by the Windows build: /"
done
[ $status -eq 0 ] && echo "the Linux and the Windows build write the same files"
exit $status
