#!/usr/bin/env bash
# Builds if needed, starts the fake supervisor in its stateful mode on a socket in a fresh
# temporary directory, and runs zuno_voice --start, --stop and --stop again against it.
set -uo pipefail
cd "$(dirname "$0")/.."

# A build tree of its own: a build/ of the user's, configured with tests or not, stays as it is.
tree=build-demo
echo "demo: installing what is missing from Debian's packages (scripts/setup.sh)"
scripts/setup.sh || exit 1
echo "demo: building zuno_voice and the stand-in supervisor zuno_proc_fake in $tree/ (a minute the first time)"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null || exit 1
cmake --build "$tree" --target zuno_voice zuno_proc_fake > /dev/null || exit 1

dir=$(mktemp -d)
socket="$dir/zuno_proc/rpc.sock"
mkdir -p "$dir/zuno_proc"
source scripts/fake_supervisor.sh
trap 'stop_fake; rm -rf "$dir"' EXIT
echo "demo: starting the stand-in supervisor on $socket (stateful: a start takes 1.2 s, a stop 0.7 s)"
start_fake "$tree/fake_supervisor/zuno_proc_fake" "$socket" --stateful --start-delay-ms 1200 --stop-delay-ms 700 || exit 1

echo "demo: running zuno_voice against it"
echo
status=0
run() {
  echo "\$ ZUNO_PROC_SOCKET=$socket zuno_voice $*"
  ZUNO_PROC_SOCKET="$socket" "$tree/zuno_voice/zuno_voice" "$@"
  local rc=$?
  echo "(exit status $rc)"
  echo
  [ $rc -eq 0 ] || status=1
}
run --start
run --stop
run --stop
[ $status -eq 0 ] && echo "demo: all three runs ended with status 0" || echo "demo: a run failed" >&2
exit $status
