#pragma once

// The script file of the executable: one behaviour a line, gathered by method.

#include "zuno_proc_fake/fake_supervisor.hpp"

#include <map>
#include <string>
#include <vector>

namespace zuno_proc_fake {

// Lines `<method or *> <behaviour> [arguments]`; `#` starts a comment line. Throws
// std::invalid_argument("line N: why") for the first line that is not valid.
std::map<std::string, std::vector<Behaviour>> parse_script(const std::string& text);

}  // namespace zuno_proc_fake
