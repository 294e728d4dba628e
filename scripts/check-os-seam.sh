#!/usr/bin/env bash
# Only platform/src/ talks to the operating system: fails (exit 1, listing the lines) when a tracked
# .cpp or .h outside it includes a POSIX or Win32 system header or takes a path's native form.
# Tests (with their shared helpers in platform/tests/support/), benchmarks and fuzzers may.
set -euo pipefail
cd "$(dirname "$0")/.."

headers='unistd|fcntl|termios|dirent|spawn|poll|pwd|grp|syslog|signal|dlfcn|pthread|windows|winbase|winternl|io'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(($headers)\.h|sys/[^>]*)>|\.native\(\)"

found=$(git ls-files -- '*.cpp' '*.h' |
  grep -v -e '^platform/src/' -e '/tests/' -e '^bench/' -e '^fuzz/' -e '/fuzz/' |
  { xargs -r grep -nE "$pattern" || true; })
if [[ -n "$found" ]]; then
  echo "operating-system calls outside platform/src/:"
  echo "$found"
  exit 1
fi
echo "os seam: clean"
