// Socket paths from arbitrary environment bytes: the supervisor's and the two programs'.
#include "start.hpp"

#include <zuno_proc_sdk/factory.hpp>
#include <zuno_rpc/utf8.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>

// The input becomes up to three variables, each behind its own flag, then an optional executable
// path from whatever bytes remain.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input{data, size};
  std::map<std::string, std::string> values;
  for (const char* name : {"ZUNO_PROC_SOCKET", "ZUNO_SOCKET_DIR", "HOME"}) {
    // A skipped name reads as unset, which is not the same as set to an empty string.
    if (!input.ConsumeBool()) continue;
    std::string value = input.ConsumeRandomLengthString(256);
    std::erase(value, '\0');  // an environment value never holds one
    values[name] = value;
  }
  std::optional<std::string> executable;
  if (input.ConsumeBool()) executable = input.ConsumeRemainingBytesAsString();
  const zuno_proc_sdk::Environment environment =
      [&](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional{found->second};
  };

  const std::string path = zuno_proc_sdk::resolve_socket_path(environment);
  if (!zuno_rpc::utf8::is_valid(path)) std::abort();
  // A value that is set but not UTF-8 does not count as given, so the path must then have the
  // default ending. Testing contains() first keeps operator[] from adding an empty entry, which
  // the environment lambda, holding the map by reference, would report as set.
  const bool given =
      values.contains("ZUNO_PROC_SOCKET") && zuno_rpc::utf8::is_valid(values["ZUNO_PROC_SOCKET"]);
  if (given ? path != values["ZUNO_PROC_SOCKET"] : !path.ends_with("zuno_proc/rpc.sock"))
    std::abort();

  const auto definition = zuno_voice::service_definition(executable, environment);
  for (const auto& action : definition.actions) {
    if (!zuno_rpc::utf8::is_valid(action.script)) std::abort();
    if (!zuno_rpc::utf8::is_valid(action.kill_other->socket->front())) std::abort();
  }
  return 0;
}
