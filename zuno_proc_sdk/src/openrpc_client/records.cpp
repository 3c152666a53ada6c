/*
 * Builds an action from its name and script and adds environment entries, a repeated key keeping
 * its last value.
 */
#include "zuno_proc_sdk/records.hpp"

namespace zuno_proc_sdk {

ActionSpec ActionSpec::create(Text name, Text script) {
  ActionSpec spec;
  spec.name = std::move(name);
  spec.script = std::move(script);
  return spec;
}

void ActionSpec::add_env(const Text& key, Text value) {
  // Created at the first entry, so an action without entries has no env member.
  if (!env) env.emplace();
  (*env)[key] = std::move(value);
}

}  // namespace zuno_proc_sdk
