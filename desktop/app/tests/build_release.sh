#!/bin/sh
# Builds the release configuration's program (SWL_TESTING off) into a tree of
# its own, for the test that it carries none of the test builds' automation:
#
#   build_release.sh <source folder> <release tree> <test tree>
#
# The tree is configured as a packager's plain `cmake -S . -B build` is,
# without naming SWL_TESTING (any earlier value is dropped from its cache),
# and the configuration must then be the release one: the tests, the
# loopback addresses and the throw-away update key come only when asked for.
# Only the program's target is built. Its server addresses point at a
# loopback port where nothing listens, so its start reaches no other machine.
set -eu
source=$1 tree=$2 test_tree=$3

# The page's npm packages are the ones the test tree installed: a second
# `npm ci` would empty the shared node_modules under the page tests that run
# meanwhile. The test tree's stamp tells the release tree they are in place.
mkdir -p "$tree/ui"
if [ -f "$test_tree/ui/npm-ci.stamp" ] && [ ! -f "$tree/ui/npm-ci.stamp" ]; then
  cp -p "$test_tree/ui/npm-ci.stamp" "$tree/ui/npm-ci.stamp"
fi

# Compiled without optimisation, which takes a third less time. What the
# program holds and serves is settled by the preprocessor (SWL_TESTING);
# optimising only drops code, so no test hook is in the -O3 program that is
# not in this one, and it links the same libraries.
cmake -S "$source" -B "$tree" -U SWL_TESTING -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG" \
  -DSWL_SYNC_SERVER=https://127.0.0.1:9 -DSWL_DOWNLOAD_SERVER=https://127.0.0.1:9 >/dev/null
if ! grep -qx 'SWL_TESTING:BOOL=OFF' "$tree/CMakeCache.txt"; then
  echo "build_release.sh: a configuration that doesn't ask for the tests builds them (SWL_TESTING isn't OFF)" >&2
  exit 1
fi
cmake --build "$tree" --target stridewell -j"$(nproc)"
