#!/usr/bin/env bash
# The native messaging host's benchmarks; builds nothing. Uses build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
for f in "$build/bin/plovane-native-host" "$build/bench/bench_host" "$build/bench/bench_host_c_relay" \
         "$build/bench/bench_host_server" "$build/bench/bench_host_trivial" "$build/bench/bench_host_json"; do
  [[ -x "$f" ]] || { echo "missing $f: build first (make build)"; exit 1; }
done
"$build/bench/bench_host" "$build/bin/plovane-native-host" "$build/bench/bench_host_c_relay" \
  "$build/bench/bench_host_server" "$build/bench/bench_host_trivial"
# The reply writer's vector loops against its byte loops.
"$build/bench/bench_host_json"
