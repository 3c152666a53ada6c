#pragma once

// Records declare their fields once, as a static `fields()` returning a tuple of
// `field(key, &Record::member)` in declared order. Writing (here) and reading
// (json_read.hpp) are both driven from that declaration. A member of type
// std::optional<X> is optional; every other member is required.

#include "zuno_rpc/json_write.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zuno_rpc::json {

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  using type = Member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <class T>
concept Record = requires {
  T::fields();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <Record T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(T::fields())>;

inline void write_value(Writer& w, const std::string& text) {
  w.string(text);
}
inline void write_value(Writer& w, bool flag) {
  w.boolean(flag);
}
inline void write_value(Writer& w, std::int64_t number) {
  w.integer(number);
}
inline void write_value(Writer& w, std::uint64_t number) {
  w.unsigned_integer(number);
}

template <Record T>
void write_value(Writer& w, const T& record);

template <class T>
void write_value(Writer& w, std::reference_wrapper<const T> borrowed) {
  write_value(w, borrowed.get());
}

template <class T>
void write_value(Writer& w, const std::vector<T>& list) {
  w.raw('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.raw(',');
    write_value(w, list[i]);
  }
  w.raw(']');
}

// std::map keeps its keys ascending, so the same map always gives the same bytes.
inline void write_value(Writer& w, const std::map<std::string, std::string>& map) {
  w.raw('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) w.raw(',');
    first = false;
    w.key(key);
    w.string(value);
  }
  w.raw('}');
}

template <class Member>
void write_member(Writer& w, bool& first, std::string_view key, const Member& value) {
  if constexpr (is_optional_v<Member>) {
    if (!value) return;
    write_member(w, first, key, *value);
  } else {
    if (!first) w.raw(',');
    first = false;
    w.key(key);
    write_value(w, value);
  }
}

template <Record T>
void write_value(Writer& w, const T& record) {
  w.raw('{');
  bool first = true;
  std::apply([&](const auto&... f) { (write_member(w, first, f.key, record.*(f.member)), ...); },
             T::fields());
  w.raw('}');
}

template <Record T>
std::string to_json(const T& record) {
  std::string text;
  Writer w{text};
  write_value(w, record);
  return text;
}

}  // namespace zuno_rpc::json
