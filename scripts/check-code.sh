#!/usr/bin/env bash
# Code hygiene: every C and C++ file must be formatted as .clang-format says, and
# the library's sources (src/ and host/) must pass the checks of .clang-tidy,
# which turns every finding into an error. Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
echo "clang-format: ${#files[@]} files"
clang-format --dry-run --Werror "${files[@]}"

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# Only the compile commands are needed: nothing is generated before compiling.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_BUILD_TESTS=OFF -DZOR_INSTALL=OFF > /dev/null
echo "clang-tidy: src/ and host/"
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "$PWD/(src|host)/.*\\.cpp$" > "$build/tidy.log" 2>&1 || {
  grep -E "(warning|error):" "$build/tidy.log" || cat "$build/tidy.log"
  exit 1
}
echo "code checks: clean"
