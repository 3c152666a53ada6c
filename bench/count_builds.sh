#!/usr/bin/env bash
# What builds of zuno_voice make the processor do, side by side with the C client on the
# shared C library: `perf stat` of every run (instructions in user space and in the kernel,
# context switches, page faults), the builds interleaved run by run, medians of each count.
# Counts move far less than times on a loaded machine. Every build meets the same supervisor
# state: A is a --stop of a stopped service, C a --start after which the C client stops the
# service again.
#   bench/count_builds.sh RUNS A|C NAME=EXECUTABLE...
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: bench/count_builds.sh RUNS A|C NAME=EXECUTABLE..."
[ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
runs=$1 scenario=$2
shift 2
case $scenario in A) args=--stop ;; C) args=--start ;; *) echo "$usage  (scenario A or C)" >&2; exit 2 ;; esac

scripts/setup.sh linux-perf libbenchmark-dev
source bench/builds_beside_floor.sh
prepare_builds "$@"

start_fake "$fake" "$socket" --stateful
"$dir/floor-dynamic" "$socket" C > /dev/null
"$dir/floor-dynamic" "$socket" B > /dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
counted() {
  perf stat -x, -e instructions:u,instructions:k,context-switches,page-faults -o "$dir/stat" \
    "$@" > /dev/null
  grep -v '^#' "$dir/stat" | awk -F, 'NF > 2 { printf "%s ", $1 } END { print "" }'
}
for _ in $(seq "$runs"); do
  for name in "${names[@]}" floor-dynamic; do
    if [ "$name" = floor-dynamic ]; then
      counted "$dir/floor-dynamic" "$socket" $scenario >> "$dir/counts.$name"
    else
      counted "$dir/$name" $args >> "$dir/counts.$name"
    fi
    [ "$scenario" = C ] && "$dir/floor-dynamic" "$socket" B > /dev/null
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "$runs runs of $scenario each, medians"
echo
echo "| build | user instructions | kernel instructions | context switches | page faults |"
echo "|---|---|---|---|---|"
for name in "${names[@]}" floor-dynamic; do
  row="| $name"
  for column in 1 2 3 4; do
    row+=" | $(cut -d' ' -f$column "$dir/counts.$name" | median)"
  done
  echo "$row |"
done
