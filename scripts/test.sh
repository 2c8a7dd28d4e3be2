#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# The same variables as build.sh choose the tree and the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
./scripts/build.sh
build_dir=${BUILD_DIR:-build}
if [[ "${IVY_SANITIZE:-}" == "tsan" ]]; then
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
fi
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --timeout 900

# Fuzzing, plain run only: every fuzz target for a bounded time (the sanitizer runs replay
# the saved inputs through the CTest tests fuzz.replay.*).
if [[ -z "${IVY_SANITIZE:-}" ]]; then
  ./scripts/fuzz.sh --quick
fi
