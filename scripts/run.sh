#!/usr/bin/env bash
# Builds the program with the release configuration and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSWL_TESTING=OFF >/dev/null
cmake --build build-release -j"$(nproc)"
if [ -x build-release/desktop/stridewell ]; then
  exec build-release/desktop/stridewell "$@"
fi
echo "The desktop program itself is not built yet: this builds the sync engine, the application shell and the page it will show." >&2
