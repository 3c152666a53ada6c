#!/usr/bin/env bash
# Builds the Debian packages in the Release tree, checks them with lintian, unpacks them into
# a scratch root, runs the installed command, builds the example consumer (a shared library
# of its own around the SDK) against the installed SDK with CMake and again with pkg-config,
# runs both against the installed fake supervisor, and checks the completion.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh lintian dpkg-dev pkgconf
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr > /dev/null
cmake --build build-rel
rm -f build-rel/*.deb
(cd build-rel && cpack > /dev/null)
ls build-rel/*.deb

# No error and no warning; an override would carry its reason in packaging/.
lintian --fail-on error,warning --tag-display-limit 0 build-rel/*.deb
echo "lintian: no error or warning"

source scripts/fake_supervisor.sh
root=$(mktemp -d)
trap 'stop_fake; rm -rf "$root"' EXIT
for deb in build-rel/*.deb; do dpkg -x "$deb" "$root"; done
echo "zuno-voice depends on: $(dpkg-deb -f build-rel/zuno-voice_*.deb Depends)"

version=$("$root/usr/bin/zuno_voice" --version)
[ "$version" = "zuno_voice 0.5.0" ] || { echo "installed zuno_voice says: $version" >&2; exit 1; }
echo "installed: $version"
for page in zuno_voice zuno_proc_fake; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH ' || { echo "no manual page $page(1)" >&2; exit 1; }
done

completed=$(bash -c 'source "$1"; COMP_WORDS=(zuno_voice --start --st); COMP_CWORD=2; _zuno_voice; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/zuno_voice")
[ "$completed" = "--stop" ] || { echo "completion gave: $completed" >&2; exit 1; }
echo "completion of --st after --start: $completed"

socket="$root/rpc.sock"
start_fake "$root/usr/bin/zuno_proc_fake" "$socket" --state zuno_voice=created

# CMake, and a shared library of the consumer's own around the static SDK.
cmake -S examples/service_status -B build-rel/example -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" > /dev/null
cmake --build build-rel/example > /dev/null
shown=$(ZUNO_PROC_SOCKET="$socket" build-rel/example/service_status zuno_voice)
[ "$shown" = "zuno_voice: created" ] || { echo "example printed: $shown" >&2; exit 1; }
echo "example consumer (CMake, shared library): $shown"

# pkg-config, without CMake.
export PKG_CONFIG_PATH="$root/usr/lib/x86_64-linux-gnu/pkgconfig:$root/usr/lib/pkgconfig"
flags=$(pkg-config --define-variable=prefix="$root/usr" --cflags --libs zuno-proc-sdk)
g++ examples/service_status/main.cpp examples/service_status/status.cpp $flags -o build-rel/example/by_pkg_config
shown=$(ZUNO_PROC_SOCKET="$socket" build-rel/example/by_pkg_config zuno_voice)
[ "$shown" = "zuno_voice: created" ] || { echo "pkg-config example printed: $shown" >&2; exit 1; }
echo "example consumer (pkg-config): $shown"
pkg-config --define-variable=prefix="$root/usr" --libs zuno-proc-fake | grep -q -- -lzuno_proc_fake_lib
