#!/usr/bin/env bash
# The application team's checker: plovane-doctor desktop against the desktop stand-in, first
# healthy, then misbehaving the way an application that ignores the bridge secret does; and the
# Node example of the desktop side, which passes.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
doctor="$PWD/$build/bin/plovane-doctor"
standin="$PWD/$build/bin/plovane-desktop-standin"
source tools/demo/require-built.sh
require_built "$doctor" "$standin"

source tools/desktop-standin/start-standin.sh

work="$(mktemp -d /tmp/plovane-demo-doctor-XXXXXX)"
trap 'stop_standin; rm -rf "$work"' EXIT

start_app() {  # DATA-DIR STAND-IN OPTIONS...: the stand-in as the application, once it is up
  local data=$1
  shift
  start_standin "$standin" --data-dir "$data" "$@" || { echo "the stand-in did not start"; return 1; }
}

doctor_run() {
  echo "\$ plovane-doctor $*"
  set +e
  "$doctor" "$@" | sed 's/^/  /'
  local status=${PIPESTATUS[0]}
  set -e
  echo "  (exit status $status)"
  echo
}

echo "A healthy desktop application (the stand-in):"
start_app "$work/healthy"
doctor_run desktop --data-dir "$work/healthy"
stop_standin

echo "The same application answering HTTP requests without checking X-Plovane-Bridge-Secret:"
start_app "$work/open" --misbehave secret-ignored
doctor_run desktop --data-dir "$work/open"
echo "For a CI step, the same as one JSON object (only the failed checks shown here):"
# Exit status 1 here is the finding itself; the filter below shows it.
{ "$doctor" desktop --data-dir "$work/open" --json || true; } | node -e '
  const report = JSON.parse(require("fs").readFileSync(0, "utf8"));
  console.log(JSON.stringify({ ok: report.ok, checks: report.checks.filter((c) => !c.ok) }, null, 2));
' | sed 's/^/  /'
echo
stop_standin

if command -v node >/dev/null; then
  echo "The Node example of the desktop side (examples/desktop-node/desktop.mjs):"
  # It says nothing when it is up: ipc.json appearing in its data directory tells.
  mkdir -m 700 "$work/node"
  node examples/desktop-node/desktop.mjs --data-dir "$work/node" &
  standin_pid=$!  # in the stand-in's place: stop_standin ends it too
  node tools/demo/await-file.mjs "$work/node/ipc.json" || { echo "no ipc.json in $work/node"; exit 1; }
  doctor_run desktop --data-dir "$work/node" --json
  stop_standin
fi
