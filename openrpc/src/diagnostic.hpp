#pragma once

#include <string_view>

namespace zuno_rpc {

// Writes the line to standard error in one write, without ever raising SIGPIPE: a program
// of the SDK's user keeps SIGPIPE's default (to end the process), and its standard error may
// be a pipe whose reader has gone. A line that cannot be written is lost.
void write_diagnostic(std::string_view line);

}  // namespace zuno_rpc
