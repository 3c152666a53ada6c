#pragma once

// The storage of a reply body while it is read: one string that grows by the plan of
// reply_plan.hpp.

#include <cstdint>
#include <string>

namespace zuno_rpc {

// Makes room for `needed` bytes as planned (planned_capacity); false when memory refuses
// even exactly `needed`. A plan that memory refuses is tried again with half the step, so
// that a body which fits in memory is read whatever its framing.
bool make_room(std::string& body, std::size_t needed, std::uint64_t expected,
               bool bounded) noexcept;

// Copies `size` bytes to `to`, handing the pages of `from` that have been copied back to the
// system as it goes: `from` is not read again.
void copy_releasing(char* from, char* to, std::size_t size) noexcept;

}  // namespace zuno_rpc
