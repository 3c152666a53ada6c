/*
 * Checks the values that a start registers by calling the definition functions directly, with no
 * process and no supervisor involved. Each test feeds an executable path and a map-backed
 * environment to service_definition, or calls the path helpers beneath it. One test pins the
 * complete JSON of both actions and of the service; the others vary only the inputs that paths are
 * built from.
 */
#include "start.hpp"

#include <zuno_rpc/json_record.hpp>

#include <gtest/gtest.h>

namespace zuno_voice {
namespace {

using namespace zuno_proc_sdk;
using zuno_rpc::json::to_json;

// The map is captured by value, so the lookup outlives the argument. An absent name gives nullopt
// and a name mapped to "" gives an empty value, a difference the path cases below depend on.
Environment env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional{found->second};
  };
}

// The limits the sequences hand to start_service and stop_service; the stop limit is also
// seen end to end ("stop timeout (15s)"), a 60-second start would be too long a test.
TEST(ServiceConstants, TheStartWaitsSixtySecondsAndTheStopFifteen) {
  EXPECT_EQ(startup_timeout_secs, 60u);
  EXPECT_EQ(stop_timeout_secs, 15u);
}

TEST(ServiceDefinition, EveryValueOfBothActionsAndTheService) {
  const auto definition =
      service_definition("/opt/zuno/bin/zuno_voice", env_of({{"HOME", "/home/ann"}}));
  ASSERT_EQ(definition.actions.size(), 2u);
  const std::string sockets = "/home/ann/zuno/var/sockets/zuno_voice/";
  // The records are compared as whole text, so key order counts too, and the nullopt beside the
  // action must leave no trace in the JSON.
  auto expected_action = [&](const std::string& name, const std::string& socket) {
    return R"({"spec":{"env":{"ZUNO_LOG":"info"},"health_checks":[{"action":")" + name +
           R"(","health_check_policy":{"interval_ms":2000,"retries":3,"start_period_ms":3000,"timeout_ms":5000},)"
           R"("openrpc_socket":")" +
           sockets + socket +
           R"("}],"interpreter":"exec","is_process":true,)"
           R"("kill_other":{"socket":[")" +
           sockets + socket + R"("]},"name":")" + name +
           R"(","retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
           R"("start_timeout_ms":30000},"script":"/opt/zuno/bin/)" +
           name + R"(","stop_signal":"SIGTERM","stop_timeout_ms":10000}})";
  };
  EXPECT_EQ(to_json(ActionSetParams{definition.actions[0], std::nullopt}),
            expected_action("zuno_voice_server", "rpc.sock"));
  EXPECT_EQ(to_json(ActionSetParams{definition.actions[1], std::nullopt}),
            expected_action("zuno_voice_ui", "ui.sock"));
  // The last piece needs the delimiter x because its text contains )" after UI, which would end a
  // plain raw string. The dash stands in an ordinary literal because raw strings take no escapes.
  EXPECT_EQ(
      to_json(ServiceSetParams{{definition.context_name, definition.service}}),
      R"({"config":{"context_name":"core","service":{"actions":["zuno_voice_server","zuno_voice_ui"],)"
      R"("class":"user","description":"Zuno Voice )"
      "\xE2\x80\x94"
      R"x( voice transcription service (server + UI)","name":"zuno_voice","status":"start"}}})x");
}

struct Paths {
  std::optional<std::string> executable;
  std::map<std::string, std::string> env;
  std::string script;  // of the server
  std::string socket;  // of the server
};

TEST(ServiceDefinition, PathsFromTheExecutableAndTheEnvironment) {
  // A trailing slash is kept, hence the double slashes. An empty ZUNO_SOCKET_DIR still wins over
  // HOME, while one that is not UTF-8 is passed over for HOME. Bad bytes in HOME or in the
  // executable's path become U+FFFD, the bytes EF BF BD.
  const std::vector<Paths> cases = {
      {"/opt/zuno/bin/zuno_voice",
       {{"HOME", "/home/ann/"}},
       "/opt/zuno/bin/zuno_voice_server",
       "/home/ann//zuno/var/sockets/zuno_voice/rpc.sock"},
      {std::nullopt,
       {{"ZUNO_SOCKET_DIR", "/run/s/"}},
       "./zuno_voice_server",
       "/run/s//zuno_voice/rpc.sock"},
      {"/zuno_voice",
       {{"ZUNO_SOCKET_DIR", ""}, {"HOME", "/h"}},
       "/zuno_voice_server",
       "/zuno_voice/rpc.sock"},
      {"/",
       {{"ZUNO_SOCKET_DIR", "/bad\xFF"}, {"HOME", "/h"}},
       "./zuno_voice_server",
       "/h/zuno/var/sockets/zuno_voice/rpc.sock"},
      {"/a\xFF/zuno_voice",
       {{"HOME", "/h\xFF"}},
       "/a\xEF\xBF\xBD/zuno_voice_server",
       "/h\xEF\xBF\xBD/zuno/var/sockets/zuno_voice/rpc.sock"},
  };
  for (const auto& c : cases) {
    const auto definition = service_definition(c.executable, env_of(c.env));
    EXPECT_EQ(definition.actions[0].script, c.script);
    EXPECT_EQ(definition.actions[0].kill_other->socket->at(0), c.socket);
    EXPECT_EQ(definition.actions[0].health_checks->at(0).openrpc_socket, c.socket);
    const std::string ui =
        c.socket.substr(0, c.socket.size() - std::string("rpc.sock").size()) + "ui.sock";
    EXPECT_EQ(definition.actions[1].kill_other->socket->at(0), ui);
  }
}

TEST(ServiceDefinition, EmptyHomeAsksTheUserDatabase) {
  // The database's answer differs between machines, so an empty HOME is compared with a missing
  // one and only the ending is pinned.
  const std::string from_database = service_socket_dir(env_of({{"HOME", ""}}));
  EXPECT_EQ(from_database, service_socket_dir(env_of({})));
  EXPECT_TRUE(from_database.ends_with("/zuno/var/sockets"));
}

TEST(ServiceDefinition, ProgramDirectory) {
  EXPECT_EQ(program_directory("/opt/zuno/bin/zuno_voice"), "/opt/zuno/bin");
  EXPECT_EQ(program_directory("/zuno_voice"), "/");
  EXPECT_EQ(program_directory("/"), ".");
  EXPECT_EQ(program_directory(""), ".");
  EXPECT_EQ(program_directory(std::nullopt), ".");
}

}  // namespace
}  // namespace zuno_voice
