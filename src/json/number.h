#pragma once

// Text forms of double-precision numbers. Both use the fewest significant
// digits that read back to the same double.

#include <string>

namespace corvane::json {

// The JSON form: plain notation when the decimal exponent of the first digit
// is from -5 to 15 ("2.0", "0.00001", "123.25"), scientific otherwise ("1e+16",
// "1.5e-7"); a non-finite value is written as null.
void append_double(std::string& out, double value);

// The form used in messages for people: plain decimal notation, never an
// exponent, no fractional part for a whole number ("2.5", "3", "-0.1").
// Non-finite values read "inf", "-inf" and "NaN".
std::string plain_decimal(double value);

}  // namespace corvane::json
