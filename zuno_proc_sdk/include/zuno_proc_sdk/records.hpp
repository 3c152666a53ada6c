/*
 * Describes the supervisor's JSON-RPC data as plain structs that carry their own JSON mapping.
 * Each record's static fields() returns a tuple that pairs a key with a pointer to a member, so
 * one list serves for the whole record, and a member missing from it has no key. Records nest: an
 * ActionSpec holds health checks, a retry policy and a schedule, and a ServiceSpec holds its
 * dependencies. The params records wrap these specs or a service name for a call, and the output
 * records hold what comes back. Nothing here checks values; the structs only carry them.
 */
#pragma once

// What the supervisor is told to run, and what its five methods take and answer. Each
// record declares its members once, in the order they are written (alphabetical by key);
// a std::optional member is left out of the JSON when absent.

#include <zuno_rpc/json_record.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zuno_proc_sdk {

using zuno_rpc::json::field;
using Text = std::string;
using Texts = std::vector<std::string>;
using Int = std::int64_t;

// The action is required, while dep_type can be absent, which is distinct from an empty text.
struct ActionDependency {
  Text action;
  std::optional<Text> dep_type;
  static constexpr auto fields() {
    return std::tuple{field("action", &ActionDependency::action),
                      field("dep_type", &ActionDependency::dep_type)};
  }
};

// All four numbers share one type, so a positional initializer depends on the declaration order
// alone: {1000, 3} sets interval_ms to 1000 and retries to 3. Inserting a member between them
// would shift such values without a compile error.
struct HealthCheckPolicy {
  std::optional<Int> interval_ms, retries, start_period_ms, timeout_ms;
  static constexpr auto fields() {
    using P = HealthCheckPolicy;
    return std::tuple{field("interval_ms", &P::interval_ms), field("retries", &P::retries),
                      field("start_period_ms", &P::start_period_ms),
                      field("timeout_ms", &P::timeout_ms)};
  }
};

// No member is required and nothing makes the targets exclude each other. A check with only
// tcp_port set to 8080 becomes {"tcp_port":8080}.
struct HealthCheck {
  std::optional<Text> action;
  std::optional<HealthCheckPolicy> health_check_policy;
  std::optional<Text> http_url, openrpc_http_url, openrpc_socket;
  std::optional<Int> tcp_port;
  static constexpr auto fields() {
    using H = HealthCheck;
    return std::tuple{field("action", &H::action),
                      field("health_check_policy", &H::health_check_policy),
                      field("http_url", &H::http_url),
                      field("openrpc_http_url", &H::openrpc_http_url),
                      field("openrpc_socket", &H::openrpc_socket),
                      field("tcp_port", &H::tcp_port)};
  }
};

// The keys port and socket are singular but hold lists, so even a single port is given as a list
// of one, as in {"port":[8080]}.
struct KillOther {
  std::optional<Text> action;
  std::optional<std::vector<Int>> port;
  std::optional<Texts> process_filters, socket;
  static constexpr auto fields() {
    using K = KillOther;
    return std::tuple{field("action", &K::action), field("port", &K::port),
                      field("process_filters", &K::process_filters), field("socket", &K::socket)};
  }
};

// The flag comes first and the five numbers follow in key order: {true, 100, 5} sets backoff, a
// delay_ms of 100 and a max_attempts of 5, and leaves the rest absent.
struct RetryPolicy {
  std::optional<bool> backoff;
  std::optional<Int> delay_ms, max_attempts, max_delay_ms, stability_period_ms, start_timeout_ms;
  static constexpr auto fields() {
    using R = RetryPolicy;
    return std::tuple{field("backoff", &R::backoff),
                      field("delay_ms", &R::delay_ms),
                      field("max_attempts", &R::max_attempts),
                      field("max_delay_ms", &R::max_delay_ms),
                      field("stability_period_ms", &R::stability_period_ms),
                      field("start_timeout_ms", &R::start_timeout_ms)};
  }
};

// cron and interval_ms can both be set or both be absent; the record does not choose between them.
struct SchedulePolicy {
  std::optional<Text> cron;
  std::optional<Int> end_time, interval_ms, nr_of_instances, start_time;
  static constexpr auto fields() {
    using S = SchedulePolicy;
    return std::tuple{field("cron", &S::cron), field("end_time", &S::end_time),
                      field("interval_ms", &S::interval_ms),
                      field("nr_of_instances", &S::nr_of_instances),
                      field("start_time", &S::start_time)};
  }
};

// Only name and script are not optional, so they have no absent state: left unset they are empty
// texts. The name is also what a ServiceSpec lists under its actions, so the two spellings must
// agree.
struct ActionSpec {
  std::optional<std::vector<ActionDependency>> depends_on;
  std::optional<Text> description;
  std::optional<Text> dir;
  std::optional<std::map<Text, Text>> env;  // written ascending by key
  std::optional<std::vector<HealthCheck>> health_checks;
  std::optional<Text> interpreter;
  std::optional<bool> is_process;
  std::optional<KillOther> kill_other;
  std::optional<Int> log_level_max;
  Text name;
  std::optional<RetryPolicy> retry_policy;
  std::optional<SchedulePolicy> schedule_policy;
  Text script;
  std::optional<Text> stop_signal;
  std::optional<Int> stop_timeout_ms;
  std::optional<Texts> tags;
  std::optional<Int> timeout_ms;
  std::optional<bool> tty;

  // An action with only its name and script; every optional member absent.
  static ActionSpec create(Text name, Text script);
  // Creates the environment map when needed; a key given again replaces its value.
  void add_env(const Text& key, Text value);

  static constexpr auto fields() {
    using A = ActionSpec;
    return std::tuple{field("depends_on", &A::depends_on),
                      field("description", &A::description),
                      field("dir", &A::dir),
                      field("env", &A::env),
                      field("health_checks", &A::health_checks),
                      field("interpreter", &A::interpreter),
                      field("is_process", &A::is_process),
                      field("kill_other", &A::kill_other),
                      field("log_level_max", &A::log_level_max),
                      field("name", &A::name),
                      field("retry_policy", &A::retry_policy),
                      field("schedule_policy", &A::schedule_policy),
                      field("script", &A::script),
                      field("stop_signal", &A::stop_signal),
                      field("stop_timeout_ms", &A::stop_timeout_ms),
                      field("tags", &A::tags),
                      field("timeout_ms", &A::timeout_ms),
                      field("tty", &A::tty)};
  }
};

// The params records have constructors on purpose: g++ 12 destroys an aggregate temporary
// made inside a co_await expression twice, and with a constructor the braced argument of
// `co_await service_status(client, {"x", std::nullopt})` is no aggregate. The other records
// (ActionSpec, ServiceSpec and what they hold) stay aggregates: build them as named locals,
// never as a braced temporary inside a co_await expression.

struct ActionSetParams {
  // Not explicit, so a braced argument or a plain ActionSpec converts to the params. The spec is
  // taken by value and moved on: a caller who passes a named local keeps its own copy, and one who
  // moves it in avoids the copy.
  ActionSetParams(ActionSpec action, std::optional<Text> in_context = std::nullopt)
      : spec(std::move(action)), context(std::move(in_context)) {}
  ActionSpec spec;
  std::optional<Text> context;
  // The tuple puts spec before context, so the params records do not follow the alphabetical order
  // of the specs.
  static constexpr auto fields() {
    return std::tuple{field("spec", &ActionSetParams::spec),
                      field("context", &ActionSetParams::context)};
  }
};

// The four lists are independently optional: a list that is present but empty still counts as
// present, unlike one that was never set.
struct ServiceDependencies {
  // `requires` is a keyword; the key is "requires".
  std::optional<Texts> after, conflicts, requires_, wants;
  static constexpr auto fields() {
    using D = ServiceDependencies;
    return std::tuple{field("after", &D::after), field("conflicts", &D::conflicts),
                      field("requires", &D::requires_), field("wants", &D::wants)};
  }
};

struct ServiceSpec {
  // Names of actions, not the actions themselves: each ActionSpec travels in its own "action.set"
  // call, which register_service sends before the service that refers to it.
  std::optional<Texts> actions;
  std::optional<Text> class_;  // key "class"
  std::optional<bool> critical;
  std::optional<ServiceDependencies> dependencies;
  std::optional<Text> description;
  Text name;
  // A text the caller sets when defining the service; the state the supervisor reports comes back
  // separately, in ServiceStatusOutput::state.
  std::optional<Text> status;
  static constexpr auto fields() {
    using S = ServiceSpec;
    return std::tuple{field("actions", &S::actions),
                      field("class", &S::class_),
                      field("critical", &S::critical),
                      field("dependencies", &S::dependencies),
                      field("description", &S::description),
                      field("name", &S::name),
                      field("status", &S::status)};
  }
};

struct ServiceConfig {
  // Having a constructor makes this a non-aggregate like the params records that hold it, and
  // leaves it without a default constructor, so a context name and a service must both be given.
  ServiceConfig(Text context, ServiceSpec spec)
      : context_name(std::move(context)), service(std::move(spec)) {}
  Text context_name;
  ServiceSpec service;
  static constexpr auto fields() {
    return std::tuple{field("context_name", &ServiceConfig::context_name),
                      field("service", &ServiceConfig::service)};
  }
};

struct ServiceSetParams {
  // Either a finished config or its two parts will do. Both constructors must fill config in the
  // initializer list, as it cannot be default-constructed. ServiceSetParams("ctx", spec) yields
  // {"config":{"context_name":"ctx","service":{…}}}.
  ServiceSetParams(ServiceConfig service_config) : config(std::move(service_config)) {}
  ServiceSetParams(Text context_name, ServiceSpec service)
      : config(std::move(context_name), std::move(service)) {}
  ServiceConfig config;
  static constexpr auto fields() { return std::tuple{field("config", &ServiceSetParams::config)}; }
};

// "service.status" and "service.restart" take the same shape.
struct ServiceNameParams {
  // The two aliases below name this one type, so a value made for a status question also fits a
  // restart, and overloads cannot tell them apart. A member added for one method would appear in
  // the params of the other too.
  ServiceNameParams(Text service_name, std::optional<Text> in_context = std::nullopt)
      : name(std::move(service_name)), context(std::move(in_context)) {}
  Text name;
  std::optional<Text> context;
  static constexpr auto fields() {
    return std::tuple{field("name", &ServiceNameParams::name),
                      field("context", &ServiceNameParams::context)};
  }
};
using ServiceStatusParams = ServiceNameParams;
using ServiceRestartParams = ServiceNameParams;

struct ServiceStopParams {
  // The arguments are positional, so setting remove_jobs means passing the context as well: {"x",
  // std::nullopt, true} leaves the context absent and gives {"name":"x","remove_jobs":true}.
  ServiceStopParams(Text service_name, std::optional<Text> in_context = std::nullopt,
                    std::optional<bool> remove = std::nullopt)
      : name(std::move(service_name)), context(std::move(in_context)), remove_jobs(remove) {}
  Text name;
  std::optional<Text> context;
  std::optional<bool> remove_jobs;
  static constexpr auto fields() {
    using P = ServiceStopParams;
    return std::tuple{field("name", &P::name), field("context", &P::context),
                      field("remove_jobs", &P::remove_jobs)};
  }
};

struct ActionSetOutput {
  // Starts as false, so a record that was never filled does not read as a success. The client
  // passes a false from the supervisor on as an ordinary result, so the caller has to test it.
  bool ok = false;
  static constexpr std::string_view record_name = "ActionSetOutput";
  static constexpr auto fields() { return std::tuple{field("ok", &ActionSetOutput::ok)}; }
};

struct ServiceSetOutput {
  bool ok = false;
  // The output records carry a record_name; the params and spec records have none.
  static constexpr std::string_view record_name = "ServiceSetOutput";
  static constexpr auto fields() { return std::tuple{field("ok", &ServiceSetOutput::ok)}; }
};

struct ServiceStopOutput {
  // A count of zero and an ok of false are also the defaults, so cancelled alone does not tell
  // whether the stop was accepted.
  Int cancelled = 0;
  bool ok = false;
  static constexpr std::string_view record_name = "ServiceStopOutput";
  static constexpr auto fields() {
    return std::tuple{field("cancelled", &ServiceStopOutput::cancelled),
                      field("ok", &ServiceStopOutput::ok)};
  }
};

struct ServiceRestartOutput {
  // Not optional, so 0 is also what an unfilled record shows; look at ok as well before relying on
  // the id.
  Int job_id = 0;
  bool ok = false;
  static constexpr std::string_view record_name = "ServiceRestartOutput";
  static constexpr auto fields() {
    return std::tuple{field("job_id", &ServiceRestartOutput::job_id),
                      field("ok", &ServiceRestartOutput::ok)};
  }
};

struct ServiceStatusOutput {
  // Every member is optional because the supervisor may leave any of them out. Callers must test
  // before reading: start_service, for one, prints "(pid: None)" when no pid came back.
  std::optional<Int> current_run_id;
  std::optional<Text> name;
  std::optional<Int> pid;
  std::optional<Int> restarts;
  // Free text rather than an enumeration, so a state unknown to this code still arrives unchanged;
  // start_service and stop_service wait for particular words such as "running" or "exited".
  std::optional<Text> state;
  static constexpr std::string_view record_name = "ServiceStatusOutput";
  static constexpr auto fields() {
    using S = ServiceStatusOutput;
    return std::tuple{field("current_run_id", &S::current_run_id), field("name", &S::name),
                      field("pid", &S::pid), field("restarts", &S::restarts),
                      field("state", &S::state)};
  }
};

}  // namespace zuno_proc_sdk
