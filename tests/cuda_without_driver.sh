#!/usr/bin/env bash
# The CUDA build on a machine without a GPU driver: the real runtime fails
# the device selection, and the program must say so and end with 1.
set -u
program=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
out=$("$program" 2>&1)
code=$?
expected='tovrik v0.17-Win !!!TEST!!! pelvo (64bit built)

cudaSetDevice(0) failed
  cudaGetLastError() returned 35: CUDA driver version is insufficient for CUDA runtime version'
if [ "$code" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "exit code $code, output:"
  echo "$out"
  exit 1
fi
echo "CUDA build without a driver: as expected"
