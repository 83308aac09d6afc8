#!/usr/bin/env bash
# Updater: one whole install (job check, strict verification of the staged bundle, its own
# signature, private copy, verification of the copy, swap, start, health wait, commit) of a
# 1 GiB bundle of 10,000 files, against `cp -a` of the same bundle plus one sha256sum pass
# over it, in the same run. Wall time and the updater's peak memory, median of RUNS runs.
# Builds nothing: run `make build` (or cmake --build --preset default) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-3}
updater="$build/bin/PlovaneUpdater"
tool="$build/bin/plovane-codesign"
for program in "$updater" "$tool" /usr/bin/time; do
  [[ -x "$program" ]] || { echo "updater bench: $program is missing; build first"; exit 1; }
done

bash tools/test-pki/make-pki.sh "$build/test-pki"
pki="$build/test-pki"
tmp=$(mktemp -d /tmp/plovane-updater-bench-XXXXXX)
app_pid_file="$tmp/job/app.pid"
cleanup() {
  [[ -f "$app_pid_file" ]] && kill "$(cat "$app_pid_file")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

sign() { "$tool" sign --identifier "$1" --cert "$pki/leaf-team.pem" --key "$pki/leaf-team.key" "$2" >/dev/null; }

# make_bundle PATH VERSION: an application whose executable is a small script that declares
# itself healthy with the nonce it is given, records its pid and keeps running.
make_bundle() {
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  cat >"$1/Contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.plovane.desktop</string>
<key>CFBundleExecutable</key><string>Plovane</string>
<key>CFBundleShortVersionString</key><string>$2</string>
</dict></plist>
EOF
  cat >"$1/Contents/MacOS/Plovane" <<EOF
#!/bin/sh
echo \$\$ > "$tmp/job/app.pid"
case "\$1" in
  --plovane-updated=*) printf '{"nonce":"%s","version":"$2"}' "\${1#--plovane-updated=}" > "$tmp/job/healthy.json" ;;
esac
exec sleep 60
EOF
  chmod 755 "$1/Contents/MacOS/Plovane"
}

# The new version: 9,997 payload files of 107,374 bytes (1 GiB) in 100 folders, plus the
# executable, Info.plist and the mode file's place; the signature folder adds its own files.
mkdir -p "$tmp/job"
master="$tmp/master/Plovane.app"
make_bundle "$master" 2.0.0
payload=$((1 << 30))
files=9997
size=$((payload / files))
for d in $(seq -w 0 99); do
  mkdir -p "$master/Contents/Resources/p$d"
  count=$(( 10#$d == 99 ? files - 99 * 100 : 100 ))
  head -c $((count * size)) /dev/urandom | split -b "$size" -a 3 -d - "$master/Contents/Resources/p$d/f"
done
sign com.plovane.desktop "$master"
bundle_files=$(find "$master" -type f | wc -l)
bundle_bytes=$(du -sb "$master" | cut -f1)

cp "$updater" "$tmp/PlovaneUpdater"
sign com.plovane.updater "$tmp/PlovaneUpdater"

nonce=0123456789abcdef0123456789abcdef0123456789abcdef
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: >"$tmp/install.times"
: >"$tmp/baseline.times"
: >"$tmp/delete.times"
for run in $(seq "$runs"); do
  # Fresh installed application and staged bundle (not timed).
  rm -rf "$tmp/Applications" "$tmp/job" "$tmp/copy"
  mkdir -p "$tmp/Applications" "$tmp/job/stage"
  make_bundle "$tmp/Applications/Plovane.app" 1.0.0
  sign com.plovane.desktop "$tmp/Applications/Plovane.app"
  cp -a "$master" "$tmp/job/stage/Plovane.app"
  sh -c 'exit 0' &
  parent=$!
  wait "$parent"
  cat >"$tmp/job.json" <<EOF
{"app":"$tmp/Applications/Plovane.app","stagedApp":"$tmp/job/stage/Plovane.app","version":"2.0.0","team":"ABCDE12345","parentPid":$parent,"nonce":"$nonce","job":"$tmp/job","resultFile":"$tmp/result.json"}
EOF
  sync
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$tmp/PlovaneUpdater" "$tmp/job.json" \
    || { echo "updater bench: install failed: $(cat "$tmp/job/result.json" 2>/dev/null)"; exit 1; }
  cat "$tmp/time" >>"$tmp/install.times"
  kill "$(cat "$app_pid_file")" 2>/dev/null || true
  grep -q '"success":true' "$tmp/result.json" || { echo "updater bench: no success document"; exit 1; }

  sync
  /usr/bin/time -f "%e %M" -o "$tmp/time" bash -c \
    'cp -a "$1" "$2" && find "$2" -type f -print0 | xargs -0 sha256sum >/dev/null' _ "$master" "$tmp/copy"
  cat "$tmp/time" >>"$tmp/baseline.times"

  # What deleting a settled 1 GiB bundle costs on this file system by itself: the updater
  # deletes the staged bundle before it returns (on a disk mounted with online discard this
  # alone can take longer than the copy).
  rm -rf "$tmp/copy"
  cp -a "$master" "$tmp/copy"
  sync
  /usr/bin/time -f "%e %M" -o "$tmp/time" rm -rf "$tmp/copy"
  cat "$tmp/time" >>"$tmp/delete.times"
done

install_s=$(cut -d' ' -f1 "$tmp/install.times" | median)
install_kb=$(cut -d' ' -f2 "$tmp/install.times" | sort -n | tail -1)
base_s=$(cut -d' ' -f1 "$tmp/baseline.times" | median)
delete_s=$(cut -d' ' -f1 "$tmp/delete.times" | median)
echo "bundle: $bundle_files files, $((bundle_bytes >> 20)) MiB; $runs runs each, medians (page cache warm)"
echo "PlovaneUpdater install:            ${install_s} s, peak RSS (largest run) $((install_kb / 1024)) MiB"
echo "baseline cp -a + one sha256sum:    ${base_s} s"
echo "rm -rf of the same bundle, settled:  ${delete_s} s"
awk -v a="$install_s" -v b="$base_s" -v d="$delete_s" 'BEGIN {
  if (b > 0) printf "ratio install / baseline: %.2f (target <= 2.5)\n", a / b
  if (b > 0) printf "ratio without the staged bundle deletion: %.2f\n", (a - d) / b
}'
