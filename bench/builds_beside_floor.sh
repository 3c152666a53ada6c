# Sourced by the scripts that set builds of zuno_voice beside the C client on the shared C
# library (bench/compare_builds.sh, bench/count_builds.sh): builds the harness and the
# stand-in supervisor, copies each build into a fresh directory (a file fresh from the linker
# starts more slowly than its copy), and makes the C client from the requests of one logged
# run of the first build. Sets dir, socket, fake, harness and names (the builds' names, each
# a copy at $dir/NAME); the C client is $dir/floor-dynamic. The stand-in is not left running.
#   prepare_builds NAME=EXECUTABLE...
prepare_builds() {
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUNO_TESTS=OFF -DZUNO_BENCH=ON > /dev/null
  cmake --build build-bench --target bench_harness zuno_proc_fake > /dev/null
  fake=build-bench/fake_supervisor/zuno_proc_fake
  harness=build-bench/bench/bench_harness

  source scripts/fake_supervisor.sh
  dir=$(mktemp -d)
  trap 'stop_fake; rm -rf "$dir"' EXIT
  socket="$dir/rpc.sock"
  export ZUNO_PROC_SOCKET="$socket"

  names=()
  for named in "$@"; do
    names+=("${named%%=*}")
    cp "${named#*=}" "$dir/${named%%=*}"
  done

  start_fake "$fake" "$socket" --stateful --log "$dir/log.jsonl"
  local first=$dir/${names[0]}
  $first --start > /dev/null && $first --stop > /dev/null && $first --stop > /dev/null
  stop_fake
  "$harness" extract "$dir/log.jsonl" "$dir"
  cc -O2 -I"$dir" bench/floor_client.c -o "$dir/floor.linked"
  cp "$dir/floor.linked" "$dir/floor-dynamic"
}
