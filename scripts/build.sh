#!/usr/bin/env bash
# Configures and builds one build tree.
#   BUILD_DIR     build tree (default: build)
#   IVY_SANITIZE  empty, asan or tsan
#   IVY_WERROR    ON (default) or OFF
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
sanitize=${IVY_SANITIZE:-}
bench=ON
[[ -n "$sanitize" ]] && bench=OFF
cmake -S . -B "$build_dir" -G Ninja \
  -DIVY_WERROR="${IVY_WERROR:-ON}" -DIVY_SANITIZE="$sanitize" -DIVY_BUILD_BENCH="$bench"
cmake --build "$build_dir" -j"$(nproc)"
