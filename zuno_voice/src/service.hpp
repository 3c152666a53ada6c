#pragma once

// The command's own constants: the service it manages, its two programs, and the limits
// of the two sequences.

#include <cstdint>
#include <string_view>

namespace zuno_voice {

inline constexpr std::string_view service_name = "zuno_voice";
inline constexpr std::string_view context_name = "core";
inline constexpr std::string_view server_action = "zuno_voice_server";
inline constexpr std::string_view ui_action = "zuno_voice_ui";
// The variable through which both programs take their log filter, and its value.
inline constexpr std::string_view log_filter_variable = "ZUNO_LOG";
inline constexpr std::string_view log_filter = "info";
inline constexpr std::uint64_t startup_timeout_secs = 60;
inline constexpr std::uint64_t stop_timeout_secs = 15;

}  // namespace zuno_voice
