#!/usr/bin/env bash
# Updater: one whole install (job check, strict verification of the staged bundle, its own
# signature, private copy, verification of the copy, flush to disk, exchange, start, health
# wait, commit, deletions) of a 1 GiB bundle of 10,000 files. Two figures, each against a
# baseline measured in the same run:
#   - time to the success document (the moment the result file is written, read from its
#     modification time) against `cp -a` of the same bundle plus one sha256sum pass over it;
#   - the whole run against `cp -a` + sha256sum + `rm -rf` of the copy.
# Medians of RUNS runs, and the updater's peak memory. PAYLOAD_MIB shrinks the bundle (same
# number of files). Builds nothing: run `make build` (or cmake --build --preset default) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-3}
payload_mib=${PAYLOAD_MIB:-1024}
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
payload=$((payload_mib << 20))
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
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f\n", b - a}'; }
: >"$tmp/success.times"
: >"$tmp/install.times"
: >"$tmp/install.rss"
: >"$tmp/baseline.times"
: >"$tmp/baseline-whole.times"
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
  start=$(now)
  /usr/bin/time -f "%M" -o "$tmp/time" "$tmp/PlovaneUpdater" "$tmp/job.json" \
    || { echo "updater bench: install failed: $(cat "$tmp/job/result.json" 2>/dev/null)"; exit 1; }
  end=$(now)
  elapsed "$start" "$end" >>"$tmp/install.times"
  # The success document is written once, at the commit; its modification time is that moment.
  elapsed "$start" "$(stat -c %.9Y "$tmp/result.json")" >>"$tmp/success.times"
  cat "$tmp/time" >>"$tmp/install.rss"
  kill "$(cat "$app_pid_file")" 2>/dev/null || true
  grep -q '"success":true' "$tmp/result.json" || { echo "updater bench: no success document"; exit 1; }

  sync
  start=$(now)
  cp -a "$master" "$tmp/copy"
  find "$tmp/copy" -type f -print0 | xargs -0 sha256sum >/dev/null
  copied=$(now)
  rm -rf "$tmp/copy"
  end=$(now)
  elapsed "$start" "$copied" >>"$tmp/baseline.times"
  elapsed "$start" "$end" >>"$tmp/baseline-whole.times"

  # What deleting a settled 1 GiB bundle costs on this file system by itself: the updater
  # deletes the staged bundle before it returns (on a disk mounted with online discard this
  # alone can take longer than the copy).
  rm -rf "$tmp/copy"
  cp -a "$master" "$tmp/copy"
  sync
  /usr/bin/time -f "%e %M" -o "$tmp/time" rm -rf "$tmp/copy"
  cat "$tmp/time" >>"$tmp/delete.times"
done

success_s=$(median <"$tmp/success.times")
install_s=$(median <"$tmp/install.times")
install_kb=$(sort -n "$tmp/install.rss" | tail -1)
base_s=$(median <"$tmp/baseline.times")
base_whole_s=$(median <"$tmp/baseline-whole.times")
delete_s=$(median <"$tmp/delete.times")
echo "bundle: $bundle_files files, $((bundle_bytes >> 20)) MiB; $runs runs each, medians (page cache warm)"
echo "PlovaneUpdater, start to success document:   ${success_s} s"
echo "baseline cp -a + one sha256sum:               ${base_s} s"
echo "PlovaneUpdater, whole run:                    ${install_s} s, peak RSS (largest run) $((install_kb / 1024)) MiB"
echo "baseline cp -a + sha256sum + rm -rf:          ${base_whole_s} s"
echo "rm -rf of the same bundle, settled, alone:    ${delete_s} s"
awk -v s="$success_s" -v b="$base_s" -v a="$install_s" -v w="$base_whole_s" 'BEGIN {
  if (b > 0) printf "ratio success document / baseline: %.2f (target < 1)\n", s / b
  if (w > 0) printf "ratio whole run / baseline with rm -rf: %.2f\n", a / w
}'
