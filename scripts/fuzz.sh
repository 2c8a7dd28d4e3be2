#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer + UBSan) in their
# own tree and runs each one for a bounded time over its seed corpus.
#
#   scripts/fuzz.sh [--quick | --seconds N] [--jobs N] [target ...]
#
#   --quick       20 s per target (what the test command runs)
#   --seconds N   N s per target (default 300)
#   target        names such as http_request (default: every target built)
#
#   FUZZ_BUILD_DIR  the build tree (default: build-fuzz)
#
# New inputs that grow coverage collect in <tree>/corpus/<target>/ (kept between runs); the
# seeds in tests/fuzz/corpus/<target>/ are read only. A crash, leak, sanitizer report or
# time-out is saved as <tree>/findings/<target>/crash-... (or leak-, timeout-, oom-); the
# script then fails. To keep a finding as a regression case once fixed, copy it into
# tests/fuzz/corpus/<target>/: every ordinary build replays that folder as the CTest test
# fuzz.replay.<target>. Reproduce one: <tree>/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
targets=()
while (($#)); do
  case "$1" in
    --quick) seconds=20 ;;
    --seconds) seconds="$2"; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
  -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
  -DIVY_FUZZ=ON -DIVY_WERROR=OFF -DIVY_SANITIZE= -DIVY_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target fuzz_targets -j"$(nproc)"

if ((${#targets[@]} == 0)); then
  for bin in "$build_dir"/fuzz_*; do
    [[ -x "$bin" ]] && targets+=("${bin##*/fuzz_}")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets were built" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  bin="$build_dir/fuzz_$target"
  seeds="tests/fuzz/corpus/$target"
  [[ -x "$bin" ]] || { echo "fuzz.sh: no target $target" >&2; failed+=("$target"); continue; }
  work="$build_dir/corpus/$target"
  findings="$build_dir/findings/$target"
  mkdir -p "$work" "$findings"
  dict=()
  [[ -f "tests/fuzz/$target.dict" ]] && dict=(-dict="tests/fuzz/$target.dict")
  echo "== fuzz $target for ${seconds} s"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$findings/" "${dict[@]}" "$work" "$seeds" >"$build_dir/fuzz-$target.log" 2>&1; then
    grep -E "^stat::(number_of_executed_units|new_units_added|peak_rss_mb)" "$build_dir/fuzz-$target.log" | tr '\n' ' '
    echo
  else
    echo "fuzz.sh: $target FOUND A PROBLEM; the input is in $findings/ and the report in $build_dir/fuzz-$target.log:"
    grep -E "ERROR|SUMMARY|invariant|Test unit written" "$build_dir/fuzz-$target.log" | head -20
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran ${seconds} s each without findings"
