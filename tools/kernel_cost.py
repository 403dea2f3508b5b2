#!/usr/bin/env python3
"""Prints, for every kernel of the kernel table (gpu/kernel_table.h) compiled
for one or more architectures (default sm_89), what ptxas gives it (registers,
stack, spill) and the SASS of one step of its exponentiation loop: a way to
compare the kernels' GPU cost without a GPU.

The kernels come from the table alone: every gpu/*.cu unit is compiled as the
CUDA build compiles it, and each row's function is looked up among the
kernels of the resulting cubins by its (mangled) name. A new row and its unit
need nothing here.

The step is the body of the kernel's last backward branch before its final
EXIT: the loop over the exponent's low bits comes after the set-up's loops,
and the subroutines that ptxas places after the EXIT (the slow path of the
float division) are not part of it. Its instructions are counted as they
stand in the code, each once: both sides of a branch in the step count.

After the tables comes a model (it is no measurement): per kernel and card,
the candidates per second that a GPU of that card could test, from the step's
instructions, each class at its throughput per multiprocessor from NVIDIA's
table, for two exponents; beside it the host sieve's measured rate (the
sieve benchmark, when it is built), so that the gap between what the GPU
could test and what the host can feed it shows.

Needs nvcc, and cuobjdump with nvdisasm (cuobjdump calls it for -sass), which
the CUDA toolkit here lacks: the script installs the PyPI wheels of the
toolkit's major release into a cache under ~/.cache when it cannot find
them, and stops with the reason when that fails.

    python3 tools/kernel_cost.py [--arch sm_89] [--arch sm_120 ...]
        [--sieve-rate N | --sieve-bench PATH]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(TOP, "gpu", "kernel_table.h")
TABLE_FIELDS = 10  # id, number, shown name, function, limb bits, lowest, highest, cc, span, order

# The wheels NVIDIA publishes the two tools in, one per tool.
TOOL_PACKAGES = {"cuobjdump": "nvidia-cuda-cuobjdump", "nvdisasm": "nvidia-cuda-nvdisasm"}


def fail(message):
    sys.exit("kernel_cost.py: " + message)


# ---- the kernel table ----

def macro_arguments(text, start):
    """The comma-separated arguments of the call whose '(' is at text[start],
    and the index after its ')'. Commas inside strings or nested parentheses
    do not split."""
    args, depth, current, i = [], 0, "", start + 1
    while i < len(text):
        c = text[i]
        if c == '"':
            end = i + 1
            while end < len(text) and text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            current += text[i:end + 1]
            i = end + 1
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            if depth == 0:
                args.append(current.strip())
                return args, i + 1
            depth -= 1
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
            i += 1
            continue
        current += c
        i += 1
    fail("%s: unterminated row in KERNEL_ROWS" % TABLE)


def read_kernel_table(path=TABLE, levels=False):
    """The rows of KERNEL_ROWS as (number, shown name, function), in the
    table's order; with levels, (number, shown name, function, lowest bit
    level, highest bit level)."""
    try:
        lines = open(path).read().splitlines()
    except OSError as e:
        fail("cannot read the kernel table: %s" % e)
    body = None
    for i, line in enumerate(lines):
        m = re.match(r"\s*#\s*define\s+KERNEL_ROWS\(\s*(\w+)\s*\)(.*)", line)
        if m:
            row, body = m.group(1), [m.group(2)]
            j = i
            while body[-1].rstrip().endswith("\\") and j + 1 < len(lines):
                body[-1] = body[-1].rstrip()[:-1]
                j += 1
                body.append(lines[j])
            break
    if body is None:
        fail("%s has no #define KERNEL_ROWS(ROW)" % path)
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", "\n".join(body))
    kernels = []
    for m in re.finditer(r"\b%s\s*\(" % re.escape(row), text):
        args, _ = macro_arguments(text, m.end() - 1)
        if len(args) != TABLE_FIELDS:
            fail("%s: a row of KERNEL_ROWS has %d fields, not %d: %s(%s)"
                 % (path, len(args), TABLE_FIELDS, row, ", ".join(args)))
        number, shown, function = args[1], args[2], args[3]
        if not re.fullmatch(r"\d+", number) or not re.fullmatch(r'"(?:[^"\\]|\\.)*"', shown) \
                or not re.fullmatch(r"[A-Za-z_]\w*", function):
            fail("%s: cannot read the row %s(%s)" % (path, row, ", ".join(args)))
        if levels:
            if not re.fullmatch(r"\d+", args[5]) or not re.fullmatch(r"\d+", args[6]):
                fail("%s: cannot read the bit levels of the row %s(%s)"
                     % (path, row, ", ".join(args)))
            kernels.append((int(number), shown[1:-1], function, int(args[5]), int(args[6])))
        else:
            kernels.append((int(number), shown[1:-1], function))
    if not kernels:
        fail("%s: KERNEL_ROWS has no rows" % path)
    return kernels


def names_function(symbol, function):
    """Whether the kernel symbol is the function of that name: the plain name
    of an extern "C" kernel, _Z<length><name><parameters> for a C++ one, or
    _ZN<length><scope>...<length><name>E<parameters> in a namespace. The
    length prefix keeps zebul_7 from matching zebul_71."""
    if symbol == function:
        return True
    if symbol.startswith("_Z%d%s" % (len(function), function)):
        return True
    if symbol.startswith("_ZN"):
        i, last = 3, None
        while i < len(symbol) and symbol[i].isdigit():
            m = re.match(r"\d+", symbol[i:])
            n = int(m.group(0))
            i += len(m.group(0))
            last = symbol[i:i + n]
            i += n
        return last == function and symbol[i:i + 1] in ("E", "I")
    return False


# ---- the tools ----

def find_nvcc():
    for path in (shutil.which("nvcc"),
                 os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", "nvcc"),
                 "/usr/local/cuda/bin/nvcc"):
        if path and os.access(path, os.X_OK):
            return path
    fail("nvcc not found (not on PATH, not in $CUDA_HOME/bin or /usr/local/cuda/bin)")


def nvcc_release(nvcc):
    out = subprocess.run([nvcc, "--version"], capture_output=True, text=True).stdout
    m = re.search(r"release (\d+)\.(\d+)", out)
    if not m:
        fail("cannot read the CUDA release from '%s --version'" % nvcc)
    return int(m.group(1)), int(m.group(2))


def tool_cache(major):
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tovrik", "cuda%d-tools" % major)


def find_in_tree(root, name):
    """The executable `name` in a bin folder below root (where the wheels put
    it: nvidia/cu13/bin/ today, nvidia/cuda_<tool>/bin/ in older ones)."""
    for folder, _, files in sorted(os.walk(root)):
        if name in files and os.path.basename(folder) == "bin":
            path = os.path.join(folder, name)
            if not os.access(path, os.X_OK):
                os.chmod(path, os.stat(path).st_mode | 0o755)
            return path
    return None


def find_tool(name, nvcc, cache):
    # The toolkit's own first, so that a full toolkit needs no download.
    for path in (os.path.join(os.path.dirname(nvcc), name), shutil.which(name)):
        if path and os.access(path, os.X_OK):
            return path
    folder = os.path.join(cache, TOOL_PACKAGES[name])
    return find_in_tree(folder, name) if os.path.isdir(folder) else None


def pip_command():
    pip = [sys.executable, "-m", "pip"]
    if subprocess.run(pip + ["--version"], capture_output=True).returncode == 0:
        return pip
    # Debian's python3 ships without pip; setup.sh installs Debian packages
    # the same way.
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print("pip not found; installing python3-pip from Debian's packages", file=sys.stderr)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "python3-pip"], env=env)
        if subprocess.run(pip + ["--version"], capture_output=True).returncode == 0:
            return pip
    fail("pip is not available for %s, so cuobjdump and nvdisasm cannot be installed "
         "(install python3-pip, or put both tools on PATH)" % sys.executable)


def install_tool(name, major, cache):
    """Installs the tool's wheel of the toolkit's major release into a folder
    of its own in cache: a tool of another release may not know all of this
    nvcc's architectures. The name carries no release suffix from CUDA 13 on,
    "-cu<major>" before."""
    pip = pip_command()
    package = TOOL_PACKAGES[name]
    # A folder per wheel: pip --target replaces the top folder (nvidia/) that
    # both wheels install into, so a shared one keeps only the last.
    folder = os.path.join(cache, package)
    tried = []
    for requirement in ("%s==%d.*" % (package, major), "%s-cu%d" % (package, major)):
        print("%s not found; installing %s from PyPI into %s" % (name, requirement, folder),
              file=sys.stderr)
        shutil.rmtree(folder, ignore_errors=True)
        # --target keeps it out of every Python environment (and out of the
        # repository); --no-deps because the wheels hold only the binary.
        done = subprocess.run(pip + ["install", "-q", "--disable-pip-version-check", "--no-deps",
                                     "--target", folder, requirement],
                              capture_output=True, text=True)
        if done.returncode == 0:
            path = find_in_tree(folder, name)
            if path:
                return path
            fail("%s installed into %s but holds no bin/%s" % (requirement, folder, name))
        said = (done.stderr or done.stdout).strip().splitlines()
        tried.append("%s (%s)" % (requirement,
                                  said[-1] if said else "pip exit %d" % done.returncode))
    fail("%s is not available: pip could not install %s" % (name, " nor ".join(tried)))


def tools(nvcc, major):
    cache = tool_cache(major)
    found = {}
    for name in ("cuobjdump", "nvdisasm"):
        found[name] = find_tool(name, nvcc, cache) or install_tool(name, major, cache)
    return found["cuobjdump"], found["nvdisasm"]


# ---- compiling and reading the code ----

def compile_unit(nvcc, unit, arch, cubin):
    """Compiles the unit as the CUDA build does (CMakeLists.txt): TOVRIK_CUDA,
    C++17, --fmad=false because the float long division must round exactly
    as IEEE single precision does, and the include roots of the gpu layer
    (params.h at the top, the gpu/ folder). ptxas -v reports what each
    function uses."""
    command = [nvcc, "-std=c++17", "-DTOVRIK_CUDA", "--fmad=false", "-I" + TOP,
               "-I" + os.path.join(TOP, "gpu"), "-arch=" + arch, "-cubin", "-Xptxas", "-v",
               unit, "-o", cubin]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail("compiling %s for %s failed:\n%s\n%s" % (os.path.relpath(unit, TOP), arch,
                                                     " ".join(command), done.stderr))
    return done.stderr


def ptxas_usage(info):
    """Per function symbol: registers, stack bytes, spill store and load bytes,
    from ptxas -v."""
    usage, current = {}, None
    for line in info.splitlines():
        m = re.search(r"Function properties for (\S+)", line)
        if m:
            current = usage.setdefault(m.group(1), {})
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads",
                      line)
        if m:
            current["stack"] = int(m.group(1))
            current["spill"] = (int(m.group(2)), int(m.group(3)))
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current["registers"] = int(m.group(1))
            # With calls the stack a thread needs is the cumulative one.
            m = re.search(r"(\d+) bytes cumulative stack size", line)
            if m:
                current["stack"] = max(current.get("stack", 0), int(m.group(1)))
    return usage


def sass_functions(cuobjdump, nvdisasm, cubin):
    """Per function symbol, its instructions as (address, opcode, operands)."""
    env = dict(os.environ, PATH=os.path.dirname(nvdisasm) + os.pathsep + os.environ.get("PATH", ""))
    done = subprocess.run([cuobjdump, "-sass", cubin], capture_output=True, text=True, env=env)
    if done.returncode != 0 or "fatal" in done.stderr:
        fail("cuobjdump -sass %s failed:\n%s" % (cubin, done.stderr))
    functions, current = {}, None
    for line in done.stdout.splitlines():
        m = re.match(r"\s*Function : (\S+)", line)
        if m:
            current = functions.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+(?:@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);", line)
        if m and current is not None:
            current.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return functions


def branch_target(operands):
    targets = re.findall(r"0x([0-9a-f]+)", operands)
    return int(targets[-1], 16) if targets else None


def step_cost(instructions):
    """The instructions of the exponentiation step: from the target of the
    last backward BRA before the final EXIT to that BRA. Returns the count,
    the IMAD (and the multiplying ones), BRA and BSSY among them, and the
    calls out of the step into subroutines (whose instructions the count
    leaves out); None when the kernel has no such loop."""
    exits = [a for a, op, _ in instructions if op.split(".")[0] == "EXIT"]
    if not exits:
        return None
    body_end = max(exits)
    loop = None
    for address, opcode, operands in instructions:
        if opcode.split(".")[0] != "BRA" or address > body_end:
            continue
        target = branch_target(operands)
        # A branch to itself is the trap ptxas puts after the code, no loop.
        if target is not None and target < address:
            loop = (target, address)
    if loop is None:
        return None
    step = [(a, op, ops) for a, op, ops in instructions if loop[0] <= a <= loop[1]]
    bases = [op.split(".")[0] for _, op, _ in step]
    classes, setup = {}, {}
    for base in bases:
        c = instruction_class(base)
        classes[c] = classes.get(c, 0) + 1
    # The rest of the kernel up to its final EXIT, each instruction once as
    # it stands: the set-up and the test of one candidate, for the model.
    for a, op, _ in instructions:
        if a <= body_end and not loop[0] <= a <= loop[1]:
            c = instruction_class(op.split(".")[0])
            setup[c] = setup.get(c, 0) + 1
    calls = sum(1 for a, op, ops in step if op.startswith("CALL")
                and (branch_target(ops) or 0) > body_end)
    return {"step": len(step), "IMAD": bases.count("IMAD"),
            "mul": sum(1 for _, op, _ in step if multiplies(op)), "BRA": bases.count("BRA"),
            "BSSY": bases.count("BSSY"), "calls": calls, "classes": classes,
            "setup": setup}


def multiplies(opcode):
    """Whether an IMAD multiplies two values. For sm_89 ptxas puts many
    moves, adds, carries and shifts on the multiply-add unit (IMAD.MOV,
    IMAD.IADD, IMAD.X, IMAD.SHL) where for sm_120 it uses MOV and IADD, so
    the IMAD total alone does not compare across architectures."""
    parts = opcode.split(".")
    if parts[0] != "IMAD":
        return False
    modifiers = set(parts[1:])
    return bool(modifiers & {"WIDE", "HI"}) or not modifiers & {"MOV", "IADD", "X", "SHL"}


# ---- the model of the rate ----

# Results per clock cycle per multiprocessor of each instruction class, from
# the table "Throughput of Native Arithmetic Instructions (Number of Results
# per Clock Cycle per Multiprocessor)" in the section "Arithmetic
# Instructions" of NVIDIA's CUDA C++ Programming Guide, columns 8.9 and 12.0.
# Opcodes outside the table (moves, selects, branches, predicates) are put
# with the 32-bit integer add as the cheapest ALU work; every warp
# instruction takes one of the 4 schedulers' issue slots, 128 results per
# cycle per multiprocessor, which bounds the sum from below.
THROUGHPUT = {
    8: {  # compute capability 8.9
        "imad": 64,     # 32-bit integer multiply, multiply-add, extended-precision multiply-add
        "iadd": 64,     # 32-bit integer add, extended-precision add, subtract
        "logic": 64,    # 32-bit bitwise AND, OR, XOR
        "shift": 64,    # 32-bit integer shift
        "compare": 64,  # compare, minimum, maximum
        "fp32": 128,    # 32-bit floating-point add, multiply, multiply-add
        "convert": 16,  # type conversions
        "special": 16,  # reciprocal, leading zeros, population count
    },
    12: {  # compute capability 12.0
        "imad": 64,
        "iadd": 128,
        "logic": 128,
        "shift": 64,
        "compare": 128,
        "fp32": 128,
        "convert": 16,
        "special": 16,
    },
}
ISSUE_PER_CLOCK = 128

# The cards of the model, one per architecture: multiprocessors and boost
# clock from NVIDIA's product pages of the GeForce RTX 4090 (AD102, 16384
# CUDA cores = 128 SMs of 128, boost 2.52 GHz) and GeForce RTX 5090 (GB202,
# 21760 CUDA cores = 170 SMs of 128, boost 2.41 GHz).
CARDS = {"sm_89": ("GeForce RTX 4090", 8, 128, 2.52e9),
         "sm_120": ("GeForce RTX 5090", 12, 170, 2.41e9)}

# Two exponents: one of today's first-time tests and one of 332 million
# (about 10^8 digits).
MODEL_EXPONENTS = (66362159, 332000000)

# The SievePrimes of the shipped tovrik.ini, whose sieve rate stands beside
# the model.
SIEVE_PRIMES = 25000


def instruction_class(base):
    """The throughput class of a SASS opcode (without its modifiers)."""
    if base == "IMAD":
        return "imad"
    if base in ("IADD3", "IADD", "IADD32I", "LEA", "IABS"):
        return "iadd"
    if base in ("LOP3", "LOP", "LOP32I", "PLOP3"):
        return "logic"
    if base in ("SHF", "SHL", "SHR"):
        return "shift"
    if base in ("ISETP", "IMNMX", "VIMNMX", "FSETP"):
        return "compare"
    if base in ("FADD", "FMUL", "FFMA", "HFMA2", "HADD2", "HMUL2", "FMNMX"):
        return "fp32"
    if base in ("F2I", "I2F", "F2F", "I2FP", "F2IP", "F2UP"):
        return "convert"
    if base in ("MUFU", "FLO", "POPC", "BREV"):
        return "special"
    return "iadd"


def start_bits(exp, bit_min):
    """The bits of exp that the start power takes, as the host splits it
    (exp_low_bits_for in gpu/kernel_args.cpp): the first prefix of exp that
    is at least 20 and at least bit_min."""
    n = exp.bit_length() - 1
    e = 1
    while e < 20 or e < bit_min:
        n -= 1
        e = 2 * e + ((exp >> n) & 1)
    return exp.bit_length() - n


def cycles_of(classes, cc_major):
    """Cycles of one multiprocessor per thread for these instructions: every
    class at its own throughput with no overlap between classes, at least
    the issue bound."""
    table = THROUGHPUT[cc_major]
    serial = sum(count / table[c] for c, count in classes.items())
    return max(serial, sum(classes.values()) / ISSUE_PER_CLOCK)


def measure_sieve(bench):
    """Surviving candidates per second of the host sieve from the sieve
    benchmark (one core, exponent 66362159, SievePrimes SIEVE_PRIMES)."""
    done = subprocess.run([bench, "--benchmark_filter=BM_FillBatch/%d$" % SIEVE_PRIMES,
                           "--benchmark_format=json"], capture_output=True, text=True)
    if done.returncode != 0:
        fail("%s failed:\n%s" % (bench, done.stderr))
    try:
        runs = json.loads(done.stdout)["benchmarks"]
        return float(runs[0]["items_per_second"])
    except (ValueError, KeyError, IndexError) as e:
        fail("cannot read the rate from %s: %s" % (bench, e))


def print_model(archs, kernels, results, sieve_rate, sieve_source):
    print()
    print("MODEL, not a measurement: candidates per second a whole card could test, from the "
          "step's SASS")
    print("instructions (each class at the throughput per multiprocessor of NVIDIA's table, no "
          "overlap between classes,")
    print("at least one issue slot each): the steps, plus the rest of the kernel once as it stands "
          "for its set-up;")
    print("memory, occupancy and latency left out. Steps per candidate = bits of the exponent - "
          "bits of the start")
    print("power at the kernel's highest bit level.")
    header = "  %-16s %-18s" + " %6s %10s" * len(MODEL_EXPONENTS)
    rates = []
    cells = []
    for p in MODEL_EXPONENTS:
        cells += ["steps", "p=%d" % p]
    print(header % tuple(["kernel", "card"] + cells))
    for arch in archs:
        if arch not in CARDS:
            print("  (no card of the model for %s)" % arch)
            continue
        card, cc_major, sms, clock = CARDS[arch]
        for number, shown, function, lowest, highest in kernels:
            step = cycles_of(results[arch][function]["classes"], cc_major)
            setup = cycles_of(results[arch][function]["setup"], cc_major)
            row = [shown, card]
            for p in MODEL_EXPONENTS:
                steps = p.bit_length() - start_bits(p, highest - 1)
                rate = sms * clock / (step * steps + setup)
                rates.append(rate)
                row += [str(steps), "%.3g" % rate]
            print(header % tuple(row))
    if sieve_rate is None:
        print("host sieve: not measured (%s)" % sieve_source)
        return
    print("host sieve: %.3g candidates per second (%s)" % (sieve_rate, sieve_source))
    if rates:
        print("gap: the modelled GPU rates are %.3gx to %.3gx of what the host sieve feeds; a GPU "
              "that tests faster waits for it" % (min(rates) / sieve_rate, max(rates) / sieve_rate))


# ---- the report ----

def arch_name(text):
    if re.fullmatch(r"\d+[a-z]?", text):
        text = "sm_" + text
    if not re.fullmatch(r"sm_\d+[a-z]?", text):
        raise argparse.ArgumentTypeError("not a real architecture like sm_89: %r" % text)
    return text


def measure(nvcc, cuobjdump, nvdisasm, kernels, arch, work):
    """Per function of the table: its ptxas usage and step cost for arch."""
    units = sorted(f for f in os.listdir(os.path.join(TOP, "gpu")) if f.endswith(".cu"))
    if not units:
        fail("no gpu/*.cu units")
    found = {}  # function -> (unit, symbol, usage, instructions)
    for unit in units:
        cubin = os.path.join(work, "%s.%s.cubin" % (unit[:-3], arch))
        usage = ptxas_usage(compile_unit(nvcc, os.path.join(TOP, "gpu", unit), arch, cubin))
        for symbol, instructions in sass_functions(cuobjdump, nvdisasm, cubin).items():
            for _, _, function in kernels:
                if not names_function(symbol, function):
                    continue
                if function in found:
                    fail("%s is defined twice: %s in %s and %s in %s" % (
                        function, found[function][1], found[function][0], symbol, unit))
                found[function] = (unit, symbol, usage.get(symbol, {}), instructions)
    results = {}
    for number, shown, function in kernels:
        if function not in found:
            fail("the kernel table names %s (kernel %d, %s), but no gpu/*.cu unit defines "
                 "a kernel of that name for %s" % (function, number, shown, arch))
        unit, symbol, usage, instructions = found[function]
        if "registers" not in usage or "stack" not in usage:
            fail("ptxas -v reported no registers or stack for %s (%s) in %s" % (symbol, arch, unit))
        cost = step_cost(instructions)
        if cost is None:
            fail("%s (%s) in %s has no backward branch before its EXIT: its exponentiation "
                 "loop is not found" % (symbol, arch, unit))
        results[function] = dict(usage, **cost)
    return results


def print_table(arch, release, kernels, results):
    print("%s (nvcc %d.%d, --fmad=false)" % (arch, release[0], release[1]))
    row = "  %-3s %-16s %-16s %9s %6s %7s %5s %5s %4s %4s %5s"
    print(row % ("#", "kernel", "function", "registers", "stack", "spill", "step", "IMAD", "mul",
                 "BRA", "BSSY"))
    noted = []
    for number, shown, function in kernels:
        r = results[function]
        print(row % (number, shown, function, r["registers"], r["stack"], "%d/%d" % r["spill"],
                     r["step"], r["IMAD"], r["mul"], r["BRA"], r["BSSY"]))
        if r["calls"]:
            noted.append(function)
    for function in noted:
        print("  %s: the step calls a subroutine whose instructions the step does not count"
              % function)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", action="append", type=arch_name, metavar="sm_NN",
                        help="a real architecture to compile for (again for more); default sm_89")
    parser.add_argument("--sieve-rate", type=float, metavar="N",
                        help="the host sieve's rate in candidates per second, for the model")
    parser.add_argument("--sieve-bench", metavar="PATH",
                        help="the sieve benchmark to measure it with (default: "
                             "build/bench/bench_sieve when it is built)")
    args = parser.parse_args()
    archs = list(dict.fromkeys(args.arch or ["sm_89"]))

    kernels = read_kernel_table()
    levels = read_kernel_table(levels=True)
    nvcc = find_nvcc()
    release = nvcc_release(nvcc)
    cuobjdump, nvdisasm = tools(nvcc, release[0])

    print("Per kernel of gpu/kernel_table.h, from ptxas -v: registers per thread, stack bytes "
          "per thread, spill bytes stored/loaded;")
    print("from the SASS: instructions of one step of the exponentiation loop (counted as they "
          "stand, both sides of its branches),")
    print("of them IMAD (all forms), mul (the IMADs that multiply: not .MOV, .IADD, .X or .SHL), "
          "BRA and BSSY.")
    work = tempfile.mkdtemp(prefix="kernel_cost.")
    results = {}
    try:
        for arch in archs:
            print()
            results[arch] = measure(nvcc, cuobjdump, nvdisasm, kernels, arch, work)
            print_table(arch, release, kernels, results[arch])
    finally:
        shutil.rmtree(work)

    if args.sieve_rate is not None:
        sieve_rate, source = args.sieve_rate, "given with --sieve-rate"
    else:
        bench = args.sieve_bench or os.path.join(TOP, "build", "bench", "bench_sieve")
        if os.access(bench, os.X_OK):
            sieve_rate = measure_sieve(bench)
            source = "measured by %s, one core, exponent 66362159, SievePrimes %d" % (
                bench, SIEVE_PRIMES)
        elif args.sieve_bench:
            fail("the sieve benchmark %s is not an executable" % bench)
        else:
            sieve_rate, source = None, "no %s; build with -DTOVRIK_BENCH=ON or give " \
                                       "--sieve-rate" % os.path.relpath(bench, TOP)
    print_model(archs, levels, results, sieve_rate, source)


if __name__ == "__main__":
    main()
