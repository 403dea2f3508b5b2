#!/usr/bin/env bash
# The kernels' OpenCL C text, flattened by tools/opencl_text.py, compiles as
# OpenCL C 1.2 with no warning (as errors) for SPIR, the portable
# target, and for an AMD GPU (gfx1100), and each target's code holds the
# five kernels. clang-15 stands in for a driver's compiler, which is clang
# for AMD, Intel and PoCL alike; without it the test says so and passes.
#
#   tests/opencl_text_compiles.sh SOURCE_ROOT WORK_DIR
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_ROOT WORK_DIR" >&2
  exit 2
fi
root=$1
work=$2
clang=$(command -v clang-15 || true)
if [ -z "$clang" ]; then
  echo "clang-15 missing: the OpenCL C text is not compiled here"
  exit 0
fi
mkdir -p "$work" || exit 1
text="$work/kernels.cl"
python3 "$root/tools/opencl_text.py" --root "$root" --text "$text" || {
  echo "ERROR: tools/opencl_text.py failed" >&2
  exit 1
}
kernels="zebul_71 zebul_75 zebul_95 zebul_barrett79 zebul_barrett92"
common=(-x cl -cl-std=CL1.2 -Xclang -finclude-default-header -O3 -Werror)
status=0

# $1: the target's name, $2: the output, then the target's flags.
compile() {
  local name=$1 out=$2
  shift 2
  if ! "$clang" "${common[@]}" "$@" -o "$out" "$text"; then
    echo "ERROR: the OpenCL C text does not compile for $name" >&2
    status=1
    return
  fi
  for k in $kernels; do
    grep -q "$k" "$out" || {
      echo "ERROR: no kernel $k in the code for $name" >&2
      status=1
    }
  done
}

compile spir "$work/kernels_spir.ll" -target spir -emit-llvm -S
compile gfx1100 "$work/kernels_gfx1100.s" -target amdgcn-amd-amdhsa -mcpu=gfx1100 -nogpulib -S
# Each of them an entry point of the SPIR code.
if [ $status -eq 0 ]; then
  for k in $kernels; do
    grep -q "spir_kernel void @$k(" "$work/kernels_spir.ll" || {
      echo "ERROR: $k is no kernel entry in the SPIR code" >&2
      status=1
    }
  done
fi
[ $status -eq 0 ] && echo "the OpenCL C text compiles for spir and gfx1100: $kernels"
exit $status
