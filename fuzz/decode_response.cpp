// Any body, decoded as the reply of each of the five methods.
#include "zuno_proc_sdk/records.hpp"

#include <zuno_rpc/envelope.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

template <class T>
void decode(std::string_view body) {
  auto decoded = zuno_rpc::decode_response<T>(body);
  if (!decoded && decoded.error().display().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body{reinterpret_cast<const char*>(data), size};
  using namespace zuno_proc_sdk;
  decode<ActionSetOutput>(body);
  decode<ServiceSetOutput>(body);
  decode<ServiceStopOutput>(body);
  decode<ServiceRestartOutput>(body);
  decode<ServiceStatusOutput>(body);
  return 0;
}
