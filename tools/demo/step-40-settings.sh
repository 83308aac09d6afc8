#!/usr/bin/env bash
# The Safari settings module: node loads build/bin/plovane-safari.node and calls register(),
# status() and openSettings() against the Safari stand-in. Everything lives in one temporary
# folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
module="$PWD/build/bin/plovane-safari.node"
[[ -f "$module" ]] || { echo "build/bin/plovane-safari.node is missing: run make build first"; exit 1; }

work="$(mktemp -d /tmp/plovane-settings-demo-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# What the Safari stand-in knows: our extension is enabled; it logs every request it takes.
cat > "$work/state.json" <<JSON
{"extensions": {"com.plovane.desktop.safari": {"enabled": true}}, "requestLog": "$work/requests.log"}
JSON

# A desktop application bundle whose executable is node itself.
app="$work/Plovane.app"
mkdir -p "$app/Contents/MacOS"
ln "$(command -v node)" "$app/Contents/MacOS/Plovane" 2>/dev/null || cp "$(command -v node)" "$app/Contents/MacOS/Plovane"
cat > "$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.plovane.desktop</string>
  <key>CFBundleExecutable</key><string>Plovane</string>
  <key>CFBundleName</key><string>Plovane</string>
</dict></plist>
PLIST

script='
const plovane = require(process.env.MODULE);
(async () => {
  console.log("  register()     ->", plovane.register());
  console.log("  status()       ->", JSON.stringify(await plovane.status()));
  console.log("  openSettings() ->", JSON.stringify(await plovane.openSettings()));
})();'

export MODULE="$module" PLOVANE_SAFARI_STANDIN="$work/state.json" HOME="$work/home" XDG_DATA_HOME="$work/data"

echo "Plain node (in no application bundle, so register() does nothing):"
node -e "$script"
echo
echo "The same calls from node inside Plovane.app (identifier com.plovane.desktop):"
"$app/Contents/MacOS/Plovane" -e "$script"
echo
echo "Desktop entry written by register(), $XDG_DATA_HOME/applications/com.plovane.desktop.desktop:"
sed 's/^/  /' "$XDG_DATA_HOME/applications/com.plovane.desktop.desktop"
echo
echo "Requests Safari took:"
sed 's/^/  /' "$work/requests.log"
echo
echo "Safari reporting an error (no entry for the extension):"
echo '{"extensions": {}}' > "$work/state.json"
node -e 'require(process.env.MODULE).status().then((r) => console.log("  status()       ->", JSON.stringify(r)))'
