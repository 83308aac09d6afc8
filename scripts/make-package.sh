#!/usr/bin/env bash
# make package: the plovane-safari tarball, holding the module for every architecture of this
# platform that can be built here, in build/package/.
#
# On Linux: linux-x64 (or this machine's) and linux-arm64, cross-built with the toolchain file
# cmake/toolchains/aarch64-linux-gnu.cmake and what scripts/install-arm64-deps.sh installs (run
# here first; it installs only what is missing).
# On macOS: darwin-arm64 and darwin-x64. PLOVANE_PACKAGE_ARCHS overrides the list ("x64 arm64").
#
# The package is staged from safari-settings/ (its files only, no earlier prebuilds), each
# module is built by the package's own build script (npm run build -- --arch ARCH) into
# build-package[-<platform>-<arch>]/, and npm pack writes build/package/plovane-safari-<version>.tgz.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --version) sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/make-package \1/p' "$root/CMakeLists.txt"; exit 0 ;;
  "") ;;
  *) echo "usage: scripts/make-package.sh [--help | --version]" >&2; exit 2 ;;
esac
out="$root/build/package"
stage="$out/plovane-safari"

rm -rf "$stage"
mkdir -p "$stage/scripts"
# The package's own files; what npm pack takes of them is its "files" list.
(cd "$root/safari-settings" &&
  cp package.json package-lock.json README.md ./*.js ./*.mjs ./*.d.ts ./*.d.mts "$stage/" &&
  cp scripts/*.js "$stage/scripts/")

archs=${PLOVANE_PACKAGE_ARCHS:-"x64 arm64"}
platform=$(node -p process.platform)
built=()
for arch in $archs; do
  if [[ "$platform" == linux && "$arch" != "$(node -p process.arch)" ]]; then
    triple=$(node -e "console.log({x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu'}['$arch'] || '')")
    if [[ -z "$triple" || ! -f "$root/cmake/toolchains/$triple.cmake" || ! -f "$root/scripts/install-$arch-deps.sh" ]]; then
      echo "make package: no cross build for linux-$arch here (cmake/toolchains/$triple.cmake, scripts/install-$arch-deps.sh)" >&2
      exit 1
    fi
    bash "$root/scripts/install-$arch-deps.sh"
  fi
  PLOVANE_SOURCE_DIR="$root" node "$stage/scripts/build-module.js" --arch "$arch"
  built+=("$platform-$arch")
done
((${#built[@]})) || { echo "make package: no module could be built" >&2; exit 1; }

tarball=$(cd "$stage" && npm pack --silent --pack-destination "$out")
echo "make package: $out/$tarball with ${built[*]}"
