// json_number: the written form of a 64-bit float in every contract document.
#pragma once

#include <string>

namespace korvel {

// Appends `v` in the shortest form that reads back to the same double, always
// with a fraction or an exponent so it stays a float for the reader: 1.0,
// 0.1, 1e300, 1.5e-7, -0.0. Plain notation is used while the decimal point
// falls within 16 digits of the first digit (and down to 0.0001), exponent
// notation beyond, with no "+" and no leading zeros in the exponent.
// JSON has no NaN or infinity: a non-finite value is written as null.
void append_f64(std::string& out, double v);

// The same text as a string (also used for floats named in reader errors).
std::string format_f64(double v);

}  // namespace korvel
