#!/usr/bin/env bash
# Installs what is missing, builds, then runs the unit tests (CTest) and the black-box tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc 2>/dev/null || echo 2)")
# Debian's interpreter: it has the packaged pytest, h2 and selenium.
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/fakes tests/e2e "$@"
