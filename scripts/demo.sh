#!/usr/bin/env bash
# Builds, writes a synthetic ZI-Zir practice into a temporary directory, starts the local test cloud
# on a free loopback port and prints what the cloud received.
#   scripts/demo.sh [--keep] [--books N] [--appointments-per-book N] [--patients N]
#     --keep   leave the test cloud running at the end (its pid and URL are printed)
# Environment: DEMO_DIR (work directory, default a new temporary one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cloud_dir="$root/kestrun/tests/cloud"
keep=0
sample_args=(--books 5 --appointments-per-book 40 --patients 200)
while (($#)); do
  case "$1" in
    --keep) keep=1; shift ;;
    --books | --appointments-per-book | --patients) sample_args+=("$1" "$2"); shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null

work=${DEMO_DIR:-$(mktemp -d -t lumarel-demo-XXXXXX)}
data="$work/zi-zir"
state="$work/cloud"
mkdir -p "$work"
/usr/bin/python3 "$cloud_dir/sample_practice.py" "$data" "${sample_args[@]}"

# The cloud asks for the coming year of appointments, the first 50 patients, the first five new
# patients and the first ten record numbers of every book.
/usr/bin/python3 - "$work/cloud-config.json" <<'EOF'
import datetime, json, sys
today = datetime.date.today()
config = {
    "from_date": (today - datetime.timedelta(days=30)).isoformat(),
    "to_date": (today + datetime.timedelta(days=365)).isoformat(),
    "patnr_whitelist": list(range(1, 51)),
    "tmp_patnr_whitelist": [f"N{n}" for n in range(1, 6)],
    "read_recno_white_list": [{"tb": tb, "recno": list(range(1, 11))} for tb in range(1, 100)],
}
with open(sys.argv[1], "w", encoding="utf-8") as out:
    json.dump(config, out, indent=1)
EOF

rm -f "$state/server.json"
/usr/bin/python3 "$cloud_dir/test_cloud.py" serve --state-dir "$state" --config "$work/cloud-config.json" \
  --hash-tool "$root/build/kestrun/tests/cloud/orvane-test-content-hash" >"$work/cloud.log" 2>&1 &
cloud_pid=$!
stop_cloud() { kill "$cloud_pid" 2>/dev/null || true; }
((keep)) || trap stop_cloud EXIT
for _ in $(seq 100); do
  [[ -f "$state/server.json" ]] && break
  kill -0 "$cloud_pid" 2>/dev/null || { cat "$work/cloud.log" >&2; exit 1; }
  sleep 0.1
done
base_url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base_url"])' "$state/server.json")
echo "ZI-Zir data:  $data"
echo "test cloud:   $base_url (pid $cloud_pid, state and request log in $state)"

# One sync run against the test cloud, with tokens signed by the development key (accepted only by
# builds that carry the development public key). Its cache lives in the work directory.
auth_token=$("$root/scripts/sign-token.sh" \
  '{"installation_id":1,"medical_practice_id":1,"customer_name":"Demo Praxis","session_key":"demo-session"}')
base_url_token=$("$root/scripts/sign-token.sh" "{\"base_url\":\"$base_url\"}")
HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" "$root/build/kestrun/orvane-lumarel" run-once \
  --auth-token "$auth_token" --service-base-url-token "$base_url_token" --zi-zir-data-path "$data"

/usr/bin/python3 "$cloud_dir/test_cloud.py" summary --state-dir "$state"
if ((keep)); then
  echo "the test cloud keeps running; stop it with: kill $cloud_pid"
fi
