# Sourced by the scripts that run against the fake supervisor:
#   start_fake BINARY SOCKET [OPTIONS...]   starts it and waits until it says it listens
#   stop_fake                               stops it (also done on exit)
fake_pid=""
start_fake() {
  local binary=$1 socket=$2 said
  shift 2
  said=$(mktemp)
  "$binary" --socket "$socket" "$@" > "$said" &
  fake_pid=$!
  # Up to a minute: a script of hundreds of MiB takes the fake seconds to load on a busy machine.
  for _ in $(seq 3000); do
    if grep -q "^listening on " "$said"; then
      rm -f "$said"
      return 0
    fi
    kill -0 "$fake_pid" 2> /dev/null || break
    sleep 0.02
  done
  rm -f "$said"
  echo "the fake supervisor did not start on $socket" >&2
  return 1
}
stop_fake() {
  [ -n "$fake_pid" ] || return 0
  kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  fake_pid=""
  return 0
}
