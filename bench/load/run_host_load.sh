#!/bin/sh
# Holds the real host under the load test's traffic for longer than the test command does
# and prints its figures (requests answered per kind, errors, the service's resident memory
# and thread count at idle, before and after). Binds 10086 and 10087.
# Usage: bench/load/run_host_load.sh [build directory] [seconds]
set -eu
build=${1:-build}
seconds=${2:-120}
exec "$build/host_load_test" --seconds "$seconds"
