#!/usr/bin/env bash
# Builds the program with the release configuration and starts it; its
# arguments (such as --hidden) are passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSWL_TESTING=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target stridewell
exec build-release/desktop/stridewell "$@"
