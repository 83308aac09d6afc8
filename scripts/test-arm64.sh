#!/usr/bin/env bash
# Runs the arm64 build's host tests (build-arm64, `cmake --preset arm64`) under the user-mode
# emulator: the JSON tests on the NEON and the byte loops with the differential that compares
# them, then the host's unit tests. The end-to-end tests start the host program itself, which
# the kernel can run only when it hands aarch64 programs to the emulator (binfmt_misc); without
# that they are not run, and this says so. Tests that an emulator cannot hold skip themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

sysroot=${PLOVANE_ARM64_SYSROOT:-$PWD/build-arm64-sysroot}
emulator=(qemu-aarch64-static -L /usr/aarch64-linux-gnu -E "LD_LIBRARY_PATH=$sysroot/usr/lib/aarch64-linux-gnu")
export LD_LIBRARY_PATH="$sysroot/usr/lib/aarch64-linux-gnu"  # for programs the kernel starts itself

suites=(host_json_loops_tests host_tests)
if build-arm64/bin/plovane-native-host </dev/null >/dev/null 2>&1; then
  suites+=(host_e2e_tests)
else
  echo "test-arm64: host_e2e_tests not run: this kernel does not start aarch64 programs (no binfmt_misc entry for qemu)"
fi
for suite in "${suites[@]}"; do
  started=$SECONDS
  "${emulator[@]}" "build-arm64/tests/$suite" --gtest_brief=1
  echo "test-arm64: $suite passed in $((SECONDS - started)) s"
done
