#!/usr/bin/env bash
# tools/kernel_cost_amd.py on its sample kernel (tools/testdata/
# montgomery_sample.cl): it must find the exponentiation loop, which comes
# after a loop of the set-up, count its instructions by class for both AMD
# targets and model a rate; and it must refuse a kernel it cannot count: one
# without a loop, one missing from the text, one whose step calls a library
# function the prelude does not map. Where tools/opencl_text.py is, the
# table's kernels in their OpenCL text as well. Without clang-15 there is
# nothing to compile with, and the check passes with a note.
#
#   tests/kernel_cost_amd_check.sh SOURCE_DIR [PYTHON]
set -u
if [ $# -lt 1 ]; then
  echo "usage: $0 SOURCE_DIR [PYTHON]" >&2
  exit 2
fi
top=$1
python=${2:-python3}
command -v clang-15 >/dev/null 2>&1 || { echo "clang-15 missing: kernel_cost_amd.py not checked"; exit 0; }
tool="$top/tools/kernel_cost_amd.py"
sample="$top/tools/testdata/montgomery_sample.cl"
status=0
problem() {
  echo "ERROR: $*"
  status=1
}

out=$("$python" "$tool" --text "$sample" --kernel sample_montgomery --no-nvidia 2>&1) ||
  problem "the sample kernel failed: $out"
# The step of the sample is the squaring loop, not the doubling loop before
# it: 12 multiplies in the square and 6 in each of its three Montgomery
# rounds, each of them one v_mul_lo_u32 or v_mul_hi_u32 for clang-15.
for target in gfx1100 gfx1030; do
  row=$(printf '%s\n' "$out" | awk -v t="$target" '$1 == "sample_montgomery" && $3 == t')
  [ -n "$row" ] || { problem "no row for $target:"; printf '%s\n' "$out"; continue; }
  read -r _ _ _ vgpr sgpr scratch waves step mul32 mul24 valu slow salu bra mem wait rest <<<"$row"
  [ "$mul32" = 30 ] || problem "$target: $mul32 32-bit multiplies in the step, not 30: $row"
  [ "$scratch" = 0 ] || problem "$target: scratch $scratch, the kernel is no leaf: $row"
  [ "$mem" = 0 ] || problem "$target: $mem memory instructions in the step: $row"
  [ "$bra" -ge 1 ] || problem "$target: the step has no branch of its own: $row"
  # The vector work other than the multiplies: at least the 30 adds of the
  # carry chains, and the step's total is the sum of its classes.
  [ "$valu" -ge 30 ] || problem "$target: only $valu other vector instructions: $row"
  [ "$step" = $((mul32 + mul24 + valu + slow + salu + bra + mem)) ] ||
    problem "$target: the step $step is not the sum of its classes: $row"
done
printf '%s\n' "$out" | grep -Eq "^  sample_montgomery +[0-9]+ +[0-9.e+]+ +[0-9.e+]+$" ||
  problem "no modelled rate of both cards for the sample"
printf '%s\n' "$out" | grep -q "MODEL, not a measurement" || problem "the model is not labelled a model"

# The classes of opcodes the sample does not have, with and without their
# encoding suffix (opcode | class), and the multiplies by zero on a fixture.
classes=$(cd "$top/tools" && PYTHONDONTWRITEBYTECODE=1 "$python" - <<'CLASSES' 2>&1
import kernel_cost_amd as k
cases = """
v_mul_lo_u32|mul32
v_mul_hi_u32|mul32
v_mad_u64_u32|mul32
v_mul_u32_u24_e32|mul24
v_mul_hi_u32_u24_e64|mul24
v_mad_u32_u24|mul24
v_add_co_ci_u32_e32|valu
v_cndmask_b32_e64|valu
v_dual_cndmask_b32|valu
v_alignbit_b32|valu
v_rcp_iflag_f32_e32|quarter
v_lshlrev_b64|quarter
v_fma_f64|f64
s_add_u32|salu
s_cselect_b32|salu
s_cbranch_scc0|bra
s_branch|bra
s_swappc_b64|bra
global_load_b32|mem
s_load_b128|mem
ds_write_b32|mem
scratch_store_b32|mem
s_waitcnt|wait
s_delay_alu|wait
"""
for line in cases.split():
    opcode, want = line.split("|")
    got = k.instruction_class(opcode)
    if got != want:
        print("%s is %s, not %s" % (opcode, got, want))
# The multiplies by a register that holds 0 through the loop: v12 and its
# copy v13 (also in a VOPD pair), but not v14, which the step writes, nor
# the zero addend pair of the multiply-add.
code = [("v_mov_b32_e32", "v12, 0"), ("v_mov_b32_e32", "v13, v12"),
        ("v_dual_mov_b32", "v14, 0 :: v_dual_mov_b32 v15, v12"), ("v_mov_b32_e32", "v7, 0"),
        ("v_mad_u64_u32", "v[5:6], null, v12, v26, v[6:7]"), ("v_mul_hi_u32", "v9, v9, v13"),
        ("v_mul_lo_u32", "v8, v15, v9"), ("v_mul_lo_u32", "v10, v14, v9"),
        ("v_mad_u64_u32", "v[2:3], null, v9, v8, v[6:7]"),
        ("v_dual_mov_b32", "v4, v8 :: v_dual_mov_b32 v14, v9"), ("s_cbranch_scc0", ".LBB0_1")]
got = k.zero_factors({"instructions": code, "labels": {".LBB0_1": 4}}, (4, len(code) - 1))
if got != 3:
    print("%d multiplies by a zero register, not 3" % got)
CLASSES
)
[ -z "$classes" ] || problem "the classes and the multiplies by zero: $classes"

# kernel | what the tool must say when it stops
while IFS='|' read -r kernel message; do
  out=$("$python" "$tool" --text "$sample" --kernel "$kernel" --no-nvidia 2>&1)
  if [ $? -eq 0 ]; then
    problem "$kernel: counted, though it must be refused: $out"
  elif ! printf '%s\n' "$out" | grep -q -- "$message"; then
    problem "$kernel: refused without saying '$message': $out"
  fi
done <<'CASES'
sample_no_loop|sample_no_loop (gfx1100) has no backward branch
no_such_kernel|has no kernel no_such_kernel (it has: sample_call_in_step, sample_montgomery, sample_no_loop)
sample_call_in_step|the step calls a function that the prelude does not map to a builtin (the kernel calls _Z6rotatejj)
CASES

# The kernels themselves, from the text the OpenCL build embeds: every row
# of the table compiles for both targets as a leaf, with a step that
# multiplies. A library function new to the kernels and missing from the
# prelude fails here.
if [ -f "$top/tools/opencl_text.py" ]; then
  out=$("$python" "$tool" --top "$top" --no-nvidia 2>&1) || problem "the kernels failed: $out"
  # The rows as kernel_cost.py reads them (KERNEL_ROWS, not the CPU's).
  functions=$(cd "$top/tools" && PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, kernel_cost
print(" ".join(row[2] for row in kernel_cost.read_kernel_table(sys.argv[1])))' \
    "$top/gpu/kernel_table.h")
  [ -n "$functions" ] || problem "no rows read from gpu/kernel_table.h"
  for function in $functions; do
    for target in gfx1100 gfx1030; do
      row=$(printf '%s\n' "$out" | awk -v f="$function" -v t="$target" '$2 == f && $3 == t')
      read -r _ _ _ vgpr sgpr scratch waves step mul32 rest <<<"$row"
      if [ -z "$row" ] || [ "$scratch" != 0 ] || [ "${mul32:-0}" -lt 1 ]; then
        problem "$function ($target): no step with multiplies, or scratch: ${row:-no row}"
      fi
    done
  done
else
  echo "no tools/opencl_text.py: the kernels' own text not checked"
fi

[ $status -eq 0 ] && echo "kernel_cost_amd.py: the steps found and counted"
exit $status
