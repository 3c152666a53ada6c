/*
 * Turns the command line into Args or into a Screen to show instead, and builds the help texts,
 * all from the switches table. After one UTF-8 check over the whole line, parse_args walks the
 * arguments in order and returns at the first help, version or error, so what follows such an
 * argument is not parsed; a line without one yields the flags. Errors carry the usage line and
 * exit status 2 for standard error.
 */
#include "cli.hpp"

#include <zuno_rpc/utf8.hpp>

#include <algorithm>

namespace zuno_voice {
namespace {

std::string usage_line() {
  return "Usage: " + std::string(program_name) + " [OPTIONS]";
}

std::string flag_label(const Switch& s) {
  // Four spaces take the place of "-h, ", so the long names line up.
  std::string label = s.short_name.empty() ? std::string("    ")
                                           : std::string("-").append(s.short_name).append(", ");
  return label.append("--").append(s.long_name);
}

std::string help_screen(std::string_view heading, bool long_form) {
  std::string text = std::string(heading) + "\n\n" + usage_line() + "\n\nOptions:\n";
  // The widest label sets the column: it is "-V, --version" with 13 characters, so the 10 of "
  // --stop" are followed by 13 - 10 + 2 = 5 spaces.
  std::size_t width = 0;
  for (const auto& s : switches) width = std::max(width, flag_label(s).size());
  for (const auto& s : switches) {
    const std::string label = flag_label(s);
    if (long_form) {
      if (&s != &switches[0]) text += "\n";
      text += "  " + label + "\n          " + std::string(s.long_help) + "\n";
    } else {
      text +=
          "  " + label + std::string(width - label.size() + 2, ' ') + std::string(s.help) + "\n";
    }
  }
  return text;
}

Screen error_screen(const std::string& message) {
  return {"error: " + message + "\n\n" + usage_line() + "\n\nFor more information, try '--help'.\n",
          true, 2};
}

Screen version_screen() {
  return {std::string(program_name) + " " + std::string(program_version) + "\n"};
}

const Switch* find_switch(std::string_view name, bool is_long) {
  // start and stop have an empty short name, so an empty name must match nothing.
  for (const auto& s : switches)
    if ((is_long ? s.long_name : s.short_name) == name && !name.empty()) return &s;
  return nullptr;
}

std::string quoted(std::string_view text) {
  return std::string("'").append(text).append("'");
}

}  // namespace

std::string short_help() {
  return help_screen(about, false);
}
std::string long_help() {
  return help_screen(long_about, true);
}

std::variant<Args, Screen> parse_args(std::span<const std::string_view> args) {
  // Comes first because later errors quote the argument back.
  if (!std::ranges::all_of(args, zuno_rpc::utf8::is_valid))
    return error_screen("invalid UTF-8 was detected in one or more arguments");
  Args parsed;
  bool positional_only = false;
  for (std::string_view arg : args) {
    if (!positional_only && arg == "--") {
      positional_only = true;
      continue;
    }
    const bool is_long = !positional_only && arg.starts_with("--");
    // A lone "-" is not a switch; it falls through to the last branch, like a plain word or
    // whatever follows "--".
    const bool is_short = !positional_only && !is_long && arg.size() > 1 && arg.starts_with('-');
    if (is_long) {
      std::string_view name = arg.substr(2);
      std::string_view value;
      const bool has_value = name.find('=') != std::string_view::npos;
      if (has_value) {
        value = name.substr(name.find('=') + 1);
        name = name.substr(0, name.find('='));
      }
      const Switch* known = find_switch(name, true);
      // An unknown name is reported before its value: "--foo=1" is named whole, while "--start=1"
      // gives an unexpected value '1' for '--start'.
      if (!known) return error_screen("unexpected argument " + quoted(arg) + " found");
      if (has_value)
        return error_screen("unexpected value " + quoted(value) + " for " +
                            quoted(arg.substr(0, 2 + name.size())) +
                            " found; no more were expected");
      if (known->kind == Switch::Kind::help) return Screen{long_help()};
      if (known->kind == Switch::Kind::version) return version_screen();
      bool& flag = known->kind == Switch::Kind::start ? parsed.start : parsed.stop;
      if (flag)
        return error_screen("the argument " + quoted(arg) + " cannot be used multiple times");
      flag = true;
    } else if (is_short) {
      // Only the first switch of a cluster matters: -h and -V end the parse, anything
      // else is an error. Name it whole, even when it is not ASCII.
      std::size_t length = 1;
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so a two-byte letter after the dash
      // is quoted whole, not cut in half.
      while (1 + length < arg.size() &&
             (static_cast<unsigned char>(arg[1 + length]) & 0xC0) == 0x80)
        ++length;
      if (const Switch* known = find_switch(arg.substr(1, length), false)) {
        if (known->kind == Switch::Kind::help) return Screen{short_help()};
        if (known->kind == Switch::Kind::version) return version_screen();
      }
      return error_screen("unexpected argument " + quoted(arg.substr(0, 1 + length)) + " found");
    } else {
      return error_screen("unexpected argument " + quoted(arg) + " found");
    }
  }
  return parsed;
}

}  // namespace zuno_voice
