/*
 * Converts names between UTF-16, UTF-8 and code pages, and folds letter case for comparing names.
 * UTF-8 and UTF-16 are converted by hand through next_utf8, append_utf8 and append_utf16, so
 * malformed input becomes U+FFFD instead of an error. Every other code page goes through iconv
 * descriptors, which each thread opens on first use and keeps in a thread-local cache keyed by
 * code page and direction. decode_oem and decode_ansi look up their code page in the settings on
 * each call.
 */
#include "core/text.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <string>

#include "core/settings.h"

namespace quorvan {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes c as 1 to 4 bytes chosen by range; c must be a scalar value no larger than 0x10FFFF,
// which to_utf8 ensures by turning lone surrogates into U+FFFD. For example, 0xE9 gives 0xC3 (0xC0
// | 3) and then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Code points above 0xFFFF become a surrogate pair. For 0x1F600, the offset 0xF600 gives 0xD83D
// from its top ten bits and 0xDE00 from its low ten bits.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
  }
}

// Decodes one UTF-8 character at s[i]; advances i by the bytes taken (at least 1).
char32_t next_utf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t c;
  // The lead byte gives the sequence length and its payload bits; a stray continuation byte or a
  // byte from 0xF8 up falls to the else branch.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text, or one missing a continuation byte, consumes only
  // its lead byte, so the bytes after it are decoded again on their own: "\xE2\x82" at the end
  // gives two U+FFFD.
  if (static_cast<size_t>(len) > s.size() - i) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // A complete but rejected sequence is consumed whole and yields one U+FFFD. This covers overlong
  // forms (0xC0 0x80 decodes to 0, which is below kMin[2] = 0x80), values above 0x10FFFF and
  // surrogate halves.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += static_cast<size_t>(len);
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  return c;
}

// Unlisted numbers become "CP" plus the digits, so 437 asks iconv for "CP437". A name iconv does
// not know makes converter hand back (iconv_t)-1.
std::string iconv_name(uint32_t codepage) {
  switch (codepage) {
    case 65001: return "UTF-8";
    case 1200: return "UTF-16LE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 20866: return "KOI8-R";
    case 932: return "CP932";
    case 936: return "GBK";
    case 949: return "CP949";
    case 950: return "BIG5";
    default: return "CP" + std::to_string(codepage);
  }
}

// iconv descriptors are not thread-safe, so each thread keeps its own, opened once per direction and
// closed when the thread ends.
struct ConverterCache {
  // A failed open is stored as well, as (iconv_t)-1, so an unknown code page is not retried on
  // every call; the destructor skips such entries.
  std::map<std::pair<uint32_t, bool>, iconv_t> open;
  ~ConverterCache() {
    for (auto& [key, cd] : open)
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

iconv_t converter(uint32_t codepage, bool to_utf16) {
  thread_local ConverterCache cache;
  auto key = std::make_pair(codepage, to_utf16);
  auto it = cache.open.find(key);
  if (it != cache.open.end()) return it->second;
  const std::string cp = iconv_name(codepage);
  // Decoding goes from the code page to UTF-16LE; encoding goes the other way with the //TRANSLIT
  // suffix, which asks iconv for near equivalents of characters the code page lacks.
  iconv_t cd = to_utf16 ? iconv_open("UTF-16LE", cp.c_str()) : iconv_open((cp + "//TRANSLIT").c_str(), "UTF-16LE");
  cache.open.emplace(key, cd);
  return cd;
}

}  // namespace

// Surrogate pairs are joined (0xD83D 0xDE00 gives 0x1F600); an unpaired high or low surrogate
// becomes U+FFFD. The reserve is only a lower bound, since each unit yields at least one byte.
std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) append_utf16(out, next_utf8(utf8, i));
  return out;
}

// Counts exactly the way to_utf16 converts, with each U+FFFD taking one unit, so the result equals
// to_utf16(utf8).size().
size_t utf16_length(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) units += next_utf8(utf8, i) >= 0x10000 ? 2 : 1;
  return units;
}

// Keeps whole characters while they fit. For "a", "é" and a 4-byte character with units = 3, the
// last character needs 2 units (2 + 2 > 3), so the text is cut after byte 3. Text that already
// fits is left unchanged.
void cut_to_utf16_units(std::string& utf8, size_t units) {
  size_t used = 0;
  for (size_t i = 0; i < utf8.size();) {
    const size_t start = i;
    const size_t need = next_utf8(utf8, i) >= 0x10000 ? 2 : 1;
    if (used + need > units) {
      utf8.resize(start);
      return;
    }
    used += need;
  }
}

std::u16string decode_codepage(std::span<const std::byte> bytes, uint32_t codepage) {
  std::u16string out;
  if (bytes.empty()) return out;
  if (codepage == 65001) {
    return to_utf16({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  }
  iconv_t cd = converter(codepage, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) {  // unknown code page: Latin-1 keeps every byte
    for (std::byte b : bytes) out.push_back(static_cast<char16_t>(b));
    return out;
  }
  // Clears any shift state left by an earlier call, since the descriptor is shared by every call
  // on this thread.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  auto* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  size_t in_left = bytes.size();
  // Each pass gives room for four output bytes per input byte. The loop drains what each pass
  // produced, so an E2BIG result simply continues with the input that is left.
  std::string buf(bytes.size() * 4 + 8, '\0');
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    const size_t produced = buf.size() - o_left;
    // iconv wrote UTF-16LE, so each unit is built from its byte pair with the low byte first.
    for (size_t k = 0; k + 1 < produced; k += 2)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[k]) | (static_cast<unsigned char>(buf[k + 1]) << 8)));
    // An invalid or incomplete sequence adds one U+FFFD, skips one input byte and resets the state
    // before retrying. Any other error except E2BIG ends the conversion with what was produced so
    // far.
    if (r == static_cast<size_t>(-1) && (errno == EILSEQ || errno == EINVAL)) {
      out.push_back(kReplacement);  // skip the byte that does not convert
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      break;
    }
  }
  return out;
}

std::string encode_codepage(std::u16string_view text, uint32_t codepage) {
  if (codepage == 65001) return to_utf8(text);
  std::string out;
  iconv_t cd = converter(codepage, false);
  // Without a descriptor, units below 0x100 are written as their Latin-1 byte and all others as
  // '?'.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (char16_t c : text) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    return out;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  for (char16_t c : text) {  // one unit at a time so that an unconvertible one becomes '?'
    char in_buf[2] = {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    char* in = in_buf;
    size_t in_left = 2;
    char out_buf[16];
    char* o = out_buf;
    size_t o_left = sizeof out_buf;
    // A unit counts as unconvertible only when iconv fails and has written nothing; any bytes it
    // produced before failing are kept.
    if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1) && o == out_buf) {
      out.push_back('?');
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(out_buf, static_cast<size_t>(o - out_buf));
    }
  }
  return out;
}

// The code page is read from the settings on each call, so a changed setting applies to the next
// name decoded.
std::u16string decode_oem(std::span<const std::byte> bytes) {
  return decode_codepage(bytes, static_cast<uint32_t>(settings().oem_codepage));
}

std::u16string decode_ansi(std::span<const std::byte> bytes) {
  return decode_codepage(bytes, static_cast<uint32_t>(settings().ansi_codepage));
}

// Folds to small letters by ranges. In Latin Extended-A the capitals are the even code points,
// except in 0x139..0x148 and 0x179..0x17E where they are the odd ones, so 0x100 gives 0x101 and
// 0x139 gives 0x13A.
char32_t fold_case(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  if (c < 0x100) {
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c == 0xB5) return 0x3BC;  // micro sign folds to Greek mu
    return c;
  }
  if (c <= 0x17F) {
    switch (c) {
      case 0x130:
      case 0x131:
      case 0x138:
      case 0x149:
        return c;  // no one-to-one fold
      case 0x178:
        return 0xFF;
      case 0x17F:
        return U's';
      default:
        break;
    }
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return ((c & 1) != 0) == odd_upper ? c + 1 : c;
  }
  // Accented Greek capitals sit at irregular distances from their small forms (0x388 + 37 =
  // 0x3AD); 0x3A2 and the gaps between the accented capitals are returned unchanged.
  if (c >= 0x386 && c <= 0x3AB) {  // Greek capitals
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c != 0x3A2) return c + 0x20;
    return c;
  }
  if (c == 0x3C2) return 0x3C3;    // final sigma
  // 0x400..0x40F move up by 0x50 and 0x410..0x42F by 0x20. The extended ranges pair an even
  // capital with the next code point, except 0x4C1..0x4CE, where the capital is odd, and 0x4C0,
  // which folds to 0x4CF.
  if (c >= 0x400 && c <= 0x52F) {  // Cyrillic
    if (c <= 0x40F) return c + 0x50;
    if (c <= 0x42F) return c + 0x20;
    if (c < 0x460) return c;
    if (c <= 0x481 || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) return (c & 1) == 0 ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) != 0 ? c + 1 : c;
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return c + 0x30;  // Armenian
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) == 0 ? c + 1 : c;
  if (c == 0x1E9E) return 0xDF;                     // capital sharp s
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;  // fullwidth Latin
  return c;
}

}  // namespace quorvan
