#!/usr/bin/env bash
# Checks the fixed 32-bit byte layouts of the VQBaidu records with the MinGW cross compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
i686-w64-mingw32-g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -Ihostlibs/include tests/layout/baidu_layout_check.cpp
echo "layout: VQBaidu records match the 32-bit Windows layout"
