#!/usr/bin/env bash
# The benchmark: zuno_voice beside one curl process per call and a minimal static C client
# (the floor), interleaved, against the fake supervisor; then the library micro-benchmarks.
#   bench/run.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}

scripts/setup.sh curl libbenchmark-dev
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUNO_TESTS=OFF -DZUNO_BENCH=ON > /dev/null
cmake --build build-bench > /dev/null

source scripts/fake_supervisor.sh
dir=$(mktemp -d)
trap 'stop_fake; rm -rf "$dir"' EXIT
socket="$dir/rpc.sock"
fake=build-bench/fake_supervisor/zuno_proc_fake

export ZUNO_PROC_SOCKET="$socket"
voice=build-bench/zuno_voice/zuno_voice

# One logged run gives the exact requests that curl and the floor then send.
start_fake "$fake" "$socket" --stateful --log "$dir/log.jsonl"
$voice --start > /dev/null && $voice --stop > /dev/null && $voice --stop > /dev/null
stop_fake
build-bench/bench/bench_harness extract "$dir/log.jsonl" "$dir"
cc -O2 -static -I"$dir" bench/floor_client.c -o "$dir/floor"
cc -O2 -static bench/rss_probe.c -o "$dir/rss_probe"

start_fake "$fake" "$socket" --stateful
: > "$dir/commands"
for processors in 1 all; do
  for s in C B A; do
    case $s in C) args=--start ;; *) args=--stop ;; esac
    printf '%s\tzuno_voice\t%s\t%s\t%s\n' "$s" "$processors" "$PWD/$voice" "$args" >> "$dir/commands"
    printf '%s\tfloor\t%s\t%s\t%s\t%s\n' "$s" "$processors" "$dir/floor" "$socket" "$s" >> "$dir/commands"
    printf '%s\tcurl\t%s\t/bin/sh\t%s\t%s\n' "$s" "$processors" "$dir/curl_$s.sh" "$socket" >> "$dir/commands"
  done
done
echo "A: --stop, already stopped (probe + 1 call); B: --stop of a running service (probe + 3); C: --start (probe + 5)"
build-bench/bench/bench_harness time "$rounds" "$dir/commands"

echo
echo "peak RSS in KiB, read by fork, exec and wait4 in a small static probe (the dynamic /bin/true reads $("$dir/rss_probe" /bin/true)):"
for s in C B A; do
  case $s in C) args=--start ;; *) args=--stop ;; esac
  echo "  $s: zuno_voice $("$dir/rss_probe" "$PWD/$voice" $args), curl script $("$dir/rss_probe" /bin/sh "$dir/curl_$s.sh" "$socket"), floor $("$dir/rss_probe" "$dir/floor" "$socket" $s)"
done
stop_fake

strip -o "$dir/zuno_voice.stripped" "$voice"
echo
echo "stripped zuno_voice: $(stat -c %s "$dir/zuno_voice.stripped") bytes; floor client: $(strip -o "$dir/f" "$dir/floor" && stat -c %s "$dir/f") bytes"

for mib in 1 8 32; do
  echo "decode of a $mib MiB reply: $(build-bench/bench/micro --decode-once $mib)"
done
echo
# Repetitions in random order, so that both sides of each comparison meet the same machine.
build-bench/bench/micro --benchmark_min_time=0.1 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true 2>&1 | grep -E "(median|Benchmark|---)"
