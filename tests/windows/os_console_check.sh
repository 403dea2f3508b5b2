#!/usr/bin/env bash
# Runs os_console_check.exe under Wine, sends it two Ctrl-C (SIGINT to the
# process, which Wine turns into CTRL_C_EVENT), each after the line that
# says the program is waiting for it, and compares its output and exit code.
#   tests/windows/os_console_check.sh os_console_check.exe
set -euo pipefail
exe=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
WINEDEBUG=-all wine "$exe" >"$out" 2>&1 &
pid=$!
wait_for() {
  for _ in $(seq 600); do
    grep -q "$1" "$out" && return 0
    sleep 0.1
  done
  echo "FAIL: no line \"$1\"; the output was:"
  cat "$out"
  kill -KILL "$pid" 2>/dev/null || true
  exit 1
}
wait_for '^ready$'
kill -INT "$pid"
wait_for '^asked '
kill -INT "$pid"
code=0
wait "$pid" || code=$?
expected='ready
SIGINT received: stopping after the class at hand (another one stops at once)
asked 2, exit code 130, slept on: yes
SIGINT received again: stopped at once'
if [ "$(cat "$out")" != "$expected" ] || [ "$(tail -c 1 "$out" | od -An -c | tr -d ' ')" != '\n' ] ||
   grep -q $'\r' "$out" || [ "$code" -ne 130 ]; then
  echo "FAIL: exit code $code (130 expected), output:"
  od -c "$out"
  exit 1
fi
echo "ok: two Ctrl-C under Wine: the first asks, the second stops at once with exit code 130"
