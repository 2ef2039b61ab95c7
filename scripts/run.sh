#!/usr/bin/env bash
# Sets everything up (packages, configure, build) and runs Kestrix.
# Arguments are handed to the program, e.g. scripts/run.sh http://127.0.0.1:8080/file.iso
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KESTRIX_BUILD_DIR:-build}"
scripts/setup.sh "$BUILD_DIR"
exec "$BUILD_DIR/kestrix-cli" "$@"
