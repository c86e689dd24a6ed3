// The value of the file-name attribute (0x30): the parent folder reference, copies of the times and
// sizes, and the name (UTF-16, unaligned inside the record) that follows the 66-byte head.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::ntfs {

namespace name_space {
inline constexpr uint8_t kPosix = 0;
inline constexpr uint8_t kWin32 = 1;
inline constexpr uint8_t kDos = 2;
inline constexpr uint8_t kWin32AndDos = 3;
}  // namespace name_space

struct FileNameHead {
  le32 parent_record;       // 0  low 32 bits of the parent reference
  le16 parent_record_high;  // 4
  le16 parent_sequence;     // 6
  le64 creation_time;       // 8
  le64 modification_time;   // 16
  le64 mft_change_time;     // 24
  le64 access_time;         // 32
  le64 allocated_size;      // 40
  le64 data_size;           // 48
  le32 file_attributes;     // 56
  le32 reparse_value;       // 60
  Le<uint8_t> name_length;  // 64 UTF-16 units
  Le<uint8_t> name_space;   // 65 name_space::
  // 66: the name
};
static_assert(sizeof(FileNameHead) == 66);
static_assert(offsetof(FileNameHead, data_size) == 48);
static_assert(offsetof(FileNameHead, name_length) == 64);
static_assert(offsetof(FileNameHead, name_space) == 65);

inline constexpr size_t kFileNameMinimum = sizeof(FileNameHead);

}  // namespace quorvan::ntfs
