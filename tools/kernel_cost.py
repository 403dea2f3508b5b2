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

Beside the step stands its path, a model: the instructions a step runs on
average, each block of the step weighted by how often the C++ branches
leading to it are taken, measured with gcov on the CPU's copy of the
kernel's arithmetic over random candidates (needs g++ and gcov).

After the tables comes a model (it is no measurement): per kernel and card,
the candidates per second that a GPU of that card could test, from the step's
instructions, each class at its throughput per multiprocessor from NVIDIA's
table, for two exponents; beside it the host sieve's measured rate (the
sieve benchmark, when it is built), so that the gap between what the GPU
could test and what the host can feed it shows.

Then, per architecture, a model (no measurement either) of the device
sieve's SASS instructions per surviving candidate: the loops of
device_sieve_record_1 (the sieve with a tester that only counts), found by
what they do (the strikes of the small and the large primes, the first
strike per prime with its reciprocal reduction, the decode per word and per
survivor, the rounds, the chunk's prefix sum), each at its SASS count, times
how often the default sieving primes make them run (computed here from the
primes themselves); beside it every factoring kernel's instructions per
candidate, the ratio of the two (the goal: below a fifth), the same figure
from the sieve loops of the kernel's device-sieve twin (<function>_sieved)
and the twin's ptxas usage.

Last, a model of occupancy (no measurement): per twin and architecture the
blocks that can be resident on a multiprocessor (shared memory with the
driver's reserve per block, registers in their allocation units, threads,
the block limit: the published per-SM limits), the warps and occupancy they
give, the bank conflicts of the sieve's shared-memory strikes simulated warp
by warp over the default primes, and the card's rate of sieved candidates
with the arithmetic issuing only as fast as the resident warps hide its
latency and the strikes taking their replays, beside the rate without both.

Needs nvcc, and cuobjdump with nvdisasm (cuobjdump calls it for -sass), which
the CUDA toolkit here lacks: the script installs the PyPI wheels of the
toolkit's major release into a cache under ~/.cache when it cannot find
them, and stops with the reason when that fails.

    python3 tools/kernel_cost.py [--arch sm_89] [--arch sm_120 ...]
        [--sieve-rate N | --sieve-bench PATH]
"""
import argparse
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(TOP, "gpu", "kernel_table.h")
TABLE_FIELDS = 11  # id, number, shown name, function, limb bits, lowest, highest, cc, span, order, builds

# The wheels NVIDIA publishes the two tools in, one per tool.
TOOL_PACKAGES = {"cuobjdump": "nvidia-cuda-cuobjdump", "nvdisasm": "nvidia-cuda-nvdisasm"}


def fail(message):
    # Under the name of the script that runs: kernel_cost_amd.py calls these
    # functions too.
    sys.exit("%s: %s" % (os.path.basename(sys.argv[0]) or "kernel_cost.py", message))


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
    function uses. -lineinfo adds the source line of every instruction for
    the path model and changes no instruction."""
    command = [nvcc, "-std=c++17", "-DTOVRIK_CUDA", "--fmad=false", "-I" + TOP,
               "-I" + os.path.join(TOP, "gpu"), "-arch=" + arch, "-cubin", "-Xptxas", "-v",
               "-lineinfo", unit, "-o", cubin]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail("compiling %s for %s failed:\n%s\n%s" % (os.path.relpath(unit, TOP), arch,
                                                     " ".join(command), done.stderr))
    return done.stderr


def ptxas_usage(info):
    """Per function symbol: registers, stack bytes, spill store and load bytes
    and static shared memory bytes, from ptxas -v."""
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
            # Static shared memory: the device sieve's bit array and list.
            m = re.search(r"(\d+) bytes smem", line)
            current["smem"] = int(m.group(1)) if m else 0
            # With calls the stack a thread needs is the cumulative one.
            m = re.search(r"(\d+) bytes cumulative stack size", line)
            if m:
                current["stack"] = max(current.get("stack", 0), int(m.group(1)))
    return usage


def sass_functions(cuobjdump, nvdisasm, cubin):
    """Per function symbol, its instructions as (address, opcode, operands,
    guard predicate or "")."""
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
        m = re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);",
                     line)
        if m and current is not None:
            current.append((int(m.group(1), 16), m.group(3), m.group(4),
                            (m.group(2) or "").strip()))
    return functions


def sass_lines(nvdisasm, cubin):
    """Per function symbol, the source lines of each instruction as
    {address: [(file, line), ...]}, the innermost frame first and then the
    lines of the calls it is inlined at, from nvdisasm's line information
    (a group of '//## File "F", line L inlined at "G", line M' lines)."""
    done = subprocess.run([nvdisasm, "-c", "-gi", cubin], capture_output=True, text=True)
    if done.returncode != 0:
        fail("nvdisasm -gi %s failed:\n%s" % (cubin, done.stderr))
    functions, current, chain, in_group = {}, None, None, False
    for line in done.stdout.splitlines():
        m = re.match(r"\.text\.(\S+):$", line)
        if m:
            current, chain = functions.setdefault(m.group(1), {}), None
            continue
        if line.lstrip().startswith("//## File"):
            if not in_group:
                chain = []
            for f, n in re.findall(r'"([^"]+)", line (\d+)', line):
                frame = (os.path.realpath(f), int(n))
                if not chain or chain[-1] != frame:
                    chain.append(frame)
            in_group = True
            continue
        in_group = False
        m = re.match(r"\s*/\*([0-9a-f]{4,})\*/\s", line)
        if m and current is not None and chain:
            current[int(m.group(1), 16)] = chain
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
    exits = [a for a, op, *_ in instructions if op.split(".")[0] == "EXIT"]
    if not exits:
        return None
    body_end = max(exits)
    loop = None
    for address, opcode, operands, _ in instructions:
        if opcode.split(".")[0] != "BRA" or address > body_end:
            continue
        target = branch_target(operands)
        # A branch to itself is the trap ptxas puts after the code, no loop.
        if target is not None and target < address:
            loop = (target, address)
    if loop is None:
        return None
    step = [(a, op, ops) for a, op, ops, _ in instructions if loop[0] <= a <= loop[1]]
    bases = [op.split(".")[0] for _, op, _ in step]
    classes, setup = {}, {}
    for base in bases:
        c = instruction_class(base)
        classes[c] = classes.get(c, 0) + 1
    # The rest of the kernel up to its final EXIT, each instruction once as
    # it stands: the set-up and the test of one candidate, for the model.
    for a, op, *_ in instructions:
        if a <= body_end and not loop[0] <= a <= loop[1]:
            c = instruction_class(op.split(".")[0])
            setup[c] = setup.get(c, 0) + 1
    calls = sum(1 for a, op, ops in step if op.startswith("CALL")
                and (branch_target(ops) or 0) > body_end)
    return {"step": len(step), "IMAD": bases.count("IMAD"),
            "local": local_accesses(instructions),
            "step_local": local_accesses([i for i in instructions if loop[0] <= i[0] <= loop[1]]),
            "loop": loop,
            "mul": sum(1 for _, op, _ in step if multiplies(op)), "BRA": bases.count("BRA"),
            "BSSY": bases.count("BSSY"), "calls": calls, "classes": classes,
            "setup": setup}


def local_accesses(instructions):
    """The local-memory loads and stores (LDL, STL) among the instructions:
    an array indexed at run time, or spills."""
    bases = [op.split(".")[0] for _, op, *_ in instructions]
    return bases.count("LDL"), bases.count("STL")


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


# ---- the path a step takes ----
#
# The step as it stands counts both sides of every branch, and a loop inside
# the step once: for a step with branches (the 24-bit kernel's: the digit
# estimates that may be 0, the comparisons with q', the subtractions until
# the remainder is below q', the doubling of a 1 bit) that is the size of its
# code, not what a step costs. The path model weights each basic block of the
# step by how often it runs per step: every conditional branch splits the
# flow by the probability of the C++ branch it comes from, measured on the
# CPU's copy of the same arithmetic over random candidates.
#
# The measurement: the kernel's residue (the function its KERNEL_ENTRY function
# hands to TEST_CANDIDATE) is compiled by g++ with --coverage, every function
# of the arithmetic kept out of line, and run on random candidates of the
# kernel's highest bit level for the model's first exponent, once with the
# steps and once with none (the same candidates, the same start), so the
# difference of gcov's line counts, over the steps run, is each source
# line's runs per step. The SASS instructions carry their source line and
# the lines of the calls they are inlined at (-lineinfo). A conditional
# branch at line L goes to a successor with the runs of the code that
# successor begins with over the runs of L, when that is below 1 (the
# successor is the conditional code): a call made on L counts as often as
# the function it enters, code of L's own function (the same calls outside)
# as often as its line, anything else as often as its innermost line; of two
# such successors the one nearer 1 decides (the other's code is also reached
# from elsewhere), the other successor gets the rest. A branch that neither
# successor explains splits evenly, and the table says how many of those the
# step reaches. Line counts are summed over a function's callers, so a
# function called from two places (ge_q72) gets their mean.

PATH_SKIP = ("BSSY", "BSYNC", "BRA", "NOP", "WARPSYNC")


def step_blocks(instructions, loop):
    """The basic blocks of the step [loop[0], loop[1]]: a list of
    (first address, instructions, successors), each successor an address or
    None for the end of the step (the back edge, or a branch out of it)."""
    step = [i for i in instructions if loop[0] <= i[0] <= loop[1]]
    addresses = [i[0] for i in step]
    leaders = {loop[0]}
    for k, (address, opcode, operands, guard) in enumerate(step):
        if opcode_base(opcode) in ("BRA", "EXIT"):
            if k + 1 < len(step):
                leaders.add(step[k + 1][0])
            target = branch_target(operands)
            if target is not None and loop[0] < target <= loop[1]:
                leaders.add(target)
    blocks, current = [], []
    for i in step:
        if i[0] in leaders and current:
            blocks.append(current)
            current = []
        current.append(i)
    if current:
        blocks.append(current)
    result = []
    for k, block in enumerate(blocks):
        address, opcode, operands, guard = block[-1]
        after = blocks[k + 1][0][0] if k + 1 < len(blocks) else None
        base = opcode_base(opcode)
        successors = []
        if base == "EXIT" and not guard:
            successors = [None]
        elif base == "BRA":
            target = branch_target(operands)
            inside = target is not None and loop[0] < target <= loop[1] and target in addresses
            successors.append(target if inside else None)
            if guard:
                successors.append(after)
        else:
            successors.append(after)
        result.append((block[0][0], block, successors))
    return result


def path_cost(instructions, loop, lines, measured, decided=None):
    """The expected SASS instructions of one step (the path model above) and
    the number of conditional branches it had to split evenly (of those the
    step reaches). lines: the
    source frames of each instruction; measured: line_runs(); decided, a
    list, gets each conditional branch's address and split."""
    runs, functions = measured
    blocks = step_blocks(instructions, loop)
    by_address = {b[0]: b for b in blocks}

    def first_chain(address, hops=0):
        if address is None or hops > 8:
            return None
        _, block, successors = by_address[address]
        for a, opcode, _, _ in block:
            if opcode_base(opcode) not in PATH_SKIP and a in lines:
                return lines[a]
        return first_chain(successors[0], hops + 1) if len(successors) == 1 else None

    def entered(frame):
        """Runs per step of the function whose code holds the frame: the
        runs of its opening line."""
        inside = [(start, end) for f, start, end in functions
                  if f == frame[0] and start <= frame[1] <= end]
        return runs.get((frame[0], max(inside)[0]), 0) if inside else None

    def successor_runs(chain, branch):
        """Runs per step of the code a successor begins with, in the terms
        of the branch's own function: a call made on the branch's line runs
        as often as the function it enters; code of the branch's caller
        context (the same frames outside) as often as its line there;
        anything else as often as its innermost line."""
        for k in range(1, len(chain)):
            if chain[k:] == branch:
                return entered(chain[k - 1])
        for j in range(len(chain)):
            if chain[j + 1:] == branch[1:]:
                return runs.get(chain[j], 0)
        return runs.get(chain[0], 0)

    edges = {}
    for address, block, successors in blocks:
        if len(successors) == 1:
            edges[address] = [(successors[0], 1.0)]
            continue
        if all(s is None for s in successors):
            edges[address] = [(None, 1.0)]
            continue
        branch = lines.get(block[-1][0])
        total = runs.get(branch[0], 0) if branch else 0
        ratios = []
        for s in successors:
            chain = first_chain(s)
            if s is None or chain is None or total <= 0 or chain[0] == branch[0]:
                continue
            n = successor_runs(chain, branch)
            if n is not None and n / total < 1:
                ratios.append((n / total, s))
        if ratios:
            r, s = max(ratios)
            edges[address] = [(s, r)] + [(t, 1 - r) for t in successors if t != s][:1]
        else:
            edges[address] = [(t, 0.5) for t in successors]
        if decided is not None:
            decided.append((block[-1][0], edges[address]))
    # Runs per block: the entry once, then along the edges; a loop inside the
    # step converges as its way out has a probability above 0.
    runs_of = {b[0]: 0.0 for b in blocks}
    for _ in range(100000):
        new = {b[0]: 0.0 for b in blocks}
        new[blocks[0][0]] = 1.0
        for address, out in edges.items():
            for target, p in out:
                if target is not None:
                    new[target] += runs_of[address] * p
        change = max(abs(new[a] - runs_of[a]) for a in new)
        runs_of = new
        if change < 1e-9:
            break
    else:
        raise ModelError("the path model of the step does not converge (a loop in the step "
                         "that never exits)")
    even = sum(1 for a, out in edges.items()
               if len(out) == 2 and out[0][1] == 0.5 and out[1][1] == 0.5 and runs_of[a] > 1e-6)
    return sum(runs_of[a] * len(block) for a, block, _ in blocks), even


def residue_type(unit_text, function):
    """The residue function the kernel hands to TEST_CANDIDATE in its
    KERNEL_ENTRY function, e.g. arith72_residue."""
    m = re.search(r"\b%s\s*\(" % re.escape(function), unit_text)
    if not m:
        return None
    t = re.search(r"TEST_CANDIDATE\(\s*(\w+)\s*,", unit_text[m.end():])
    return t.group(1).strip() if t else None


def line_runs(unit, function, exponent, bits, steps, work, candidates=2000):
    """Runs per step of every source line of the kernel's arithmetic (see the
    path model above): {(file, line): runs}."""
    text = open(unit).read()
    kind = residue_type(text, function)
    # The unit's includes: everything before its kernels' device pass.
    cut = text.find("#if TOVRIK_DEVICE_PASS")
    head = text[:cut] if cut >= 0 else ""
    if kind is None or not head:
        fail("the path model finds no TEST_CANDIDATE(...) in %s's %s" % (
            os.path.relpath(unit, TOP), function))
    # The unit's arithmetic without the kernels: its includes but the
    # kernel frame (the residue functions are in the arithmetic's headers),
    # compiled for the CPU.
    head = re.sub(r'#include "gpu/kernel_common.h"\n', "", head)
    driver = os.path.join(work, "path_%s.cpp" % function)
    with open(driver, "w") as f:
        # Every function of the arithmetic a function of its own, not
        # inlined: gcov then counts each line's runs as written (inlined
        # copies of a condition have blocks of their own that it counts
        # apart).
        f.write('#include "gpu/gpu_runtime.h"\n#undef __forceinline__\n'
                '#define __forceinline__ __attribute__((noinline))\n')
        f.write(head + """
#include <stdlib.h>
int main(int argc, char **argv) {
  unsigned exp = (unsigned)strtoul(argv[1], 0, 10);
  int low = atoi(argv[2]), bits = atoi(argv[3]), count = atoi(argv[4]), run = atoi(argv[5]);
  // k uniform with q = 2 k exp + 1 in [2^(bits-1), 2^bits)
  unsigned long long span = (unsigned long long)(((unsigned __int128)1 << (bits - 2)) / exp);
  unsigned long long x = 88172645463325252ull;
  for (int i = 0; i < count; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    u32 r[3], q[3];
    KIND(exp, span + 1 + (span ? x % span : 0), run ? low : 0, (int)(exp >> low), r, q);
  }
  return 0;
}
""".replace("KIND", kind))
    gxx, gcov = shutil.which("g++"), shutil.which("gcov")
    if not gxx or not gcov:
        fail("the path model needs g++ and gcov (the CPU build's compiler)")
    binary = driver[:-4]
    done = subprocess.run([gxx, "-std=c++17", "-O0", "--coverage", "-ffp-contract=off",
                           "-I" + TOP, "-I" + os.path.join(TOP, "gpu"), driver, "-o", binary],
                          capture_output=True, text=True, cwd=work)
    if done.returncode != 0:
        fail("compiling the path model's driver for %s failed:\n%s" % (function, done.stderr))
    counts = []
    for run in (1, 0):
        for f in os.listdir(work):
            if f.endswith(".gcda"):
                os.remove(os.path.join(work, f))
        subprocess.run([binary, str(exponent), str(steps), str(bits), str(candidates), str(run)],
                       check=True, cwd=work)
        gcda = [f for f in os.listdir(work) if f.endswith(".gcda")]
        out = subprocess.run([gcov, "--json-format", "--stdout"] + gcda, capture_output=True,
                             text=True, cwd=work)
        if out.returncode != 0:
            fail("gcov failed for the path model of %s:\n%s" % (function, out.stderr))
        lines, functions = {}, set()
        for chunk in out.stdout.splitlines():
            if not chunk.strip():
                continue
            for record in json.loads(chunk)["files"]:
                path = record["file"]
                path = os.path.realpath(path if os.path.isabs(path) else os.path.join(work, path))
                for l in record["lines"]:
                    key = (path, l["line_number"])
                    lines[key] = lines.get(key, 0) + l["count"]
                for fn in record.get("functions", []):
                    functions.add((path, fn["start_line"], fn["end_line"]))
        counts.append(lines)
    total = float(candidates * steps)
    return ({key: (n - counts[1].get(key, 0)) / total for key, n in counts[0].items()},
            sorted(functions))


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
    # The run on the calling thread alone: named BM_FillBatch/25000 before
    # the benchmark named its arguments, .../sieve_primes:25000/threads:1/...
    # since.
    pattern = "^BM_FillBatch/(sieve_primes:)?%d(/threads:1)?(/real_time)?$" % SIEVE_PRIMES
    done = subprocess.run([bench, "--benchmark_filter=" + pattern, "--benchmark_format=json"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail("%s failed:\n%s" % (bench, done.stderr))
    if not done.stdout.strip():
        fail("%s ran no benchmark matching %s: %s"
             % (bench, pattern, (done.stderr or done.stdout).strip() or "no output"))
    try:
        runs = json.loads(done.stdout)["benchmarks"]
        return float(runs[0]["items_per_second"])
    except (ValueError, KeyError, IndexError, TypeError) as e:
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


# ---- the device sieve ----

# Every GPU kernel's device-sieve twin (DEFINE_SIEVED_KERNEL in
# gpu/kernel_common.h), and the kernel the sieve's model is read from: the
# sieve with a tester that only counts each survivor (one atomicAdd), so that
# its SASS is the sieve's and hardly anything else.
SIEVED_SUFFIX = "_sieved"
SIEVE_PROXY = "device_sieve_record_1"

# The build constants the model of the sieve needs.
SIEVE_CONSTANTS = ("THREADS_PER_BLOCK", "DEVICE_SIEVE_BITS", "DEVICE_SIEVE_CHUNK_WORDS",
                   "DEVICE_SIEVE_SHARED_PRIME_LIMIT", "DEVICE_SIEVE_PRIMES_DEFAULT",
                   "FIRST_SIEVE_PRIME_INDEX")
WARP = 32

# The parts of the sieve in the order of the code, with what one pass is.
SIEVE_PARTS = (
    ("init", "alive words (per word stored)"),
    ("small_setup", "small primes: first strike"),
    ("small_strike", "small primes: strike"),
    ("large_setup", "large primes: first strike"),
    ("large_strike", "large primes: strike"),
    ("word", "decode: per word"),
    ("write", "decode: per survivor listed"),
    ("rounds", "rounds: hand-out + atomicAdd"),
    ("move", "list: the rest moved"),
    ("chunk", "chunk: count, prefix sum, barriers"),
    ("rest", "segment: the rest, per thread"),
)


def build_constants(nvcc):
    """SIEVE_CONSTANTS as the CUDA build sees them (the chunk differs between
    the builds): params.h and host/sieve/sieve.h expanded by nvcc's
    preprocessor with TOVRIK_CUDA, so that no value is copied here."""
    work = tempfile.mkdtemp(prefix="kernel_cost.")
    try:
        source = os.path.join(work, "constants.cu")
        with open(source, "w") as f:
            f.write('#include "params.h"\n#include "host/sieve/sieve.h"\n')
            for name in SIEVE_CONSTANTS:
                # The name in quotes, which the preprocessor leaves alone.
                f.write('tovrik_constant "%s" = %s;\n' % (name, name))
        command = [nvcc, "-E", "-DTOVRIK_CUDA", "-I" + TOP, "-I" + os.path.join(TOP, "gpu"),
                   source]
        done = subprocess.run(command, capture_output=True, text=True)
    finally:
        shutil.rmtree(work)
    if done.returncode != 0:
        fail("cannot expand the sieve's constants from params.h and host/sieve/sieve.h:\n%s\n%s"
             % (" ".join(command), done.stderr))
    values = {}
    for m in re.finditer(r'tovrik_constant\s+"(\w+)"\s*=\s*([^;]*);', done.stdout):
        name, expression = m.group(1), " ".join(m.group(2).split())
        text = re.sub(r"\b(\d+)[uUlL]+\b", r"\1", expression)
        # An undefined name stays a name and is caught here.
        if not re.fullmatch(r"[\d\s()+\-*/%]+", text):
            fail("%s does not expand to an integer expression: %s" % (name, expression))
        try:
            values[name] = eval(text.replace("/", "//"), {"__builtins__": {}})
        except (SyntaxError, ZeroDivisionError) as e:
            fail("cannot evaluate %s = %s: %s" % (name, expression, e))
    for name in SIEVE_CONSTANTS:
        if name not in values:
            fail("the preprocessor gave no value of %s" % name)
        if values[name] < (0 if name == "FIRST_SIEVE_PRIME_INDEX" else 1):
            fail("%s is %d" % (name, values[name]))
    return values


def odd_primes(count):
    """The first count odd primes, 3 first: the host's prime table, whose
    index 0 is the prime 3."""
    limit = max(64, int(count * (math.log(count + 2) + math.log(math.log(count + 2)) + 1)))
    while True:
        composite = bytearray(limit + 1)
        for i in range(3, math.isqrt(limit) + 1, 2):
            if not composite[i]:
                composite[i * i::2 * i] = b"\1" * len(range(i * i, limit + 1, 2 * i))
        primes = [i for i in range(3, limit + 1, 2) if not composite[i]]
        if len(primes) >= count:
            return primes[:count]
        limit *= 2


class ModelError(Exception):
    """The proxy's or a twin's SASS does not have the loops the model
    expects; the message says which."""


def opcode_base(opcode):
    return opcode.split(".")[0]


def loop_tree(instructions, symbol, arch):
    """The loops of a kernel before its final EXIT, as nested intervals: a
    loop runs from the target of a backward branch to the last backward
    branch to that target (what ptxas puts after the EXIT, the slow paths of
    diverged shuffles and of the division, is no part of any). Each loop is
    a dict of start, end, parent and children (by address); fails when two
    loops overlap without nesting."""
    exits = [a for a, op, *_ in instructions if opcode_base(op) == "EXIT"]
    if not exits:
        raise ModelError("%s (%s) has no EXIT" % (symbol, arch))
    body_end = max(exits)
    ends = {}
    for address, opcode, operands, _ in instructions:
        if opcode_base(opcode) != "BRA" or address > body_end:
            continue
        target = branch_target(operands)
        if target is not None and target < address:
            ends[target] = max(ends.get(target, address), address)
    loops, open_loops = [], []
    for start in sorted(ends):
        loop = {"start": start, "end": ends[start], "parent": None, "children": []}
        while open_loops and open_loops[-1]["end"] < start:
            open_loops.pop()
        if open_loops:
            parent = open_loops[-1]
            if loop["end"] > parent["end"]:
                raise ModelError("%s (%s): the loops at %#x..%#x and %#x..%#x overlap without "
                                 "nesting" % (symbol, arch, parent["start"], parent["end"], start,
                                              loop["end"]))
            loop["parent"] = parent
            parent["children"].append(loop)
        loops.append(loop)
        open_loops.append(loop)
    return loops, body_end


def cheapest_path(instructions, loop, free, popcs, where):
    """The fewest instructions that one pass of the loop runs from its start
    to its back edge, counting exactly `popcs` words (POPC, which a guard
    may switch off, issued either way): the path of a warp through straight
    code whose branches depend on what only the warp knows. Its
    inner loops are single nodes, entered at their start and left after
    their end or by their branches forward: those in `free` cost nothing
    (the model counts them on their own), the others their size per pass,
    as often as the POPCs allow. A divergent branch (BRA.DIV) is taken as
    not taken, the warp being converged; edges out of the loop end no pass."""
    body = [i for i in instructions if loop["start"] <= i[0] <= loop["end"]]
    at = {i[0]: n for n, i in enumerate(body)}
    starts = {child["start"]: child for child in loop["children"]}
    best = [dict() for _ in body]
    best[0][0] = 0
    done = {}

    def reach(target, states):
        if target > loop["end"]:
            return
        if target == loop["start"]:  # the pass ends (a continue)
            for k, c in states:
                if c < done.get(k, float("inf")):
                    done[k] = c
            return
        if target not in at:
            raise ModelError("%s: a branch of the loop %#x..%#x lands at %#x, no instruction"
                             % (where, loop["start"], loop["end"], target))
        n = at[target]
        if any(child["start"] < target <= child["end"] for child in loop["children"]):
            raise ModelError("%s: a branch lands inside an inner loop, at %#x" % (where, target))
        for k, c in states:
            if k <= popcs and c < best[n].get(k, float("inf")):
                best[n][k] = c

    n = 0
    while n < len(body):
        address, opcode, operands, guard = body[n]
        states = list(best[n].items())
        child = starts.get(address)
        if child is not None:
            inner = [i for i in body if child["start"] <= i[0] <= child["end"]]
            if child in free:
                passed = states
            else:
                per = sum(1 for i in inner if opcode_base(i[1]) == "POPC")
                passed = []
                for k, c in states:
                    j = 1
                    while k + j * per <= popcs:
                        passed.append((k + j * per, c + j * len(inner)))
                        if per == 0:
                            break
                        j += 1
            for i in inner:
                target = branch_target(i[2]) if opcode_base(i[1]) == "BRA" else None
                if target is not None and target > child["end"]:
                    reach(target, passed)
            n = at[child["end"]] + 1
            if n < len(body):
                reach(body[n][0], passed)
            continue
        base = opcode_base(opcode)
        conditional = bool(guard) and guard not in ("@PT", "@UPT")
        moved = [(k + (base == "POPC"), c + 1) for k, c in states]
        if base == "POPC" and conditional:
            # A guarded count issues either way but may count no word.
            moved += [(k, c + 1) for k, c in states]
        if base in ("BRX", "JMX", "JMP", "RET"):
            raise ModelError("%s: %s at %#x in the loop %#x..%#x is no branch the model follows"
                             % (where, opcode, address, loop["start"], loop["end"]))
        if base == "BRA" and ".DIV" not in opcode:
            target = branch_target(operands)
            # So does a predicate operand (BRA P2, ...; BRA.U !UP0, ...).
            conditional = conditional or bool(re.match(r"\s*!?U?P\d", operands))
            if target is None:
                raise ModelError("%s: no target in %s %s at %#x"
                                 % (where, opcode, operands, address))
            if address == loop["end"] or target == loop["start"]:
                reach(loop["start"], moved)
            elif target <= address:
                raise ModelError("%s: the backward branch at %#x in the loop %#x..%#x forms no "
                                 "loop of its own" % (where, address, loop["start"], loop["end"]))
            else:
                reach(target, moved)
            if not conditional:
                n += 1
                continue
        elif base == "EXIT" and not conditional:
            n += 1
            continue
        if n + 1 < len(body):
            reach(body[n + 1][0], moved)
        n += 1
    if popcs not in done:
        raise ModelError("%s: no path through the loop %#x..%#x counts %d words (POPC)"
                         % (where, loop["start"], loop["end"], popcs))
    return done[popcs]


def sieve_sass(instructions, symbol, arch, warp_words):
    """The SASS instructions of one pass of each part of the device sieve
    (SIEVE_PARTS), found in the proxy kernel's loops by what they do:
      the strike loops are the two innermost loops with a shared atomic
      (ATOMS), of the small primes and then of the large ones; the loop
      around each, which loads the prime (LDG), is the per-prime loop whose
      own code is the first strike with the reciprocal reduction;
      the list write is the innermost loop that finds a bit (FLO) and
      stores (STS), within the per-word loop, within the chunk loop (with
      its barriers, BAR); the chunk's next loops are the rounds (with the
      tester's global atomic) and the move of what they left (LDS, STS);
      the alive words are stored by the loops before the sieving.
    Each loop as it stands, both sides of its branches once, but for the
    chunk's own code, with the unrolled count of a thread's words: its
    cheapest path for each warp (warp_words: the words its first lane
    counts), averaged over the warps. Alongside, the instructions of loops
    the model does not know (counted once in rest)."""
    loops, body_end = loop_tree(instructions, symbol, arch)
    where = "%s (%s)" % (symbol, arch)

    def inside(loop):
        return [(a, op) for a, op, *_ in instructions if loop["start"] <= a <= loop["end"]]

    def size(loop):
        return len(inside(loop))

    def opcodes(loop):
        return set(opcode_base(op) for _, op in inside(loop))

    def one_child(loop, child, what):
        if loop is None:
            raise ModelError("%s: the %s loop lies in no loop" % (where, what))
        if loop["children"] != [child]:
            raise ModelError("%s: the loop around the %s loop (%#x..%#x) holds %d loops, not "
                             "that one alone" % (where, what, loop["start"], loop["end"],
                                                 len(loop["children"])))
        return loop

    leaves = [l for l in loops if not l["children"]]
    strikes = [l for l in leaves if "ATOMS" in opcodes(l)]
    if len(strikes) != 2:
        raise ModelError("%s: expected two strike loops (innermost loops with ATOMS), of the "
                         "small and the large primes; found %d" % (where, len(strikes)))
    small_strike, large_strike = strikes
    small_prime = one_child(small_strike["parent"], small_strike, "small primes' strike")
    large_prime = one_child(large_strike["parent"], large_strike, "large primes' strike")
    for loop, what in ((small_prime, "small"), (large_prime, "large")):
        if "LDG" not in opcodes(loop):
            raise ModelError("%s: the per-prime loop of the %s primes (%#x..%#x) loads no "
                             "prime (LDG)" % (where, what, loop["start"], loop["end"]))
    writes = [l for l in leaves if {"STS", "FLO"} <= opcodes(l)]
    if len(writes) != 1:
        raise ModelError("%s: expected one list-writing loop (innermost with FLO and STS); "
                         "found %d" % (where, len(writes)))
    write = writes[0]
    word = one_child(write["parent"], write, "list-writing")
    chunk = word["parent"]
    if chunk is None or "BAR" not in opcodes(chunk):
        raise ModelError("%s: the per-word loop of the decode lies in no chunk loop with "
                         "barriers" % where)
    kids = chunk["children"]
    at = kids.index(word)
    if len(kids) < at + 3:
        raise ModelError("%s: the chunk loop (%#x..%#x) has no rounds and move loops after the "
                         "decode" % (where, chunk["start"], chunk["end"]))
    rounds, move = kids[at + 1], kids[at + 2]
    if not opcodes(rounds) & {"RED", "REDG", "ATOM", "ATOMG"}:
        raise ModelError("%s: the rounds loop (%#x..%#x) holds no global atomic of the tester"
                         % (where, rounds["start"], rounds["end"]))
    if move["children"] or not {"LDS", "STS"} <= opcodes(move):
        raise ModelError("%s: the loop after the rounds (%#x..%#x) is no move of the list "
                         "(LDS, STS)" % (where, move["start"], move["end"]))
    top = [l for l in loops if l["parent"] is None]
    for loop, what in ((small_prime, "small primes'"), (large_prime, "large primes'"),
                       (chunk, "chunk")):
        if loop not in top:
            raise ModelError("%s: the %s loop (%#x..%#x) lies within another loop"
                             % (where, what, loop["start"], loop["end"]))
    if not small_prime["end"] < large_prime["start"] < large_prime["end"] < chunk["start"]:
        raise ModelError("%s: the small primes, the large primes and the decode are not in "
                         "this order" % where)
    init = [l for l in top if l["end"] < small_prime["start"] and "STS" in opcodes(l)]
    if not init:
        raise ModelError("%s: no loop stores the alive words before the sieving" % where)
    stores = sum(1 for l in init for _, op in inside(l) if opcode_base(op) == "STS")
    known = init + [small_prime, large_prime, chunk]
    other = [l for l in top if l not in known]
    rest = sum(1 for a, *_ in instructions if a <= body_end
               and not any(l["start"] <= a <= l["end"] for l in known))
    return {
        # Unrolled, a pass of an init loop stores several words.
        "init": sum(size(l) for l in init) / stores,
        "small_setup": size(small_prime) - size(small_strike),
        "small_strike": size(small_strike),
        "large_setup": size(large_prime) - size(large_strike),
        "large_strike": size(large_strike),
        "word": size(word) - size(write),
        "write": size(write),
        "rounds": size(rounds),
        "move": size(move),
        "chunk": sum(cheapest_path(instructions, chunk, (word, rounds, move), n, where)
                     for n in warp_words) / len(warp_words),
        "rest": rest,
        "other": sum(size(l) for l in other),
    }


def binomial_max(n, trials, p):
    """The expected maximum of n independent Binomial(trials, p)."""
    if n == 0:
        return 0.0
    below, cdf = 0.0, []
    for c in range(trials + 1):
        below += math.comb(trials, c) * p ** c * (1 - p) ** (trials - c)
        cdf.append(min(below, 1.0))
    return sum(1 - cdf[c - 1] ** n for c in range(1, trials + 1))


def sieve_counts(c):
    """How often each part of the sieve runs for one whole segment, from the
    primes: per part, the lanes that run a pass (lanes) and the lanes of the
    warps that issue it (slots: a warp issues for all its 32 lanes as long
    as one needs it). Also the figures the model rests on."""
    bits, threads = c["DEVICE_SIEVE_BITS"], c["THREADS_PER_BLOCK"]
    chunk_words, limit = c["DEVICE_SIEVE_CHUNK_WORDS"], c["DEVICE_SIEVE_SHARED_PRIME_LIMIT"]
    first, count = c["FIRST_SIEVE_PRIME_INDEX"], c["DEVICE_SIEVE_PRIMES_DEFAULT"]
    words = bits // 32
    if bits % 32 or words % chunk_words:
        fail("DEVICE_SIEVE_BITS (%d) is no whole number of chunks of %d words"
             % (bits, chunk_words))
    if count <= first:
        fail("DEVICE_SIEVE_PRIMES_DEFAULT (%d) leaves no sieving prime after table index %d"
             % (count, first))
    chunks = words // chunk_words
    warps = (threads + WARP - 1) // WARP
    # The host's table indices first .. count - 1; it is ascending, so the
    # primes below the limit come first, as the kernel takes them.
    primes = odd_primes(count)[first:]
    small = [p for p in primes if p < limit]
    large = primes[len(small):]
    survive = 1.0
    for p in primes:
        survive *= 1 - 1 / p
    survivors = bits * survive

    def passes(items, lane):
        # Thread t takes items t, t + threads, ...
        return max(0, -(-(items - lane) // threads))

    lanes, slots = {}, {}
    # Thread t stores words t, t + threads, ...; lane 0 of a warp stores the most.
    lanes["init"] = words
    slots["init"] = WARP * sum(passes(words, WARP * w) for w in range(warps))
    # Every thread computes every small prime's first strike; thread t strikes
    # f + (t + m * threads) p, f uniform in [0, p), so for each m a share
    # clamp(bits - (t + m * threads) p, 0, p) / p of the f.
    lanes["small_setup"] = len(small) * threads
    slots["small_setup"] = len(small) * warps * WARP
    lanes["small_strike"] = sum(bits / p for p in small)
    total = 0.0
    for p in small:
        for w in range(warps):
            base = WARP * w * p
            m = 0
            while bits > base + m * threads * p:
                total += min(p, bits - base - m * threads * p) / p
                m += 1
    slots["small_strike"] = WARP * total
    # Thread t takes the large primes t, t + threads, ...: per pass the 32
    # lanes of a warp strike neighbouring primes, floor(bits / p) or one
    # more times (more with probability (bits mod p) / p), and the warp
    # runs for the lane that strikes most.
    lanes["large_setup"] = len(large)
    slots["large_setup"] = WARP * sum(passes(len(large), WARP * w) for w in range(warps))
    lanes["large_strike"] = sum(bits / p for p in large)
    total = 0.0
    for w in range(warps):
        for k in range(passes(len(large), WARP * w)):
            group = large[WARP * w + k * threads:][:WARP]
            group = group[:max(0, min(WARP, threads - WARP * w))]
            most = max(bits // p for p in group)
            none = 1.0
            for p in group:
                if bits // p == most:
                    none *= 1 - (bits % p) / p
            total += most + 1 - none
    slots["large_strike"] = WARP * total
    # A chunk gives thread t the words t * per_thread .. of its share.
    per_thread = -(-chunk_words // threads)
    share = [max(0, min(per_thread, chunk_words - t * per_thread)) for t in range(threads)]
    lanes["word"] = words
    slots["word"] = chunks * WARP * sum(share[WARP * w] for w in range(warps))
    # A word's survivors: Binomial(32, survive); the warp writes for the
    # lane with the most.
    lanes["write"] = survivors
    total = 0.0
    for w in range(warps):
        lane_shares = share[WARP * w:WARP * (w + 1)]
        for i in range(per_thread):
            total += binomial_max(sum(1 for n in lane_shares if n > i), 32, survive)
    slots["write"] = chunks * WARP * total
    # A round takes threads survivors; the segment's last takes what is
    # left, half a round on average.
    rounds = survivors / threads + 0.5
    lanes["rounds"] = rounds * threads
    slots["rounds"] = rounds * warps * WARP
    # After each chunk but the last, what the rounds left (uniform in
    # 0 .. threads - 1) moves to the list's start, one survivor per thread.
    lanes["move"] = (chunks - 1) * (threads - 1) / 2
    slots["move"] = (chunks - 1) * WARP * sum(-(-left // WARP) for left in range(threads)) / threads
    lanes["chunk"], slots["chunk"] = chunks * threads, chunks * warps * WARP
    lanes["rest"], slots["rest"] = threads, warps * WARP
    facts = {"primes": primes, "small": small, "large": large, "survive": survive,
             "survivors": survivors, "chunks": chunks, "strikes": sum(bits / p for p in primes),
             "first": first, "count": count, "bits": bits, "threads": threads,
             "chunk_words": chunk_words, "limit": limit,
             "warp_words": [share[WARP * w] for w in range(warps)]}
    return lanes, slots, facts


def sieve_per_survivor(parts, counts, facts):
    return sum(parts[k] * counts[k] for k, _ in SIEVE_PARTS) / facts["survivors"]


def kernel_per_candidate(result, highest, exponent):
    """Instructions per candidate of a factoring kernel: its steps for the
    exponent times the step, plus the rest of the kernel once."""
    steps = exponent.bit_length() - start_bits(exponent, highest - 1)
    rest = sum(result["setup"].values())
    return steps, rest, steps * result["step"] + rest


def print_sieve(arch, kernels, results, sieved, proxy, counts):
    lanes, slots, f = counts
    parts = proxy["parts"]
    print()
    print("Device sieve, %s. MODEL, not a measurement: SASS instructions per surviving candidate, "
          "the loops of" % arch)
    print("%s (gpu/%s: the sieve, its tester only counting) times how often they run."
          % (SIEVE_PROXY, proxy["unit"]))
    print("A segment of %d positions; %d sieving primes %d .. %d (table indices %d .. %d), the %d "
          "below %d"
          % (f["bits"], len(f["primes"]), f["primes"][0], f["primes"][-1], f["first"],
             f["count"] - 1, len(f["small"]), f["limit"]))
    print("struck by all %d threads, each larger one by one thread; %.0f strikes (sum of %d/p); "
          "%.4f of the positions" % (f["threads"], f["strikes"], f["bits"], f["survive"]))
    print("survive (product of 1 - 1/p), %.0f per segment, decoded in %d chunks of %d words."
          % (f["survivors"], f["chunks"], f["chunk_words"]))
    print("Assumed: first strikes uniform and independent, positions surviving independently; a "
          "warp issues for 32 lanes while")
    print("one needs a pass (slots); loops as they stand, the chunk's own code on its cheapest "
          "path; waits and memory left out.")
    print("passes: lanes that run the part per segment; slots: lanes of the warps that issue "
          "them; per survivor:")
    print("SASS per pass x slots / survivors.")
    row = "  %-34s %9s %12s %12s %12s"
    print(row % ("part", "SASS/pass", "passes", "slots", "per survivor"))
    for key, label in SIEVE_PARTS:
        print(row % (label, "%.1f" % parts[key] if isinstance(parts[key], float) else parts[key],
                     "%.0f" % lanes[key], "%.0f" % slots[key],
                     "%.1f" % (parts[key] * slots[key] / f["survivors"])))
    total = sieve_per_survivor(parts, slots, f)
    print("  sieve: %.0f instructions per surviving candidate (%.0f if the idle lanes of a warp "
          "cost nothing)" % (total, sieve_per_survivor(parts, lanes, f)))
    if parts["other"]:
        print("  (%d instructions in loops the model does not know are counted once in the rest)"
              % parts["other"])
    p = MODEL_EXPONENTS[0]
    print("Per factoring kernel, p=%d (%d bits; steps: those less the bits of the start power at "
          "its highest bit level):" % (p, p.bit_length()))
    print("candidate = steps x step + the rest of the kernel once; beside it the sieve per "
          "survivor from the proxy and from")
    print("the kernel's sieved twin (the same model from the twin's own sieve loops, with the "
          "proxy's rounds: the twin's")
    print("rounds are the kernel's test), each with its ratio to the candidate (goal: below a "
          "fifth).")
    row = "  %-16s %5s %5s %5s %9s  %5s %6s %4s  %5s %6s %4s"
    print(row % ("kernel", "steps", "step", "rest", "candidate", "proxy", "ratio", "<1/5", "twin",
                 "ratio", "<1/5"))
    for number, shown, function, lowest, highest in kernels:
        steps, rest, per = kernel_per_candidate(results[function], highest, p)
        own = sieve_per_survivor(dict(sieved[function]["parts"], rounds=parts["rounds"]), slots, f)
        print(row % (shown, steps, results[function]["step"], rest, per, "%.0f" % total,
                     "%.3f" % (total / per), "yes" if total < per / 5 else "no", "%.0f" % own,
                     "%.3f" % (own / per), "yes" if own < per / 5 else "no"))
    print("From ptxas -v: registers, stack bytes, spill bytes stored/loaded, static shared memory "
          "bytes; from the SASS: local loads/stores.")
    row = "  %-24s %9s %6s %7s %7s %7s"
    print(row % ("kernel", "registers", "stack", "spill", "smem", "LDL/STL"))
    usages = [(function + SIEVED_SUFFIX, sieved[function]["usage"], sieved[function]["local"])
              for _, _, function, _, _ in kernels] + [(SIEVE_PROXY, proxy["usage"], proxy["local"])]
    for name, u, local in usages:
        print(row % (name, u["registers"], u["stack"], "%d/%d" % u["spill"], u.get("smem", 0),
                     "%d/%d" % local))


# ---- occupancy and the strikes' bank conflicts ----

# The per-multiprocessor limits of the model's two architectures, from the
# table of limits per compute capability in NVIDIA's CUDA C++ Programming
# Guide (columns 8.9 and 12.0) and its section on shared memory for those
# compute capabilities (up to 100 KB of the unified data cache
# configurable as shared memory, 1 KB of it reserved by the driver for every
# resident block), and the allocation granularities of NVIDIA's occupancy
# calculator for those architectures (registers in units of 256 per warp,
# shared memory in units of 128 bytes). sm_120 is the GeForce RTX 5090 of
# CARDS (compute capability 12.0).
SM_LIMITS = {
    "sm_89": {"shared": 100 * 1024, "reserved": 1024, "shared_unit": 128, "registers": 65536,
              "register_unit": 256, "threads": 1536, "blocks": 24, "warps": 48},
    "sm_120": {"shared": 100 * 1024, "reserved": 1024, "shared_unit": 128, "registers": 65536,
               "register_unit": 256, "threads": 1536, "blocks": 32, "warps": 48},
}
SCHEDULERS = 4  # warp schedulers per multiprocessor on both

# Latency hiding, a model: the Programming Guide's "Multiprocessor Level"
# section counts 4 cycles for most arithmetic instructions of a dependent
# chain, so a scheduler that issues one instruction per cycle needs 4 warps
# whose next instruction is ready; the factoring arithmetic is carry chains
# (one instruction in flight per warp), so a scheduler with w warps issues at
# most w / 4 of its cycles.
ARITH_LATENCY = 4

# Shared memory: 32 banks of 4 bytes, one pass (wavefront) per cycle per
# multiprocessor; a warp's access to k distinct words of one bank takes k
# passes.
BANKS = 32


def resident_blocks(arch, threads, registers, shared):
    """Resident blocks per multiprocessor of a kernel with these threads per
    block, registers per thread and shared bytes per block, and which limit
    gives them."""
    lim = SM_LIMITS[arch]
    warps = -(-threads // WARP)
    per_warp = -(-registers * WARP // lim["register_unit"]) * lim["register_unit"]
    per_block = -(-(shared + lim["reserved"]) // lim["shared_unit"]) * lim["shared_unit"]
    limits = {"blocks": lim["blocks"], "threads": lim["threads"] // threads,
              "warps": lim["warps"] // warps,
              "registers": (lim["registers"] // per_warp) // warps if per_warp else lim["blocks"],
              "shared": lim["shared"] // per_block}
    blocks = min(limits.values())
    return blocks, [k for k, v in limits.items() if v == blocks]


def warp_conflict(words):
    """The passes of one warp's shared access to these words."""
    if not words:
        return 0
    banks = {}
    for w in set(words):
        banks[w % BANKS] = banks.get(w % BANKS, 0) + 1
    return max(banks.values())


def strike_conflicts(f, samples=8, seed=1):
    """The bank conflicts of the strikes, simulated warp by warp: per warp
    strike (one ATOMS of the warp), the passes the words its active lanes
    strike at once take. The small primes: thread t strikes first + (t + m *
    threads) p, with `samples` first strikes evenly spread over [0, p); the
    large ones: the 32 neighbouring primes of a warp's lanes, each from a
    random first strike, each lane's m-th strike at once. Per part the mean
    passes per warp strike, and the small prime with the most."""
    bits, threads = f["bits"], f["threads"]
    rng = random.Random(seed)
    small_passes = small_strikes = 0
    worst = (0.0, 0)
    for p in f["small"]:
        passes = strikes = 0
        for s in range(samples):
            first = s * p // samples
            for w in range(threads // WARP):
                m = 0
                while True:
                    xs = [first + (WARP * w + l + m * threads) * p for l in range(WARP)]
                    words = [x >> 5 for x in xs if x < bits]
                    if not words:
                        break
                    passes += warp_conflict(words)
                    strikes += 1
                    m += 1
        small_passes += passes
        small_strikes += strikes
        worst = max(worst, (passes / strikes, p))
    large_passes = large_strikes = 0
    large = f["large"]
    for w in range(threads // WARP):
        for k in range(-(-(len(large) - WARP * w) // threads)):
            group = large[WARP * w + k * threads:][:WARP]
            for _ in range(samples // 4 or 1):
                xs = [(rng.randrange(p), p) for p in group]
                m = 0
                while True:
                    words = [(x + m * p) >> 5 for x, p in xs if x + m * p < bits]
                    if not words:
                        break
                    large_passes += warp_conflict(words)
                    large_strikes += 1
                    m += 1
    return {"small": small_passes / small_strikes if small_strikes else 1.0,
            "small_worst": worst, "large": large_passes / large_strikes if large_strikes else 1.0}


def print_occupancy(archs, kernels, results, sieved, proxies, counts, conflicts):
    lanes, slots, f = counts
    p = MODEL_EXPONENTS[0]
    print()
    print("Occupancy and the strikes' bank conflicts. MODEL, not a measurement. Resident blocks per "
          "multiprocessor of each")
    print("sieved twin (and of the proxy) from its registers and static shared memory (+ 1 KiB "
          "reserved per block) against")
    print("the limits of SM_LIMITS (Programming Guide, 8.9 and 12.0); warps and occupancy (of "
          "48 warps) from them. The strike")
    print("factor: shared-memory passes per warp strike (%d banks of 4 bytes; a warp's distinct "
          "words in one bank take a pass" % BANKS)
    print("each), simulated over the default primes: %.2f for the %d small primes (struck by all "
          "threads; worst %.2f at p=%d)," % (conflicts["small"], len(f["small"]),
                                             conflicts["small_worst"][0],
                                             conflicts["small_worst"][1]))
    print("%.2f for the %d large ones (one per lane, first strikes random)."
          % (conflicts["large"], len(f["large"])))
    small_warp = slots["small_strike"] / WARP
    large_warp = slots["large_strike"] / WARP
    factor = ((small_warp * conflicts["small"] + large_warp * conflicts["large"])
              / (small_warp + large_warp))
    print("Per survivor: the kernel's arithmetic (steps x step + the rest once, p=%d, each class "
          "at its throughput, as" % p)
    print("above) plus the twin's sieve instructions at one issue slot each, the strikes' passes "
          "(%.2f a warp strike, one" % factor)
    print("pass a cycle) beside them; the arithmetic issues at min(1, warps per scheduler / %d) "
          "(a dependent chain of" % ARITH_LATENCY)
    print("%d-cycle instructions, the Guide's figure). rate: candidates per second of the card; "
          "plain: the same without" % ARITH_LATENCY)
    print("conflicts and at full latency hiding; hides: the latency in cycles that the "
          "resident warps hide (warps per")
    print("scheduler, one instruction in flight each).")
    row = "  %-7s %-24s %4s %6s %6s %-20s %5s %5s %5s %7s %9s %9s %7s"
    print(row % ("arch", "kernel", "regs", "stack", "smem", "blocks (limit)", "warps", "occ",
                 "hides", "strike", "rate", "plain", "change"))
    for arch in archs:
        if arch not in CARDS or arch not in SM_LIMITS:
            print("  (no card or limits of the model for %s)" % arch)
            continue
        card, cc_major, sms, clock = CARDS[arch]
        for number, shown, function, lowest, highest in kernels:
            twin = sieved[arch][function]
            u = twin["usage"]
            blocks, limit = resident_blocks(arch, f["threads"], u["registers"], u.get("smem", 0))
            warps = blocks * (f["threads"] // WARP)
            r = results[arch][function]
            steps = p.bit_length() - start_bits(p, highest - 1)
            arith = cycles_of(r["classes"], cc_major) * steps + cycles_of(r["setup"], cc_major)
            own = sieve_per_survivor(dict(twin["parts"], rounds=proxies[arch]["parts"]["rounds"]),
                                     slots, f)
            issue = own / ISSUE_PER_CLOCK
            strikes = (small_warp + large_warp) / f["survivors"]
            hiding = min(1.0, warps / SCHEDULERS / ARITH_LATENCY)
            cycles = arith / hiding + issue + strikes * factor
            plain = arith + issue + strikes
            rate, plain_rate = sms * clock / cycles, sms * clock / plain
            print(row % (arch, function + SIEVED_SUFFIX, u["registers"], u["stack"],
                         u.get("smem", 0), "%d (%s)" % (blocks, ",".join(limit)), warps,
                         "%.2f" % (warps / SM_LIMITS[arch]["warps"]), warps // SCHEDULERS,
                         "%.2f" % factor, "%.3g" % rate, "%.3g" % plain_rate,
                         "%+.1f%%" % (100 * (rate / plain_rate - 1))))
        u = proxies[arch]["usage"]
        blocks, limit = resident_blocks(arch, f["threads"], u["registers"], u.get("smem", 0))
        warps = blocks * (f["threads"] // WARP)
        print((row % (arch, SIEVE_PROXY, u["registers"], u["stack"], u.get("smem", 0),
                      "%d (%s)" % (blocks, ",".join(limit)), warps,
                      "%.2f" % (warps / SM_LIMITS[arch]["warps"]), warps // SCHEDULERS,
                      "%.2f" % factor, "", "", "")).rstrip())


# ---- the report ----

def arch_name(text):
    if re.fullmatch(r"\d+[a-z]?", text):
        text = "sm_" + text
    if not re.fullmatch(r"sm_\d+[a-z]?", text):
        raise argparse.ArgumentTypeError("not a real architecture like sm_89: %r" % text)
    return text


def compile_units(nvcc, cuobjdump, nvdisasm, arch, work):
    """Every kernel of the gpu/*.cu units compiled for arch, as
    (unit, symbol, ptxas usage, instructions), and per symbol the source
    line of each instruction."""
    units = sorted(f for f in os.listdir(os.path.join(TOP, "gpu")) if f.endswith(".cu"))
    if not units:
        fail("no gpu/*.cu units")
    compiled, lines = [], {}
    for unit in units:
        cubin = os.path.join(work, "%s.%s.cubin" % (unit[:-3], arch))
        usage = ptxas_usage(compile_unit(nvcc, os.path.join(TOP, "gpu", unit), arch, cubin))
        for symbol, instructions in sass_functions(cuobjdump, nvdisasm, cubin).items():
            compiled.append((unit, symbol, usage.get(symbol, {}), instructions))
        lines.update(sass_lines(nvdisasm, cubin))
    return compiled, lines


def find_kernel(compiled, function, arch, named_by):
    """The one compiled kernel of that function name, as (unit, symbol,
    usage, instructions); named_by says who wants it, for the message."""
    matches = [c for c in compiled if names_function(c[1], function)]
    if not matches:
        fail("%s names %s, but no gpu/*.cu unit defines a kernel of that name for %s"
             % (named_by, function, arch))
    if len(matches) > 1:
        fail("%s is defined twice: %s" % (function, " and ".join(
            "%s in %s" % (symbol, unit) for unit, symbol, _, _ in matches)))
    unit, symbol, usage, instructions = matches[0]
    if "registers" not in usage or "stack" not in usage:
        fail("ptxas -v reported no registers or stack for %s (%s) in %s" % (symbol, arch, unit))
    return matches[0]


def measure(nvcc, cuobjdump, nvdisasm, kernels, arch, work, warp_words, runs_cache):
    """Per function of the table: its ptxas usage, step cost and path model
    for arch; per function also the ptxas usage of its device-sieve twin
    <function>_sieved; and the sieve's model from its proxy kernel.
    runs_cache keeps each kernel's line runs per step across architectures."""
    compiled, lines = compile_units(nvcc, cuobjdump, nvdisasm, arch, work)
    results, sieved = {}, {}
    for number, shown, function, lowest, highest in kernels:
        unit, symbol, usage, instructions = find_kernel(
            compiled, function, arch, "the kernel table (kernel %d, %s)" % (number, shown))
        cost = step_cost(instructions)
        if cost is None:
            fail("%s (%s) in %s has no backward branch before its EXIT: its exponentiation "
                 "loop is not found" % (symbol, arch, unit))
        # A step whose only conditional branch is the loop's own runs whole.
        loop = cost["loop"]
        branches = [i for i in instructions
                    if loop[0] <= i[0] < loop[1] and opcode_base(i[1]) == "BRA" and i[3]]
        cost["path"], cost["even"] = float(cost["step"]), 0
        if branches:
            if function not in runs_cache:
                p = MODEL_EXPONENTS[0]
                runs_cache[function] = line_runs(
                    os.path.join(TOP, "gpu", unit), function, p, highest,
                    p.bit_length() - start_bits(p, highest - 1), work)
            try:
                cost["path"], cost["even"] = path_cost(instructions, loop, lines.get(symbol, {}),
                                                       runs_cache[function])
            except ModelError as e:
                fail("%s (%s): %s" % (symbol, arch, e))
        results[function] = dict(usage, **cost)
        # DEFINE_SIEVED_KERNEL gives every GPU kernel its twin.
        twin = find_kernel(compiled, function + SIEVED_SUFFIX, arch,
                           "DEFINE_SIEVED_KERNEL for %s (kernel %d)" % (function, number))
        # The twin's own sieve loops, to see that the proxy stands for them;
        # its rounds are the kernel's test, no part of the sieve.
        try:
            parts = sieve_sass(twin[3], twin[1], arch, warp_words)
        except ModelError as e:
            fail("the device sieve in %s: %s" % (function + SIEVED_SUFFIX, e))
        if twin[2].get("smem", 0) == 0:
            fail("ptxas -v reported no shared memory for %s (%s)" % (twin[1], arch))
        sieved[function] = {"usage": twin[2], "parts": parts, "local": local_accesses(twin[3])}
    unit, symbol, usage, instructions = find_kernel(
        compiled, SIEVE_PROXY, arch, "the device sieve's model (gpu/sieve_device_record.cu)")
    try:
        parts = sieve_sass(instructions, symbol, arch, warp_words)
    except ModelError as e:
        fail("the device sieve's model: %s" % e)
    proxy = {"unit": unit, "symbol": symbol, "usage": usage, "parts": parts,
             "local": local_accesses(instructions)}
    return results, sieved, proxy


def print_table(arch, release, kernels, results):
    print("%s (nvcc %d.%d, --fmad=false)" % (arch, release[0], release[1]))
    row = "  %-3s %-16s %-16s %9s %6s %7s %7s %5s %6s %5s %4s %4s %5s"
    print(row % ("#", "kernel", "function", "registers", "stack", "spill", "LDL/STL", "step",
                 "path", "IMAD", "mul", "BRA", "BSSY"))
    noted, even = [], []
    for number, shown, function in kernels:
        r = results[function]
        print(row % (number, shown, function, r["registers"], r["stack"], "%d/%d" % r["spill"],
                     "%d/%d" % r["local"], r["step"], "%.1f" % r["path"], r["IMAD"], r["mul"],
                     r["BRA"], r["BSSY"]))
        if r["calls"]:
            noted.append(function)
        if r["even"]:
            even.append("%s: %d conditional branches of the step split evenly (no line count "
                        "explains them)" % (function, r["even"]))
        if r["step_local"] != (0, 0):
            noted.append(function)
    for line in even:
        print("  " + line)
    for function in dict.fromkeys(noted):
        r = results[function]
        if r["calls"]:
            print("  %s: the step calls a subroutine whose instructions the step does not count"
                  % function)
        if r["step_local"] != (0, 0):
            print("  %s: the step itself loads/stores local memory %d/%d times"
                  % ((function,) + r["step_local"]))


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
    print("from the SASS: local loads/stores (LDL/STL) in the whole kernel; step: instructions "
          "of one step of the exponentiation")
    print("loop (counted as they stand, both sides of its branches); path: MODEL, the "
          "instructions a step runs on average,")
    print("each block of the step weighted by the probability of the C++ branches that lead to "
          "it, measured by gcov on the")
    print("CPU's copy of the kernel's arithmetic (random q at its highest bit level, p=%d); of "
          "the step IMAD (all forms)," % MODEL_EXPONENTS[0])
    print("mul (the IMADs that multiply: not .MOV, .IADD, .X or .SHL), BRA and BSSY.")
    constants = build_constants(nvcc)
    sieve_model = sieve_counts(constants)
    work = tempfile.mkdtemp(prefix="kernel_cost.")
    results, sieved, proxies, runs_cache = {}, {}, {}, {}
    try:
        for arch in archs:
            print()
            results[arch], sieved[arch], proxies[arch] = measure(
                nvcc, cuobjdump, nvdisasm, levels, arch, work, sieve_model[2]["warp_words"],
                runs_cache)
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
    for arch in archs:
        print_sieve(arch, levels, results[arch], sieved[arch], proxies[arch], sieve_model)
    print_occupancy(archs, levels, results, sieved, proxies, sieve_model,
                    strike_conflicts(sieve_model[2]))


if __name__ == "__main__":
    main()
