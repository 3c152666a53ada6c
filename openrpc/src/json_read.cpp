/*
 * Turns JSON text into typed values in one pass, without building a document tree first. read_text
 * runs Boost.JSON's event parser over the whole text; Handler turns its events into scalars, keys
 * and container ends and hands them to the innermost open Frame, or to the root reader while no
 * container is open. A container that a reader does not want is passed over by counting depth. A
 * fault either goes to an enclosing lenient frame, and reading goes on behind that value, or ends
 * the parse as a ReadFailure with line and column. read_plain and GenericFrame are the receiving
 * ends that store what was read.
 */
#include "zuno_rpc/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

namespace zuno_rpc::json {
namespace detail {

std::string describe(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::null:
      return "null";
    case Scalar::Kind::boolean:
      return value.flag ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::signed_integer:
      return "integer `" + std::to_string(value.i) + "`";
    case Scalar::Kind::unsigned_integer:
      return "integer `" + std::to_string(value.u) + "`";
    // format_double keeps ".0" on a whole number, so 3.0 is reported as `3.0` and cannot be
    // mistaken for the integer 3.
    case Scalar::Kind::floating:
      return "floating point `" + format_double(value.d) + "`";
    case Scalar::Kind::string: {
      std::string text = "string ";
      escape_into(text, value.text);
      return text;
    }
  }
  return {};
}

std::string describe(Container container) {
  return container == Container::object ? "map" : "sequence";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
// For a value of the right kind but outside the target's range; invalid_type is for one of the
// wrong kind.
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

// The argument only selects the overload by its type; its value is not read. The words match those
// that read_plain gives for the same target.
std::string_view expectation(const bool&) {
  return "a boolean";
}
std::string_view expectation(const std::string&) {
  return "a string";
}
std::string_view expectation(const std::int64_t&) {
  return "i64";
}
std::string_view expectation(const std::uint64_t&) {
  return "u64";
}

namespace {

std::unexpected<std::string> refuse(const Scalar& value, std::string_view expected) {
  return std::unexpected(invalid_type(describe(value), expected));
}

// Accepts whatever comes. The null frame it returns for a container tells Handler::open to pass
// over everything up to that container's end.
class SkipReader final : public ValueReader {
 public:
  Status scalar(const Scalar&) override { return {}; }
  Opened open(Container) override { return std::unique_ptr<Frame>{}; }
};

// Refuses a scalar and a container alike, for a place where no further value may stand.
class TrailingReader final : public ValueReader {
 public:
  Status scalar(const Scalar&) override { return std::unexpected("trailing characters"); }
  Opened open(Container) override { return std::unexpected("trailing characters"); }
};

boost::json::value to_value(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::null:
      return nullptr;
    case Scalar::Kind::boolean:
      return value.flag;
    case Scalar::Kind::signed_integer:
      return value.i;
    case Scalar::Kind::unsigned_integer:
      return value.u;
    case Scalar::Kind::floating:
      return value.d;
    case Scalar::Kind::string:
      return boost::json::string(value.text);
  }
  return nullptr;
}

// Builds a generic value; nested containers share the builder's stack.
class GenericFrame final : public Frame, private ValueReader {
 public:
  // The target is null for a nested frame, whose finished value stays on the shared stack for its
  // parent to take up.
  GenericFrame(boost::json::value* target, std::shared_ptr<boost::json::value_stack> stack)
      : target_(target), stack_(std::move(stack)) {}

  Status key(std::string_view key) override {
    stack_->push_key(key);
    return {};
  }
  // The frame is its own reader for each member: values go onto the stack in order of arrival, so
  // none needs a reader of its own.
  ValueReader& next_value() override { return *this; }
  // The stack replaces the container's members on top with one value. For {"a":[1,2]} it holds the
  // key, 1 and 2; push_array(2) leaves the key and an array, and push_object(1) leaves a single
  // object.
  Status close(Container container, std::size_t count) override {
    if (container == Container::object)
      stack_->push_object(count);
    else
      stack_->push_array(count);
    // Only now does the stack hold exactly one value, which release requires. The target is
    // therefore assigned once, at the outermost end, and a fault further in leaves it as it was.
    if (target_) *target_ = stack_->release();
    return {};
  }

 private:
  Status scalar(const Scalar& value) override {
    switch (value.kind) {
      case Scalar::Kind::null:
        stack_->push_null();
        break;
      case Scalar::Kind::boolean:
        stack_->push_bool(value.flag);
        break;
      case Scalar::Kind::signed_integer:
        stack_->push_int64(value.i);
        break;
      case Scalar::Kind::unsigned_integer:
        stack_->push_uint64(value.u);
        break;
      case Scalar::Kind::floating:
        stack_->push_double(value.d);
        break;
      case Scalar::Kind::string:
        stack_->push_string(value.text);
        break;
    }
    return {};
  }
  Opened open(Container) override { return std::make_unique<GenericFrame>(nullptr, stack_); }

  boost::json::value* target_;  // set on the outermost frame only
  std::shared_ptr<boost::json::value_stack> stack_;
};

// Correctly rounded (glibc's strtod), in the thread's rounding mode; nothing past the
// largest finite double. Not std::from_chars: libstdc++'s takes fegetround and fesetround
// from libm, which the command then would load at every start.
std::optional<double> nearest_double(const std::string& text) {
  // The C locale's decimal point, whatever locale the program has set.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod does not clear errno on success, so an ERANGE left by an earlier call would make a
  // large valid number look out of range.
  errno = 0;
  const double d = ::strtod_l(text.c_str(), nullptr, c_locale);
  // Underflow also says ERANGE, with a result of at most the smallest normal double.
  if (errno == ERANGE && std::abs(d) > 1) return std::nullopt;
  // 1e400 was refused above; 1e-400 arrives here as a value at or near zero and is accepted. The
  // test compares with 1 and not with infinity because a rounding mode toward zero overflows to
  // the largest finite double.
  return d;
}

// The event handler that Boost.JSON's parser drives.
class Handler {
 public:
  // The parser reads these limits from its handler. At their maximum they restrict nothing;
  // nesting is bounded separately, by max_depth in read_text.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit Handler(ValueReader& root) : root_(root) {}

  // Empty unless fail_text ran, which is how read_text tells a fault raised here from one the
  // parser found itself.
  const std::string& message() const { return message_; }
  // Boost.JSON stops at the start of the token whose event failed (past it for numbers);
  // this many more bytes of that token had been read.
  std::size_t fault_width() const { return fault_width_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return open(Container::object, ec); }
  bool on_array_begin(boost::system::error_code& ec) { return open(Container::array, ec); }
  bool on_object_end(std::size_t n, boost::system::error_code& ec) {
    return close(Container::object, n, ec);
  }
  bool on_array_end(std::size_t n, boost::system::error_code& ec) {
    return close(Container::array, n, ec);
  }
  // The parser may deliver a string in pieces: all but the last come here, the last to on_string.
  // In a skipped container the text is not wanted, so nothing is collected.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!skip_depth_) partial_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    Scalar value{.kind = Scalar::Kind::string, .text = joined(s)};
    const bool ok = scalar(value, ec, 1);
    // value.text may be a view of partial_, so the buffer is emptied only after the reader has had
    // the value.
    partial_.clear();
    return ok;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!skip_depth_) partial_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    bool ok = true;
    if (!skip_depth_) {
      // Goes to the frame itself, before next_value is asked for the reader of the member's value.
      auto keyed = frames_.back()->key(joined(s));
      if (!keyed) ok = fail(std::move(keyed.error()), Where::inside, 1, ec);
    }
    partial_.clear();
    return ok;
  }
  // Collected even in a skipped container, unlike strings, because on_double checks the range of
  // skipped numbers too.
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
    // An integer does not need its collected text, but pieces left behind would be put before the
    // next double: "12" and then 0.5 would read as 120.5.
    number_.clear();
    return scalar({.kind = Scalar::Kind::signed_integer, .i = i, .text = {}}, ec, 0);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
    // Non-negative integers that fit in i64 arrive as on_int64; the rest only here.
    number_.clear();
    return scalar({.kind = Scalar::Kind::unsigned_integer, .u = u, .text = {}}, ec, 0);
  }
  // Boost.JSON's own double is not always the nearest one to the text (nor finite for a
  // zero with a large exponent), so the number is read again from its text. One beyond a
  // double's range is malformed text, wherever it stands (skipped or lenient values too).
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    number_.append(s.data(), s.size());
    const auto d = nearest_double(number_);
    number_.clear();
    if (!d) return fail_text("number out of range", 0, ec);
    return scalar({.kind = Scalar::Kind::floating, .d = *d, .text = {}}, ec, 0);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    // The widths are the lengths of `true` and `false`, so a refusal points at the last letter: in
    // [true] one byte is read before the token, and 1 + 4 gives column 5.
    return scalar({.kind = Scalar::Kind::boolean, .flag = b, .text = {}}, ec, b ? 4 : 5);
  }
  bool on_null(boost::system::error_code& ec) {
    return scalar({.kind = Scalar::Kind::null, .text = {}}, ec, 4);
  }
  // read_text leaves comments disabled in the parser's options, so a comment in the text is a
  // syntax error and does not arrive here.
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Where the fault struck, relative to the frame stack: a container being opened has no frame
  // yet, and one being closed still has its frame although its end has been read. fail needs this
  // to count the ends still to come.
  enum class Where { opening, inside, closing };

  // A string that came in one piece is passed on without a copy. The view points into the parser's
  // input or into partial_, so it is good only until the event returns or partial_ changes.
  std::string_view joined(boost::json::string_view last) {
    if (partial_.empty()) return {last.data(), last.size()};
    partial_.append(last.data(), last.size());
    return partial_;
  }

  // Called once for each value that is not skipped, scalar or container, so a frame may count on
  // one next_value call per member.
  ValueReader& current() { return frames_.empty() ? root_ : frames_.back()->next_value(); }

  bool scalar(const Scalar& value, boost::system::error_code& ec, std::size_t width) {
    if (skip_depth_) return true;
    auto read = current().scalar(value);
    return read ? true : fail(std::move(read.error()), Where::inside, width, ec);
  }

  bool open(Container container, boost::system::error_code& ec) {
    if (skip_depth_) {
      ++skip_depth_;
      return true;
    }
    auto opened = current().open(container);
    if (!opened) return fail(std::move(opened.error()), Where::opening, 1, ec);
    // A null frame means the container is not wanted. Depth 1 stands for the container itself, so
    // its own end brings the count back to 0: for a skipped [[]] it runs 1, 2, 1, 0.
    if (!*opened)
      skip_depth_ = 1;
    else
      frames_.push_back(std::move(*opened));
    return true;
  }

  bool close(Container container, std::size_t count, boost::system::error_code& ec) {
    if (skip_depth_) {
      --skip_depth_;
      return true;
    }
    // The frame is popped only after its close succeeded; on failure it must still be on the
    // stack, because fail counts it and then takes it off for the closing case.
    auto closed = frames_.back()->close(container, count);
    if (!closed) return fail(std::move(closed.error()), Where::closing, 1, ec);
    frames_.pop_back();
    return true;
  }

  // A fault inside a leniently read value goes to that value, which is then skipped to
  // its end; any other fault ends the parse.
  bool fail(std::string message, Where where, std::size_t width, boost::system::error_code& ec) {
    // Searches from the innermost frame outwards, so the closest lenient value takes the fault.
    // Callers come here only while nothing is being skipped.
    for (std::size_t k = frames_.size(); k-- > 0;) {
      if (!frames_[k]->lenient) continue;
      // Moved out first, because the resize below destroys the frame that holds it.
      auto lenient = std::move(frames_[k]->lenient);
      // The ends still to come, which become the skip depth. With three frames and the lenient one
      // at k = 1, two containers are open: a fault inside skips 2 ends, one on opening a further
      // container 3, and one on closing the innermost 1. At 0 the lenient value has already ended
      // and its parent reads on at once.
      std::size_t open_containers = frames_.size() - k;
      if (where == Where::opening) ++open_containers;
      if (where == Where::closing) --open_containers;
      frames_.resize(k);
      skip_depth_ = open_containers;
      lenient(std::move(message));
      return true;
    }
    return fail_text(std::move(message), width, ec);
  }

  // A fault of the text itself: it ends the parse, lenient or not.
  bool fail_text(std::string message, std::size_t width, boost::system::error_code& ec) {
    message_ = std::move(message);
    fault_width_ = width;
    // The code serves only to stop the parser; read_text reports message_ in its place, so the
    // message must not be empty.
    ec = boost::json::error::exception;
    return false;
  }

  ValueReader& root_;
  // One frame for each open container that is being read, outermost first; skipped containers have
  // none and are only counted in skip_depth_.
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t skip_depth_ = 0;
  std::string partial_;
  std::string number_;  // the pieces of a number's text read so far
  std::string message_;
  std::size_t fault_width_ = 0;
};

ReadFailure failure_at(std::string message, std::string_view text, std::size_t read) {
  ReadFailure failure{std::move(message)};
  const std::string_view seen = text.substr(0, read);
  const auto last_newline = seen.rfind('\n');
  failure.line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  failure.column = last_newline == std::string_view::npos ? read : read - last_newline - 1;
  return failure;
}

}  // namespace

// The reader has no state, so one instance serves all callers.
ValueReader& skip_reader() {
  static SkipReader reader;
  return reader;
}

ValueReader& trailing_reader() {
  static TrailingReader reader;
  return reader;
}

// As in the other overloads, a refused value leaves the target unchanged.
Status read_plain(bool& target, const Scalar& value) {
  if (value.kind != Scalar::Kind::boolean) return refuse(value, "a boolean");
  target = value.flag;
  return {};
}

Status read_plain(std::string& target, const Scalar& value) {
  if (value.kind != Scalar::Kind::string) return refuse(value, "a string");
  target.assign(value.text);
  return {};
}

Status read_plain(std::int64_t& target, const Scalar& value) {
  // This kind arrives only for integers too large for i64, such as 9223372036854775808, so the
  // fault is the value and not the type. A double is refused by type even when it is whole, as 1.0
  // is.
  if (value.kind == Scalar::Kind::unsigned_integer)
    return std::unexpected(invalid_value(describe(value), "i64"));
  if (value.kind != Scalar::Kind::signed_integer) return refuse(value, "i64");
  target = value.i;
  return {};
}

Status read_plain(std::uint64_t& target, const Scalar& value) {
  if (value.kind == Scalar::Kind::signed_integer && value.i < 0)
    return std::unexpected(invalid_value(describe(value), "u64"));
  // Non-negative numbers up to the i64 maximum come as signed, so 5 takes this path and the cast
  // keeps its value; -1 was refused above.
  if (value.kind == Scalar::Kind::signed_integer) {
    target = static_cast<std::uint64_t>(value.i);
    return {};
  }
  if (value.kind != Scalar::Kind::unsigned_integer) return refuse(value, "u64");
  target = value.u;
  return {};
}

Status read_plain(boost::json::value& target, const Scalar& value) {
  target = to_value(value);
  return {};
}

std::unique_ptr<Frame> open_generic(boost::json::value& target) {
  auto stack = std::make_shared<boost::json::value_stack>();
  // value_stack requires a reset before a new top-level value is built on it.
  stack->reset();
  return std::make_unique<GenericFrame>(&target, std::move(stack));
}

}  // namespace detail

using namespace detail;

std::string ReadFailure::with_position() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<void, ReadFailure> read_text(std::string_view text, ValueReader& root) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  options.allow_invalid_utf8 = true;  // callers check UTF-8 over the whole text first
  boost::json::basic_parser<Handler> parser{options, root};
  boost::system::error_code ec;
  // `false` says that no more text follows, so an input that stops inside a value is an error and
  // not a pause.
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string message = parser.handler().message();
    // A fault of the text itself is found on reading the offending byte.
    std::size_t width = read < text.size() ? 1 : 0;
    if (message.empty())
      message = ec.message();
    else
      width = parser.handler().fault_width();
    // In "[1,x]" the parser stops after 3 bytes, and the width of 1 puts the fault at column 4, on
    // the x. The minimum keeps the position within the text.
    return std::unexpected(
        failure_at(std::move(message), text, std::min(read + width, text.size())));
  }
  // The parser has consumed the blanks after the value too: what is left is not blank.
  if (read < text.size()) return std::unexpected(failure_at("trailing characters", text, read + 1));
  return {};
}

}  // namespace zuno_rpc::json
