#!/usr/bin/env bash
# The two loopback-only checks, in a private network namespace whose only other interface is a
# dummy one with a known address: a stand-in listening on every address is reachable there and
# must be reported; one on 127.0.0.1 must not. Needs root (unshare -n) and ip; skipped (77) without.
set -euo pipefail
bin="$1"

if [[ "${PLOVANE_IN_NAMESPACE:-}" != 1 ]]; then
  if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "skipped: needs root, unshare and ip"
    exit 77
  fi
  PLOVANE_IN_NAMESPACE=1 exec unshare -n "$0" "$@"
fi

address=10.201.7.1
ip link set lo up
# A dummy interface where the kernel has them, else one end of a pair of virtual interfaces.
if ! ip link add doctor0 type dummy 2>/dev/null; then
  ip link add doctor0 type veth peer name doctor1
  ip link set doctor1 up
fi
ip addr add "$address/24" dev doctor0
ip link set doctor0 up

source "$(dirname "$0")/../../tools/desktop-standin/start-standin.sh"

work=$(mktemp -d)
cleanup() {
  stop_standin
  rm -rf "$work"
}
trap cleanup EXIT

# Prints "<check id> <ok> <seen>" for the two loopback checks.
loopback_verdicts() {
  local mode="$1"
  rm -rf "$work/data"
  local extra=()
  [[ "$mode" != normal ]] && extra=(--misbehave "$mode")
  start_standin "$bin/plovane-desktop-standin" --data-dir "$work/data" "${extra[@]}"
  "$bin/plovane-doctor" desktop --data-dir "$work/data" --json >"$work/report.json" || true
  stop_standin
  node -e '
    const report = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    for (const c of report.checks)
      if (c.id.endsWith("loopback-only")) console.log(`${c.id} ${c.ok} ${c.seen}`);
  ' "$work/report.json"
}

failed=0
expect() {
  local mode="$1" id="$2" ok="$3" verdicts
  verdicts=$(loopback_verdicts "$mode")
  local line
  line=$(grep "^$id " <<<"$verdicts")
  if [[ "$line" != "$id $ok "* || "$line" != *"$address"* ]]; then
    echo "FAIL $mode: expected $id $ok naming $address, got: $line"
    failed=1
  else
    echo "ok   $mode: $line"
  fi
}

expect normal framed-loopback-only true
expect normal http-loopback-only true
expect framed-all-addresses framed-loopback-only false
expect framed-all-addresses http-loopback-only true
expect http-all-addresses http-loopback-only false
expect http-all-addresses framed-loopback-only true
exit "$failed"
