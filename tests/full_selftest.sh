#!/usr/bin/env bash
# The full self-test: every row of the table with every kernel of its bit
# level. Passes when the program reports all 4050 tests successful.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
out=$("$1" -st -tf 66362159 60 61)
code=$?
echo "$out" | tail -8
[ "$code" -eq 0 ] || exit 1
echo "$out" | grep -q "^  number of tests           4050$" || exit 1
echo "$out" | grep -q "^  successfull tests         4050$" || exit 1
echo "$out" | grep -q "^selftest PASSED!$" || exit 1
[ ! -e results.txt ] && ! ls M*.ckp >/dev/null 2>&1
