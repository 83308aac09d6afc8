#!/usr/bin/env bash
# Round trip of chrome.runtime.sendNativeMessage through a real headless Chromium, with the host
# started by the browser for every call: plovane-native-host (answering a ping through the desktop
# stand-in) against the trivial C echo host of tests/browser, measured in the same run.
# Builds nothing: runs against build/ (or BUILD_DIR). Usage: bench/run-browser.sh [CALLS]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
calls="${1:-40}"

if [[ ! -x /usr/lib/chromium/chromium && -z "${PLOVANE_CHROMIUM:-}" ]]; then
  echo "run-browser: chromium is not installed; nothing measured" >&2
  exit 1
fi
if [[ ! -d tests/browser/node_modules ]]; then
  echo "run-browser: run scripts/install-deps.sh first (npm packages of tests/browser)" >&2
  exit 1
fi
exec node tests/browser/bench_round_trip.mjs "$PWD/$build_dir/bin" "$PWD/$build_dir/tests/browser_echo_host" "$calls"
