#!/usr/bin/env bash
# Installs what an arm64 (aarch64) cross build needs, without touching the machine's own
# packages:
#   - on the machine, through apt, only what is missing: the cross compiler
#     (g++-aarch64-linux-gnu, whose C and C++ libraries live in /usr/aarch64-linux-gnu) and the
#     user-mode emulator (qemu-user-static, /usr/bin/qemu-aarch64-static);
#   - the arm64 libraries and headers, downloaded as Debian packages through a private apt
#     state and unpacked with dpkg -x into a sysroot folder, by default build-arm64-sysroot/ in
#     the repository (override with PLOVANE_ARM64_SYSROOT). Installing arm64 multiarch packages
#     instead would upgrade the machine's libc6 and libssl3 in lockstep with them.
# Usage: scripts/install-arm64-deps.sh [more arm64 package names to unpack]
# A CMake build points at the result with the toolchain file, which finds the same folder:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake [-DPLOVANE_ARM64_SYSROOT=...]
# Unpacked packages are remembered in the sysroot, so a second run downloads nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

sysroot=${PLOVANE_ARM64_SYSROOT:-$PWD/build-arm64-sysroot}
packages=(
  libgtest-dev libgmock-dev
  libboost1.81-dev libboost-json1.81-dev libboost-json1.81.0 libboost-container1.81-dev libboost-container1.81.0
  libplist-dev libplist3 libssl-dev libssl3
  "$@"
)

source scripts/apt-install-missing.sh
apt_install_missing install-arm64-deps g++-aarch64-linux-gnu qemu-user-static

missing=()
for pkg in "${packages[@]}"; do
  [[ -e "$sysroot/.unpacked/$pkg" ]] || missing+=("$pkg")
done
((${#missing[@]})) || exit 0

echo "install-arm64-deps: unpacking ${missing[*]} into $sysroot"
apt_state="$sysroot/.apt"
mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$apt_state/debs" "$sysroot/.unpacked"
apt_arm64=(-qq -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o Debug::NoLocking=1
  -o Dir::State::Lists="$apt_state/lists" -o Dir::State::status=/dev/null -o Dir::Cache="$apt_state/cache")
apt-get "${apt_arm64[@]}" update >/dev/null
(cd "$apt_state/debs" && rm -f ./*.deb && apt-get "${apt_arm64[@]}" download "${missing[@]}" >/dev/null 2>&1) || {
  echo "install-arm64-deps: could not download ${missing[*]}" >&2
  exit 1
}
for deb in "$apt_state/debs"/*.deb; do
  dpkg -x "$deb" "$sysroot"
done
for pkg in "${missing[@]}"; do touch "$sysroot/.unpacked/$pkg"; done
rm -f "$apt_state/debs"/*.deb
