/*
 * Turns finite doubles into decimal text. shortest() splits the shortest round-trip scientific
 * text from std::to_chars into a sign, a digit string and the exponent of the first digit.
 * append_plain lays those digits out with no exponent. append_double uses the plain layout for
 * exponents from -5 to 15, adding ".0" to whole numbers, and a scientific layout otherwise.
 * plain_decimal always uses the plain layout, without ".0".
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace corvane::json {
namespace {

// A finite double as sign, shortest significant digits and the decimal
// exponent of the first digit: 0.015 is {false, "15", -2}.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Zero becomes "0e+00", giving digits "0" and exponent 0. Negative zero keeps its sign through the
// leading '-'.
Decimal shortest(double value) {
  char buf[64];
  // Scientific form without a precision gives the shortest round-trip digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // atoi reads the sign and leading zeros of the exponent, so "1.5e-02" gives -2 and "1e+16" gives
  // 16.
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return d;
}

// Plain notation; `point_zero` adds ".0" to a whole number.
void append_plain(std::string& out, const Decimal& d, bool point_zero) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  // For 0.015 (digits "15", exponent -2), this writes "0.", one zero, then "15".
  if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits);
  } else if (d.exponent + 1 >= n) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    if (point_zero) out.append(".0");
  } else {
    const auto whole = static_cast<std::size_t>(d.exponent + 1);
    out.append(d.digits, 0, whole);
    out.push_back('.');
    out.append(d.digits, whole);
  }
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const Decimal d = shortest(value);
  if (d.exponent >= -5 && d.exponent <= 15) {
    append_plain(out, d, true);
    return;
  }
  // The exponent always carries a sign: digits "15" with exponent -7 give "1.5e-7", and a single
  // digit "1" with exponent 16 gives "1e+16".
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  out.append(std::to_string(std::abs(d.exponent)));
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_plain(out, shortest(value), false);
  return out;
}

}  // namespace corvane::json
