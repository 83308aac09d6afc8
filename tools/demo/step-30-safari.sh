#!/usr/bin/env bash
# The Safari web-extension handler, PlovaneSafari, as the browser would use it: it sits inside
# the desktop application's bundle, takes one message per line and answers each one.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin
source tools/demo/require-built.sh
require_built "$bin/PlovaneSafari" "$bin/plovane-desktop-standin"
bin=$(cd "$bin" && pwd)
user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
if [[ $(id -u) -ne 0 ]] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "safari demo skipped: it needs root and unshare -m to keep your home directory untouched"
  exit 0
fi

tmp=$(mktemp -d /tmp/plovane-safari-demo-XXXXXX)
extension_pid=""
cleanup() {
  exec 3>&- 4<&- 2>/dev/null || true
  if [[ -s "$tmp/desktop-ready.json" ]]; then
    kill "$(sed -E 's/.*"pid":([0-9]+).*/\1/' "$tmp/desktop-ready.json")" 2>/dev/null || true
  fi
  [[ -n "$extension_pid" ]] && { kill "$extension_pid" 2>/dev/null; wait "$extension_pid" 2>/dev/null; } || true
  rm -rf "$tmp"
}
trap cleanup EXIT

plist() {  # plist FILE IDENTIFIER EXECUTABLE
  cat > "$1" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>$2</string>
<key>CFBundleExecutable</key><string>$3</string>
</dict></plist>
PLIST
}

app="$tmp/Plovane.app"
appex="$app/Contents/PlugIns/PlovaneSafari.appex"
home="$tmp/home"
data="$home/Library/Application Support/Plovane"
mkdir -p "$app/Contents/MacOS" "$appex/Contents/MacOS" "$data"
plist "$app/Contents/Info.plist" com.plovane.desktop Plovane
plist "$appex/Contents/Info.plist" com.plovane.desktop.safari PlovaneSafari
cp "$bin/PlovaneSafari" "$appex/Contents/MacOS/PlovaneSafari"
# The desktop application: the stand-in, writing ipc.json where the extension looks for it.
cat > "$app/Contents/MacOS/Plovane" <<SCRIPT
#!/bin/sh
exec '$bin/plovane-desktop-standin' --data-dir '$data' --ready-file '$tmp/desktop-ready.json' --record '$tmp/desktop-record.jsonl'
SCRIPT
chmod +x "$app/Contents/MacOS/Plovane"

echo "Layout: $app"
echo "        └── Contents/PlugIns/PlovaneSafari.appex/Contents/MacOS/PlovaneSafari"
echo "The extension reads ~/Library/Application Support/Plovane/ipc.json; for this demo a private"
echo "mount namespace puts $home over $user_home, so your own home is untouched."
echo "The desktop application is not running yet."
echo

mkfifo "$tmp/in" "$tmp/out"
unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && exec "$2"' \
  "$home" "$user_home" "$appex/Contents/MacOS/PlovaneSafari" < "$tmp/in" > "$tmp/out" &
extension_pid=$!
exec 3> "$tmp/in" 4< "$tmp/out"

ask() {  # ask NUMBER MESSAGE EXPLANATION
  echo "→ $3"
  echo "  request:  $2"
  printf '{"request":%s,"inputItems":[{"userInfo":{"message":%s}}]}\n' "$1" "$2" >&3
  local started reply
  started=$(date +%s%N)
  IFS= read -r reply <&4
  echo "  answer:   $reply"
  echo "  after $(( ($(date +%s%N) - started) / 1000000 )) ms"
  echo
}

ask 1 '{"route":"/version","method":"GET"}' "Version while the desktop application is down: no start for this route, 503"
ask 2 '{"route":"/capture","method":"GET"}' "A capture with the wrong method: refused on the spot, 400"
ask 3 '{"route":"/capture","method":"POST","body":{"url":"https://example.test/file.zip"}}' \
  "A capture while the desktop application is down: it is started, and the retries reach it"
ask 4 '{"route":"/version","method":"GET"}' "Version again: the desktop application now answers at once"

exec 3>&-
wait "$extension_pid"
echo "End of input: PlovaneSafari exited with status $?."
echo "What the desktop application received (method, route, headers):"
grep '"transport":"http"' "$tmp/desktop-record.jsonl" | sed -E 's/"port":[0-9]+,//; s/("X-Plovane-Bridge-Secret",")[^"]*/\1(secret)/; s/^/  /'
