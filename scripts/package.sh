#!/usr/bin/env bash
# Builds the Debian packages, unpacks them into a scratch root, runs the installed command,
# builds the example consumer against the installed SDK and runs it against the installed
# fake supervisor, and checks the completion.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUNO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr > /dev/null
cmake --build build-pkg
(cd build-pkg && cpack > /dev/null)
ls build-pkg/*.deb

source scripts/fake_supervisor.sh
root=$(mktemp -d)
trap 'stop_fake; rm -rf "$root"' EXIT
for deb in build-pkg/*.deb; do dpkg -x "$deb" "$root"; done
dpkg-deb -f build-pkg/zuno-voice_*.deb Depends

version=$("$root/usr/bin/zuno_voice" --version)
[ "$version" = "zuno_voice 0.5.0" ] || { echo "installed zuno_voice says: $version" >&2; exit 1; }
echo "installed: $version"
test -s "$root/usr/share/man/man1/zuno_voice.1"

completed=$(bash -c 'source "$1"; COMP_WORDS=(zuno_voice --st); COMP_CWORD=1; _zuno_voice; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/zuno_voice")
[ "$completed" = "--start --stop" ] || { echo "completion gave: $completed" >&2; exit 1; }
echo "completion of --st: $completed"

cmake -S examples/service_status -B build-pkg/example -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" > /dev/null
cmake --build build-pkg/example > /dev/null
socket="$root/rpc.sock"
start_fake "$root/usr/bin/zuno_proc_fake" "$socket" --state zuno_voice=created
shown=$(ZUNO_PROC_SOCKET="$socket" build-pkg/example/service_status zuno_voice)
[ "$shown" = "zuno_voice: created" ] || { echo "example printed: $shown" >&2; exit 1; }
echo "example consumer: $shown"
