// Any body, decoded as the reply of each of the five methods.
#include "result_records.hpp"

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
  for_each_result_record([&]<class T>() { decode<T>(body); });
  return 0;
}
