/*
 * Runs the client operations and register_service against a fake supervisor and compares both the
 * results and the requests it recorded. Each test scripts replies per method, runs the coroutine
 * to its end, then looks at the methods, params and ids that were sent. The fixture gives each
 * test its own socket and client, so ids start at 1 every time.
 */
#include "fixture.hpp"

namespace zuno_proc_sdk {
namespace {

using Operations = SupervisorTest;

// Each script path is derived from the name, so "a" yields "/bin/a" in the expected JSON.
std::vector<ActionSpec> actions(std::initializer_list<const char*> names) {
  std::vector<ActionSpec> list;
  for (const char* n : names) list.push_back(ActionSpec::create(n, std::string("/bin/") + n));
  return list;
}

ServiceSetParams service(const std::string& name) {
  ServiceSpec spec;
  spec.name = name;
  return {{"core", spec}};
}

TEST_F(Operations, RegisterSendsEachActionThenTheService) {
  // Both replies say `ok` false and the outcome is still "ok": registration goes by whether the
  // call succeeded, not by the flag. The single scripted reply answers both action.set calls.
  fake.script("action.set", {Behaviour::result(R"({"ok":false})")});
  fake.script("service.set", {Behaviour::result(R"({"ok":false})")});
  EXPECT_EQ(
      text(zuno_test::run(register_service(client, "svc", service("svc"), actions({"a", "b"})))),
      "ok");
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  // The body starts after the blank line that ends the HTTP head, hence the 4 for "\r\n\r\n". The
  // whole envelope is checked once here; the later requests are compared by their parts.
  EXPECT_EQ(
      sent[0].raw.substr(sent[0].raw.find("\r\n\r\n") + 4),
      R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"/bin/a"}},"id":1})");
  EXPECT_EQ(sent[1].params, R"({"spec":{"name":"b","script":"/bin/b"}})");
  EXPECT_EQ(sent[2].method, "service.set");
  EXPECT_EQ(sent[2].params, R"({"config":{"context_name":"core","service":{"name":"svc"}}})");
  // Two actions took ids 1 and 2 from the same client counter.
  EXPECT_EQ(sent[2].id, 3u);
}

TEST_F(Operations, RegisterWithoutActionsSendsOnlyTheService) {
  fake.script("service.set", {Behaviour::result(R"({"ok":true})")});
  EXPECT_EQ(text(zuno_test::run(register_service(client, "svc", service("svc"), {}))), "ok");
  EXPECT_EQ(fake.methods(), std::vector<std::string>{"service.set"});
}

TEST_F(Operations, RegisterStopsAtTheFirstRefusal) {
  // The first reply accepts "a" and the second refuses "b", so "c" and the service must never be
  // sent.
  fake.script("action.set",
              {Behaviour::result(R"({"ok":true})"), Behaviour::error(-32000, "refused")});
  EXPECT_EQ(text(zuno_test::run(
                register_service(client, "svc", service("svc"), actions({"a", "b", "c"})))),
            "action_set failed for b: RPC error -32000: refused");
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"action.set", "action.set"}));
}

TEST_F(Operations, RegisterReportsAFailedServiceSet) {
  // A number is not taken for a boolean, so this reply fails in decoding although the HTTP
  // exchange itself succeeded.
  fake.script("service.set", {Behaviour::result(R"({"ok":1})")});
  EXPECT_EQ(text(zuno_test::run(register_service(client, "svc", service("svc"), {}))),
            "service_set failed for svc: Deserialization error: Failed to deserialize result: "
            "invalid type: "
            "integer `1`, expected a boolean");
}

TEST_F(Operations, EveryCallTakesTheNextIdWhetherOrNotItSucceeds) {
  // In order: a good empty record, a closed connection, an HTTP 500, a pid of the wrong type, and
  // a good record again. Only the first and the last succeed, yet the ids sent must run from 1 to
  // 5 without a gap or a repeat.
  fake.script("service.status",
              {Behaviour::result("{}"), Behaviour::close(), Behaviour::raw(500, "no"),
               Behaviour::result(R"({"pid":"x"})"), Behaviour::result(R"({"state":"ok"})")});
  std::vector<bool> succeeded;
  for (int i = 0; i < 5; ++i) {
    ServiceStatusParams params{"svc", std::nullopt};
    // Whatever a call writes to stderr is captured and dropped, to keep it out of the test's
    // output.
    testing::internal::CaptureStderr();
    succeeded.push_back(zuno_test::run(service_status(client, std::move(params))).has_value());
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(succeeded, (std::vector<bool>{true, false, false, false, true}));
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].id, i + 1);
}

// A text that is not UTF-8 cannot be sent as JSON: the call fails before it connects.
TEST_F(Operations, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  // The three letters take indexes 0 to 2, so the first bad byte is at index 3.
  ServiceStatusParams status{"bad\xff\xfe", std::nullopt};
  const auto state = zuno_test::run(service_status(client, std::move(status)));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), zuno_rpc::TransportError::Kind::Serialization);
  EXPECT_EQ(state.error().display(),
            "Serialization error: invalid UTF-8 in the value of \"name\": invalid utf-8 sequence "
            "of 1 bytes from index 3");
  // 0xC3 opens a two-byte sequence and the text ends there, so the error is an incomplete
  // sequence, not an invalid one.
  ActionSetParams action{ActionSpec::create("act\xc3", "/bin/x")};
  EXPECT_EQ(zuno_test::run(action_set(client, std::move(action))).error().display(),
            "Serialization error: invalid UTF-8 in the value of \"name\": incomplete utf-8 byte "
            "sequence from index 3");
  ActionSpec with_env = ActionSpec::create("act", "/bin/x");
  with_env.add_env("GOOD", "1");
  // Keys are checked as well as values. The message shows the bad byte as U+FFFD, the bytes EF BF
  // BD, so that the error text is itself valid UTF-8.
  with_env.add_env("bad\xff", "1");
  ActionSetParams bad_key{std::move(with_env)};
  EXPECT_EQ(zuno_test::run(action_set(client, std::move(bad_key))).error().display(),
            "Serialization error: invalid UTF-8 in the key \"bad\xEF\xBF\xBD\": invalid utf-8 "
            "sequence of 1 bytes from index 3");
  // Connections are counted rather than requests, because even an idle connection would mean that
  // encoding came too late.
  EXPECT_EQ(fake.connections().size(), 0u) << "nothing reached the supervisor";
}

TEST_F(Operations, EachOperationSendsItsMethodAndReadsItsRecord) {
  fake.script("service.restart", {Behaviour::result(R"({"job_id":-3,"ok":true})")});
  // The reply lacks `cancelled`, and a missing required field fails the call even though `ok` is
  // true.
  fake.script("service.stop", {Behaviour::result(R"({"ok":true})")});
  // A record may also come as an array, matched by position: the third element, 1234, is read as
  // the pid. Reordering the record's members would change what this reply means.
  fake.script("service.status", {Behaviour::result(R"([7,"svc",1234,0,"running"])")});
  ServiceRestartParams restart{"svc", std::nullopt};
  auto restarted = zuno_test::run(service_restart(client, std::move(restart)));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->job_id, -3);
  ServiceStopParams stop{"svc", std::nullopt, std::nullopt};
  auto stopped = zuno_test::run(service_stop(client, std::move(stop)));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(),
            "Deserialization error: Failed to deserialize result: missing field `cancelled`");
  ServiceStatusParams status{"svc", std::nullopt};
  auto state = zuno_test::run(service_status(client, std::move(status)));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->pid, 1234);
  EXPECT_EQ(fake.methods(),
            (std::vector<std::string>{"service.restart", "service.stop", "service.status"}));
  // Unset optional members are left out instead of sent as null, so the three requests carry
  // identical params.
  for (const auto& sent : fake.requests()) EXPECT_EQ(sent.params, R"({"name":"svc"})");
}

// Every operation called the way one writes it, params braced inside the co_await. Under
// g++ 12 an aggregate made there is destroyed twice; AddressSanitizer would see it.
boost::asio::awaitable<std::vector<bool>> natural_calls(const SupervisorClient& client,
                                                        ActionSpec action, ServiceSpec service) {
  // The texts are longer than the 15 characters libstdc++ keeps inside a string, so each owns heap
  // memory and a second destruction would be a double free rather than pass unnoticed.
  std::vector<bool> done;
  done.push_back((co_await action_set(client, {action})).has_value());
  done.push_back(
      (co_await service_set(client, {"a context name too long for sso", service})).has_value());
  done.push_back(
      (co_await service_restart(client, {"a service name too long for sso"})).has_value());
  done.push_back(
      (co_await service_status(client, {"a service name too long for sso", std::nullopt}))
          .has_value());
  // The one call here with all its members given, so the optional ones go through the same path as
  // the name.
  done.push_back((co_await service_stop(client, {"a service name too long for sso",
                                                 "a context too long for sso", true}))
                     .has_value());
  co_return done;
}

TEST_F(Operations, TheNaturalSpellingOfEveryCallIsSafe) {
  fake.script("action.set", {Behaviour::result(R"({"ok":true})")});
  fake.script("service.set", {Behaviour::result(R"({"ok":true})")});
  fake.script("service.restart", {Behaviour::result(R"({"job_id":1,"ok":true})")});
  fake.script("service.status", {Behaviour::result(R"({"state":"running"})")});
  fake.script("service.stop", {Behaviour::result(R"({"cancelled":0,"ok":true})")});
  ServiceSpec service;
  service.name = "a service name too long for sso";
  const auto done = zuno_test::run(natural_calls(
      client, ActionSpec::create("an action name too long for sso", "/bin/x"), service));
  // Success alone would not reveal damaged texts, so the params of two requests are compared in
  // full below.
  EXPECT_EQ(done, std::vector<bool>(5, true));
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(
      sent[1].params,
      R"({"config":{"context_name":"a context name too long for sso","service":{"name":"a service name too long for sso"}}})");
  EXPECT_EQ(
      sent[4].params,
      R"({"name":"a service name too long for sso","context":"a context too long for sso","remove_jobs":true})");
}

}  // namespace
}  // namespace zuno_proc_sdk
