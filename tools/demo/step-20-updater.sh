#!/usr/bin/env bash
# The updater, PlovaneUpdater, as the desktop application uses it: stage a signed new bundle,
# write a job file, start the updater and quit when it says so, then read the result files.
# First a good update, then one whose new version never reports healthy and is rolled back.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
source tools/demo/require-built.sh
require_built "$build/bin/PlovaneUpdater" "$build/bin/plovane-codesign"
build=$(cd "$build" && pwd)

# A throw-away signing PKI; its root is the trust anchor compiled into this build.
bash tools/test-pki/make-pki.sh "$build/test-pki"
pki="$build/test-pki"

tmp=$(mktemp -d /tmp/plovane-updater-demo-XXXXXX)
cleanup() {
  if [[ -f "$tmp/pids" ]]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$tmp/pids"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

sign() { "$build/bin/plovane-codesign" sign --identifier "$1" --cert "$pki/leaf-team.pem" --key "$pki/leaf-team.key" "$2" >/dev/null; }

# make_app PATH VERSION BEHAVIOUR: a signed Plovane.app whose program notes each start in
# $tmp/starts.log and, with BEHAVIOUR "healthy", writes healthy.json into the job folder when
# started as the update, then keeps running; with "quits" it ends at once.
make_app() {
  local app=$1 version=$2 behaviour=$3
  mkdir -p "$app/Contents/MacOS"
  cat >"$app/Contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.plovane.desktop</string>
<key>CFBundleExecutable</key><string>Plovane</string>
<key>CFBundleShortVersionString</key><string>$version</string>
</dict></plist>
EOF
  cat >"$app/Contents/MacOS/Plovane" <<EOF
#!/bin/sh
echo \$\$ >>"$tmp/pids"
echo "    Plovane $version started in \$(pwd) with arguments: \${*:-(none)}" >>"$tmp/starts.log"
[ "$behaviour" = quits ] && exit 0
case "\$1" in
  --plovane-updated=*) printf '{"nonce":"%s","version":"$version"}' "\${1#--plovane-updated=}" >"\$PLOVANE_DEMO_JOB/healthy.json" ;;
esac
exec sleep 30
EOF
  chmod 755 "$app/Contents/MacOS/Plovane"
  sign com.plovane.desktop "$app"
}

# The updater must carry its own intact signature.
cp "$build/bin/PlovaneUpdater" "$tmp/PlovaneUpdater"
sign com.plovane.updater "$tmp/PlovaneUpdater"

mkdir -p "$tmp/Applications"
make_app "$tmp/Applications/Plovane.app" 1.0.0 healthy

# update JOBNAME VERSION BEHAVIOUR: stage, write the job, play the desktop application that
# quits once the ready file appears, run the updater, show the outcome.
update() {
  local job="$tmp/$1" version=$2 behaviour=$3
  local nonce
  nonce=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  mkdir -p "$job/stage"
  make_app "$job/stage/Plovane.app" "$version" "$behaviour"
  # The running desktop application: it quits as soon as the updater writes the ready file
  # (or after 30 s without it).
  node tools/demo/await-file.mjs "$job/ready" 30 &
  local desktop=$!
  cat >"$job/job.json" <<EOF
{"app":"$tmp/Applications/Plovane.app","stagedApp":"$job/stage/Plovane.app","version":"$version","team":"ABCDE12345","parentPid":$desktop,"nonce":"$nonce","job":"$job","resultFile":"$tmp/$1-result.json"}
EOF
  echo "job file:"
  sed 's/^/    /' "$job/job.json"
  echo
  : >"$tmp/starts.log"
  local status=0
  PLOVANE_DEMO_JOB="$job" "$tmp/PlovaneUpdater" "$job/job.json" || status=$?
  wait "$desktop" 2>/dev/null || true
  echo "PlovaneUpdater exited with status $status (it prints nothing itself)"
  echo "result.json in the job folder:"
  echo "    $(cat "$job/result.json")"
  echo "programs started by the updater:"
  cat "$tmp/starts.log"
  echo "installed version now: $(grep -o '<string>[0-9.]*</string>' "$tmp/Applications/Plovane.app/Contents/Info.plist" | sed 's/<[^>]*>//g')"
  echo "application folder: $(ls -A "$tmp/Applications" | tr '\n' ' ')"
  echo "job folder: $(ls -A "$job" | tr '\n' ' ')"
}

echo "== 1. An update from 1.0.0 to 2.0.0 whose new version reports healthy"
update job-1 2.0.0 healthy
echo
echo "== 2. An update to 3.0.0 whose new version quits at once: rolled back, 2.0.0 restarted"
update job-2 3.0.0 quits
