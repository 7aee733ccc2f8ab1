// json_number: the written form of a 64-bit float in every contract document.
#pragma once

#include <string>

namespace korvel {

// Appends `v` in the shortest form that reads back to the same double, always
// with a fraction or an exponent so it stays a float for the reader: 1.0,
// 0.1, 0.00001, 1e16, 1.5e-7, -0.0. Plain notation for magnitudes from 1e-5 up
// to (not including) 1e16, exponent notation outside that, with no "+" and no
// leading zeros in the exponent: the layout common JSON writers use.
// JSON has no NaN or infinity: a non-finite value is written as null.
void append_f64(std::string& out, double v);

// The same text as a string (also used for floats named in reader errors).
std::string format_f64(double v);

} // namespace korvel
