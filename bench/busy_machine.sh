#!/usr/bin/env bash
# zuno_voice with the idle poll and without it, side by side, on a machine whose processors
# are kept busy: `--start`, and `--stop` of a running service, against the stand-in
# supervisor, on N = 1, 2 and 4 processors with 0, 1, N-1, N and 2N busy loops
# (`while :; do :; done`) and with N loops at nice 19. The command, the stand-in and the
# loops all share the same N processors (taskset): a supervisor on the same busy machine
# waits for a processor as the command does, and the stand-in kept apart would have had to
# share processors with whatever else the machine runs.
#
# The two builds are copied alike and differ only in the time their command polls
# (ZUNO_VOICE_IDLE_POLL_US: 100 µs and 0), unless two NAME=EXECUTABLE are given (the first
# in the place of the polling one). Each round runs both builds twice, in the order
# on, off, off, on, so that neither is always first; a row's median is the mean of its two
# places' medians. Each --start meets a stopped service and each --stop a running one: the
# C client's own requests put the service back in between.
#   bench/busy_machine.sh [ROUNDS [NAME=EXECUTABLE NAME=EXECUTABLE]]
# The processors used are the first N of BENCH_PROCESSORS (default "11 12 13 14").
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -le 1 ] || [ $# -eq 3 ] || {
  echo "usage: bench/busy_machine.sh [ROUNDS [NAME=EXECUTABLE NAME=EXECUTABLE]]" >&2
  exit 2
}
rounds=${1:-40}
shift || true
read -r -a pool <<< "${BENCH_PROCESSORS:-11 12 13 14}"

if [ $# -eq 2 ]; then
  builds=("$@")
else
  for us in 100 0; do
    cmake -S . -B "build-bench-poll$us" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUNO_TESTS=OFF \
      -DZUNO_VOICE_IDLE_POLL_US=$us > /dev/null
    cmake --build "build-bench-poll$us" --target zuno_voice > /dev/null
  done
  builds=(on=build-bench-poll100/zuno_voice/zuno_voice off=build-bench-poll0/zuno_voice/zuno_voice)
fi

scripts/setup.sh libbenchmark-dev
source bench/builds_beside_floor.sh
prepare_builds "${builds[@]}"
on=${names[0]}
off=${names[1]}

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2> /dev/null || true; done
  loops=()
}
trap 'stop_loops; stop_fake; rm -rf "$dir"' EXIT

floor_row() { printf '%s\treset\tall\t%s\t%s\t%s\n' "$1" "$dir/floor-dynamic" "$socket" "$2"; }
: > "$dir/commands"
for name in "$on" "$off" "$off" "$on"; do
  printf 'C\t%s\tall\t%s\t--start\n' "$name" "$dir/$name" >> "$dir/commands"
  floor_row reset B >> "$dir/commands"
done
for name in "$on" "$off" "$off" "$on"; do
  floor_row reset C >> "$dir/commands"
  printf 'B\t%s\tall\t%s\t--stop\n' "$name" "$dir/$name" >> "$dir/commands"
done

# One row: N processors, COUNT busy loops at NICE; prints the table's row.
row() {
  local n=$1 count=$2 nice=$3 cpus
  cpus=$(IFS=,; echo "${pool[*]:0:$n}")
  printf '#!/bin/sh\nexec taskset -c %s "%s" "$@"\n' "$cpus" "$PWD/$fake" > "$dir/fake_pinned"
  chmod +x "$dir/fake_pinned"
  for _ in $(seq "$count"); do
    taskset -c "$cpus" nice -n "$nice" bash -c 'while :; do :; done' &
    loops+=($!)
  done
  start_fake "$dir/fake_pinned" "$socket" --stateful
  taskset -c "$cpus" "$harness" time "$rounds" "$dir/commands" > "$dir/timed"
  stop_fake
  stop_loops
  local label="$count"
  [ "$nice" = 0 ] || label="$count at nice $nice"
  awk -F' *[|] *' -v n="$n" -v label="$label" -v on="$on" -v off="$off" '
    $4 == "all" && ($3 == on || $3 == off) { sum[$2 " " $3] += $5; places[$2 " " $3]++ }
    END {
      for (s in sum) ms[s] = sum[s] / places[s]
      printf "| %s | %s | %.2f | %.2f | %.3f | %.2f | %.2f | %.3f |\n", n, label,
        ms["C " on], ms["C " off], ms["C " on] / ms["C " off],
        ms["B " on], ms["B " off], ms["B " on] / ms["B " off]
    }' "$dir/timed"
}

echo "$rounds rounds a row, $on against $off, medians in ms; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| N | busy loops | --start $on | $off | $on/$off | --stop $on | $off | $on/$off |"
echo "|---|---|---|---|---|---|---|---|"
for n in 1 2 4; do
  [ "$n" -le "${#pool[@]}" ] || continue
  done_counts=" "
  for count in 0 1 $((n - 1)) "$n" $((2 * n)); do
    case $done_counts in *" $count "*) continue ;; esac
    done_counts+="$count "
    row "$n" "$count" 0
  done
  row "$n" "$n" 19
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
