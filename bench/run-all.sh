#!/usr/bin/env bash
# Runs every benchmark script (bench/run-*.sh) in turn; each prints its medians and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
for script in bench/run-*.sh; do
  [[ "$script" == bench/run-all.sh ]] && continue
  echo "== $script"
  bash "$script"
done
