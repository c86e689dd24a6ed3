// Sizes and positions as the user types and reads them.
//
// Input is free text such as "1.5 gb", "63 sec", "7E00h" or "100" (hexadecimal unless a unit or the
// caller says decimal). Output is a compact size with units of powers of 1024 ("1.5 KB") or plain
// upper-case hexadecimal for positions.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

// Reads a size or position typed by the user.
//
// Accepted forms (units in any letter case):
//   [blanks] <digits>[.<digits>] [blanks] [b|kb|mb|gb|eb|sector|sec|s]   nothing may follow a unit
//   <hex digits> [blanks] [h|hex] [blanks]                               nothing may precede the digits
// The two forms come from one pattern whose first branch is anchored only at the start and whose
// second branch is anchored only at the end. The first branch wins where both fit, so "1b" is one
// byte while "ab" is 0xAB; " 7e00" and "2 mb " fit neither.
//
// Digits without a unit are hexadecimal unless `decimal_default` is set; with a unit they are decimal.
// "eb" is 1024^5. The sector units multiply by `sector_size` (0 means none given: 512). A fraction is
// kept to 1/1024 of the unit for kb, mb, gb, eb and for sectors of at least 1024 bytes, and dropped
// for bytes and smaller sectors ("1.5 s" with 512-byte sectors is 512).
//
// Fails on text that matches neither form, on a hexadecimal run holding a ',', on a value that does
// not fit in 64 bits, and on text longer than 256 characters.
std::optional<uint64_t> parse_size(std::string_view text, uint32_t sector_size = 0, bool decimal_default = false);

// The compact size text: "0", "1023 B", "-1 B", "1 KB", "1.5 KB", ... up to " EB" (1024^5, so
// 1024^6 is "1024 EB"). Whole multiples of a unit show no fraction; others show one decimal.
std::string format_size(int64_t value);

// The same text as UTF-16 in a caller's buffer of `capacity` units including the terminating zero.
// A buffer that is too small gets the text cut at its end (the unit goes first). Fails, writing
// nothing, when `capacity` is below 2.
bool format_size(int64_t value, char16_t* buffer, size_t capacity);

// Digits of `value` in `base` (2..36), upper-case letters above 9. In base 10 the value is read as
// signed: a value with the top bit set is written with a leading '-'. Other bases write the
// unsigned value. An unsupported base gives empty text.
std::string format_number(uint64_t value, unsigned base);

// Reads a number in `base` (2..36, letters in either case). Leading white space is skipped; in base
// 10 one '+' or '-' may precede the digits; at least one digit is needed, and only white space may
// follow the digits. The result is the 64-bit pattern: "-1" in base 10 gives 0xFFFFFFFFFFFFFFFF.
// Fails when the magnitude does not fit in 64 bits (with '-', when it is above 2^63).
std::optional<uint64_t> parse_number(std::string_view text, unsigned base);

// ---- Size fields of dialogs ----------------------------------------------------------------------

// Outcome of reading a dialog's size field: the value, or the message to show the user.
struct SizeFieldResult {
  std::optional<uint64_t> value;
  std::string error;  // empty when `value` is set

  bool ok() const { return value.has_value(); }
};

// Reads a size field: the text goes through parse_size with 512-byte sectors and hexadecimal
// default, then the value is checked against [minimum, maximum]. On failure `error` holds
// "Please enter an integer." or "Please enter an integer between <minimum> and <maximum>." with the
// bounds written by format_number in `base`.
SizeFieldResult read_size_field(std::string_view text, uint64_t minimum = 0, uint64_t maximum = UINT64_MAX,
                                unsigned base = 16);

// The text a size field shows: format_size text when `as_size_text` is set, else upper-case
// hexadecimal. The text always reads back to the same value, so confirming an unedited dialog never
// changes it: size text that would not (a rounded fraction, "TB", which the input does not know, a
// value above 2^63) gives way to hexadecimal, and hexadecimal that would read as a unit ("313B",
// "12EB") gets the "h" suffix.
std::string write_size_field(uint64_t value, bool as_size_text);

}  // namespace quorvan
