// One entry of an attribute-list value (0x20): which record holds an attribute of a file that spans
// several MFT records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::ntfs {

struct AttributeListEntry {
  le32 type;                // 0
  le16 length;              // 4  bytes of this entry
  Le<uint8_t> name_length;  // 6
  Le<uint8_t> name_offset;  // 7
  le64 start_vcn;           // 8
  le32 record;              // 16 low 32 bits of the record that holds the attribute
  le16 record_high;         // 20
  le16 record_sequence;     // 22
  le16 attribute_id;        // 24
  // 26: the name
};
static_assert(sizeof(AttributeListEntry) == 26);
static_assert(offsetof(AttributeListEntry, length) == 4);
static_assert(offsetof(AttributeListEntry, record) == 16);
static_assert(offsetof(AttributeListEntry, attribute_id) == 24);

// An entry is taken only when this many bytes remain.
inline constexpr size_t kAttributeListEntryMinimum = 28;

}  // namespace quorvan::ntfs
