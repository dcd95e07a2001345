#!/usr/bin/env bash
# check-format.sh [--fix]: every C++ file of the project follows .clang-format; without
# --fix it only reports the files that drift and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc' | grep -v '_data\.inc$')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${files[@]}"
