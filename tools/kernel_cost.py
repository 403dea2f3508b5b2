#!/usr/bin/env python3
"""Prints, for each GPU kernel compiled for one architecture (default sm_89),
its register count, its stack (local memory) size and the number of SASS
instructions of one step of its exponentiation loop: a way to compare the
kernels' GPU cost without a GPU.

The step is taken as the body of the kernel's last backward branch, which is
the loop over the exponent's low bits (the set-up's loops come before it).

Needs nvcc, and cuobjdump, which the CUDA toolkit here lacks: the script
installs the PyPI package nvidia-cuda-cuobjdump when it cannot find one, and
says so when that fails.

    python3 tools/kernel_cost.py [sm_89]
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNITS = [
    ("zebul_71", "gpu/tf_72bit.cu", []),
    ("zebul_75", "gpu/tf_96bit.cu", ["-DTF_96BIT_KERNEL=75"]),
    ("zebul_95", "gpu/tf_96bit.cu", ["-DTF_96BIT_KERNEL=95"]),
    ("zebul_barrett79", "gpu/tf_barrett96.cu", []),
    ("zebul_barrett92", "gpu/tf_barrett96.cu", []),
]


def find_tool(name):
    path = shutil.which(name) or (os.path.exists("/usr/local/cuda/bin/" + name) and "/usr/local/cuda/bin/" + name)
    if path:
        return path
    for hit in glob.glob(os.path.join(sys.prefix, "lib", "python*", "site-packages", "nvidia", "*", "bin", name)):
        return hit
    return None


def cuobjdump():
    tool = find_tool("cuobjdump")
    if tool:
        return tool
    print("cuobjdump not found; installing nvidia-cuda-cuobjdump from PyPI", file=sys.stderr)
    subprocess.call([sys.executable, "-m", "pip", "install", "-q", "nvidia-cuda-cuobjdump"])
    tool = find_tool("cuobjdump")
    if not tool:
        sys.exit("cuobjdump is not available (pip install nvidia-cuda-cuobjdump failed)")
    return tool


def main():
    arch = sys.argv[1] if len(sys.argv) > 1 else "sm_89"
    nvcc = find_tool("nvcc")
    if not nvcc:
        sys.exit("nvcc not found")
    dump = cuobjdump()
    work = tempfile.mkdtemp()
    print("%-16s %9s %7s %12s" % ("kernel", "registers", "stack", "step (SASS)"))
    for kernel, unit, defines in UNITS:
        cubin = os.path.join(work, kernel + ".cubin")
        info = subprocess.run([nvcc, "-std=c++17", "-I" + TOP, "-DTOVRIK_CUDA", "-arch=" + arch, "-cubin",
                               "-Xptxas", "-v", "-x", "cu", os.path.join(TOP, unit), "-o", cubin] + defines,
                              capture_output=True, text=True)
        if info.returncode != 0:
            sys.exit(info.stderr)
        # ptxas reports each function of the unit; take this kernel's lines.
        registers = stack = "?"
        lines = info.stderr.splitlines()
        for i, line in enumerate(lines):
            if "Function properties for" in line and kernel in line:
                for follow in lines[i + 1:i + 4]:
                    m = re.search(r"Used (\d+) registers", follow)
                    if m:
                        registers = m.group(1)
                    m = re.search(r"(\d+) bytes (?:cumulative stack|stack frame)", follow)
                    if m:
                        stack = m.group(1)
        sass = subprocess.run([dump, "-sass", cubin], capture_output=True, text=True).stdout
        # The section of this kernel (mangled name) only.
        sections = re.split(r"\n\s*Function : ", sass)
        sass = next((x for x in sections if re.match(r"_Z\d+" + kernel + r"\b|_Z\d+" + kernel + r"j", x)), "")
        addresses = [int(a, 16) for a in re.findall(r"/\*([0-9a-f]{4,})\*/\s+\S", sass)]
        loops = [(int(target, 16), int(at, 16))
                 for at, target in re.findall(r"/\*([0-9a-f]{4,})\*/\s+(?:@!?P\d\s+)?BRA\s+0x([0-9a-f]+)", sass)
                 if int(target, 16) < int(at, 16)]
        step = "?"
        if loops:
            start, end = loops[-1]
            step = str(sum(1 for a in addresses if start <= a <= end))
        print("%-16s %9s %7s %12s" % (kernel, registers, stack, step))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
