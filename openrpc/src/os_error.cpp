/*
 * Words system error codes and the exception in flight, keeping the number beside the message.
 */
#include "os_error.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

namespace zuno_rpc {

std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error(const boost::system::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string describe_current_exception() {
  try {
    // Rethrown to be sorted by type; with no exception being handled, this would call
    // std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return os_error(ENOMEM);
  } catch (const std::system_error& e) {
    return os_error(e.code().value());
  } catch (const boost::system::system_error& e) {
    return os_error(e.code().value());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace zuno_rpc
