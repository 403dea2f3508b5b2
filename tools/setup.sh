#!/usr/bin/env bash
# Makes sure the tools and libraries the build and the tests need are on this
# machine (a Debian system), installing what is missing. Safe to run again.
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
# The build generates the self-test's table of known factors with it.
command -v python3 >/dev/null 2>&1 || missing+=(python3)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmp.h ] || [ -f /usr/include/x86_64-linux-gnu/gmp.h ] || missing+=(libgmp-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
# The tests parse the JSON results with a real JSON parser.
[ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
# The OpenCL build: the headers, the ICD loader (which finds any vendor's
# driver at run time), PoCL (an OpenCL device on this processor, for the
# tests) and clang-15, which compiles the kernels' OpenCL text for AMD's
# GPUs offline (tools/kernel_cost_amd.py and the text's compile tests).
[ -f /usr/include/CL/cl.h ] || missing+=(opencl-headers)
[ -e /usr/lib/x86_64-linux-gnu/libOpenCL.so ] || missing+=(ocl-icd-opencl-dev)
[ -f /etc/OpenCL/vendors/pocl.icd ] || missing+=(pocl-opencl-icd)
command -v clang-15 >/dev/null 2>&1 || missing+=(clang-15)
# The Windows build: the mingw-w64 cross compiler (its posix flavour, for
# std::thread) and Wine, which its tests run the .exe under.
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
# (wine64 is the 64-bit loader, wine the "wine" command that starts it.)
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
command -v wine >/dev/null 2>&1 || missing+=(wine)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "ERROR: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
