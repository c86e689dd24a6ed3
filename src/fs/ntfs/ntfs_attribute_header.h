// The header of an attribute inside an MFT record: a common head of 16 bytes, then either the resident
// part (the value lies in the record) or the non-resident part (the value lies in clusters described
// by a run list). Offsets from the attribute start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::ntfs {

namespace attribute_type {
inline constexpr uint32_t kStandardInformation = 0x10;
inline constexpr uint32_t kAttributeList = 0x20;
inline constexpr uint32_t kFileName = 0x30;
inline constexpr uint32_t kObjectId = 0x40;
inline constexpr uint32_t kSecurityDescriptor = 0x50;
inline constexpr uint32_t kVolumeName = 0x60;
inline constexpr uint32_t kVolumeInformation = 0x70;
inline constexpr uint32_t kData = 0x80;
inline constexpr uint32_t kIndexRoot = 0x90;
inline constexpr uint32_t kIndexAllocation = 0xA0;
inline constexpr uint32_t kBitmap = 0xB0;
inline constexpr uint32_t kReparsePoint = 0xC0;
inline constexpr uint32_t kEaInformation = 0xD0;
inline constexpr uint32_t kEa = 0xE0;
inline constexpr uint32_t kLoggedUtilityStream = 0x100;
inline constexpr uint32_t kEnd = 0xFFFFFFFF;
// Types from this value on end the walk (no attribute type is that large).
inline constexpr uint32_t kFirstInvalid = 0x10000;
}  // namespace attribute_type

// Bits of `AttributeHeader::flags`.
namespace attribute_flag {
inline constexpr uint16_t kCompressed = 0x0001;
inline constexpr uint16_t kEncrypted = 0x4000;
inline constexpr uint16_t kSparse = 0x8000;
}  // namespace attribute_flag

struct AttributeHeader {
  le32 type;            // 0
  le16 length;          // 4  the low 16 bits of the 32-bit length are used
  le16 length_high;     // 6
  Le<uint8_t> non_resident;  // 8
  Le<uint8_t> name_length;   // 9  UTF-16 units
  le16 name_offset;     // 10
  le16 flags;           // 12 compressed 0x0001, encrypted 0x4000, sparse 0x8000
  le16 attribute_id;    // 14
};
static_assert(sizeof(AttributeHeader) == 16);
static_assert(alignof(AttributeHeader) == 1);
static_assert(offsetof(AttributeHeader, length) == 4);
static_assert(offsetof(AttributeHeader, non_resident) == 8);
static_assert(offsetof(AttributeHeader, name_length) == 9);
static_assert(offsetof(AttributeHeader, name_offset) == 10);
static_assert(offsetof(AttributeHeader, attribute_id) == 14);

// Follows the head of a resident attribute (at attribute byte 16).
struct ResidentHeader {
  le32 value_length;   // 16 (0 here)
  le16 value_offset;   // 20 (4 here)
  Le<uint8_t> indexed; // 22
  Le<uint8_t> padding; // 23
};
static_assert(sizeof(ResidentHeader) == 8);
static_assert(offsetof(ResidentHeader, value_offset) == 4);

// Follows the head of a non-resident attribute (at attribute byte 16). Offsets in the comments are
// from the attribute start.
struct NonResidentHeader {
  le64 start_vcn;          // 16
  le64 last_vcn;           // 24
  le16 runlist_offset;     // 32
  le16 compression_unit;   // 34 exponent: 0 plain, 4 units of 16 clusters
  Le<uint8_t> reserved[4]; // 36
  le64 allocated_size;     // 40
  le64 data_size;          // 48
  le64 initialized_size;   // 56
};
static_assert(sizeof(NonResidentHeader) == 48);
static_assert(offsetof(NonResidentHeader, runlist_offset) == 16);
static_assert(offsetof(NonResidentHeader, compression_unit) == 18);
static_assert(offsetof(NonResidentHeader, allocated_size) == 24);
static_assert(offsetof(NonResidentHeader, data_size) == 32);
static_assert(offsetof(NonResidentHeader, initialized_size) == 40);

// Shortest attribute the walk accepts, and the bytes a non-resident attribute needs to be used (the
// head, the non-resident part and the optional compressed size at 64).
inline constexpr uint32_t kMinimumAttributeLength = 24;
inline constexpr uint32_t kMinimumNonResidentLength = 72;

}  // namespace quorvan::ntfs
