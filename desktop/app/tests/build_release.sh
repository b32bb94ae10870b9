#!/bin/sh
# Builds the release configuration's program (SWL_TESTING off) into a tree of
# its own, for the test that it carries none of the test builds' automation:
#
#   build_release.sh <source folder> <release tree> <test tree>
#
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

# The release configuration of scripts/appimage.sh, compiled without
# optimisation, which takes a third less time. What the program holds and
# serves is settled by the preprocessor (SWL_TESTING); optimising only drops
# code, so no test hook is in the -O3 program that is not in this one.
cmake -S "$source" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DSWL_TESTING=OFF \
  "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG" \
  -DSWL_SYNC_SERVER=https://127.0.0.1:9 -DSWL_DOWNLOAD_SERVER=https://127.0.0.1:9 >/dev/null
cmake --build "$tree" --target stridewell -j"$(nproc)"
