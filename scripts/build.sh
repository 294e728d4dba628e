#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize]
#   default:     g++, Release (-O2 -g), warnings as errors, build/; the executable's debug
#                information is split off into build/kestrun/orvane-lumarel.debug; the tests' own
#                sources at -O1 -g1, which halves their compile time
#   --sanitize:  clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer, build-asan/, with
#                the libFuzzer targets of fuzz/ (their coverage instrumentation in every library);
#                the libraries at -O1, the tests' own sources at -O0, line tables only (enough for
#                the sanitizers' stack traces)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
if [[ "$mode" == "--sanitize" ]]; then
  dir="$root/build-asan"
  args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug
        -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only
        -DORVANE_SANITIZE=ON -DORVANE_FUZZ=ON -DORVANE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1
        -DORVANE_TEST_CXX_FLAGS=-O0)
else
  dir="$root/build"
  args=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" "-DORVANE_TEST_CXX_FLAGS=-O1;-g1")
fi
cmake -S "$root" -B "$dir" -G Ninja -DORVANE_WERROR=ON "${args[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
