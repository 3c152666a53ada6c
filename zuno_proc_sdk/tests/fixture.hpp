#pragma once

#include "support.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"
#include "zuno_proc_sdk/factory.hpp"

#include <gtest/gtest.h>

namespace zuno_proc_sdk {

using zuno_proc_fake::Behaviour;

using Script = std::map<std::string, std::vector<Behaviour>>;

// A fake supervisor on a fresh socket, already serving, with a client for it and the lines
// the routines print.
struct Supervisor {
  explicit Supervisor(const Script& script = {}) {
    for (const auto& [method, behaviours] : script) fake.script(method, behaviours);
    fake.start();
  }
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  SupervisorClient client{dir.file("rpc.sock")};
  CollectedLines lines;
};

// A test with one such supervisor.
class SupervisorTest : public testing::Test, protected Supervisor {};

inline std::string text(const Outcome& outcome) {
  return outcome ? "ok" : outcome.error();
}

}  // namespace zuno_proc_sdk
