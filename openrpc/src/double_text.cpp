// The text of a double as libstdc++'s shortest std::to_chars writes it, made without that
// function: its floating-point formatting takes the rounding-mode functions of libm, and
// the command would then load libm.so.6 at every start for them. The shortest digits come
// from Boost.JSON's serializer (Ryu, integer arithmetic only), so the text does not depend
// on the rounding mode either.
#include "zuno_rpc/json_write.hpp"

#include <boost/json/serialize.hpp>

#include <bit>
#include <cmath>
#include <cstdlib>

namespace zuno_rpc::json {
namespace {

__extension__ typedef unsigned __int128 Wide;

// Shortest round-trip digits (no trailing zeros) and the decimal exponent of the first.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Boost.JSON writes "-d.dddE-x", "dEx" or "-0E0".
Shortest shortest(double number) {
  const std::string text = boost::json::serialize(boost::json::value(number));
  Shortest s;
  s.negative = text.front() == '-';
  const std::size_t e = text.find('E');
  for (std::size_t i = s.negative ? 1 : 0; i < e; ++i)
    if (text[i] != '.') s.digits += text[i];
  while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
  s.exponent = std::atoi(text.c_str() + e + 1);
  return s;
}

// A double whose shortest digits make a whole number is one (below 2^53 its neighbours are
// closer than 1; above, every double is whole), and below 10^22 it fits 128 bits: written
// exactly, as printf's %.0f would.
std::string whole_number(double number) {
  const auto bits = std::bit_cast<std::uint64_t>(std::abs(number));
  const int biased = static_cast<int>(bits >> 52);
  if (biased == 0) return "0";
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1} << 52;
  const int shift = biased - 1075;
  Wide value = mantissa;
  value = shift >= 0 ? value << shift : value >> -shift;
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return text;
}

}  // namespace

std::string format_double(double number) {
  if (!std::isfinite(number)) return "null";
  const Shortest s = shortest(number);
  const int n = static_cast<int>(s.digits.size());
  const int x = s.exponent;
  // Fixed or scientific, whichever is shorter; fixed on a tie.
  const int scientific_size = n + (n > 1 ? 1 : 0) + 2 + (std::abs(x) >= 100 ? 3 : 2);
  const int fixed_size = x < 0 ? n + 1 - x : (n <= x + 1 ? x + 1 : n + 1);
  std::string text = s.negative ? "-" : "";
  if (fixed_size > scientific_size) {
    text += s.digits[0];
    if (n > 1) text += '.' + s.digits.substr(1);
    text += x < 0 ? "e-" : "e+";
    if (std::abs(x) < 10) text += '0';
    text += std::to_string(std::abs(x));
    return text;
  }
  if (x < 0) {
    text += "0." + std::string(static_cast<std::size_t>(-x - 1), '0') + s.digits;
  } else if (n <= x + 1) {
    text += whole_number(number) + ".0";
  } else {
    const auto point = static_cast<std::size_t>(x + 1);
    text += s.digits.substr(0, point) + '.' + s.digits.substr(point);
  }
  return text;
}

}  // namespace zuno_rpc::json
