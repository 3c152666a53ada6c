#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang 16 with libc++) and runs each for SECONDS (default 60), starting from the seeds in
# fuzz/corpus and the kept findings in fuzz/regressions; what it learns stays in build-fuzz/.
# A finding (a crash, or an input that runs past the time limit) fails the run and leaves its
# input in build-fuzz/findings/. Executions a second are printed for each target.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# An input that takes longer than this is a finding: a call that spins never ends.
input_seconds=10

scripts/setup.sh clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
out=build-fuzz
mkdir -p "$out/obj" "$out/findings"

flags=(-std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -DZUNO_RPC_SOURCE_BUILD -DBOOST_ASIO_NO_DEPRECATED -DBOOST_JSON_NO_LIB -DBOOST_CONTAINER_NO_LIB
       -Iopenrpc/include -Iopenrpc/src -Izuno_proc_sdk/include -Izuno_voice/src)
sources=(openrpc/src/*.cpp zuno_proc_sdk/src/*.cpp zuno_proc_sdk/src/openrpc_client/*.cpp
         zuno_voice/src/cli.cpp zuno_voice/src/start.cpp zuno_voice/src/stop.cpp fuzz/boost_json.cpp)

# The fuzz targets are built here rather than by CMake: they need clang 16 with libc++ and
# instrumented Boost.JSON, a toolchain of their own. The flags and the list of sources
# follow the CMake targets by hand; a source added there belongs here too.
# Objects are rebuilt only when their source, or a header of the tree, is newer.
headers=(openrpc zuno_proc_sdk zuno_voice/src)
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] ||
      [ -n "$(find "${headers[@]}" -name '*.hpp' -newer "$obj" -print -quit)" ]; then
    clang++-16 "${flags[@]}" -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
wait

# libFuzzer's own runtime wants g++'s libstdc++ beside libc++.
libstdcxx=$(g++ -print-file-name=libstdc++.so)
status=0
for target in decode_response convert_result http_reply resolve_socket; do
  clang++-16 "${flags[@]}" -fsanitize=fuzzer "fuzz/$target.cpp" "${objects[@]}" -lpthread "$libstdcxx" -o "$out/$target"
  dict=fuzz/json.dict max_len=65536 shrink=0
  # Replies up to 256 KiB: beyond the 64 KiB limits on the head, chunk lines and trailers.
  # Each reply byte costs alike (the parser, the UTF-8 check), so the corpus keeps for each
  # feature the smallest input that has it: the large regressions' mutants, which reach
  # nothing a smaller input does not, otherwise take half the target's time.
  [ "$target" = http_reply ] && dict=fuzz/http.dict max_len=262144 shrink=1
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: $seconds s"
  if ! "$out/$target" "$corpus" "fuzz/corpus/$target" "fuzz/regressions/$target" -dict="$dict" \
      -max_total_time="$seconds" -max_len="$max_len" -shrink="$shrink" -timeout="$input_seconds" \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" 2>&1 |
      grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|==[0-9]+== ?ERROR|SUMMARY|artifact_prefix|Test unit written)"; then
    :
  fi
  if ls "$out/findings/$target-"* > /dev/null 2>&1; then
    echo "finding in $target: $(ls "$out/findings/$target-"*)"
    status=1
  fi
done
exit $status
