#!/usr/bin/env bash
# Installs what is missing, builds, registers the host to run without the service
# manager and runs it in the foreground. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
IVY_WERROR=OFF ./scripts/build.sh
./build/IVYClientHost -RegServer
exec ./build/IVYClientHost "$@"
