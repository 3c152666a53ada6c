# Sourced by the scripts that run against the fake supervisor:
#   start_fake BINARY SOCKET [OPTIONS...]   starts it and waits for its socket
#   stop_fake                               stops it (also done on exit)
fake_pid=""
start_fake() {
  local binary=$1 socket=$2
  shift 2
  "$binary" --socket "$socket" "$@" &
  fake_pid=$!
  for _ in $(seq 100); do [ -S "$socket" ] && return 0; sleep 0.05; done
  echo "the fake supervisor did not start on $socket" >&2
  return 1
}
stop_fake() {
  [ -n "$fake_pid" ] || return 0
  kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  fake_pid=""
  return 0
}
