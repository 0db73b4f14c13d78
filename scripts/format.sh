#!/usr/bin/env bash
# Lays out every tracked C++ file as .clang-format says, in place.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/clang_format.sh

git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r "$CLANG_FORMAT" -i
