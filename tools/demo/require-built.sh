# Sourced by the demo steps, each of which can also be run alone.

# require_built FILE...: stops the step, naming the first file that the build has not made.
require_built() {
  local file
  for file in "$@"; do
    [[ -x "$file" ]] || { echo "missing $file: run make build first"; exit 1; }
  done
}
