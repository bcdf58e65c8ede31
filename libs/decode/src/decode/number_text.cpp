#include "decode/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace decode {
namespace {

// The shortest round-trip digits of a finite, non-zero magnitude and the
// decimal exponent of its first digit (value = 0.d1d2... * 10^(exp+1)).
struct Digits {
  char buf[32];
  int len = 0;
  int exp = 0;
};

template <class F>
Digits shortest_digits(F v) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  Digits d;
  std::size_t e = s.find('e');
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.buf[d.len++] = s[i];
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

// ryu's layout: decimal notation while the number's integer part has at most
// `max_int_digits` digits and it is not smaller than 1e-5; otherwise the
// exponent form with no "+" and no leading zeros.
template <class F>
void append_ryu(std::string& out, F v, int max_int_digits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(std::fabs(v));
  std::string_view digits(d.buf, static_cast<std::size_t>(d.len));
  int length = d.len;
  int kk = d.exp + 1;   // 10^(kk-1) <= v < 10^kk
  int k = kk - length;  // exponent of the last digit
  if (0 <= k && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double v) { append_ryu(out, v, 16); }

std::string f64_text(double v) {
  std::string s;
  append_ryu(s, v, 16);
  return s;
}

std::string f32_text(float v) {
  std::string s;
  append_ryu(s, v, 13);
  return s;
}

std::string f64_plain_text(double v) {
  std::string out;
  if (std::isnan(v)) return "NaN";
  if (std::signbit(v)) out += '-';
  if (std::isinf(v)) return out + "inf";
  if (v == 0) return out + "0.0";
  Digits d = shortest_digits(std::fabs(v));
  std::string_view digits(d.buf, static_cast<std::size_t>(d.len));
  int kk = d.exp + 1;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (kk >= d.len) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - d.len), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

}  // namespace decode
