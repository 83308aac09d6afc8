#!/usr/bin/env bash
# Code signing: strict verification of a 1 GiB bundle (plovane-codesign verify) against
# sha256sum over the same files, wall time and peak memory, median of RUNS runs.
# Builds nothing: run `make build` (or cmake --build --preset default) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-3}
tool="$build/bin/plovane-codesign"
[[ -x "$tool" ]] || { echo "codesign bench: $tool is missing; build first"; exit 1; }
[[ -x /usr/bin/time ]] || { echo "codesign bench: /usr/bin/time is missing"; exit 1; }

bash tools/test-pki/make-pki.sh "$build/test-pki"
pki="$build/test-pki"
tmp=$(mktemp -d /tmp/plovane-codesign-bench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# 1 GiB: 96 frameworks-sized files of 10 MiB and 4096 small files of 32 KiB, plus the app shell.
app="$tmp/Plovane.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources/large" "$app/Contents/Resources/small"
cat >"$app/Contents/Info.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.plovane.desktop</string>
<key>CFBundleExecutable</key><string>Plovane</string>
</dict></plist>
EOF
head -c $((4 << 20)) /dev/urandom >"$app/Contents/MacOS/Plovane"
for i in $(seq 96); do head -c $((10 << 20)) /dev/urandom >"$app/Contents/Resources/large/$i.bin"; done
for i in $(seq 4096); do head -c $((32 << 10)) /dev/urandom >"$app/Contents/Resources/small/$i.bin"; done
"$tool" sign --identifier com.plovane.desktop --cert "$pki/leaf-team.pem" --key "$pki/leaf-team.key" "$app"
files=$(find "$app" -type f | wc -l)
bytes=$(du -sb "$app" | cut -f1)
requirement='identifier "com.plovane.desktop" and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists'

# measure NAME COMMAND...: prints "seconds kilobytes" for each run into $tmp/NAME.
measure() {
  local name=$1
  shift
  : >"$tmp/$name"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null
    cat "$tmp/time" >>"$tmp/$name"
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure verify "$tool" verify --requirement "$requirement" "$app"
measure baseline bash -c 'find "$1" -type f -not -path "*/_CodeSignature/*" -print0 | xargs -0 sha256sum' _ "$app"

verify_s=$(cut -d' ' -f1 "$tmp/verify" | median)
verify_kb=$(cut -d' ' -f2 "$tmp/verify" | median)
base_s=$(cut -d' ' -f1 "$tmp/baseline" | median)
echo "bundle: $files files, $((bytes >> 20)) MiB; $runs runs each, medians (page cache warm)"
echo "plovane-codesign verify (strict, full requirement): ${verify_s} s, peak RSS $((verify_kb / 1024)) MiB"
echo "baseline sha256sum over the same files:             ${base_s} s"
awk -v a="$verify_s" -v b="$base_s" 'BEGIN { if (b > 0) printf "ratio verify / baseline: %.2f\n", a / b }'
