#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 30), each from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then echo "fuzz: no targets built"; exit 1; fi
for target in "${targets[@]}"; do
  [[ -x "$target" && -f "$target" ]] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/$name"
  echo "fuzz: $name for ${seconds}s"
  args=("$corpus")
  [[ -d "$seeds" ]] && args+=("$seeds")
  "$target" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=1024 "${args[@]}" > "build-fuzz/$name.log" 2>&1 \
    || { tail -n 40 "build-fuzz/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
done
echo "fuzz: all targets ran clean"
