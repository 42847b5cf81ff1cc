/*
 * Writes a json::Value as compact JSON text. write() visits the variant's alternative, recursing
 * into arrays and objects and emitting object members in the map's key order. Strings go through
 * write_string, which escapes only quotes, backslashes and control bytes. A finite non-zero float
 * is turned into shortest scientific text by std::to_chars, split into digits and an exponent, and
 * laid out as plain decimal or scientific text depending on magnitude. The f64 and f32 printers
 * differ only in the thresholds they pass.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace base::json {
namespace {

// Shortest decimal digits and exponent of a finite non-zero float: value = 0.d1d2... * 10^(point).
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros
  // Example: 1.5e20 gives digits "15" and exponent 19.
  int exponent = 0;    // value = digits * 10^exponent
};

template <class F>
Decimal shortest(F value) {
  char buf[64];
  // Scientific format with no precision yields the shortest digits that round-trip in F's own
  // width, one digit before the point.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  int exp10 = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  if (i < text.size()) {
    // Skips a '+' because std::from_chars does not accept one; a '-' is parsed as part of the
    // number.
    std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // exp10 is the power of the first digit; subtracting the remaining digit count gives the power
  // of the last.
  d.exponent = exp10 - static_cast<int>(d.digits.size()) + 1;
  return d;
}

// The layout rules of the shortest-float printer used for JSON: plain decimals for moderate magnitudes,
// otherwise scientific with a bare exponent ("1e-7", "1.5e20").
std::string layout(const Decimal& d, int max_int_digits, int min_point) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int length = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  // kk is where the point falls counted from the first digit, so value = 0.digits × 10^kk. For
  // 123456.0, digits are "123456", k is 0 and kk is 6, giving "123456.0".
  const int kk = length + k;
  // Example: 1e15 has k = 15 and kk = 16 ≤ 16, so it prints as "1" with 15 zeros and ".0". For
  // 1e16, kk is 17, so it falls to scientific form.
  if (0 <= k && kk <= max_int_digits) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int_digits) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (min_point < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    // The exponent is kk - 1, with no '+' and no leading zeros.
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_float(F value, int max_int_digits, int min_point) {
  // Zero is handled here because shortest() is meant for non-zero values; signbit keeps -0.0 apart
  // from 0.0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  return layout(shortest(value), max_int_digits, min_point);
}

}  // namespace

// Plain decimals cover up to 16 integer digits and down to four zeros after the point (1e-5 prints
// "0.00001").
std::string format_f64(double value) { return format_float(value, 16, -5); }
// f32 allows 13 integer digits and five zeros after the point, so 1e-6 prints "0.000001".
std::string format_f32(float value) { return format_float(value, 13, -6); }

void write_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write(std::string& out, const Value& value) {
  // Iterative over containers is unnecessary here: values we write are built by our own code.
  struct Visitor {
    std::string& out;
    void operator()(Null) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    // JSON has no literal for NaN or infinity, so both become null.
    void operator()(double d) const { out += std::isfinite(d) ? format_f64(d) : "null"; }
    void operator()(float f) const { out += std::isfinite(f) ? format_f32(f) : "null"; }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& a) const {
      out.push_back('[');
      bool first = true;
      for (const auto& v : a) {
        if (!first) out.push_back(',');
        first = false;
        write(out, v);
      }
      out.push_back(']');
    }
    void operator()(const Object& o) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : o) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write(out, v);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, value.storage());
}

std::string to_string(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace base::json
