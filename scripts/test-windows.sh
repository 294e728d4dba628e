#!/usr/bin/env bash
# The Windows build, tested under Wine: the third-party prefix (cached by
# scripts/build-windows-prefix.sh), orvane-lumarel.exe and the Windows test executables, built with
# mingw-w64 into build-windows/ (or --build-dir), then the executable's --help and --version and the unit tests
# (ctest, each test program under wine64) in a Wine prefix of its own. A lean build: no
# benchmarks, no debug information. Everything is built at one -O level: with mingw-w64's g++,
# test objects at -O1 linked with libraries at -O2 computed wrong results (an inline function's
# copy of one level replaced the other's, whose callers had been compiled against it).
#
#   scripts/test-windows.sh [--jobs N] [--prefix-jobs N] [--build-dir DIR] [-- <ctest arguments>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
prefix_jobs=$(nproc)
build="$root/build-windows"
ctest_args=()
while (($#)); do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --prefix-jobs) prefix_jobs="$2"; shift 2 ;;
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [--jobs N] [--prefix-jobs N] [--build-dir DIR] [-- <ctest arguments>]" >&2
       exit 2 ;;
  esac
done

prefix=$("$root/scripts/build-windows-prefix.sh" --jobs "$prefix_jobs" | tail -n1)
wine=/usr/lib/wine/wine64

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DORVANE_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DORVANE_WERROR=ON -DORVANE_BUILD_BENCH=OFF >/dev/null
# Test discovery runs each test program under Wine: the Wine prefix must exist first.
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  "$wine" wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
fi
cmake --build "$build" -j"$jobs"

exe="$build/kestrun/orvane-lumarel.exe"
"$wine" "$exe" --help
"$wine" "$exe" --version
# A test that hangs under Wine ends at two minutes rather than ctest's default of 25.
ctest --test-dir "$build" -j"$jobs" --timeout 120 --output-on-failure "${ctest_args[@]}"
