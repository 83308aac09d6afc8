#!/usr/bin/env bash
# Checks that each program carries the project's version.
#   check-version.sh option   VERSION PROGRAM...   "--version": exactly "<name> VERSION", exit 0
#   check-version.sh embedded VERSION PROGRAM...   the file's version section reads VERSION
set -uo pipefail

mode=$1 version=$2
shift 2
failed=0 passed=0

fault() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

for program in "$@"; do
  name=$(basename "$program")
  case "$mode" in
    option)
      out=$(mktemp) err=$(mktemp)
      "$program" --version >"$out" 2>"$err"
      status=$?
      expected="$name $version"
      if [[ $status -ne 0 ]]; then fault "$name" "--version exited $status"
      elif [[ -s $err ]]; then fault "$name" "--version wrote to stderr: $(head -c 200 "$err")"
      elif [[ "$(cat "$out")" != "$expected" || $(wc -l <"$out") -ne 1 ]]; then
        fault "$name" "--version printed '$(head -c 200 "$out")', expected one line '$expected'"
      else passed=$((passed + 1)); fi
      rm -f "$out" "$err"
      ;;
    embedded)
      # What a tool that may not run the program sees: the section's bytes, read from the file.
      section=$(mktemp)
      if ! objcopy -O binary --only-section=.plovane_version "$program" "$section" 2>/dev/null; then
        fault "$name" "objcopy cannot read the file"
      elif ! cmp -s "$section" <(printf '%s\0' "$version"); then
        fault "$name" "section .plovane_version holds '$(head -c 200 "$section" | tr '\0' '@')', expected '$version' and a NUL"
      else passed=$((passed + 1)); fi
      rm -f "$section"
      ;;
    *) echo "unknown mode $mode"; exit 2 ;;
  esac
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
