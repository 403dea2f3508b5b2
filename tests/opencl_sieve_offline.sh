#!/usr/bin/env bash
# The device sieve's OpenCL text compiled offline as OpenCL C 1.2, for a
# SPIR target and for an AMD GPU (gfx1100), with every warning an error:
# what a driver's compiler may refuse or warn about shows here, also on a
# machine whose own OpenCL device is no GPU.
set -u
root=$1
compiler=${CLANG_OPENCL:-clang-15}
if ! command -v "$compiler" > /dev/null 2>&1; then
  echo "$compiler not found: the offline compile is skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '#include "gpu/sieve_device_record.cu"\n#include "gpu/sieve_device_first.cu"\n' > "$dir/sieve.cl"
status=0
for target in "-target spir -emit-llvm" "-target amdgcn-amd-amdhsa -mcpu=gfx1100 -nogpulib"; do
  # shellcheck disable=SC2086
  if ! "$compiler" -x cl -cl-std=CL1.2 -Xclang -finclude-default-header $target -O3 -Wall \
    -Wextra -Werror -I "$root" -c "$dir/sieve.cl" -o "$dir/sieve.o"; then
    echo "the OpenCL text fails for $target"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "the OpenCL text compiles without warnings"
exit "$status"
