#!/usr/bin/env bash
# The demo: runs each area's part in order. Each part cleans up what it started.
set -euo pipefail
cd "$(dirname "$0")/../.."
shopt -s nullglob
for part in tools/demo/part-*.sh; do
  echo
  echo "################ $(basename "$part" .sh | sed 's/^part-[0-9]*-//')"
  bash "$part"
done
