#include "reply_plan.hpp"

#include <gtest/gtest.h>

namespace zuno_rpc {
namespace {}  // namespace
}  // namespace zuno_rpc
