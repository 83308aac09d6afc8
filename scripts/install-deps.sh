#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and only what is missing.
# Debian packages through apt, JavaScript packages through npm from the lock files.
# With --arm64, also the arm64 cross build's (scripts/install-arm64-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == --arm64 ]]; then
  bash scripts/install-deps.sh
  exec bash scripts/install-arm64-deps.sh
fi

debian_packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev llvm libc++-dev libc++abi-dev
  googletest libgtest-dev libgmock-dev
  libboost1.81-dev libboost-json1.81-dev
  libplist-dev libplist-utils libssl-dev openssl
  nodejs npm curl procps psmisc util-linux iproute2 attr valgrind time
  chromium
)

wanted=()
for pkg in "${debian_packages[@]}"; do
  # nodejs/npm may come from another origin on a developer machine; a working binary is enough.
  case "$pkg" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  wanted+=("$pkg")
done
source scripts/apt-install-missing.sh
apt_install_missing install-deps "${wanted[@]}"

# npm packages, pinned by lock files, in the folders that use them.
for dir in safari-settings tests/browser; do
  if [[ -f "$dir/package-lock.json" ]]; then
    if [[ ! -d "$dir/node_modules" ]] || [[ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      echo "install-deps: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  fi
done
