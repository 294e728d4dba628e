#!/usr/bin/env bash
# The Windows build, tested under Wine: the third-party prefix (cached by
# scripts/build-windows-prefix.sh), orvane-lumarel.exe and the Windows test executables, built with
# mingw-w64 into build-windows/ (or --build-dir), then the executable's --help and --version and the unit tests
# (ctest, each test program under wine64 through scripts/wine-test-run.py, which tells Wine's own
# failures from the program's) in a Wine prefix of its own. A lean build: no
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
wineserver=/usr/lib/wine/wineserver

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DORVANE_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DORVANE_WERROR=ON -DORVANE_BUILD_BENCH=OFF >/dev/null
# Test discovery runs each test program under Wine: the Wine prefix must exist first.
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi
# One wineserver, and with it one set of Wine's services, for the whole build and test run. Left to
# itself the server ends a few seconds after the prefix's last process and the next test start
# brings a new one up, with its services: slower, and a start that meets a server on its way out
# fails before the test program runs. Its output goes nowhere, so that no pipe is held open by it.
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w
"$wineserver" -p >/dev/null 2>&1
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
cmake --build "$build" -j"$jobs"

exe="$build/kestrun/orvane-lumarel.exe"
/usr/bin/python3 "$root/scripts/wine-test-run.py" "$wine" "$exe" --help
/usr/bin/python3 "$root/scripts/wine-test-run.py" "$wine" "$exe" --version
# A test that hangs under Wine ends at two minutes rather than ctest's default of 25.
status=0
ctest --test-dir "$build" -j"$jobs" --timeout 120 --output-on-failure "${ctest_args[@]}" || status=$?
# What the runner and the service round trip did about Wine shows in the log also for tests that
# passed, whose output ctest keeps to itself.
events=$(grep -h -E '^(wine-test-run|service_round_trip):' "$build/Testing/Temporary/LastTest.log" \
  2>/dev/null || true)
if [[ -n "$events" ]]; then
  echo "Wine's own failures met in this run, and what was done about them:"
  echo "$events"
fi
exit "$status"
