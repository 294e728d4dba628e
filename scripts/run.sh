#!/usr/bin/env bash
# Installs what is missing, builds and runs the connector with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
exec "$root/build/kestrun/orvane-lumarel" "$@"
