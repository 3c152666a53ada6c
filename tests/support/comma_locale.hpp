#pragma once

// A locale whose decimal point is a comma and whose thousands are grouped with a full stop
// (German), for the tests that numbers are read and written the same whatever locale a
// program has set.

#include <expected>
#include <locale>
#include <string>

namespace zuno_test {

// The locale's name for setlocale and std::locale: made once per process with localedef into
// a temporary directory that LOCPATH then names (the same on every machine, installed
// locales or none), or why it could not be made.
std::expected<std::string, std::string> comma_decimal_locale();

// The C and the C++ global locales set to the comma-decimal one until the end of the scope,
// then back to what they were.
class InCommaDecimalLocale {
 public:
  InCommaDecimalLocale();
  ~InCommaDecimalLocale();
  InCommaDecimalLocale(const InCommaDecimalLocale&) = delete;
  InCommaDecimalLocale& operator=(const InCommaDecimalLocale&) = delete;
  // Why the locale could not be set, empty when it was.
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
  std::string c_before_;
  std::locale cxx_before_;
};

}  // namespace zuno_test
