#pragma once

// The inner parts of the typed JSON reader (json_read.hpp): the readers and frames that a
// record's field declaration becomes. Not for use outside zuno_rpc; they may change at any
// time.
//
// A reader receives one JSON value; a frame receives the members or elements of an
// open object or array. Both are made from a record's field declaration
// (json_record.hpp), so each record's reading follows from its `fields()`.

#include "zuno_rpc/json_record.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <bitset>
#include <expected>
#include <functional>
#include <memory>
#include <variant>

namespace zuno_rpc::json::detail {

enum class Container { object, array };

struct Scalar {
  enum class Kind { null, boolean, signed_integer, unsigned_integer, floating, string };
  Kind kind = Kind::null;
  bool flag = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view text;
};

// `null`, boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe(const Scalar& value);
std::string describe(Container container);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);

using Status = std::expected<void, std::string>;
class Frame;
using Opened = std::expected<std::unique_ptr<Frame>, std::string>;

// Elements beyond a record's fields in its array form: the reader of a body reports them
// as trailing characters; the converter of a result value counts them and reports the
// length.
enum class Mode { body, converter };

class ValueReader {
 public:
  virtual ~ValueReader() = default;
  virtual Status scalar(const Scalar& value) = 0;
  virtual Opened open(Container container) = 0;
};

class Frame {
 public:
  virtual ~Frame() = default;
  virtual Status key(std::string_view) { return {}; }
  // The reader of the value that follows: a member's value, or the next element.
  virtual ValueReader& next_value() = 0;
  virtual Status close(Container container, std::size_t count) = 0;

  // Set on the outermost frame of a value read leniently: a fault inside it is handed
  // here instead of ending the parse, and the rest of the value is skipped.
  std::function<void(std::string)> lenient;
};

ValueReader& skip_reader();      // accepts and drops any value
ValueReader& trailing_reader();  // refuses any value as trailing characters

// A value converted while the surrounding text is read: the record, or the converter's
// message. Its faults never end the parse of the surrounding text.
template <class T>
using Converted = std::expected<T, std::string>;

template <class T>
struct is_converted : std::false_type {};
template <class T>
struct is_converted<std::expected<T, std::string>> : std::true_type {};

Status read_plain(bool& target, const Scalar& value);
Status read_plain(std::string& target, const Scalar& value);
Status read_plain(std::int64_t& target, const Scalar& value);
Status read_plain(std::uint64_t& target, const Scalar& value);
Status read_plain(boost::json::value& target, const Scalar& value);
std::string_view expectation(const bool&);
std::string_view expectation(const std::string&);
std::string_view expectation(const std::int64_t&);
std::string_view expectation(const std::uint64_t&);
std::unique_ptr<Frame> open_generic(boost::json::value& target);

template <class M>
Status read_scalar(M& target, const Scalar& value, Mode mode);
template <class M>
Opened open_value(M& target, Container container, Mode mode);

template <class M>
class TypedReader final : public ValueReader {
 public:
  TypedReader(M* target, Mode mode) : target_(target), mode_(mode) {}
  Status scalar(const Scalar& value) override { return read_scalar(*target_, value, mode_); }
  Opened open(Container container) override { return open_value(*target_, container, mode_); }

 private:
  M* target_;
  Mode mode_;
};

template <Record T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      T::fields());
}

template <Record T>
constexpr auto field_required() {
  return std::apply(
      [](const auto&... f) {
        return std::array<bool, sizeof...(f)>{
            !is_optional_v<typename std::remove_cvref_t<decltype(f)>::type>...};
      },
      T::fields());
}

template <Record T>
constexpr std::size_t min_elements() {
  if constexpr (requires { T::min_elements; })
    return T::min_elements;
  else
    return field_count<T>;
}

template <Record T>
std::string struct_name() {
  return "struct " + std::string(T::record_name);
}

// Room for the reader of any one field of T, so that reading a member allocates nothing.
template <Record T, std::size_t... I>
auto reader_variant(std::index_sequence<I...>)
    -> std::variant<std::monostate,
                    TypedReader<typename std::tuple_element_t<I, decltype(T::fields())>::type>...>;
template <Record T>
using ReaderSlot = decltype(reader_variant<T>(std::make_index_sequence<field_count<T>>{}));

template <Record T>
ValueReader* field_reader(ReaderSlot<T>& slot, T& record, std::size_t index, Mode mode) {
  ValueReader* reader = nullptr;
  constexpr auto fields = T::fields();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I
          ? (reader = &slot.template emplace<I + 1>(&(record.*(std::get<I>(fields).member)), mode),
             0)
          : 0),
     ...);
  }
  (std::make_index_sequence<field_count<T>>{});
  return reader;
}

template <Record T>
class ObjectFrame final : public Frame {
 public:
  ObjectFrame(T* target, Mode mode) : target_(target), mode_(mode) {}

  Status key(std::string_view key) override {
    current_ = nullptr;
    static constexpr auto keys = field_keys<T>();
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key) ++index;
    if (index == keys.size()) return {};
    if (seen_[index]) return std::unexpected("duplicate field `" + std::string(key) + "`");
    seen_[index] = true;
    current_ = field_reader(slot_, *target_, index, mode_);
    return {};
  }

  ValueReader& next_value() override { return current_ ? *current_ : skip_reader(); }

  Status close(Container, std::size_t) override {
    static constexpr auto keys = field_keys<T>();
    static constexpr auto required = field_required<T>();
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (required[i] && !seen_[i])
        return std::unexpected("missing field `" + std::string(keys[i]) + "`");
    return {};
  }

 private:
  T* target_;
  Mode mode_;
  std::bitset<field_count<T>> seen_;
  ReaderSlot<T> slot_;
  ValueReader* current_ = nullptr;
};

template <Record T>
class ArrayFrame final : public Frame {
 public:
  ArrayFrame(T* target, Mode mode) : target_(target), mode_(mode) {}

  ValueReader& next_value() override {
    const std::size_t index = count_++;
    if (index < field_count<T>) return *field_reader(slot_, *target_, index, mode_);
    return mode_ == Mode::body ? trailing_reader() : skip_reader();
  }

  Status close(Container, std::size_t count) override {
    constexpr std::size_t n = field_count<T>;
    if (count < min_elements<T>())
      return std::unexpected(invalid_length(count, struct_name<T>() + " with " + std::to_string(n) +
                                                       (n == 1 ? " element" : " elements")));
    if (count > n) return std::unexpected(invalid_length(count, "fewer elements in array"));
    return {};
  }

 private:
  T* target_;
  Mode mode_;
  std::size_t count_ = 0;
  ReaderSlot<T> slot_;
};

template <class M>
Status read_scalar(M& target, const Scalar& value, Mode mode) {
  if constexpr (is_optional_v<M>) {
    // Null is how an optional member says it is absent.
    if (value.kind == Scalar::Kind::null) {
      target.reset();
      return {};
    }
    return read_scalar(target.emplace(), value, mode);
  } else if constexpr (is_converted<M>::value) {
    using T = typename M::value_type;
    target = std::unexpected(invalid_type(describe(value), struct_name<T>()));
    return {};
  } else if constexpr (Record<M>) {
    return std::unexpected(invalid_type(describe(value), struct_name<M>()));
  } else {
    return read_plain(target, value);
  }
}

template <class M>
Opened open_value(M& target, Container container, Mode mode) {
  if constexpr (is_optional_v<M>) {
    return open_value(target.emplace(), container, mode);
  } else if constexpr (is_converted<M>::value) {
    target.emplace();
    auto opened = open_value(*target, container, Mode::converter);
    if (!opened) {
      target = std::unexpected(std::move(opened.error()));
      return std::unique_ptr<Frame>{};  // nothing to read into: the caller skips it
    }
    (*opened)->lenient = [&target](std::string message) {
      target = std::unexpected(std::move(message));
    };
    return opened;
  } else if constexpr (Record<M>) {
    if (container == Container::object) return std::make_unique<ObjectFrame<M>>(&target, mode);
    return std::make_unique<ArrayFrame<M>>(&target, mode);
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    return open_generic(target);
  } else {
    return std::unexpected(invalid_type(describe(container), expectation(target)));
  }
}

}  // namespace zuno_rpc::json::detail
