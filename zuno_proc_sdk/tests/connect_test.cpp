/*
 * Checks how the socket path is chosen, what a successful connect leaves behind, and how a failed
 * one is worded. The path cases use a fake environment that records each read; the connection
 * cases use a fake supervisor or paths that cannot be connected to.
 */
#include "fixture.hpp"

#include <cstdlib>

namespace zuno_proc_sdk {
namespace {

struct ResolveCase {
  std::map<std::string, std::string> env;
  std::string path;
};

TEST(ResolveSocketPath, FromTheEnvironment) {
  // The byte 0xFF never occurs in UTF-8, so a variable with this value must be treated as unset.
  const std::string bad = "/x\xFF";
  const std::vector<ResolveCase> cases = {
      {{{"HOME", "/home/ann"}}, "/home/ann/zuno/var/sockets/zuno_proc/rpc.sock"},
      {{}, "/tmp/zuno/var/sockets/zuno_proc/rpc.sock"},
      {{{"HOME", bad}}, "/tmp/zuno/var/sockets/zuno_proc/rpc.sock"},
      {{{"HOME", ""}}, "zuno/var/sockets/zuno_proc/rpc.sock"},
      {{{"HOME", "/home/ann/"}}, "/home/ann/zuno/var/sockets/zuno_proc/rpc.sock"},
      {{{"ZUNO_SOCKET_DIR", "/run/sockets/"}, {"HOME", "/h"}}, "/run/sockets/zuno_proc/rpc.sock"},
      {{{"ZUNO_SOCKET_DIR", "/run//s"}}, "/run//s/zuno_proc/rpc.sock"},
      {{{"ZUNO_SOCKET_DIR", ""}}, "zuno_proc/rpc.sock"},
      {{{"ZUNO_SOCKET_DIR", bad}, {"HOME", "/h"}}, "/h/zuno/var/sockets/zuno_proc/rpc.sock"},
      {{{"ZUNO_PROC_SOCKET", " /p.sock "}, {"ZUNO_SOCKET_DIR", "/d"}}, " /p.sock "},
      {{{"ZUNO_PROC_SOCKET", ""}}, ""},
      {{{"ZUNO_PROC_SOCKET", bad}, {"ZUNO_SOCKET_DIR", "/d"}}, "/d/zuno_proc/rpc.sock"},
  };
  for (const auto& c : cases) {
    // Each name asked for is recorded; if one were read twice, the set below would be smaller than
    // the list.
    std::vector<std::string> asked;
    const Environment env = [&](const char* name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional{found->second};
    };
    EXPECT_EQ(resolve_socket_path(env), c.path);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size())
        << "read at most once";
  }
}

TEST(ConnectSupervisor, ProbesWithOneSilentConnection) {
  zuno_test::TempDir dir;
  zuno_proc_fake::FakeSupervisor fake{dir.file("rpc.sock")};
  fake.start();
  auto client = zuno_test::run(connect_supervisor_at(fake.socket_path()));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->socket_path, fake.socket_path());
  EXPECT_EQ(client->rpc_path, "/rpc");
  // The probe takes no request id, so the first real call still gets 1.
  EXPECT_EQ(client->next_id.load(), 1u);
  // The probe may be closed before the fake accepts it; it is recorded all the same.
  ASSERT_TRUE(fake.wait_for_connections(1));
  fake.stop();
  // One connection with no bytes on it shows that the probe connects and sends nothing.
  ASSERT_EQ(fake.connections().size(), 1u);
  EXPECT_EQ(fake.connections()[0].raw, "");
}

TEST(ConnectSupervisor, FailureNamesThePathTwice) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/rpc.sock", "No such file or directory (os error 2)"},
      {"", "Invalid argument (os error 22)"},
      {"/" + std::string(120, 'x'), "path must be shorter than SUN_LEN"},
  };
  for (const auto& [path, os_error] : cases) {
    // The path appears once from the SDK's own prefix and once from the transport's error text.
    const std::string error =
        path + ": Connection error: Failed to connect to " + path + ": " + os_error;
    auto chosen = zuno_test::run(connect_supervisor_at(path));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), "failed to connect to socket " + error);
    ::setenv("ZUNO_PROC_SOCKET", path.c_str(), 1);
    // The same path now arrives through ZUNO_PROC_SOCKET; the empty one too, since a variable set
    // to nothing is used as it is.
    auto by_default = zuno_test::run(connect_supervisor());
    ::unsetenv("ZUNO_PROC_SOCKET");
    ASSERT_FALSE(by_default);
    EXPECT_EQ(by_default.error(), "failed to connect to default socket " + error);
  }
}

}  // namespace
}  // namespace zuno_proc_sdk
