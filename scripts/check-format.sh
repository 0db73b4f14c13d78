#!/usr/bin/env bash
# Fails when a tracked C++ file is not as .clang-format lays it out, and
# says where. scripts/format.sh rewrites them so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/clang_format.sh

git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r "$CLANG_FORMAT" --dry-run -Werror
