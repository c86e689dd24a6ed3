// Text conventions.
//
// Names read from disks are kept as UTF-16 (std::u16string): NTFS and FAT long names are UTF-16 on disk,
// FAT short names (OEM code page) and Ext2 names (ANSI code page) are converted into it when read.
// Everything that leaves the engine (terminal, files, Qt, JSON) is UTF-8 (std::string).
// Invalid sequences never fail a conversion: they become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvan {

std::string to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view utf8);

// The number of UTF-16 units the UTF-8 text takes.
size_t utf16_length(std::string_view utf8);
// Cuts UTF-8 text so that it takes at most `units` UTF-16 units, never inside a character.
void cut_to_utf16_units(std::string& utf8, size_t units);

// Code-page bytes to UTF-16 through iconv. Code page numbers are the customary ones (437, 850, 1252,
// 65001 = UTF-8 ...). Bytes that do not convert become U+FFFD; an unknown code page falls back to
// Latin-1 so that a name is never lost.
std::u16string decode_codepage(std::span<const std::byte> bytes, uint32_t codepage);
// UTF-16 to code-page bytes; characters the code page lacks become '?'.
std::string encode_codepage(std::u16string_view text, uint32_t codepage);

// The two code pages of the settings: OEM for FAT short names, ANSI for Ext2 names.
std::u16string decode_oem(std::span<const std::byte> bytes);
std::u16string decode_ansi(std::span<const std::byte> bytes);

// Simple one-to-one case folding for names (Latin, Greek, Cyrillic, Armenian, fullwidth Latin): what
// sorting and case-insensitive matching of names compare. Characters without a one-to-one fold stay.
char32_t fold_case(char32_t c);

inline std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace quorvan
