#!/usr/bin/env bash
# Fails when product code outside platform/ uses what only Linux has: everything that stands in
# for a macOS service, or is Linux-specific, belongs behind an interface in platform/, so that a
# macOS build replaces platform/src/ and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."

# Product code: the four programs, the doctor and the code they share. Tests, tools, benchmarks and fuzz
# targets run only here and may use the machine as it is.
product_dirs=(native-host safari-extension updater safari-settings common doctor)

# Headers that macOS does not have (or has with another meaning), each with why it is Linux's.
linux_headers=(
  'sys/auxv.h'        # the auxiliary vector: Linux's ELF loader
  'malloc.h'          # glibc's allocator tuning (mallopt)
  'sys/prctl.h'       # Linux process control
  'linux/[^>]*'       # kernel interfaces
  'sys/epoll.h'       # Linux's event polling (kqueue on macOS)
  'sys/inotify.h'     # Linux's file watching (FSEvents on macOS)
  'sys/signalfd.h'    # Linux-only descriptor kinds
  'sys/eventfd.h'
  'sys/timerfd.h'
  'sys/sendfile.h'    # Linux's sendfile signature differs from macOS's
  'sys/sysinfo.h'     # Linux system statistics
  'sys/vfs.h'         # Linux's statfs header
  'mntent.h'          # the mount table file
  'sys/personality.h' # Linux execution domains
)

pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<($(IFS='|'; echo "${linux_headers[*]}"))>"
failed=0
while IFS= read -r -d '' file; do
  if grep -nHE "$pattern" "$file"; then
    echo "  ^ $file: a Linux-only header outside platform/" >&2
    failed=1
  fi
  # Paths into Linux's process file system (comments count too: they would be wrong on macOS).
  if grep -nH "/proc/" "$file"; then
    echo "  ^ $file: names /proc/ outside platform/" >&2
    failed=1
  fi
done < <(find "${product_dirs[@]}" -type d \( -name tests -o -name node_modules \) -prune -o \
           -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.inc' \) -print0)

if ((failed)); then
  echo "check-platform-boundary: Linux-specific code outside platform/ (move it behind a platform interface)" >&2
  exit 1
fi
echo "check-platform-boundary: product code uses no Linux-only header or path outside platform/"
