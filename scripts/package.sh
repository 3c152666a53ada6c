#!/usr/bin/env bash
# Builds the Release tree the README's way (no build type, no prefix given), makes the Debian
# packages with a plain cpack (twice: the same bytes) and checks them with lintian (pedantic,
# informational tags included), unpacks them into a scratch root, runs every documented
# example against them (scripts/check_examples.sh), runs the installed command, builds the example
# consumer (a shared library of its own around the SDK) against the installed SDK with CMake
# and again with pkg-config, runs both against the installed fake supervisor, builds it once
# more through pkg-config from an install tree that was moved, checks that a compiler the SDK
# cannot serve is told so at once, and checks the completion.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh lintian dpkg-dev pkgconf clang-16 libc++-16-dev libc++abi-16-dev
cmake -S . -B build-rel -G Ninja > /dev/null
cmake --build build-rel
rm -f build-rel/*.deb
(cd build-rel && cpack > /dev/null)
ls build-rel/*.deb

# Reproducible: made again a second later (every file installed anew), the same bytes.
made=$(cd build-rel && sha256sum *.deb)
sleep 1
(cd build-rel && rm -f *.deb && cpack > /dev/null)
if ! again=$(cd build-rel && sha256sum *.deb) || [ "$again" != "$made" ]; then
  echo "two cpack runs of one tree gave different packages:" >&2
  diff <(echo "$made") <(echo "$again") >&2
  exit 1
fi
echo "cpack twice: byte-identical packages"

# Nothing at all, informational and pedantic tags included; an override would carry its
# reason in packaging/.
lintian --pedantic -I --fail-on error,warning,info,pedantic --tag-display-limit 0 build-rel/*.deb
echo "lintian --pedantic -I: nothing to report"

source scripts/fake_supervisor.sh
root=$(mktemp -d)
trap 'stop_fake; rm -rf "$root"' EXIT
for deb in build-rel/*.deb; do dpkg -x "$deb" "$root"; done
# Every example of the README, docs/ and the manual pages, as written, against the packages.
scripts/check_examples.sh "$root"
echo "zuno-voice depends on: $(dpkg-deb -f build-rel/zuno-voice_*.deb Depends)"
echo "zuno-proc-sdk-dev depends on: $(dpkg-deb -f build-rel/zuno-proc-sdk-dev_*.deb Depends)"
[ "$(dpkg-deb -f build-rel/zuno-proc-sdk-dev_*.deb Multi-Arch)" = same ] || { echo "the SDK package is not Multi-Arch: same" >&2; exit 1; }

# Each package's changelog holds NEWS.md's entries, the newest of this version, in a form
# Debian's own parser reads.
released=$(grep -c '^## [0-9]' NEWS.md)
for package in zuno-voice zuno-proc-sdk-dev zuno-proc-fake; do
  zcat "$root/usr/share/doc/$package/changelog.gz" > "$root/changelog"
  newest=$(dpkg-parsechangelog -l "$root/changelog" -S Version)
  entries=$(dpkg-parsechangelog -l "$root/changelog" --format rfc822 --all | grep -c "^Version: ")
  rm "$root/changelog"
  [ "$newest" = 0.5.0 ] && [ "$entries" = "$released" ] ||
    { echo "$package's changelog: newest $newest, $entries entries; NEWS.md has $released versions" >&2; exit 1; }
done
echo "changelogs: NEWS.md's $released versions, newest 0.5.0"

version=$("$root/usr/bin/zuno_voice" --version)
[ "$version" = "zuno_voice 0.5.0" ] || { echo "installed zuno_voice says: $version" >&2; exit 1; }
echo "installed: $version"
scripts/check_needed.sh "$root/usr/bin/zuno_voice"
echo "installed zuno_voice needs only the C library"
for page in zuno_voice zuno_proc_fake; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH ' || { echo "no manual page $page(1)" >&2; exit 1; }
done

completed=$(bash -c 'source "$1"; COMP_WORDS=(zuno_voice --start --st); COMP_CWORD=2; _zuno_voice; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/zuno_voice")
[ -z "$completed" ] || { echo "completion of --st after --start gave: $completed" >&2; exit 1; }
echo "completion of --st after --start: nothing (one switch decides the run)"

socket="$root/rpc.sock"
start_fake "$root/usr/bin/zuno_proc_fake" "$socket" --state zuno_voice=created
expect_status() {
  local shown
  shown=$(ZUNO_PROC_SOCKET="$socket" "$2" zuno_voice)
  [ "$shown" = "zuno_voice: created" ] || { echo "$1 printed: $shown" >&2; exit 1; }
  echo "example consumer ($1): $shown"
}

# CMake, and a shared library of the consumer's own around the static SDK.
cmake -S examples/service_status -B build-rel/example -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" > /dev/null
cmake --build build-rel/example > /dev/null
expect_status "CMake, shared library" build-rel/example/service_status

# pkg-config, without CMake, from the packages' files as they lie.
multiarch=$(gcc -print-multiarch)
example=(examples/service_status/main.cpp examples/service_status/status.cpp)
export PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig"
g++ -std=c++23 "${example[@]}" $(pkg-config --cflags --libs zuno-proc-sdk) -o build-rel/example/by_pkg_config
expect_status "pkg-config" build-rel/example/by_pkg_config
# The consumer's own standard stands: the Cflags name none that would come after it.
if g++ -std=gnu++2b $(pkg-config --cflags zuno-proc-sdk) -dM -E -x c++ /dev/null | grep -q __STRICT_ANSI__; then
  echo "pkg-config's Cflags took -std=gnu++2b back to a strict standard" >&2
  exit 1
fi
echo "pkg-config: -std=gnu++2b stands"

# The stand-in's library under its name and under the older one, with CMake and pkg-config.
pkg-config --libs zuno-proc-fake | grep -qw -- -lzuno_proc_fake
mkdir -p "$root/old-name"
cat > "$root/old-name/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(old_name LANGUAGES CXX)
find_package(ZunoProcSdk 0.5 REQUIRED)
add_executable(old_name main.cpp)
target_link_libraries(old_name PRIVATE ZunoProcSdk::zuno_proc_fake_lib)
END
echo '#include <zuno_proc_fake/fake_supervisor.hpp>
int main() { zuno_proc_fake::FakeSupervisor fake("unused.sock"); }' > "$root/old-name/main.cpp"
cmake -S "$root/old-name" -B "$root/old-name/build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" > /dev/null
cmake --build "$root/old-name/build" > /dev/null
"$root/old-name/build/old_name"
echo "ZunoProcSdk::zuno_proc_fake_lib still links libzuno_proc_fake.a"

# An install tree moved after `cmake --install`: the .pc files find it where it is now.
cmake --install build-rel --prefix "$root/installed" > /dev/null
mv "$root/installed" "$root/moved"
export PKG_CONFIG_PATH="$root/moved/lib/$multiarch/pkgconfig"
g++ -std=c++23 "${example[@]}" $(pkg-config --cflags --libs zuno-proc-sdk) -o build-rel/example/from_moved_tree
expect_status "pkg-config, moved install tree" build-rel/example/from_moved_tree

# A compiler that cannot use the libraries is told so at the first include, and by the CMake
# package, not at link time; the tree itself says which compiler it builds with.
refused() {
  local what=$1 words=$2
  shift 2
  if output=$("$@" 2>&1); then echo "$what was not refused" >&2; exit 1; fi
  # CMake wraps its messages: the words are looked for with the line breaks taken out.
  tr -s '[:space:]' ' ' <<< "$output" | grep -qF "$words" || { echo "$what was refused without saying why:" >&2; echo "$output" >&2; exit 1; }
  echo "refused at once: $what"
}
cflags=$(pkg-config --cflags zuno-proc-sdk)
refused "clang 16 with libc++" "built with g++ and libstdc++: this compiler uses another C++ standard library" \
  clang++-16 -stdlib=libc++ $cflags -fsyntax-only examples/service_status/status.cpp
refused "clang 16 with libstdc++ 12" "need C++23 with std::expected" \
  clang++-16 $cflags -fsyntax-only examples/service_status/status.cpp
refused "the CMake package with clang 16" "use g++ 12 or newer; this project's C++ compiler is Clang 16" \
  cmake -S examples/service_status -B "$root/clang-example" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_PREFIX_PATH="$root/usr"
refused "the tree with clang 16" "zuno_voice builds with g++ 12 or newer" \
  cmake -S . -B "$root/clang-tree" -DCMAKE_CXX_COMPILER=clang++-16
