#!/usr/bin/env bash
# Registering the host with a browser: plovane-host-manifest installs the manifest for a
# throw-away profile folder (as a browser started with --user-data-dir reads it), checks it,
# breaks it the way users' registrations break, checks again and uninstalls.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
tool="$PWD/$build/bin/plovane-host-manifest"
host="$PWD/$build/bin/plovane-native-host"
source tools/demo/require-built.sh
require_built "$tool" "$host"

work="$(mktemp -d /tmp/plovane-demo-manifest-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/profile" "$work/data"
# No desktop application runs for this step: the host answers the check's ping with 503.
export PLOVANE_USER_DATA_DIR="$work/data"
id=abcdefghijklmnopabcdefghijklmnop
manifest="$work/profile/NativeMessagingHosts/com.plovane.native_host.json"

run() {
  echo "\$ plovane-host-manifest $*"
  set +e
  "$tool" "$@" | sed 's/^/  /'
  local status=${PIPESTATUS[0]}
  set -e
  echo "  (exit status $status)"
  echo
}

echo "A profile folder for a browser started with --user-data-dir=$work/profile"
echo
run install --extension-id "$id" --profile-root "$work/profile"
echo "The manifest it wrote:"
sed 's/^/  /' "$manifest"
echo
run check --extension-id "$id" --profile-root "$work/profile"

echo "Break it: the path made relative, the origin without its trailing slash"
python3 - "$manifest" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["path"] = "plovane-native-host"
m["allowed_origins"] = [o.rstrip("/") for o in m["allowed_origins"]]
open(sys.argv[1], "w").write(json.dumps(m, indent=2))
PY
echo
run check --extension-id "$id" --profile-root "$work/profile"
echo "The same for the desktop application to show:"
run check --json --extension-id "$id" --profile-root "$work/profile"

run install --extension-id "$id" --profile-root "$work/profile"
run uninstall --profile-root "$work/profile"
run install --extension-id ABC --profile-root "$work/profile"
