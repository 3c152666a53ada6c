// With ZUNO_TEST_LOCALE=comma-decimal in the environment, the whole run is made under a
// locale whose decimal point is a comma, the C and the C++ global locale alike: a test entry
// runs the number tests so, and a reader or writer that follows the program's locale fails
// them ("2.5" read as 2).
#include "comma_locale.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

class CommaDecimalLocale : public testing::Environment {
 public:
  void SetUp() override {
    in_ = std::make_unique<zuno_test::InCommaDecimalLocale>();
    if (in_->failure().empty()) return;
    if (zuno_test::comma_decimal_locale_sources_missing())
      GTEST_SKIP() << "no comma-decimal locale sources: " << in_->failure();
    FAIL() << in_->failure();
  }
  void TearDown() override { in_.reset(); }

 private:
  std::unique_ptr<zuno_test::InCommaDecimalLocale> in_;
};

[[maybe_unused]] const bool registered = [] {
  const char* chosen = std::getenv("ZUNO_TEST_LOCALE");
  if (chosen && std::string_view(chosen) == "comma-decimal")
    testing::AddGlobalTestEnvironment(new CommaDecimalLocale);
  return true;
}();

}  // namespace
