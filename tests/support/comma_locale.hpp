#pragma once

// A locale whose decimal point is a comma and whose thousands are grouped with a full stop
// (German), for the tests that numbers are read and written the same whatever locale a
// program has set.

#include <expected>
#include <locale>
#include <optional>
#include <string>

namespace zuno_test {

// The locale's name for setlocale and std::locale: made once per process with localedef into
// a temporary directory (the same on every machine, installed locales or none), or why it
// could not be made. LOCPATH names that directory only while the locale is checked and while
// an InCommaDecimalLocale is in scope.
std::expected<std::string, std::string> comma_decimal_locale();

// Whether localedef lacks the locale's sources here (Debian's `locales` package has them):
// only then is a locale that could not be made a reason to skip rather than a failure.
bool comma_decimal_locale_sources_missing();

// LOCPATH set to `dir` until restore() or the end of the scope, then back to what it was
// (unset if it was).
class LocpathSet {
 public:
  explicit LocpathSet(const std::string& dir);
  ~LocpathSet() { restore(); }
  LocpathSet(const LocpathSet&) = delete;
  LocpathSet& operator=(const LocpathSet&) = delete;
  void restore();

 private:
  std::optional<std::string> before_;
  bool restored_ = false;
};

// The C and the C++ global locales set to the comma-decimal one until the end of the scope,
// then back to what they were; LOCPATH too.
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
  std::optional<LocpathSet> locpath_;
  std::string c_before_;
  std::locale cxx_before_;
};

}  // namespace zuno_test
