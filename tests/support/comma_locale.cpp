#include "comma_locale.hpp"

#include "support.hpp"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zuno_test {
namespace {

// glibc's setlocale and newlocale keep a copy of LOCPATH that they never free: the leak
// checker is told to overlook what they allocate here.
struct LocaleCallsOnly {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler overlooked;
#endif
};

struct Made {
  std::unique_ptr<TempDir> dir;
  std::string name, failure;
};

constexpr const char* locale_sources[] = {"/usr/share/i18n/locales/de_DE",
                                          "/usr/share/i18n/charmaps/UTF-8.gz"};

// localedef needs the locale's sources (Debian's `locales` package); it may warn and still
// make a usable locale, so what counts is whether setlocale then takes it from LOCPATH.
Made make() {
  Made made;
  made.dir = std::make_unique<TempDir>();
  made.name = "de_DE.UTF-8";
  const Exit defined = run_process(
      "/bin/sh", {"-c", "exec localedef -i de_DE -f UTF-8 \"$0\"", made.dir->file(made.name)},
      {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}});
  LocpathSet locpath{made.dir->path()};
  [[maybe_unused]] const LocaleCallsOnly overlooked;
  const std::string before = std::setlocale(LC_ALL, nullptr);
  const char* set = std::setlocale(LC_ALL, made.name.c_str());
  const bool comma = set && std::string(std::localeconv()->decimal_point) == ",";
  std::setlocale(LC_ALL, before.c_str());
  locpath.restore();
  if (!comma)
    made.failure = "localedef could not make de_DE.UTF-8 (status " +
                   std::to_string(defined.status) + ": " + defined.err +
                   "); Debian's `locales` package has its sources";
  return made;
}

const Made& made_once() {
  static const Made made = make();
  return made;
}

}  // namespace

LocpathSet::LocpathSet(const std::string& dir) {
  if (const char* was = std::getenv("LOCPATH")) before_ = was;
  ::setenv("LOCPATH", dir.c_str(), 1);
}

void LocpathSet::restore() {
  if (restored_) return;
  restored_ = true;
  if (before_)
    ::setenv("LOCPATH", before_->c_str(), 1);
  else
    ::unsetenv("LOCPATH");
}

bool comma_decimal_locale_sources_missing() {
  for (const char* source : locale_sources)
    if (!std::filesystem::exists(source)) return true;
  return false;
}

std::expected<std::string, std::string> comma_decimal_locale() {
  const Made& made = made_once();
  if (!made.failure.empty()) return std::unexpected(made.failure);
  return made.name;
}

InCommaDecimalLocale::InCommaDecimalLocale()
    : c_before_(std::setlocale(LC_ALL, nullptr)), cxx_before_(std::locale()) {
  const auto name = comma_decimal_locale();
  [[maybe_unused]] const LocaleCallsOnly overlooked;
  if (!name) {
    failure_ = name.error();
    return;
  }
  locpath_.emplace(made_once().dir->path());
  try {
    std::locale::global(std::locale(*name));  // sets the C locale too
  } catch (const std::exception& e) {
    failure_ = *name + ": " + e.what();
  }
}

InCommaDecimalLocale::~InCommaDecimalLocale() {
  [[maybe_unused]] const LocaleCallsOnly overlooked;
  locpath_.reset();  // the locales before are found where they were found before
  std::locale::global(cxx_before_);
  std::setlocale(LC_ALL, c_before_.c_str());
}

}  // namespace zuno_test
