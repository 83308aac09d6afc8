#!/usr/bin/env bash
# Native messaging host: what a browser extension sees. Builds a small Plovane.app around the
# desktop stand-in, then talks to plovane-native-host as a Chromium browser does: 4-byte
# little-endian length + JSON on its standard input, one framed reply per message on its output.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
host="$PWD/$build/bin/plovane-native-host"
standin="$PWD/$build/bin/plovane-desktop-standin"
source tools/demo/require-built.sh
require_built "$host" "$standin" "$PWD/$build/bin/plovane-open"

work="$(mktemp -d /tmp/plovane-demo-host-XXXXXX)"
# The stand-in that the host starts is no child of ours, so its end is watched through a FIFO:
# it holds the FIFO open for writing as long as it runs. Until the clean-up we hold it open both
# ways, so that the stand-in's open never waits for a reader.
mkfifo "$work/running"
exec {running}<>"$work/running"
cleanup() {
  # Stop the desktop stand-in that the host started (its pid is in its ready file), and wait
  # until it has ended: with our own writer closed, the FIFO ends when the stand-in's does (the
  # wait is capped at 5 s).
  local ended
  exec {ended}<"$work/running" {running}>&-
  if [[ -f "$work/ready.json" ]]; then
    pid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$work/ready.json")"
    kill "$pid" 2>/dev/null || true
    read -r -t 5 -u "$ended" _ || true
  fi
  exec {ended}<&-
  rm -rf "$work"
}
trap cleanup EXIT

echo "A Plovane.app in $work whose executable is the desktop stand-in (it starts 1 s late,"
echo "as a real application takes a moment before it listens):"
mkdir -p "$work/Plovane.app/Contents/MacOS" "$work/data"
cat > "$work/Plovane.app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Plovane</string>
  <key>CFBundleIdentifier</key><string>com.plovane.desktop</string>
</dict>
</plist>
PLIST
cat > "$work/Plovane.app/Contents/MacOS/Plovane" <<SCRIPT
#!/bin/sh
exec "$standin" --start-delay-ms 1000 --ready-file "$work/ready.json" "\$@" 9>"$work/running"
SCRIPT
chmod +x "$work/Plovane.app/Contents/MacOS/Plovane"
(cd "$work" && find Plovane.app -type f | sed 's/^/  /')
echo

export PLOVANE_USER_DATA_DIR="$work/data" PLOVANE_APP_PATH="$work/Plovane.app"
echo "The host runs with PLOVANE_USER_DATA_DIR=$PLOVANE_USER_DATA_DIR (where ipc.json appears)"
echo "and PLOVANE_APP_PATH=$PLOVANE_APP_PATH (what it starts when a message needs the app)."
echo

python3 - "$host" "$work" <<'PY'
import json, os, struct, subprocess, sys, time

host, work = sys.argv[1], sys.argv[2]
extension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
proc = subprocess.Popen([host, extension], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

def read_reply():
    header = proc.stdout.read(4)
    if len(header) < 4:
        return None
    return proc.stdout.read(struct.unpack("<I", header)[0])

def exchange(title, payload, declared=None):
    print("==", title)
    length = len(payload) if declared is None else declared
    shown = payload if len(payload) < 120 else payload[:60] + b"... (%d bytes)" % len(payload)
    print("   browser -> host  length %d, %s" % (length, shown.decode("utf-8", "replace")))
    started = time.monotonic()
    proc.stdin.write(struct.pack("<I", length) + payload)
    proc.stdin.flush()
    reply = read_reply()
    elapsed = time.monotonic() - started
    record = json.loads(reply)
    print("   host -> browser  length %d, %s" % (len(reply), reply.decode()))
    print("                    status %d, body %s   (%.2f s)" % (record["status"], record["body"], elapsed))
    print()

exchange("a ping while the desktop application is not running: no launch for /ping, 503 at once",
         b'{"route":"/ping"}')
exchange("a capture while it is not running: the host starts Plovane.app through the opener\n"
         "   with --from-host and retries every 350 ms (for up to 15 s) until it answers",
         b'{"id":"42","route":"/capture","body":{"url":"https://example.test/file.zip?a=1&b=2"}}')
print("   the desktop application now runs, and wrote", os.path.join(work, "data", "ipc.json") + ":")
descriptor = json.loads(open(os.path.join(work, "data", "ipc.json")).read())
descriptor["token"] = "(secret)"  # the token is never shown
print("   ", json.dumps(descriptor, separators=(",", ":")))
print()
exchange("a ping now that it runs", b'{"route":"/ping"}')
exchange("a message that is not valid for the request record (launchApp must be a boolean)",
         b'{"route":"/capture","launchApp":"yes"}')
exchange("a frame one byte over the 1 MiB limit: skipped, answered 413, the host reads on",
         b" " * (1024 * 1024 + 1))
exchange("and the next message is served normally", b'{"route":"/ping"}')

print("== the browser closes the connection (end of input): the host ends by itself")
proc.stdin.close()
rest = proc.stdout.read()
code = proc.wait()
err = proc.stderr.read()
print("   exit status %d, %d more bytes on standard output, %d bytes on standard error" % (code, len(rest), len(err)))
PY
