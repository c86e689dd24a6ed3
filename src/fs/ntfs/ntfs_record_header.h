// The header of an MFT record ("FILE" record). Offsets from the record start. The record's own number
// at 44 exists only in the newer layout, whose update-sequence array starts at 48 (0x30); the older
// layout puts the array at 42 (0x2A) and has no number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::ntfs {

inline constexpr uint32_t kRecordMagic = 0x454C4946;  // "FILE" as a little-endian u32

namespace record_flag {
inline constexpr uint16_t kInUse = 0x0001;
inline constexpr uint16_t kFolder = 0x0002;
}  // namespace record_flag

struct MftRecordHeader {
  le32 magic;                  // 0  "FILE"
  le16 usa_offset;             // 4  offset of the update sequence array
  le16 usa_count;              // 6  u16 entries in the array, the sequence value included
  le64 log_sequence;           // 8
  le16 sequence_number;        // 16
  le16 link_count;             // 18
  le16 first_attribute;        // 20 offset of the first attribute
  le16 flags;                  // 22 record_flag::
  le32 used_size;              // 24
  le32 allocated_size;         // 28
  le32 base_record;            // 32 low 32 bits of the base record reference (0 for a base record)
  le16 base_record_high;       // 36
  le16 base_sequence;          // 38
  le16 next_attribute_id;      // 40
  le16 reserved;               // 42 optional: only in the newer layout (the older one has its array here)
  le32 record_number;          // 44 optional: only when usa_offset >= 48
};
static_assert(sizeof(MftRecordHeader) == 48);
static_assert(alignof(MftRecordHeader) == 1);
static_assert(offsetof(MftRecordHeader, usa_offset) == 4);
static_assert(offsetof(MftRecordHeader, usa_count) == 6);
static_assert(offsetof(MftRecordHeader, first_attribute) == 20);
static_assert(offsetof(MftRecordHeader, flags) == 22);
static_assert(offsetof(MftRecordHeader, used_size) == 24);
static_assert(offsetof(MftRecordHeader, allocated_size) == 28);
static_assert(offsetof(MftRecordHeader, base_record) == 32);
static_assert(offsetof(MftRecordHeader, record_number) == 44);

// The bytes of the header every record must have: the fields up to the next attribute id.
inline constexpr size_t kRecordHeaderMinimum = 42;
// The update-sequence offset from which the record number at 44 is present.
inline constexpr uint16_t kUsaOffsetWithNumber = 48;
// Fixups protect the last word of every 512-byte stretch, whatever the sector size.
inline constexpr size_t kFixupStride = 512;

}  // namespace quorvan::ntfs
