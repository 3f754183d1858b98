#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check_format: clang-format is not installed" >&2; exit 1; }
git ls-files '*.c' '*.cpp' '*.h' ':!:*fuzz_corpus/*' | xargs clang-format --dry-run --Werror
echo "format check: clean"
