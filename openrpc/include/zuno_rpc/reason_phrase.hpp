#pragma once

#include <string_view>

namespace zuno_rpc {

// The standard reason phrase of a status, as the client shows it and the stand-in sends it:
// "Not Found" for 404; "<unknown status code>" for a code without a registered phrase.
std::string_view reason_phrase(unsigned code);

}  // namespace zuno_rpc
