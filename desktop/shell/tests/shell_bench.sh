#!/bin/sh
# Runs the shell benchmark a few times, each in a display of its own.
#   desktop/shell/tests/shell_bench.sh <path to shell_bench> [runs] [--growth] [--mappings]
set -eu
here=$(dirname "$0")
bench=${1:?path to the shell_bench program}
runs=${2:-5}
shift $(( $# < 2 ? $# : 2 ))
i=1
while [ "$i" -le "$runs" ]; do
  echo "run $i"
  "$here/with_display.sh" "$bench" "$@" 2>/dev/null
  i=$((i + 1))
done
