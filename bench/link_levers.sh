#!/usr/bin/env bash
# Start-up cost of each way of linking zuno_voice: every variant is built in a tree of its
# own and timed interleaved with the others, on one processor and on all, running --stop
# against a service that is already stopped (the probe and one call).
#   bench/link_levers.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}

scripts/setup.sh libbenchmark-dev
declare -A cxx_flags link_flags static_cxx
variant() { static_cxx[$1]=$2; cxx_flags[$1]=$3; link_flags[$1]=$4; }
variant static-cxx ON "" ""
variant shared-cxx OFF "" ""
variant packed-relocs ON "" "-Wl,-z,pack-relative-relocs"
variant as-needed ON "" "-Wl,--as-needed"
variant gc-sections ON "-ffunction-sections -fdata-sections" "-Wl,--gc-sections"
variant hidden ON "-fvisibility=hidden -fvisibility-inlines-hidden" ""
variant as-built ON "" ""  # the project's own choice, ZUNO_LINK_LEVERS on
variant all-levers ON "-ffunction-sections -fdata-sections -fvisibility=hidden -fvisibility-inlines-hidden" \
  "-Wl,-z,pack-relative-relocs -Wl,--as-needed -Wl,--gc-sections"

names=(static-cxx shared-cxx packed-relocs as-needed gc-sections hidden all-levers as-built)
for name in "${names[@]}"; do
  levers=OFF
  [ "$name" = as-built ] && levers=ON
  cmake -S . -B "build-lever/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUNO_TESTS=OFF -DZUNO_LINK_LEVERS=$levers \
    -DZUNO_STATIC_CXX="${static_cxx[$name]}" -DCMAKE_CXX_FLAGS="${cxx_flags[$name]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${link_flags[$name]}" > /dev/null
  cmake --build "build-lever/$name" --target zuno_voice > /dev/null
done
cmake -S . -B build-lever/harness -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUNO_TESTS=OFF -DZUNO_BENCH=ON > /dev/null
cmake --build build-lever/harness --target bench_harness zuno_proc_fake > /dev/null

source scripts/fake_supervisor.sh
dir=$(mktemp -d)
trap 'stop_fake; rm -rf "$dir"' EXIT
socket="$dir/rpc.sock"
start_fake build-lever/harness/fake_supervisor/zuno_proc_fake "$socket" --state zuno_voice=created
export ZUNO_PROC_SOCKET="$socket"

echo "| variant | stripped bytes | relocation table sizes | needed libraries |"
echo "|---|---|---|---|"
: > "$dir/commands"
for name in "${names[@]}"; do
  # Timed as a copy: a file fresh from the linker starts more slowly than its copy.
  exe="$dir/$name.exe"
  cp "$PWD/build-lever/$name/zuno_voice/zuno_voice" "$exe"
  strip -o "$dir/$name" "$exe"
  relocs=$(readelf -d "$exe" | grep -E '\((RELA|RELR)SZ\)' | awk '{printf "%s %s ", $2, $3}')
  needed=$(readelf -d "$exe" | grep NEEDED | sed 's/.*\[\(.*\)\]/\1/' | tr '\n' ' ')
  echo "| $name | $(stat -c %s "$dir/$name") | $relocs | $needed|"
  for p in 1 all; do printf 'A\t%s\t%s\t%s\t--stop\n' "$name" "$p" "$exe" >> "$dir/commands"; done
done
echo
build-lever/harness/bench/bench_harness time "$rounds" "$dir/commands"
