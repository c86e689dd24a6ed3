// One MFT record in a reusable buffer: the header checks, the update-sequence fixups and the attribute
// walk (`MftRecordCursor`), and the description of the attribute the walk stands on
// (`AttributeDescriptor`). No I/O: the caller fills `buffer()` (or hands bytes to `load`) and parses.
//
// Header checks. A record is refused (`parse` false, nothing logged: unused and overwritten records are
// common) when it has fewer than 42 bytes, no "FILE" magic, an update-sequence array that with 40 bytes
// to spare does not fit the buffer, or a first attribute that does not lie below the end. The end is
// the buffer start plus the least of the buffer size, the allocated size and the used size.
//
// Fixups. Entry i of the update-sequence array replaces the last word of the i-th 512-byte stretch of
// the record (the stride is 512 whatever the sector size). A protected word or an entry that does not
// lie wholly below the end (the allocated size at that point), or an entry at or past the first
// attribute, logs "[FileId: %d] Fixup out of bounds" and stops the fixups; a protected word that differs
// from the sequence value logs "[FileId: %d] Fixup %d is 0x%x, but should be 0x%x" once for that
// stretch and the fixup is applied anyway, so torn writes still show what they hold.
//
// The walk yields only checked attributes. It stops at fewer than 16 bytes before the end, a type of
// 0x10000 or more (0xFFFFFFFF ends every record), a length below 24, an attribute whose usable bytes
// cannot hold its own header (24 bytes; 72 for a non-resident one). An attribute that runs past the end
// is shrunk to what remains, with "[FileId: %d] Claimed attribute size 0x%x was shrunk to 0x%x". Its
// name and content are clamped into the usable bytes; the walk then advances by the stored length.
//
// Thread rules: none; a cursor belongs to one record set on one thread. Spans in the descriptor point
// into the cursor's buffer and are valid until the buffer is refilled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fs/ntfs/ntfs_attribute_header.h"
#include "fs/ntfs/ntfs_record_header.h"

namespace quorvan::ntfs {

struct AttributeDescriptor {
  uint32_t type = 0;
  uint32_t id = 0;
  std::span<const std::byte> name;     // UTF-16LE bytes (unaligned), 2 x name_length
  uint32_t name_length = 0;            // UTF-16 units, clamped into the attribute
  std::span<const std::byte> content;  // resident: the value; non-resident: the run list
  std::span<const std::byte> bytes;    // the usable bytes of the attribute from its start
  bool non_resident = false;
  NonResidentHeader header{};          // non-resident only (a copy; the usable bytes hold all 72)
  int64_t record = -1;                 // the MFT record that holds it

  bool resident() const { return !non_resident; }
  bool named() const { return name_length != 0; }
  std::u16string name_text() const;
  // The same attribute: equal types and name lengths, and equal ids or one of them 0.
  bool same_attribute(const AttributeDescriptor& o) const {
    return type == o.type && name_length == o.name_length && (id == o.id || id == 0 || o.id == 0);
  }
};

// Why a record was refused.
enum class RecordFault {
  None,
  TooShort,          // fewer than 42 bytes
  NoMagic,           // not "FILE"
  HeaderOutOfBounds, // the update-sequence array does not fit
  NoAttributes,      // the first attribute does not lie below the end
};
const char* record_fault_text(RecordFault fault);

class MftRecordCursor {
 public:
  explicit MftRecordCursor(size_t record_size = 0) : buffer_(record_size) {}

  // The record buffer, to be filled before `parse`. Resizing drops the parse.
  std::span<std::byte> buffer() { return buffer_; }
  std::span<const std::byte> bytes() const { return buffer_; }
  void resize(size_t record_size);

  // Checks the header of the bytes in the buffer as record `number` and applies the fixups in place.
  bool parse(int64_t number);
  // Copies `record` into the buffer (resized to it) and parses.
  bool load(std::span<const std::byte> record, int64_t number);
  // Marks the buffer as holding nothing.
  void clear() { parsed_ = false; number_ = -1; }

  bool parsed() const { return parsed_; }
  RecordFault fault() const { return fault_; }
  int64_t number() const { return number_; }           // the number it was read as (-1: none)
  int64_t stored_number() const { return stored_number_; }  // number at 44, or -1
  uint32_t base_reference() const { return base_reference_; }
  uint16_t flags() const { return flags_; }
  bool in_use() const { return (flags_ & record_flag::kInUse) != 0; }
  uint32_t allocated_size() const { return allocated_size_; }
  uint32_t used_size() const { return used_size_; }
  uint16_t sequence_value() const { return sequence_value_; }
  uint16_t usa_count() const { return usa_count_; }
  // Bit (type >> 4) & 31 for each attribute type met by the walk so far.
  uint32_t type_set() const { return type_set_; }
  bool met(uint32_t type) const { return (type_set_ >> ((type >> 4) & 31) & 1) != 0; }

  // ---- attribute walk ----
  void rewind();
  // Moves to the next checked attribute; false at the end of the walk.
  bool next();
  const AttributeDescriptor& attribute() const { return current_; }
  // Restarts the walk and moves to the first attribute of this type whose id is `id`.
  bool find(uint32_t type, uint32_t id);

 private:
  std::vector<std::byte> buffer_;
  bool parsed_ = false;
  RecordFault fault_ = RecordFault::None;
  int64_t number_ = -1;
  int64_t stored_number_ = -1;
  uint32_t base_reference_ = 0;
  uint16_t flags_ = 0;
  uint32_t allocated_size_ = 0;
  uint32_t used_size_ = 0;
  uint16_t sequence_value_ = 0;
  uint16_t usa_count_ = 0;
  size_t first_ = 0;    // offset of the first attribute
  size_t end_ = 0;      // end offset
  size_t cursor_ = 0;   // offset of the next attribute
  uint32_t type_set_ = 0;
  AttributeDescriptor current_;
};

}  // namespace quorvan::ntfs
