#!/usr/bin/env bash
# tools/opencl_text.py on small fixtures: each header inlined once, where
# OpenCL C reads it first (an include in a part that OpenCL C skips stays an
# include line, so a header met there first is still inlined where it is
# needed), system includes and host-only parts kept as they are, a missing
# header an error; and the --cpp source, compiled, gives back the --text
# output byte for byte (escapes, chunks below 16 KiB) for the kernels' text.
#
#   tests/opencl_text_flatten.sh SOURCE_ROOT WORK_DIR
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_ROOT WORK_DIR" >&2
  exit 2
fi
root=$1
work=$2
tool="$root/tools/opencl_text.py"
status=0
fail() {
  echo "ERROR: $*" >&2
  status=1
}
rm -rf "$work" && mkdir -p "$work/fixture/gpu" || exit 1
fx="$work/fixture"

cat >"$fx/gpu/unit.cu" <<'UNIT'
#ifndef __OPENCL_C_VERSION__
#include <stdint.h>
#include "gpu/shared.h"
#include "gpu/host_only.h"
#endif
#include "gpu/shared.h"  // after the host part
#include "params.h"
#ifdef __OPENCL_C_VERSION__
#include "gpu/device_only.h"
#else
#include "gpu/host_only.h"
#endif
KERNEL_TEXT
UNIT
printf '#ifndef SHARED_H\n#define SHARED_H\nSHARED_TEXT\n#include "gpu/device_only.h"\n#endif\n' \
  >"$fx/gpu/shared.h"
printf 'DEVICE_ONLY_TEXT\n' >"$fx/gpu/device_only.h"
printf 'HOST_ONLY_TEXT\n' >"$fx/gpu/host_only.h"
printf 'PARAMS_TEXT "a \\\\ b"\n' >"$fx/params.h"
cat >"$fx/gpu/second.cu" <<'UNIT'
#include "gpu/shared.h"
SECOND_TEXT
UNIT

out="$work/flat.cl"
python3 "$tool" --root "$fx" --text "$out" gpu/unit.cu gpu/second.cu || fail "the fixture does not flatten"
count() { grep -c "^$1" "$out"; }
for word in SHARED_TEXT DEVICE_ONLY_TEXT PARAMS_TEXT KERNEL_TEXT SECOND_TEXT; do
  [ "$(count $word)" = 1 ] || fail "$word appears $(count $word) times, not once"
done
[ "$(count HOST_ONLY_TEXT)" = 0 ] || fail "a header included only by host parts was inlined"
grep -q '^#include <stdint.h>$' "$out" || fail "the system include in the host part was dropped"
[ "$(grep -c '^#include "gpu/host_only.h"$' "$out")" = 2 ] ||
  fail "the host parts' includes were not kept as they are"
[ "$(grep -c '^#include "gpu/shared.h"$' "$out")" = 1 ] ||
  fail "the host part's include of a shared header was not kept as it is"
# The shared header comes where OpenCL C reads it, after the host part.
shared_at=$(grep -n '^SHARED_TEXT' "$out" | cut -d: -f1)
endif_at=$(grep -n '^#endif' "$out" | head -1 | cut -d: -f1)
[ "$shared_at" -gt "$endif_at" ] || fail "the shared header was inlined inside the host part"
grep -q '^#line 1 "gpu/shared.h"$' "$out" || fail "no #line at the inlined header"
grep -q '^#line 7 "gpu/unit.cu"$' "$out" || fail "no #line back in the unit after the header"

printf '#include "gpu/missing.h"\n' >"$fx/gpu/broken.cu"
if python3 "$tool" --root "$fx" --text "$work/broken.cl" gpu/broken.cu 2>/dev/null; then
  fail "a missing header was not an error"
fi

# The C++ source of the kernels' text gives back the text itself.
cxx=$(command -v c++ || command -v g++ || true)
if [ -z "$cxx" ]; then
  echo "no C++ compiler: the --cpp source is not compiled here"
else
  python3 "$tool" --root "$root" --text "$work/kernels.cl" --cpp "$work/kernels.cpp" ||
    fail "the kernels do not flatten"
  longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n }' "$work/kernels.cpp")
  [ "$longest" -lt 16384 ] || fail "a literal line of $longest bytes"
  cat >"$work/print_text.cpp" <<'MAIN'
#include <stdio.h>
extern const char opencl_program_text[];
extern const unsigned long opencl_program_text_size;
int main() { return fwrite(opencl_program_text, 1, opencl_program_text_size, stdout) ==
                    opencl_program_text_size ? 0 : 1; }
MAIN
  if "$cxx" -Wall -Werror -o "$work/print_text" "$work/print_text.cpp" "$work/kernels.cpp"; then
    "$work/print_text" >"$work/kernels_back.cl" || fail "the embedded text does not print"
    cmp -s "$work/kernels.cl" "$work/kernels_back.cl" || fail "the embedded text differs from --text"
  else
    fail "the --cpp source does not compile"
  fi
fi
[ $status -eq 0 ] && echo "opencl_text.py: the fixture's includes and the embedded text are right"
exit $status
