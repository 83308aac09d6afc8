#!/usr/bin/env bash
# Safari handler: one /version round trip through the bridge against the same exchange made on
# raw sockets (bench/safari_raw_exchange.c) in interleaved rounds, with curl for scale, against
# the same desktop stand-in; and completions per second with 50 messages in flight.
# Builds nothing: run `make build` (or cmake --build --preset default) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
count=${COUNT:-300}
for needed in "$build/bin/plovane-desktop-standin" "$build/bin/PlovaneSafari" "$build/bench/safari_bench"; do
  [[ -x "$needed" ]] || { echo "safari bench: $needed is missing; build first"; exit 1; }
done
command -v curl >/dev/null || { echo "safari bench: curl is missing"; exit 1; }

source tools/desktop-standin/start-standin.sh

tmp=$(mktemp -d /tmp/plovane-safari-bench-XXXXXX)
cleanup() {
  stop_standin
  rm -rf "$tmp"
}
trap cleanup EXIT
home="$tmp/home"
data="$home/Library/Application Support/Plovane"
mkdir -p "$data"
start_standin "$build/bin/plovane-desktop-standin" --data-dir "$data" --token benchtoken ||
  { echo "safari bench: the stand-in did not start"; exit 1; }
port=$(standin_field httpPort)

# curl: the same GET with the same four headers, one connection per request as the bridge makes.
curl_one() {
  curl -s -o /dev/null -w '%{time_total}\n' \
    -H 'Content-Type: application/json' -H 'X-Plovane-Extension: hbkdmcaofpgnielhjcbadkmfoepgnlia' \
    -H 'X-Plovane-Request: 1' -H 'X-Plovane-Bridge-Secret: benchtoken' "http://127.0.0.1:$port/version"
}
curl_us=$(for _ in $(seq "$count"); do curl_one; done | sort -g | awk '{a[NR]=$1} END {printf "%.1f", a[int(NR/2)+1]*1e6}')
start=$(date +%s%N)
for _ in $(seq 50); do curl_one >/dev/null; done
curl_process_us=$(( ($(date +%s%N) - start) / 50000 ))

read -r bridge_us raw_us bridge_failures < <("$build/bench/safari_bench" roundtrip "$home" "$count")
raw_ratio=$(awk -v b="$bridge_us" -v r="$raw_us" 'BEGIN {printf "%.2f", b / r}')
ratio=$(awk -v b="$bridge_us" -v c="$curl_us" 'BEGIN {printf "%.2f", b / c}')

# The three load averages from uptime (Linux: "load average: a, b, c"; macOS: "load averages: a b c").
echo "safari: /version round trip, median of $count (load: $(uptime | sed -E 's/.*load averages?: *//; s/,//g'))"
echo "  bridge (SafariBridge::send, descriptor read included)  ${bridge_us} us  (failures: $bridge_failures)"
echo "  raw-socket exchange, same rounds (baseline)            ${raw_us} us"
echo "  ratio bridge / raw-socket exchange                     ${raw_ratio}x   (target: at most 1.3x)"
echo "  curl (its own time_total for the transfer)            ${curl_us} us"
echo "  ratio bridge / curl                                    ${ratio}x"
echo "  curl as a process per request (start-up included)     ${curl_process_us} us"

# Throughput of the whole extension process, in a private mount namespace so that the
# descriptor in the temporary home is the one it reads.
user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
if [[ $(id -u) -eq 0 ]] && unshare -m --propagation private true 2>/dev/null; then
  read -r rate state < <(unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && exec "$2" throughput "$3" 50 40' \
    "$home" "$user_home" "$build/bench/safari_bench" "$build/bin/PlovaneSafari")
  echo "safari: PlovaneSafari with 50 messages in flight: ${rate} completions/s (median of 40 rounds, $state)"
else
  echo "safari: throughput skipped (needs root and unshare -m to keep the real home untouched)"
fi
