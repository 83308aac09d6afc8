# Sourced by the scripts that need the desktop stand-in running (benchmarks, demo steps, script
# tests); bash 4.4 or later.

# start_standin PROGRAM ARGS...: starts the stand-in in the background and returns once it is up.
# It writes its ready line on a pipe (--ready-fd) and closes it, so the read below ends with that
# line, or at the pipe's end without one when the stand-in ended first (status 1): no polling.
# Sets standin_pid (a child of this shell, for stop_standin) and standin_ready, the line
# {"port":P,"httpPort":H,"pid":PID,"token":T}.
start_standin() {
  local ready
  exec {ready}< <(exec "$@" --ready-fd 3 3>&1 >/dev/null)
  standin_pid=$!
  standin_ready=
  IFS= read -r -u "$ready" standin_ready || true
  exec {ready}<&-
  [[ -n "$standin_ready" ]]
}

# standin_field NAME: a number or string field of the ready line.
standin_field() {
  sed -E "s/.*\"$1\":\"?([^\",}]*).*/\\1/" <<<"$standin_ready"
}

# stop_standin: ends the stand-in that start_standin started and waits until it has; nothing
# when none runs.
stop_standin() {
  [[ -n "${standin_pid:-}" ]] || return 0
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  standin_pid=
}
