#!/usr/bin/env bash
# The demo: runs each area's step in order. Each step cleans up what it started.
set -euo pipefail
cd "$(dirname "$0")/../.."
shopt -s nullglob
for step in tools/demo/step-*.sh; do
  echo
  echo "################ $(basename "$step" .sh | sed 's/^step-[0-9]*-//')"
  bash "$step"
done
