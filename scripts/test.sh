#!/usr/bin/env bash
# Builds and runs every test: the normal build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, each fuzz target for a
# short fixed time, the Debian package installed on a clean system, and the
# Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== Linux build and tests" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== the same tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

if [ -f scripts/fuzz.sh ]; then
  echo "== fuzz targets, ${QM_FUZZ_SECONDS:-20} s each" >&2
  bash scripts/fuzz.sh "${QM_FUZZ_SECONDS:-20}"
fi

echo "== the Debian package, installed on a clean Debian 12" >&2
bash scripts/test-package.sh

echo "== Windows build, tests under Wine, the Windows zip" >&2
bash scripts/test-windows.sh
