#include "core/size.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/messages.h"

namespace quorvan {
namespace {

// Groups: 1 integer digits, 2 fraction digits, 3 unit, 4 hexadecimal digits, 5 hexadecimal suffix.
// The alternation is deliberately at the top level (see parse_size in the header). Compiled once;
// a const boost::regex may be shared by any number of threads.
const boost::regex& size_pattern() {
  static const boost::regex pattern(
      R"(^[\s]*(?:([0-9]+)\.?([0-9]*)[\s]*(b|kb|mb|gb|eb|sector|sec|s)?)|(?:([0-9,a-f]+)[\s]*(h|hex)?)[\s]*$)",
      boost::regex::perl | boost::regex::icase);
  return pattern;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// floor(0.<digits> * 1024), exact for any number of digits: the decimal fraction is multiplied
// digit by digit from the right and only the carry out of the first digit is kept. A product
// f * 1024 / 10^n in 64 bits would wrap after 16 digits, and 10^n itself wraps to 0 at n = 64.
uint64_t fraction_in_1024ths(std::string_view digits) {
  uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > 0;) carry = (static_cast<uint64_t>(digits[i] - '0') * 1024 + carry) / 10;
  return carry;
}

constexpr size_t kMaxSizeText = 256;

constexpr const char* kSizeUnits[] = {" B", " KB", " MB", " GB", " TB", " EB"};

}  // namespace

std::optional<uint64_t> parse_number(std::string_view text, unsigned base) {
  if (base < 2 || base > 36) return std::nullopt;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && is_space(text[i])) ++i;
  bool negative = false;
  if (base == 10 && i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  size_t digits = 0;
  for (; i < n; ++i, ++digits) {
    const unsigned d = static_cast<unsigned>(digit_value(text[i]));
    if (d >= base) break;
    if (magnitude > (UINT64_MAX - d) / base) return std::nullopt;
    magnitude = magnitude * base + d;
  }
  if (digits == 0) return std::nullopt;
  while (i < n && is_space(text[i])) ++i;
  if (i != n) return std::nullopt;
  if (negative) {
    if (magnitude > (uint64_t{1} << 63)) return std::nullopt;
    return uint64_t{0} - magnitude;
  }
  return magnitude;
}

std::string format_number(uint64_t value, unsigned base) {
  if (base < 2 || base > 36) return {};
  const bool negative = base == 10 && (value >> 63) != 0;
  uint64_t magnitude = negative ? uint64_t{0} - value : value;
  char digits[66];
  size_t pos = sizeof digits;
  do {
    digits[--pos] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (negative) digits[--pos] = '-';
  return std::string(digits + pos, sizeof digits - pos);
}

std::optional<uint64_t> parse_size(std::string_view text, uint32_t sector_size, bool decimal_default) {
  // The pattern backtracks over digit runs in quadratic time; no real size comes near this length.
  if (text.size() > kMaxSizeText) return std::nullopt;
  boost::cmatch m;
  try {
    if (!boost::regex_match(text.data(), text.data() + text.size(), m, size_pattern())) return std::nullopt;
  } catch (const std::exception&) {
    // Boost gives up on texts whose matching would take too long; such a text is no size.
    return std::nullopt;
  }

  if (m[4].matched && m[4].length() > 0) return parse_number(std::string_view(m[4].first, m[4].length()), 16);

  const std::string_view integer(m[1].first, m[1].length());
  const std::string_view fraction = m[2].matched ? std::string_view(m[2].first, m[2].length()) : std::string_view();
  const bool has_unit = m[3].matched && m[3].length() > 0;
  const auto whole = parse_number(integer, has_unit || decimal_default ? 10 : 16);
  if (!whole) return std::nullopt;
  if (!has_unit) return whole;

  const uint64_t sector = sector_size != 0 ? sector_size : 512;
  uint64_t multiplier = 1;
  switch (*m[3].first | 0x20) {
    case 'b':
      return whole;
    case 'k':
      multiplier = uint64_t{1} << 10;
      break;
    case 'm':
      multiplier = uint64_t{1} << 20;
      break;
    case 'g':
      multiplier = uint64_t{1} << 30;
      break;
    case 'e':
      multiplier = uint64_t{1} << 50;
      break;  // "eb" is 1024^5, as format_size writes it
    default:
      multiplier = sector;
      break;  // 's', "sec", "sector"
  }

  uint64_t value = 0;
  if (__builtin_mul_overflow(*whole, multiplier, &value)) return std::nullopt;
  if (multiplier < 1024) return value;                                        // small sectors: the fraction is dropped
  const uint64_t part = fraction_in_1024ths(fraction) * (multiplier / 1024);  // <= 1023 * 2^40: no wrap
  if (__builtin_add_overflow(value, part, &value)) return std::nullopt;
  return value;
}

std::string format_size(int64_t value) {
  if (value == 0) return "0";
  if (value >= -1022 && value <= 1023) return std::to_string(value) + kSizeUnits[0];
  double q = static_cast<double>(value);
  size_t unit = 0;
  while (unit < 5 && std::fabs(q / 1024) >= 1) {
    q /= 1024;
    ++unit;
  }
  char text[64];
  if (q == std::floor(q))
    std::snprintf(text, sizeof text, "%.0f%s", q, kSizeUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f%s", q, kSizeUnits[unit]);
  return text;
}

bool format_size(int64_t value, char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity < 2) return false;
  const std::string text = format_size(value);  // ASCII only
  const size_t n = std::min(text.size(), capacity - 1);
  for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char16_t>(text[i]);
  buffer[n] = u'\0';
  return true;
}

SizeFieldResult read_size_field(std::string_view text, uint64_t minimum, uint64_t maximum, unsigned base) {
  SizeFieldResult result;
  const auto value = parse_size(text, 512, false);
  if (!value) {
    result.error = std::string(message(msg::m61712));
    return result;
  }
  if (*value < minimum || *value > maximum) {
    const std::string_view pattern = message(msg::m61714);
    const std::string low = format_number(minimum, base);
    const std::string high = format_number(maximum, base);
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == '1' || pattern[i + 1] == '2')) {
        result.error += pattern[++i] == '1' ? low : high;
      } else {
        result.error += pattern[i];
      }
    }
    return result;
  }
  result.value = value;
  return result;
}

std::string write_size_field(uint64_t value, bool as_size_text) {
  if (as_size_text && value <= static_cast<uint64_t>(INT64_MAX)) {
    std::string text = format_size(static_cast<int64_t>(value));
    if (parse_size(text, 512, false) == value) return text;
  }
  // Digits followed by "B" or "EB" read as a unit ("313B" is 313 bytes), so such hexadecimal text
  // carries the "h" suffix.
  std::string hex = format_number(value, 16);
  if (parse_size(hex, 512, false) != value) hex += 'h';
  return hex;
}

}  // namespace quorvan
