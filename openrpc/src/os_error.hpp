#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace zuno_rpc {

// "{description} (os error {code})", the form every operating-system failure is shown in.
std::string os_error(int code);
std::string os_error(const boost::system::error_code& ec);

// The exception being handled, in words: an allocation failure or a system error in the
// os-error form, anything else by its what().
std::string describe_current_exception();

}  // namespace zuno_rpc
