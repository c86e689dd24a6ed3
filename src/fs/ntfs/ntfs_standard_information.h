// The value of the standard-information attribute (0x10). Versions before 3.0 end at 48 bytes; the
// fields from 48 on are present only in longer values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::ntfs {

struct StandardInformation {
  le64 creation_time;       // 0  FILETIME
  le64 modification_time;   // 8
  le64 mft_change_time;     // 16
  le64 access_time;         // 24
  le32 file_attributes;     // 32
  le32 maximum_versions;    // 36
  le32 version;             // 40
  le32 class_id;            // 44
  // ---- optional (3.0 and later) ----
  le32 owner_id;            // 48
  le32 security_id;         // 52
  le64 quota_charged;       // 56
  le64 usn;                 // 64
};
static_assert(sizeof(StandardInformation) == 72);
static_assert(offsetof(StandardInformation, access_time) == 24);
static_assert(offsetof(StandardInformation, file_attributes) == 32);
static_assert(offsetof(StandardInformation, owner_id) == 48);

// The bytes a value needs for the times and attributes to be used.
inline constexpr size_t kStandardInformationMinimum = 48;

}  // namespace quorvan::ntfs
