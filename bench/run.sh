#!/usr/bin/env bash
# The benchmark: zuno_voice beside one curl process per call and a minimal C client (the
# floor, linked once statically and once with the shared C library), interleaved, against
# the fake supervisor; then large replies (64 and 256 MiB, both framings) beside curl, with
# their peak memory; then the library micro-benchmarks.
# Every executable compared is copied with cp into one directory first: one fresh from the
# linker starts more slowly than its copy.
#   bench/run.sh [ROUNDS] [LARGE_ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}
large_rounds=${2:-20}

scripts/setup.sh curl strace libbenchmark-dev
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUNO_TESTS=OFF -DZUNO_BENCH=ON > /dev/null
cmake --build build-bench > /dev/null

source scripts/fake_supervisor.sh
dir=$(mktemp -d)
trap 'stop_fake; rm -rf "$dir"' EXIT
socket="$dir/rpc.sock"
fake=build-bench/fake_supervisor/zuno_proc_fake

export ZUNO_PROC_SOCKET="$socket"
cp build-bench/zuno_voice/zuno_voice "$dir/zuno_voice"
voice=$dir/zuno_voice

# One logged run gives the exact requests that curl and the floor then send.
start_fake "$fake" "$socket" --stateful --log "$dir/log.jsonl"
$voice --start > /dev/null && $voice --stop > /dev/null && $voice --stop > /dev/null
stop_fake
build-bench/bench/bench_harness extract "$dir/log.jsonl" "$dir"
cc -O2 -static -I"$dir" bench/floor_client.c -o "$dir/floor.linked"
cc -O2 -I"$dir" bench/floor_client.c -o "$dir/floor-dynamic.linked"
for linked in floor floor-dynamic; do cp "$dir/$linked.linked" "$dir/$linked"; done
cc -O2 -static bench/rss_probe.c -o "$dir/rss_probe"

# Two passes, each interleaved round by round: beside the two C clients, then beside curl.
# curl is timed apart: its 10 to 60 ms of work a run would leave the caches cold for whatever
# runs next. Within a round zuno_voice runs first in B, which needs the service that C
# started still running.
start_fake "$fake" "$socket" --stateful
: > "$dir/commands"
: > "$dir/curl_commands"
for processors in 1 all; do
  for s in C B A; do
    case $s in C) args=--start ;; *) args=--stop ;; esac
    for to in commands curl_commands; do
      printf '%s\tzuno_voice\t%s\t%s\t%s\n' "$s" "$processors" "$voice" "$args" >> "$dir/$to"
    done
    printf '%s\tfloor\t%s\t%s\t%s\t%s\n' "$s" "$processors" "$dir/floor" "$socket" "$s" >> "$dir/commands"
    printf '%s\tfloor-dynamic\t%s\t%s\t%s\t%s\n' "$s" "$processors" "$dir/floor-dynamic" "$socket" "$s" >> "$dir/commands"
    printf '%s\tcurl\t%s\t/bin/sh\t%s\t%s\n' "$s" "$processors" "$dir/curl_$s.sh" "$socket" >> "$dir/curl_commands"
  done
done
echo "A: --stop, already stopped (probe + 1 call); B: --stop of a running service (probe + 3); C: --start (probe + 5)"
build-bench/bench/bench_harness time "$rounds" "$dir/commands"
echo
echo "beside one curl process per call:"
build-bench/bench/bench_harness time "$(( (rounds + 3) / 4 ))" "$dir/curl_commands" | sed -n '/| scenario | processors | zuno_voice | curl/,$p'
echo
echo "peak RSS in KiB, read by fork, exec and wait4 in a small static probe (the dynamic /bin/true reads $("$dir/rss_probe" /bin/true)):"
for s in C B A; do
  case $s in C) args=--start ;; *) args=--stop ;; esac
  echo "  $s: zuno_voice $("$dir/rss_probe" "$voice" $args), curl script $("$dir/rss_probe" /bin/sh "$dir/curl_$s.sh" "$socket"), floor $("$dir/rss_probe" "$dir/floor" "$socket" $s)"
done
stop_fake

# Large replies: one --stop against a status result with one unknown member of 64 and of
# 256 MiB, length-framed (L) and chunked (K), beside curl receiving the same reply from the
# same server, whose bytes are made when it loads its script; each with the peak resident
# memory of one run, against the goals: at most 2x curl's time, at most 1.25x the body + 8 MiB.
echo
printf '{"jsonrpc":"2.0","method":"service.status","params":{"name":"zuno_voice"},"id":1}' > "$dir/status.json"
curl_large=(/usr/bin/curl -sf -o /dev/null --unix-socket "$socket" --data-binary @"$dir/status.json" http://localhost/rpc)
: > "$dir/large_table"
for mib in 64 256; do
  for framing in raw chunked; do
    case $framing in raw) s=L$mib name=Content-Length ;; chunked) s=K$mib name=chunked ;; esac
    { printf 'service.status %s 200 {"jsonrpc":"2.0","result":{"state":"exited","blob":"' $framing
      head -c $((mib << 20)) /dev/zero | tr '\0' x
      printf '"},"id":1}\n'; } > "$dir/large.script"
    : > "$dir/large_commands"
    for processors in 1 all; do
      printf '%s\tzuno_voice\t%s\t%s\t--stop\n' "$s" "$processors" "$voice" >> "$dir/large_commands"
      printf '%s\tcurl\t%s\t%s\n' "$s" "$processors" "$(IFS=$'\t'; echo "${curl_large[*]}")" >> "$dir/large_commands"
    done
    start_fake "$fake" "$socket" --script "$dir/large.script"
    rm "$dir/large.script"
    build-bench/bench/bench_harness time "$large_rounds" "$dir/large_commands" > "$dir/large_times"
    strace -f -c -o "$dir/strace" "$voice" --stop > /dev/null
    calls=$(awk '$NF ~ /^(recvfrom|epoll_wait|mmap|mremap|munmap|madvise)$/ {printf "%s%s %s", sep, $4, $NF; sep=", "}' "$dir/strace")
    voice_kib=$("$dir/rss_probe" "$voice" --stop)
    curl_kib=$("$dir/rss_probe" "${curl_large[@]}")
    stop_fake
    # The timing rows of this reply, beside curl: | scenario | processors | ours | curl | ratio |
    awk -F' *[|] *' -v s="$s" -v mib="$mib" -v name="$name" -v ours="$voice_kib" -v theirs="$curl_kib" -v calls="$calls" '
      $2 == s && $3 != "" && $6 != "" {
        body = mib * 1024; rss = ours / body; goal = ($6 <= 2 && ours <= 1.25 * body + 8192) ? "met" : "not met"
        printf "| %d MiB | %s | %s | %.2f | %.2f | %.2f | %d | %.3f | %d | %s | %s |\n", mib, name, $3, $4, $5, $6, ours, rss, theirs, goal, first++ ? "" : calls }' \
      "$dir/large_times" >> "$dir/large_table"
  done
done
echo "large replies, $large_rounds interleaved rounds, medians in ms; peak RSS in KiB of one run (x body: beside the body's own size)"
echo "| body | framing | processors | zuno_voice | curl | x curl | zuno_voice peak | x body | curl peak | goals | system calls of one run (strace -f -c) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
cat "$dir/large_table"

strip -o "$dir/zuno_voice.stripped" "$voice"
echo
echo "stripped zuno_voice: $(stat -c %s "$dir/zuno_voice.stripped") bytes; floor client: $(strip -o "$dir/f" "$dir/floor" && stat -c %s "$dir/f") bytes"

for mib in 1 8 32; do
  echo "decode of a $mib MiB reply: $(build-bench/bench/micro --decode-once $mib)"
done
echo
# Repetitions in random order, so that both sides of each comparison meet the same machine;
# the per-call loops (10,000 calls each) five times, the rest nine. Each per-call median is
# then given beside the raw blocking loop's, against the goal of at most 1.3x.
micro() {
  build-bench/bench/micro --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@" 2>&1 |
    grep -E "(median|Benchmark|---)"
}
micro --benchmark_filter='Call' --benchmark_repetitions=5 | tee "$dir/calls"
awk '$1 ~ /^RawBlockingCall\// { raw = $2 } $1 ~ /_median$/ { name[++n] = $1; t[n] = $2 }
  END { if (!raw) { print "no median of the raw loop"; exit 1 }
        for (i = 1; i <= n; i++) printf "%-72s %.2fx the raw loop\n", name[i], t[i] / raw }' "$dir/calls"
micro --benchmark_filter='-Call' --benchmark_min_time=0.1 --benchmark_repetitions=9
