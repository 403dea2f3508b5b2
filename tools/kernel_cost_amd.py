#!/usr/bin/env python3
"""Prints, for every kernel of the kernel table (gpu/kernel_table.h) as the
OpenCL build runs it, what AMD's compiler makes of one step of its
exponentiation loop, beside the SASS of the same step for sm_89: a way to
judge the kernels' speed on AMD GPUs without one.

The kernels' OpenCL C text (one source of all gpu/*.cu kernel units, the
text the OpenCL build hands the driver) is compiled offline by clang-15 as
OpenCL C 1.2 for RDNA3 (gfx1100) and RDNA2 (gfx1030), -O3, with the OpenCL
build's -cl-fp32-correctly-rounded-divide-sqrt and without a device
library (-nogpulib). The few library functions the kernels call (the thread's
position, barrier, the 32-bit atomics, mul_hi, clz, popcount, the float
conversions convert_float_rte and convert_u{int,long}_sat_rtz) would then be
calls of external functions, so a prelude in front of the text maps them to
clang's builtins and every kernel is a leaf function as the driver's compile
makes it. A call that remains is named; one inside the step stops the tool,
because the step's count would leave the callee out.

The step is found as kernel_cost.py finds it in the SASS: the body of the
last backward branch of the kernel, from its target label to the branch,
every instruction once as it stands (both sides of a branch in the step
count). Its instructions are counted by class:
  mul32  32-bit integer multiplies (v_mul_lo_u32, v_mul_hi_u32,
         v_mad_u64_u32, ...), a quarter rate on RDNA;
  mul24  24-bit multiplies (v_mul_u32_u24, v_mad_u32_u24, ...), full rate;
  valu   every other vector ALU instruction, full rate (a VOPD v_dual_*
         pair is one instruction issue), except the few slower ones below;
  slow   transcendental (v_rcp_*, v_sqrt_*, ...) and 64-bit shifts at a
         quarter rate, double precision at a sixteenth (the rate of the
         64-bit shifts is an assumption of this model);
  salu   scalar ALU; bra: branches and calls; mem: memory (vector, scalar,
         LDS, scratch); wait: s_waitcnt, s_delay_alu, s_nop and the like,
         which are no work and are left out of the step's total.
Beside them the VGPRs and SGPRs, scratch bytes and the waves per SIMD the
compiler reports, and the sm_89 step of kernel_cost.py's own functions
(nvcc on gpu/*.cu) with the ratio of the two counts; the goal is a ratio
within 1.3. A line names the steps that multiply by a register holding 0
through the whole loop: multiplies the source did not ask for.

After the tables comes a model (it is no measurement): per kernel, the
candidates per second of a Radeon RX 7900 XTX (RDNA3: 96 CUs, boost 2.5 GHz)
and a Radeon RX 6900 XT (RDNA2: 80 CUs, boost 2.25 GHz) for the exponent
66362159, with the steps per candidate as kernel_cost.py computes them, and
kernel_cost.py's GeForce RTX 4090 figure beside them. What it assumes: an
RDNA CU has two SIMD32, each issuing one wave32 vector instruction a clock
(clang compiles gfx10 and later for wave32),
so 64 lanes a clock of 32-bit add, logic, shift or compare per CU and 16 of
32-bit multiplies (a quarter rate); the scalar unit issues alongside from
other waves, so a step takes the larger of its vector and its scalar cycles;
RDNA3's dual issue (VOPD) and its wave64 double rate hardly apply to integer
carry chains and count for nothing beyond what the compiler already paired;
latency is hidden by other waves, memory left out; the set-up counts once,
every instruction as it stands.

    python3 tools/kernel_cost_amd.py [--text kernels.cl] [--mcpu gfx1100 ...]
        [--kernel NAME ...] [-D NAME=VALUE ...] [--no-nvidia] [--opcodes]
        [--top DIR]

Without --text the text is the one tools/opencl_text.py writes of the
tree's units. --kernel takes the named kernels instead of the table's (a
kernel outside the table counts the steps of an exponent with a 20-bit
start power); --no-nvidia leaves out the sm_89 column (it needs nvcc, and
cuobjdump with nvdisasm as kernel_cost.py finds them, and compiles every
unit); --opcodes lists each step's opcodes by count; --top reads gpu/ and
the kernel table of another source tree.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# kernel_cost.py beside this script, imported without leaving a __pycache__
# in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_cost as nv  # noqa: E402

CLANG = "clang-15"
TARGETS = ("gfx1100", "gfx1030")
# The OpenCL build's own options for the driver's compile: its float
# division must round as IEEE single precision does.
BUILD_OPTIONS = ["-cl-fp32-correctly-rounded-divide-sqrt"]

# The library functions the kernels call, as clang's builtins. Only
# dimension 0 is used by the kernels; another dimension is 0 here.
PRELUDE = r"""
#define get_local_id(d) ((d) == 0 ? (size_t)__builtin_amdgcn_workitem_id_x() : (size_t)0)
#define get_group_id(d) ((d) == 0 ? (size_t)__builtin_amdgcn_workgroup_id_x() : (size_t)0)
#define get_local_size(d) ((d) == 0 ? (size_t)__builtin_amdgcn_workgroup_size_x() : (size_t)1)
#define get_global_id(d) (get_group_id(d) * get_local_size(d) + get_local_id(d))
#define barrier(flags)                                  \
  (__builtin_amdgcn_fence(__ATOMIC_RELEASE, "workgroup"), \
   __builtin_amdgcn_s_barrier(),                        \
   __builtin_amdgcn_fence(__ATOMIC_ACQUIRE, "workgroup"))
#define atomic_add(p, v) __atomic_fetch_add((p), (v), __ATOMIC_RELAXED)
#define atomic_sub(p, v) __atomic_fetch_sub((p), (v), __ATOMIC_RELAXED)
#define atomic_inc(p) __atomic_fetch_add((p), 1, __ATOMIC_RELAXED)
#define atomic_dec(p) __atomic_fetch_sub((p), 1, __ATOMIC_RELAXED)
#define atomic_or(p, v) __atomic_fetch_or((p), (v), __ATOMIC_RELAXED)
#define atomic_and(p, v) __atomic_fetch_and((p), (v), __ATOMIC_RELAXED)
#define atomic_xchg(p, v) __atomic_exchange_n((p), (v), __ATOMIC_RELAXED)
#define atomic_min(p, v) __atomic_fetch_min((p), (v), __ATOMIC_RELAXED)
#define atomic_max(p, v) __atomic_fetch_max((p), (v), __ATOMIC_RELAXED)
#define mul_hi(a, b) ((uint)(((ulong)(uint)(a) * (uint)(b)) >> 32))
#define mad_hi(a, b, c) (mul_hi(a, b) + (c))
#define clz(x) ((uint)(x) == 0 ? 32u : (uint)__builtin_clz((uint)(x)))
#define popcount(x) ((uint)__builtin_popcount((uint)(x)))
#define convert_float_rte(x) ((float)(x))
// The saturating conversions: clamped into the range (fmax turns NaN into
// 0), then converted toward zero as a C cast does.
#define convert_uint_sat_rtz(x) \
  ((uint)__builtin_fminf(__builtin_fmaxf((float)(x), 0.0f), 0x1.fffffep+31f))
#define convert_ulong_sat_rtz(x) \
  ((ulong)__builtin_fminf(__builtin_fmaxf((float)(x), 0.0f), 0x1.fffffep+63f))
#line 1
"""

# The cards of the model, one per target: compute units and boost clock from
# AMD's product pages.
CARDS = {"gfx1100": ("Radeon RX 7900 XTX", 96, 2.5e9),
         "gfx1030": ("Radeon RX 6900 XT", 80, 2.25e9)}
SIMDS_PER_CU = 2
WAVE = 32
# SIMD cycles a wave32 instruction of each vector class takes.
VALU_CYCLES = {"mul32": 4, "mul24": 1, "valu": 1, "quarter": 4, "f64": 16}

NVIDIA_ARCH = "sm_89"
# Kernels outside the table: a start power of at least 20 bits.
DEFAULT_LEVEL = 1


fail = nv.fail


# ---- compiling and reading the assembly ----

def compile_text(clang, text, mcpu, defines, work):
    """The assembly of the OpenCL C file text for mcpu, with the prelude in
    front of it."""
    source = os.path.join(work, "kernels_%s.cl" % mcpu)
    with open(text) as f, open(source, "w") as out:
        out.write(PRELUDE.replace("#line 1", '#line 1 "%s"' % text))
        out.write(f.read())
    asm = os.path.join(work, "kernels_%s.s" % mcpu)
    command = [clang, "-x", "cl", "-cl-std=CL1.2", "-Xclang", "-finclude-default-header",
               "-target", "amdgcn-amd-amdhsa", "-mcpu=" + mcpu, "-nogpulib", "-O3", "-S"]
    command += BUILD_OPTIONS
    command += ["-D" + d for d in defines] + [source, "-o", asm]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail("compiling %s for %s failed:\n%s\n%s" % (text, mcpu, " ".join(command), done.stderr))
    return open(asm).read()


def asm_functions(asm):
    """Per function: its instructions as (opcode, operands), its labels as
    {label: index of the instruction after it} and the compiler's kernel info
    (NumVgprs, NumSgprs, ScratchSize, Occupancy, ...) as {key: int}."""
    names = set(re.findall(r"^\s*\.type\s+([\w.$]+)\s*,\s*@function", asm, re.M))
    functions, current, last = {}, None, None
    for line in asm.splitlines():
        m = re.match(r"([\w.$]+):", line)
        if m and m.group(1) in names:
            current = functions[m.group(1)] = {"instructions": [], "labels": {}, "info": {}}
            last = current
            continue
        if current is not None and m and m.group(1).startswith(".Lfunc_end"):
            current = None
            continue
        if current is not None and m:
            current["labels"][m.group(1)] = len(current["instructions"])
            continue
        m = re.match(r";\s*(NumVgprs|NumSgprs|ScratchSize|Occupancy|LDSByteSize)\s*:\s*(\d+)",
                     line)
        if m and current is None and last is not None:
            last["info"].setdefault(m.group(1), int(m.group(2)))
            continue
        m = re.match(r"\s+([a-z][a-z0-9_]*)\b\s*([^;]*)", line)
        if m and current is not None:
            current["instructions"].append((m.group(1), m.group(2).strip()))
    return functions


WAITS = ("s_waitcnt", "s_delay_alu", "s_nop", "s_clause", "s_barrier", "s_sendmsg", "s_endpgm",
         "s_sleep", "s_inst_prefetch", "s_setprio", "s_icache_inv", "s_code_end", "s_ttracedata")
MEMORY = ("global_", "buffer_", "flat_", "scratch_", "ds_", "image_", "s_load_", "s_buffer_",
          "s_store", "s_dcache", "s_gl1", "s_scratch_")
BRANCHES = ("s_branch", "s_cbranch_", "s_setpc_", "s_swappc_", "s_call_")
MUL32 = ("v_mul_lo_u32", "v_mul_hi_u32", "v_mul_lo_i32", "v_mul_hi_i32", "v_mad_u64_u32",
         "v_mad_i64_i32", "v_mul_lo_u16_u32")
MUL24 = ("v_mul_u32_u24", "v_mul_hi_u32_u24", "v_mul_i32_i24", "v_mul_hi_i32_i24",
         "v_mad_u32_u24", "v_mad_i32_i24")
QUARTER = ("v_rcp_", "v_rsq_", "v_sqrt_", "v_log_", "v_exp_", "v_sin_", "v_cos_",
           "v_lshlrev_b64", "v_lshrrev_b64", "v_ashrrev_i64", "v_lshl_b64", "v_lshr_b64",
           "v_ashr_i64")


def instruction_class(opcode):
    """The class of an opcode (its encoding suffix such as _e32 or _e64
    aside): mul32, mul24, valu, quarter, f64, salu, bra, mem or wait."""
    base = re.sub(r"_(e32|e64|dpp|sdwa)$", "", opcode)
    if base.startswith(WAITS):
        return "wait"
    if base.startswith(MEMORY):
        return "mem"
    if base.startswith(BRANCHES):
        return "bra"
    if base.startswith("s_"):
        return "salu"
    if not base.startswith("v_"):
        return "salu"
    if base in MUL32:
        return "mul32"
    if base in MUL24:
        return "mul24"
    if base.startswith(QUARTER):
        return "quarter"
    if base.endswith("_f64") and not base.startswith("v_dual_"):
        return "f64"
    return "valu"


def external_calls(instructions):
    """The external functions the code calls: the symbols whose address
    s_getpc and its adds form for an s_swappc (the compiler hoists that
    address out of a loop, so only the call itself may be in it)."""
    return sorted({m.group(1) for _, ops in instructions
                   for m in [re.search(r"([\w.$]+)@rel32@lo", ops)] if m})


def calls(instructions):
    return sum(1 for op, _ in instructions if op.startswith(("s_swappc_", "s_call_")))


def step_cost(function):
    """The exponentiation step of a kernel: the instructions from the target
    of its last backward branch to that branch, by class; the rest of the
    kernel by class for its set-up; None when it has no backward branch."""
    instructions, labels = function["instructions"], function["labels"]
    loop = None
    for k, (opcode, operands) in enumerate(instructions):
        if instruction_class(opcode) != "bra":
            continue
        target = operands.split(",")[0].strip()
        if target in labels and labels[target] <= k:
            loop = (labels[target], k)
    if loop is None:
        return None
    step = instructions[loop[0]:loop[1] + 1]
    classes, setup, opcodes = {}, {}, {}
    for k, (opcode, _) in enumerate(instructions):
        c = instruction_class(opcode)
        if loop[0] <= k <= loop[1]:
            classes[c] = classes.get(c, 0) + 1
            opcodes[opcode] = opcodes.get(opcode, 0) + 1
        else:
            setup[c] = setup.get(c, 0) + 1
    return {"step": sum(n for c, n in classes.items() if c != "wait"), "classes": classes,
            "setup": setup, "opcodes": opcodes, "calls": calls(step),
            "zero_factors": zero_factors(function, loop),
            "dual": sum(1 for op, _ in step if op.startswith("v_dual_"))}


def vgprs(operand):
    """The VGPRs an operand names: v5 or the range v[5:6]."""
    m = re.fullmatch(r"v(\d+)|v\[(\d+):(\d+)\]", operand.strip())
    if not m:
        return []
    if m.group(1):
        return [int(m.group(1))]
    return list(range(int(m.group(2)), int(m.group(3)) + 1))


def halves(opcode, operands):
    """An instruction as (opcode, operand list) per operation: a VOPD pair
    (v_dual_x ... :: v_dual_y ...) is two."""
    parts = [(opcode, operands)]
    if "::" in operands:
        first, second = operands.split("::", 1)
        words = second.split(None, 1)
        parts = [(opcode, first), (words[0], words[1] if len(words) > 1 else "")]
    return [(op, [o.strip() for o in ops.split(",")]) for op, ops in parts]


def zero_factors(function, loop):
    """The 32-bit multiplies of the step that take as a factor a VGPR which
    holds 0 through the whole loop: set to 0 (or copied from such a
    register) before it, in the order of the code, and not written in it.
    clang-15 leaves those where a 64-bit value reaches the loop through a
    phi of zero-extensions (one per path of the set-up), so that the product
    looks 64 x 32 bits: wasted multiplies, at a quarter rate."""
    instructions = function["instructions"]
    zero = set()
    for opcode, operands in instructions[:loop[0]]:
        for op, ops in halves(opcode, operands):
            written = vgprs(ops[0]) if op.startswith("v_") else []
            is_zero = op.startswith(("v_mov_b32", "v_dual_mov_b32")) and len(ops) > 1 and (
                ops[1] == "0" or set(vgprs(ops[1])) <= zero and vgprs(ops[1]))
            for r in written:
                (zero.add if is_zero else zero.discard)(r)
    step = instructions[loop[0]:loop[1] + 1]
    for opcode, operands in step:
        for op, ops in halves(opcode, operands):
            if op.startswith("v_"):
                zero -= set(vgprs(ops[0]))
    count = 0
    for opcode, operands in step:
        if instruction_class(opcode) != "mul32":
            continue
        ops = [o.strip() for o in operands.split(",")]
        factors = ops[2:4] if opcode.startswith("v_mad_") else ops[1:3]
        if any(set(vgprs(f)) & zero for f in factors):
            count += 1
    return count


def wave_cycles(classes):
    """SIMD cycles of one wave32 for these instructions: the vector ones at
    their rate, the scalar ones and branches issuing alongside them."""
    vector = sum(VALU_CYCLES[c] * n for c, n in classes.items() if c in VALU_CYCLES)
    scalar = classes.get("salu", 0) + classes.get("bra", 0)
    return max(vector, scalar)


def amd_rate(cost, mcpu, steps):
    card, cus, clock = CARDS[mcpu]
    cycles = wave_cycles(cost["classes"]) * steps + wave_cycles(cost["setup"])
    return cus * SIMDS_PER_CU * clock * WAVE / cycles


# ---- the kernels ----

def opencl_text(top, work):
    """The OpenCL C text of the tree's kernel units, as the OpenCL build
    embeds it: tools/opencl_text.py beside this script writes it."""
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "opencl_text.py")
    if not os.path.isfile(tool):
        fail("no %s to write the kernels' OpenCL C text: give it with --text" % tool)
    text = os.path.join(work, "kernels.cl")
    done = subprocess.run([sys.executable, tool, "--root", top, "--text", text],
                          capture_output=True, text=True)
    if done.returncode != 0 or not os.path.isfile(text):
        fail("%s --root %s failed:\n%s" % (tool, top, done.stderr or done.stdout))
    return text


def measure_amd(clang, text, mcpu, defines, functions, work):
    """Per function: its kernel info and step cost for mcpu, and the external
    calls of the whole kernel."""
    compiled = asm_functions(compile_text(clang, text, mcpu, defines, work))
    results = {}
    for function in functions:
        if function not in compiled:
            fail("%s has no kernel %s (it has: %s)" % (text, function,
                                                        ", ".join(sorted(compiled)) or "none"))
        cost = step_cost(compiled[function])
        if cost is None:
            fail("%s (%s) has no backward branch: its exponentiation loop is not found"
                 % (function, mcpu))
        cost["kernel_calls"] = external_calls(compiled[function]["instructions"])
        if cost["calls"]:
            fail("%s (%s): the step calls a function that the prelude does not map to a "
                 "builtin (the kernel calls %s)"
                 % (function, mcpu, ", ".join(cost["kernel_calls"]) or "an unnamed one"))
        cost["info"] = compiled[function]["info"]
        results[function] = cost
    return results


def measure_nvidia(functions, top):
    """Per function of the table: kernel_cost.py's step cost of its SASS for
    NVIDIA_ARCH, or None when nvcc is missing."""
    if not shutil.which("nvcc") and not any(
            os.access(p, os.X_OK) for p in (
                os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", "nvcc"),
                "/usr/local/cuda/bin/nvcc")):
        return None
    nv.TOP = top
    nvcc = nv.find_nvcc()
    release = nv.nvcc_release(nvcc)
    cuobjdump, nvdisasm = nv.tools(nvcc, release[0])
    work = tempfile.mkdtemp(prefix="kernel_cost_amd.")
    try:
        compiled, _ = nv.compile_units(nvcc, cuobjdump, nvdisasm, NVIDIA_ARCH, work)
    finally:
        shutil.rmtree(work)
    results = {}
    for function in functions:
        unit, symbol, usage, instructions = nv.find_kernel(compiled, function, NVIDIA_ARCH,
                                                           "the kernel table")
        results[function] = nv.step_cost(instructions)
    return results


# ---- the report ----

def print_steps(kernels, mcpus, amd, nvidia):
    print("Per kernel, one step of the exponentiation loop (the body of the kernel's last "
          "backward branch, counted")
    print("as it stands): step = its instructions without the waits; mul32 (quarter rate), "
          "mul24, valu (other")
    print("vector ALU), slow (transcendental, 64-bit shifts, double), salu, bra, mem, wait; "
          "VGPR/SGPR, scratch bytes and")
    print("waves per SIMD from the compiler; %s: kernel_cost.py's SASS step of the same "
          "kernel, and the ratio (goal: <= 1.3)." % NVIDIA_ARCH)
    row = "  %-16s %-16s %-7s %4s %4s %7s %5s %5s %5s %5s %5s %4s %4s %4s %4s %6s %6s %6s"
    print(row % ("kernel", "function", "target", "VGPR", "SGPR", "scratch", "waves", "step",
                 "mul32", "mul24", "valu", "slow", "salu", "bra", "mem", "wait", NVIDIA_ARCH,
                 "ratio"))
    notes = []
    for number, shown, function, _ in kernels:
        for mcpu in mcpus:
            r = amd[mcpu][function]
            c, info = r["classes"], r["info"]
            theirs = nvidia.get(function) if nvidia else None
            print(row % (shown, function, mcpu, info.get("NumVgprs", "?"),
                         info.get("NumSgprs", "?"), info.get("ScratchSize", "?"),
                         info.get("Occupancy", "?"), r["step"], c.get("mul32", 0),
                         c.get("mul24", 0), c.get("valu", 0),
                         c.get("quarter", 0) + c.get("f64", 0), c.get("salu", 0),
                         c.get("bra", 0), c.get("mem", 0), c.get("wait", 0),
                         theirs["step"] if theirs else "-",
                         "%.2f" % (r["step"] / theirs["step"]) if theirs else "-"))
            if r["dual"]:
                notes.append("%s (%s): %d of the step's valu are VOPD pairs (v_dual_*), one "
                             "issue each" % (function, mcpu, r["dual"]))
            if r["zero_factors"]:
                notes.append("%s (%s): %d of the step's mul32 multiply by a register that "
                             "holds 0 through the loop (the compiler does not know it is 0)"
                             % (function, mcpu, r["zero_factors"]))
            if r["kernel_calls"]:
                notes.append("%s (%s): outside the step the kernel calls %s (not mapped by the "
                             "prelude; its set-up count leaves the callee out)"
                             % (function, mcpu, ", ".join(r["kernel_calls"])))
    for line in notes:
        print("  " + line)
    if nvidia is None:
        print("  (%s left out: --no-nvidia, or no nvcc)" % NVIDIA_ARCH)


def print_opcodes(kernels, mcpus, amd):
    for number, shown, function, _ in kernels:
        for mcpu in mcpus:
            ops = amd[mcpu][function]["opcodes"]
            listed = sorted(ops.items(), key=lambda kv: (-kv[1], kv[0]))
            print("  %s (%s) step: %s" % (function, mcpu,
                                          ", ".join("%s %d" % kv for kv in listed)))


def print_model(kernels, mcpus, amd, nvidia):
    p = nv.MODEL_EXPONENTS[0]
    print()
    print("MODEL, not a measurement: candidates per second a whole card could test at p=%d, "
          "from the step's" % p)
    print("instructions: on RDNA each CU's two SIMD32 issue one wave32 vector instruction a "
          "clock (64 lanes of 32-bit")
    print("add/logic a clock, 32-bit multiplies at a quarter of that, 16), the scalar unit "
          "alongside; no dual issue")
    print("beyond the compiler's VOPD pairs; latency hidden, memory left out; the set-up once. "
          "Steps = bits of the")
    print("exponent - bits of the start power at the kernel's highest bit level. %s: "
          "kernel_cost.py's own model." % NVIDIA_ARCH)
    cards = [(mcpu,) + CARDS[mcpu] for mcpu in mcpus if mcpu in CARDS]
    names = ["%s (%s)" % (card, mcpu) for mcpu, card, _, _ in cards]
    if nvidia is not None:
        nv_card = nv.CARDS[NVIDIA_ARCH]
        names.append("%s (%s)" % (nv_card[0], NVIDIA_ARCH))
    row = "  %-16s %5s" + " %30s" * len(names)
    print(row % tuple(["kernel", "steps"] + names))
    for number, shown, function, highest in kernels:
        steps = p.bit_length() - nv.start_bits(p, highest - 1)
        cells = ["%.3g" % amd_rate(amd[mcpu][function], mcpu, steps) for mcpu, *_ in cards]
        if nvidia is not None:
            r = nvidia.get(function)
            if r:
                card, cc_major, sms, clock = nv.CARDS[NVIDIA_ARCH]
                cycles = nv.cycles_of(r["classes"], cc_major) * steps + nv.cycles_of(
                    r["setup"], cc_major)
                cells.append("%.3g" % (sms * clock / cycles))
            else:
                cells.append("-")
        print(row % tuple([shown, steps] + cells))
    for mcpu, card, cus, clock in cards:
        print("  %s: %d CUs x %d SIMD32 x %.2f GHz; a step's SIMD cycles per wave: %s" % (
            card, cus, SIMDS_PER_CU, clock / 1e9, ", ".join(
                "%s %d" % (function, wave_cycles(amd[mcpu][function]["classes"]))
                for _, _, function, _ in kernels)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--text", metavar="FILE",
                        help="the kernels' OpenCL C text (default: opencl_text.py's, "
                             "beside this script, of the tree's gpu/ units)")
    parser.add_argument("--mcpu", action="append", metavar="gfxNNNN",
                        help="an AMD target to compile for (again for more); default %s"
                             % " and ".join(TARGETS))
    parser.add_argument("--kernel", action="append", metavar="NAME",
                        help="a kernel of the text to take instead of the table's")
    parser.add_argument("-D", dest="defines", action="append", default=[],
                        metavar="NAME=VALUE", help="a macro for the compile")
    parser.add_argument("--no-nvidia", action="store_true",
                        help="leave out the %s column" % NVIDIA_ARCH)
    parser.add_argument("--opcodes", action="store_true", help="list each step's opcodes")
    parser.add_argument("--top", default=nv.TOP, metavar="DIR",
                        help="the source tree of gpu/ and the kernel table (default: this one)")
    args = parser.parse_args()
    mcpus = list(dict.fromkeys(args.mcpu or TARGETS))
    clang = shutil.which(CLANG)
    if not clang:
        fail("%s not found: it compiles the OpenCL C text for AMD's targets" % CLANG)
    if args.text and not os.path.isfile(args.text):
        fail("no OpenCL C text %s" % args.text)

    table = nv.read_kernel_table(os.path.join(args.top, "gpu", "kernel_table.h"), levels=True)
    if args.kernel:
        levels = {function: (number, shown, highest)
                  for number, shown, function, _, highest in table}
        kernels = [levels[k][:2] + (k, levels[k][2]) if k in levels else ("-", k, k, DEFAULT_LEVEL)
                   for k in dict.fromkeys(args.kernel)]
    else:
        kernels = [(number, shown, function, highest)
                   for number, shown, function, _, highest in table]
    functions = [k[2] for k in kernels]

    work = tempfile.mkdtemp(prefix="kernel_cost_amd.")
    try:
        text = args.text or opencl_text(os.path.abspath(args.top), work)
        amd = {mcpu: measure_amd(clang, text, mcpu, args.defines, functions, work)
               for mcpu in mcpus}
    finally:
        shutil.rmtree(work)
    table_functions = {row[2] for row in table}
    nvidia = None
    if not args.no_nvidia:
        nvidia = measure_nvidia([f for f in functions if f in table_functions],
                                os.path.abspath(args.top))
    print_steps(kernels, mcpus, amd, nvidia)
    if args.opcodes:
        print_opcodes(kernels, mcpus, amd)
    print_model(kernels, mcpus, amd, nvidia)


if __name__ == "__main__":
    main()
