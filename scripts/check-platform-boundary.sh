#!/usr/bin/env bash
# Fails when code outside platform/ uses what only Linux has: everything that stands in for a
# macOS service, or is Linux-specific, belongs behind an interface in platform/, so that a macOS
# build replaces platform/src/ and nothing else. Tests, benchmarks, fuzz targets and tools (and
# their scripts) run on macOS too: their Linux-only calls and paths live behind the helpers of
# tests/support/ (system_calls.h, and system.mjs for JavaScript).
set -euo pipefail
cd "$(dirname "$0")/.."

# Product code: the four programs, the doctor and the code they share.
product_dirs=(native-host safari-extension updater safari-settings common doctor)
# Everything else we compile outside platform/. The shared test support holds the Linux-only
# helpers; the C baseline programs of bench/ measure the floor on this machine and stay Linux's.
other_dirs=(native-host safari-extension updater safari-settings common doctor examples platform/tests tests tools bench fuzz)
other_exempt=(tests/support)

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

# Identifiers that macOS does not have, each with what macOS offers instead. A trailing _ stands
# for a family (epoll_create1, epoll_wait, ...). Comments count too: they would be wrong there.
linux_identifiers=(
  'pipe2'            # pipe(), then fcntl(F_SETFD, FD_CLOEXEC) / fcntl(F_SETFL, O_NONBLOCK)
  'accept4'          # accept(), then fcntl
  'SOCK_CLOEXEC'     # socket() type flags: fcntl(F_SETFD, FD_CLOEXEC) after socket()
  'SOCK_NONBLOCK'    # fcntl(F_SETFL, O_NONBLOCK) after socket()
  'MSG_NOSIGNAL'     # the socket option SO_NOSIGPIPE
  'renameat2'        # renamex_np / renameatx_np
  'RENAME_EXCHANGE'  # RENAME_SWAP of renamex_np
  'syncfs'           # fcntl(F_FULLFSYNC) per file
  'copy_file_range'  # fcopyfile / copyfile
  'memfd_create'     # a temporary file unlinked at once, or shm_open
  'epoll_'           # kqueue
  'inotify_'         # kqueue EVFILT_VNODE, FSEvents
  'signalfd'         # kqueue EVFILT_SIGNAL
  'eventfd'          # a pipe, or kqueue EVFILT_USER
  'pidfd_'           # kqueue EVFILT_PROC NOTE_EXIT
  'O_PATH'           # O_EVTONLY for watching, O_SYMLINK for a link itself; else a real open
  'O_TMPFILE'        # mkstemp, then unlink
  'statx'            # stat / fstatat (birth time in st_birthtimespec)
  'getauxval'        # _NSGetExecutablePath, sysctl
  'mallopt'          # nothing to set: the system allocator takes no tuning
  'prctl'            # no process control call: posix_spawnattr flags, setpgid, setsid
)

words=()
for identifier in "${linux_identifiers[@]}"; do
  if [[ "$identifier" == *_ ]]; then words+=("${identifier}[[:alnum:]_]*"); else words+=("$identifier"); fi
done
header_pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<($(IFS='|'; echo "${linux_headers[*]}"))>"
identifier_pattern="(^|[^[:alnum:]_])($(IFS='|'; echo "${words[*]}"))([^[:alnum:]_]|$)"
# Linux's process file system, /proc and anything below it (comments count too: they would be
# wrong on macOS, which has no /proc).
proc_pattern="/proc([^[:alnum:]_]|$)"

# The C and C++ sources, and the scripts (shell, JavaScript), under the given folders,
# null-separated; folders named tests (and node_modules) are left out unless `with_tests`.
sources() {
  local with_tests=$1
  shift
  local prune=(-name node_modules)
  [[ "$with_tests" == yes ]] || prune=(\( -name tests -o -name node_modules \))
  find "$@" -type d "${prune[@]}" -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.inc' \
               -o -name '*.sh' -o -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \) -print0
}

is_c_source() { [[ "$1" == *.cpp || "$1" == *.h || "$1" == *.c || "$1" == *.inc ]]; }

failed=0
report() {  # FILE WHAT
  echo "  ^ $1: $2" >&2
  failed=1
}

while IFS= read -r -d '' file; do
  if is_c_source "$file" && grep -nHE "$header_pattern" "$file"; then report "$file" "a Linux-only header outside platform/"; fi
  if grep -nHE "$identifier_pattern" "$file"; then report "$file" "a Linux-only call or flag outside platform/"; fi
  if grep -nHE "$proc_pattern" "$file"; then report "$file" "names /proc outside platform/"; fi
done < <(sources no "${product_dirs[@]}")

while IFS= read -r -d '' file; do
  case "$file" in
    */tests/*|tests/*|tools/*|bench/*|fuzz/*|platform/tests/*) ;;
    *) continue ;;  # product code: checked above
  esac
  for exempt in "${other_exempt[@]}"; do [[ "$file" == "$exempt"/* ]] && continue 2; done
  [[ "$file" == bench/*.c ]] && continue
  case "$file" in
    *.sh) instead="a command that macOS has too" ;;
    *js) instead="tests/support/system.mjs" ;;
    *) instead="tests/support/system_calls.h" ;;
  esac
  if is_c_source "$file" && grep -nHE "$header_pattern" "$file"; then
    report "$file" "a Linux-only header in a test, benchmark or tool (use $instead)"
  fi
  if grep -nHE "$identifier_pattern" "$file"; then report "$file" "a Linux-only call in a test, benchmark or tool (use $instead)"; fi
  if grep -nHE "$proc_pattern" "$file"; then report "$file" "names /proc in a test, benchmark or tool (use $instead)"; fi
done < <(sources yes "${other_dirs[@]}")

if ((failed)); then
  echo "check-platform-boundary: Linux-specific code outside platform/ and tests/support/ (move it behind an interface or a helper)" >&2
  exit 1
fi
echo "check-platform-boundary: no Linux-only header, call or path outside platform/ and tests/support/"
