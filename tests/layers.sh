#!/usr/bin/env bash
# The layers depend one way only: a layer's source that includes a header of
# a layer above it must fail to build, for want of that header. Each
# argument is target:header; the last probe includes a header of its own
# layer and must build.
set -u
build_dir=$1
shift
status=0
count=$#
i=0
for probe in "$@"; do
  i=$((i + 1))
  target=${probe%%:*}
  header=${probe#*:}
  output=$(cmake --build "$build_dir" --target "$target" 2>&1)
  built=$?
  if [ "$i" -eq "$count" ]; then
    if [ $built -ne 0 ]; then
      echo "FAIL: $target (own layer, $header) does not build:"
      echo "$output"
      status=1
    fi
  elif [ $built -eq 0 ]; then
    echo "FAIL: $target builds although its layer must not see $header"
    status=1
  elif ! grep -q "$header: No such file or directory" <<<"$output"; then
    echo "FAIL: $target fails for another reason than the missing $header:"
    echo "$output"
    status=1
  fi
done
[ $status -eq 0 ] && echo "every layer sees only the layers below it"
exit $status
