#!/usr/bin/env bash
# plovane-doctor desktop against a healthy desktop stand-in, the way an application team runs it
# in CI: median and slowest of RUNS whole runs (process start to exit), against the target of
# 2 seconds, and against a baseline measured in the same run: the two HTTP requests of the
# http-answers check made by curl (the doctor makes 16 connections in all, one at a time).
# Builds nothing: run `make build` (or cmake --build --preset default) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-15}
doctor="$build/bin/plovane-doctor"
standin="$build/bin/plovane-desktop-standin"
for program in "$doctor" "$standin"; do
  [[ -x "$program" ]] || { echo "doctor bench: $program is missing; build first"; exit 1; }
done

source tools/desktop-standin/start-standin.sh

tmp=$(mktemp -d /tmp/plovane-doctor-bench-XXXXXX)
cleanup() {
  stop_standin
  rm -rf "$tmp"
}
trap cleanup EXIT

start_standin "$standin" --data-dir "$tmp/data" || { echo "doctor bench: the stand-in did not start"; exit 1; }
http_port=$(standin_field httpPort)
token=$(standin_field token)

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

doctor_times=()
baseline_times=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  "$doctor" desktop --data-dir "$tmp/data" >/dev/null || { echo "doctor bench: a check failed"; exit 1; }
  doctor_times+=($(( $(now_ms) - start )))

  start=$(now_ms)
  for route in /version /extension/status; do
    curl -s -o /dev/null -H "X-Plovane-Bridge-Secret: $token" "http://127.0.0.1:$http_port$route"
  done
  baseline_times+=($(( $(now_ms) - start )))
done

doctor_median=$(printf '%s\n' "${doctor_times[@]}" | median)
doctor_max=$(printf '%s\n' "${doctor_times[@]}" | sort -n | tail -1)
baseline_median=$(printf '%s\n' "${baseline_times[@]}" | median)
echo "doctor desktop, healthy stand-in: median ${doctor_median} ms, slowest ${doctor_max} ms over $runs runs (target < 2000 ms)"
echo "baseline, two curl requests to the HTTP port: median ${baseline_median} ms"
awk -v d="$doctor_median" -v b="$baseline_median" 'BEGIN { if (b > 0) printf "ratio: %.1fx the baseline\n", d / b }'
(( doctor_max < 2000 )) || { echo "doctor bench: slower than 2 s"; exit 1; }
