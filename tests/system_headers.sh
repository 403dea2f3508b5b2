#!/usr/bin/env bash
# Only the platform layer talks to the operating system: no source of the
# program outside platform/ may include a header of one system's side
# (POSIX's or Windows'), so that the Windows build and the Linux builds
# compile the same host and device files. Prints each such include.
#   tests/system_headers.sh SOURCE_DIR
set -u
cd "$1" || exit 2
one_side='(unistd|fcntl|dirent|ucontext|signal|sched|poll|termios|dlfcn|pthread|strings|cpuid|io|direct|process|windows|winbase|winnt|intrin|ntdef|sys/[a-z_]+)\.h'
found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<${one_side}>" \
  --include='*.h' --include='*.cpp' --include='*.cu' host gpu params.h)
if [ -n "$found" ]; then
  echo "system headers of one side outside platform/:"
  echo "$found"
  exit 1
fi
echo "no system header of one side outside platform/"
