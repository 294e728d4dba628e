#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ (built by scripts/build.sh --sanitize into build-asan/).
# Usage: scripts/fuzz.sh [--seconds N] [--jobs J] [--work DIR] [target ...]
#   --seconds N  run each target N seconds (default 15: the short run of CI)
#   --jobs J     run J targets at a time (default 2)
#   --work DIR   keep the grown corpora and any findings in DIR (default: a temporary directory,
#                removed afterwards unless something was found); a long local run passes a DIR so
#                a later run goes on from where it stopped
#   target       names as in fuzz/ (sync_dbf, cdx_reader, ...); default all
# Every input runs under a memory limit and a time limit, so that a parser that allocates or spins
# far beyond its input's size counts as a finding, like a crash. Prints the executions per target;
# exits 1 when any target found something (its input lies under DIR/<target>/findings/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-asan"
seconds=15
jobs=2
work=""
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi
keep_work=1
if [[ -z "$work" ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-fuzz.XXXXXX")
  keep_work=0
fi
mkdir -p "$work"

# The dictionary of each target that has one.
dictionary() {
  case "$1" in
    sync_dbf | dbf_table) echo "$root/fuzz/dbf.dict" ;;
    cdx_reader | key_expression) echo "$root/fuzz/key_expression.dict" ;;
    booking_request | dsrequest_metadata | run_config | jwt) echo "$root/fuzz/json.dict" ;;
  esac
}

# Limits: 2 GiB of resident memory for the whole process (ASan's own share included), no single
# allocation above 256 MiB (inputs stay below 64 KiB, so that is far beyond any input), 10 s per
# input.
run_one() {
  local name=$1 binary="$build/fuzz/fuzz_$1"
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/findings"
  local args=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10
              -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/findings/")
  local dict
  dict=$(dictionary "$name")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" "${args[@]}" "$dir/corpus" "$root/fuzz/corpus/$name" >"$dir/log" 2>&1 || true
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if compgen -G "$dir/findings/*" >/dev/null; then
    echo "$name: FOUND after ${runs:-?} executions: $(ls "$dir/findings" | tr '\n' ' ')"
    grep -m1 -E "ERROR|SUMMARY|runtime error" "$dir/log" || true
    return 1
  fi
  if [[ -z "$runs" ]]; then
    echo "$name: did not run"
    tail -5 "$dir/log"
    return 1
  fi
  echo "$name: ${runs} executions in ${seconds} s, corpus $(ls "$dir/corpus" | wc -l) inputs"
}

for name in "${targets[@]}"; do
  [[ -x "$build/fuzz/fuzz_$name" ]] || { echo "no $build/fuzz/fuzz_$name: run scripts/build.sh --sanitize" >&2; exit 2; }
done

failed=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [[ ${#pids[@]} -ge $jobs ]]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done

if [[ $failed -ne 0 ]]; then
  echo "findings and logs kept in $work"
  exit 1
fi
[[ $keep_work -eq 0 ]] && rm -rf "$work"
exit 0
