#!/usr/bin/env bash
# Builds of zuno_voice side by side with the C client on the shared C library, interleaved
# round by round, on one processor and on all. Every build meets the same supervisor state
# in each scenario: the C client's own fixed requests stop the service after each --start
# and start it before each --stop of a running service, so that a build never finds the
# state the build before it left. The first build listed in a round has been seen to run
# more slowly than the next ones: run it twice, with the order of the builds swapped.
#   bench/compare_builds.sh ROUNDS NAME=EXECUTABLE...
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: bench/compare_builds.sh ROUNDS NAME=EXECUTABLE..." >&2; exit 2; }
rounds=$1
shift

scripts/setup.sh libbenchmark-dev
source bench/builds_beside_floor.sh
prepare_builds "$@"

floor_row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$dir/floor-dynamic" "$socket" "$4"; }
: > "$dir/commands"
for processors in 1 all; do
  for s in C B A; do
    case $s in C) args=--start ;; *) args=--stop ;; esac
    for name in "${names[@]}" floor-dynamic; do
      [ $s = B ] && floor_row reset reset "$processors" C >> "$dir/commands"
      if [ "$name" = floor-dynamic ]; then
        floor_row $s floor-dynamic "$processors" $s >> "$dir/commands"
      else
        printf '%s\t%s\t%s\t%s\t%s\n' $s "$name" "$processors" "$dir/$name" $args >> "$dir/commands"
      fi
      [ $s = C ] && floor_row reset reset "$processors" B >> "$dir/commands"
    done
  done
done
start_fake "$fake" "$socket" --stateful
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$harness" time "$rounds" "$dir/commands" | grep -v '| reset |'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
