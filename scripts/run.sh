#!/usr/bin/env bash
# Installs what is missing and builds. Without arguments: the demo (sample practice, local test
# cloud, one `orvane-lumarel run-once` against it, what the cloud received). With arguments: runs
# the connector with them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# == 0)); then
  exec "$root/scripts/demo.sh"
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
exec "$root/build/kestrun/orvane-lumarel" "$@"
