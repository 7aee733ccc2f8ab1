#include "core/json/json_number.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace korvel {

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form
  // ("d.ddde±XX"); they are then laid out in the plain/exponent style below.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::size_t e_at = sci.find('e');
  char digits[32];
  int n = 0;
  for (std::size_t i = pos; i < e_at; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  std::size_t exp_at = e_at + 1 + (sci[e_at + 1] == '+'); // from_chars takes no '+'
  int exp10 = 0;
  std::from_chars(sci.data() + exp_at, sci.data() + sci.size(), exp10);
  std::string_view d(digits, static_cast<std::size_t>(n));

  // kk: position of the decimal point relative to the first digit, so that
  // 10^(kk-1) <= |v| < 10^kk.
  int kk = exp10 + 1;
  int k = kk - n;           // exponent of the last digit
  if (k >= 0 && kk <= 16) { // 1234e7 -> 12340000000.0
    out.append(d);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) { // 1234e-2 -> 12.34
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) { // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d);
  } else { // 1e30, 1.234e33, 1e-7
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

} // namespace korvel
