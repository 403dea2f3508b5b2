#!/usr/bin/env python3
"""Flattens the kernel units into the one OpenCL C text that the OpenCL build
embeds and a device's driver compiles at run time.

Each entry file (default: the GPU kernel units) is copied with every
`#include "gpu/..."` and `#include "params.h"` replaced by that file's text,
recursively, each file once (the include guards stay, so a second inclusion
would be empty anyway; a driver's compiler has no file system of ours).
Nothing else is dropped: a system include the OpenCL text must not see is
guarded by `#ifndef __OPENCL_C_VERSION__` in the source itself, and so is
every other include of the project that only the C++ passes read. Those
stay as they are, not inlined: the driver's preprocessor skips them, and a
header first met there would otherwise be missing where OpenCL C includes it
later. A `#line` before each file's text and after each inlined file keeps
the driver's messages pointing at the sources.

    python3 tools/opencl_text.py [--root DIR] [--text OUT.cl] [--cpp OUT.cpp] [ENTRY ...]

--root is the source root of the includes (default: the repository);
--text writes the text, --cpp a C++ source that defines
`extern const char opencl_program_text[]` and
`extern const unsigned long opencl_program_text_size` (the text's length
without the final NUL). The literal is split into chunks below 16 KiB, the
limit of one literal that compilers may hold to.
"""
import argparse
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_ENTRIES = ["gpu/tf_72bit.cu", "gpu/tf_96bit.cu", "gpu/tf_barrett96.cu",
                   "gpu/sieve_device_first.cu", "gpu/sieve_device_record.cu"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:gpu/[^"]+)|params\.h)"\s*(?://.*)?$')
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")
OPENCL = "__OPENCL_C_VERSION__"
HOST_ONLY = (re.compile(r"^\s*!\s*defined\s*\(?\s*%s\s*\)?\s*$" % OPENCL))


def region_kind(directive, rest):
    """What an opening directive says of its region: "host" (OpenCL C skips
    it), "opencl" (only OpenCL C reads it) or None (it depends on more)."""
    rest = rest.split("//")[0].strip()
    if directive == "ifndef" and rest == OPENCL:
        return "host"
    if directive == "ifdef" and rest == OPENCL:
        return "opencl"
    if directive == "if" and HOST_ONLY.match(rest):
        return "host"
    return None
CHUNK_BYTES = 12000


def flatten(root, entries):
    """The entries' text with the project's includes inlined once each."""
    done = set()
    out = []

    def inline(rel, stack):
        path = os.path.normpath(os.path.join(root, rel))
        if path in done:
            return
        if path in stack:
            raise SystemExit("opencl_text: %s includes itself" % rel)
        if not os.path.isfile(path):
            raise SystemExit("opencl_text: no file %s under %s" % (rel, root))
        done.add(path)
        out.append('#line 1 "%s"\n' % rel)
        with open(path) as f:
            lines = f.read().splitlines()
        regions = []  # per open conditional: its kind, see region_kind
        for number, line in enumerate(lines, 1):
            d = DIRECTIVE.match(line)
            if d:
                directive, rest = d.group(1), d.group(2)
                if directive in ("if", "ifdef", "ifndef"):
                    regions.append(region_kind(directive, rest))
                elif directive == "else" and regions:
                    flip = {"host": "opencl", "opencl": "host"}
                    regions[-1] = flip.get(regions[-1])
                elif directive == "elif" and regions:
                    regions[-1] = None
                elif directive == "endif" and regions:
                    regions.pop()
            m = INCLUDE.match(line)
            if m and "host" not in regions:
                inline(m.group(1), stack + [path])
                out.append('#line %d "%s"\n' % (number + 1, rel))
            else:
                out.append(line + "\n")

    for entry in entries:
        inline(entry, [])
    return "".join(out)


def c_literal_chunks(text):
    """The text as C string literals of at most CHUNK_BYTES characters each
    (before escaping), split at line ends where possible."""
    chunks, current = [], ""
    for line in text.splitlines(True):
        while len(line) > CHUNK_BYTES:
            chunks.append(line[:CHUNK_BYTES])
            line = line[CHUNK_BYTES:]
        if len(current) + len(line) > CHUNK_BYTES:
            chunks.append(current)
            current = ""
        current += line
    if current:
        chunks.append(current)
    literals = []
    for chunk in chunks:
        escaped = []
        for ch in chunk:
            if ch == "\\":
                escaped.append("\\\\")
            elif ch == '"':
                escaped.append('\\"')
            elif ch == "\n":
                escaped.append("\\n")
            elif ch == "\t":
                escaped.append("\\t")
            elif ch == "?":
                escaped.append("\\?")  # no trigraphs
            elif ord(ch) < 32 or ord(ch) > 126:
                escaped.append("\\%03o" % ord(ch))
            else:
                escaped.append(ch)
        literals.append('"%s"' % "".join(escaped))
    return literals


def cpp_source(text, entries):
    body = "\n".join(literals for literals in c_literal_chunks(text))
    # One array from adjacent literals: the compiler joins them into one
    # object, while each literal stays below the limit.
    return ("// The OpenCL C text of the kernels, written by tools/opencl_text.py from\n"
            "// %s.\n"
            "extern const char opencl_program_text[];\n"
            "extern const unsigned long opencl_program_text_size;\n"
            "const char opencl_program_text[] =\n%s;\n"
            "const unsigned long opencl_program_text_size = sizeof(opencl_program_text) - 1;\n"
            % (", ".join(entries), body))


def write_if_changed(path, content):
    # An unchanged output keeps its time, so the build does not recompile it.
    if os.path.isfile(path):
        with open(path) as f:
            if f.read() == content:
                return
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    with open(path, "w") as f:
        f.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=TOP, help="source root of the includes")
    parser.add_argument("--text", help="write the OpenCL C text here")
    parser.add_argument("--cpp", help="write a C++ source defining opencl_program_text here")
    parser.add_argument("entries", nargs="*", help="entry files relative to the root")
    args = parser.parse_args()
    entries = args.entries or DEFAULT_ENTRIES
    text = flatten(args.root, entries)
    if not args.text and not args.cpp:
        sys.stdout.write(text)
    if args.text:
        write_if_changed(args.text, text)
    if args.cpp:
        write_if_changed(args.cpp, cpp_source(text, entries))


if __name__ == "__main__":
    main()
