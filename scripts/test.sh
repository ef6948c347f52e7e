#!/usr/bin/env bash
# Installs the dependencies, builds KELPAR and runs every test.
# With "sanitize" as argument it does the same under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
