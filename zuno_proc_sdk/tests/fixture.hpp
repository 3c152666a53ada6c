#pragma once

#include "support.hpp"
#include "zuno_proc_fake/fake_supervisor.hpp"
#include "zuno_proc_sdk/factory.hpp"

#include <gtest/gtest.h>

namespace zuno_proc_sdk {

using zuno_proc_fake::Behaviour;

using Script = std::map<std::string, std::vector<Behaviour>>;

// A scripted fake supervisor on a fresh socket and a client for it, for one row of a table.
struct FreshSupervisor {
  explicit FreshSupervisor(const Script& script) {
    for (const auto& [method, behaviours] : script) fake.script(method, behaviours);
    fake.start();
  }
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  SupervisorClient client{dir.file("rpc.sock")};
  CollectedLines lines;
};

// A fake supervisor on a fresh socket and a client for it.
class SupervisorTest : public testing::Test {
 protected:
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  SupervisorClient client{dir.file("rpc.sock")};
  CollectedLines lines;

  void SetUp() override { fake.start(); }

  static std::string text(const Outcome& outcome) { return outcome ? "ok" : outcome.error(); }
};

}  // namespace zuno_proc_sdk
