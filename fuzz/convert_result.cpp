// Any JSON text converted into each result record; a conversion that succeeds must give
// a record that reads back the same from its own JSON.
#include "result_records.hpp"

#include <zuno_rpc/json_read.hpp>
#include <zuno_rpc/utf8.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

template <class T>
void convert(std::string_view text) {
  auto converted = zuno_rpc::json::convert<T>(text);
  if (!converted) return;
  const std::string written = zuno_rpc::json::to_json(*converted);
  auto again = zuno_rpc::json::convert<T>(written);
  if (!again || zuno_rpc::json::to_json(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  if (!zuno_rpc::utf8::is_valid(text)) return 0;  // the decoder checks this before converting
  for_each_result_record([&]<class T>() { convert<T>(text); });
  return 0;
}
