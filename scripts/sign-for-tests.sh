#!/usr/bin/env bash
# Signed stand-ins for an application's update tests, made with the build's signing tool and the
# throw-away test PKI whose root is the trust anchor compiled into this build.
#
#   scripts/sign-for-tests.sh app BUNDLE VERSION PROGRAM
#       makes BUNDLE (a folder named Plovane.app) with Contents/Info.plist (identifier
#       com.plovane.desktop, executable Plovane, CFBundleShortVersionString VERSION) and PROGRAM
#       copied to Contents/MacOS/Plovane, and signs it as the test team.
#   scripts/sign-for-tests.sh updater OUT
#       copies the built PlovaneUpdater to OUT and signs it with the updater's identifier.
#   scripts/sign-for-tests.sh team
#       prints the team identifier of the test PKI, the `team` of a job for these bundles.
#
# BUILD_DIR names the build folder (default: build). Exit 0 when done, 1 when a step fails,
# 2 for a wrong command line. Prints nothing but the team (and errors on stderr).
set -euo pipefail

usage() {
  sed -n '5,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" 2>/dev/null && pwd) || { echo "sign-for-tests: no build folder ${BUILD_DIR:-$root/build}" >&2; exit 1; }
codesign="$build/bin/plovane-codesign"
pki="$build/test-pki"

# The identifiers the companions check (the page's test compares them with the programs').
desktop_identifier=com.plovane.desktop
updater_identifier=com.plovane.updater

need() {
  [[ -x "$codesign" ]] || { echo "sign-for-tests: build plovane-codesign first ($codesign)" >&2; exit 1; }
  bash "$root/tools/test-pki/make-pki.sh" "$pki" >/dev/null
}

sign() {
  "$codesign" sign --identifier "$1" --cert "$pki/leaf-team.pem" --key "$pki/leaf-team.key" "$2" >/dev/null
}

# A version or path that would break the property list is refused rather than escaped.
plain() { [[ "$1" =~ ^[A-Za-z0-9._-]+$ ]]; }

case "${1:-}" in
  app)
    [[ $# -eq 4 ]] || usage
    bundle=$2 version=$3 program=$4
    [[ "$(basename "$bundle")" == Plovane.app ]] || { echo "sign-for-tests: the bundle must be named Plovane.app" >&2; exit 1; }
    plain "$version" || { echo "sign-for-tests: unusable version: $version" >&2; exit 1; }
    [[ -f "$program" ]] || { echo "sign-for-tests: no program at $program" >&2; exit 1; }
    [[ ! -e "$bundle" ]] || { echo "sign-for-tests: $bundle exists already" >&2; exit 1; }
    need
    mkdir -p "$bundle/Contents/MacOS"
    chmod 755 "$bundle" "$bundle/Contents" "$bundle/Contents/MacOS"
    cat >"$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>$desktop_identifier</string>
<key>CFBundleExecutable</key><string>Plovane</string>
<key>CFBundleShortVersionString</key><string>$version</string>
</dict></plist>
PLIST
    chmod 644 "$bundle/Contents/Info.plist"
    cp "$program" "$bundle/Contents/MacOS/Plovane"
    chmod 755 "$bundle/Contents/MacOS/Plovane"
    sign "$desktop_identifier" "$bundle"
    ;;
  updater)
    [[ $# -eq 2 ]] || usage
    [[ -x "$build/bin/PlovaneUpdater" ]] || { echo "sign-for-tests: build PlovaneUpdater first" >&2; exit 1; }
    need
    cp "$build/bin/PlovaneUpdater" "$2"
    chmod 755 "$2"
    sign "$updater_identifier" "$2"
    ;;
  team)
    [[ $# -eq 1 ]] || usage
    need
    # The first OU of the signing certificate's subject: what the updater's requirement checks.
    openssl x509 -in "$pki/leaf-team.pem" -noout -subject -nameopt multiline |
      sed -n 's/^ *organizationalUnitName *= *//p' | head -n 1
    ;;
  -h|--help) sed -n '5,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --version) sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/sign-for-tests \1/p' "$root/CMakeLists.txt"; exit 0 ;;
  *) usage ;;
esac
