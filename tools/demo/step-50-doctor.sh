#!/usr/bin/env bash
# The application team's checker: plovane-doctor desktop against the desktop stand-in, first
# healthy, then misbehaving the way an application that ignores the bridge secret does; and the
# Node example of the desktop side, which passes.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
doctor="$PWD/$build/bin/plovane-doctor"
standin="$PWD/$build/bin/plovane-desktop-standin"
for f in "$doctor" "$standin"; do
  [[ -x "$f" ]] || { echo "missing $f: run make build first"; exit 1; }
done

work="$(mktemp -d /tmp/plovane-demo-doctor-XXXXXX)"
app_pid=
stop_app() {
  if [[ -n "$app_pid" ]]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=
  fi
}
trap 'stop_app; rm -rf "$work"' EXIT

await_descriptor() {
  for _ in $(seq 200); do [[ -f "$1/ipc.json" ]] && return 0; sleep 0.05; done
  echo "no ipc.json in $1"; return 1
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
"$standin" --data-dir "$work/healthy" &
app_pid=$!
await_descriptor "$work/healthy"
doctor_run desktop --data-dir "$work/healthy"
stop_app

echo "The same application answering HTTP requests without checking X-Plovane-Bridge-Secret:"
"$standin" --data-dir "$work/open" --misbehave secret-ignored &
app_pid=$!
await_descriptor "$work/open"
doctor_run desktop --data-dir "$work/open"
echo "For a CI step, the same as one JSON object (only the failed checks shown here):"
# Exit status 1 here is the finding itself; the filter below shows it.
{ "$doctor" desktop --data-dir "$work/open" --json || true; } | node -e '
  const report = JSON.parse(require("fs").readFileSync(0, "utf8"));
  console.log(JSON.stringify({ ok: report.ok, checks: report.checks.filter((c) => !c.ok) }, null, 2));
' | sed 's/^/  /'
echo
stop_app

if command -v node >/dev/null; then
  echo "The Node example of the desktop side (examples/desktop-node/desktop.mjs):"
  node examples/desktop-node/desktop.mjs --data-dir "$work/node" &
  app_pid=$!
  await_descriptor "$work/node"
  doctor_run desktop --data-dir "$work/node" --json
  stop_app
fi
