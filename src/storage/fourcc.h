// Four-character kinds: the tags that name groups of a drive's items ('BASE', 'SIZE', 'DESC' ...).
//
// A kind is a 32-bit integer whose most significant byte is the first character, so 'BASE' is
// 0x42415345 and kinds sort and print in reading order. Everything here is constexpr.
#pragma once

#include <cstdint>
#include <string>

namespace quorvan {

// fourcc("BASE") == 0x42415345. Takes exactly four characters (a string literal of length 4).
constexpr uint32_t fourcc(const char (&text)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3]));
}

// The four characters of a kind, first character first. Bytes outside printable ASCII become '?'.
inline std::string fourcc_text(uint32_t kind) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(kind >> (24 - 8 * i));
    if (c >= 0x20 && c < 0x7F) s[static_cast<size_t>(i)] = static_cast<char>(c);
  }
  return s;
}

// The kinds the storage layer and its users know. Other layers may define their own with fourcc().
namespace kind {
inline constexpr uint32_t kBase = fourcc("BASE");  // description of the drive itself
inline constexpr uint32_t kSize = fourcc("SIZE");  // size, sector size, geometry
inline constexpr uint32_t kDesc = fourcc("DESC");  // the list of published items
inline constexpr uint32_t kDrva = fourcc("DRVA");  // relations inside the drive tree
inline constexpr uint32_t kPart = fourcc("PART");  // byte ranges of a parent drive
inline constexpr uint32_t kCtrl = fourcc("CTRL");  // drive accepts changes / created by the user
inline constexpr uint32_t kTemp = fourcc("TEMP");  // sequence number of an opened image file
inline constexpr uint32_t kIdnt = fourcc("IDNT");  // device identification
inline constexpr uint32_t kScsi = fourcc("SCSI");  // SCSI address
inline constexpr uint32_t kIde = fourcc("IDE ");   // IDE address
inline constexpr uint32_t kRaid = fourcc("RAID");  // RAID block size and order
inline constexpr uint32_t kBldm = fourcc("BLDM");  // LDM volume data
inline constexpr uint32_t kCust = fourcc("CUST");  // virtual partitions
inline constexpr uint32_t kRcfs = fourcc("RCFS");  // recognized file system
inline constexpr uint32_t kFatx = fourcc("FATX");
inline constexpr uint32_t kNtfs = fourcc("NTFS");
inline constexpr uint32_t kExt2 = fourcc("EXT2");
}  // namespace kind

static_assert(fourcc("BASE") == 0x42415345);
static_assert(kind::kDrva == 0x44525641);

}  // namespace quorvan
