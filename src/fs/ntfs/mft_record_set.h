// Reading MFT records by number (`MftRecordSource`) and walking a file that spans several records
// (`MftRecordSet`): the base record, then the child records its attribute list names.
//
// MftRecordSource reads record n at byte n x record size of the MFT stream (while the MFT stream is
// being built, a byte range of the drive that is read as if the MFT were contiguous). Sequential reads
// (enumeration) go through a block of many records read at once; scattered reads (child records,
// goto_entry) read one record, and are served from the block when it holds them.
//
// MftRecordSet yields the attributes of one file in walk order: those of the base record up to its
// attribute list (0x20), the list attribute itself, then for every list entry the attribute it names,
// found in the record it names by type and id. Entries of type 0x20 are skipped; entries of type 0x10
// are not yielded again (the base record holds them) but may set the assumed MFT number. A child
// record is loaded once per set; the first child loaded while the number is unknown logs
// "[FileId: %d] Setting assumed MFT number by child", and a child whose base reference differs from the
// assumed number logs "[FileId: %d] MFT record child's claimed parent mismatch, aborting" and ends the
// walk (what was yielded before stands). An attribute list that cannot be read in full is yielded and the
// walk goes on through the rest of the base record. The list value is capped at kMaxListBytes and the
// set at kMaxRecords records.
//
// Cursors and their buffers are kept and reused from one record to the next; nothing is allocated per
// record once they have grown.
//
// Thread rules: none; a set and its source belong to one thread. The descriptor of `attribute()` points
// into the set's buffers and is valid until the next `open`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fs/ntfs/mft_record.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan::ntfs {

class MftRecordSource {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  MftRecordSource(Ref<Reader> stream, uint32_t record_size);

  void set_stream(Ref<Reader> stream);
  const Ref<Reader>& stream() const { return stream_; }
  uint32_t record_size() const { return record_size_; }
  // Stream size / record size (0 when the size is unknown).
  int64_t record_count() const;

  // Reads record n into `out` (record size bytes); false when fewer bytes arrive.
  bool read(int64_t n, std::span<std::byte> out, bool sequential);

 private:
  Ref<Reader> stream_;
  uint32_t record_size_;
  std::vector<std::byte> block_;
  int64_t block_first_ = -1;  // first record in the block
  int64_t block_records_ = 0; // whole records the block holds
};

// Reads the whole value of a non-resident attribute (an attribute list or a file name), through the
// run decoder. Given by the file system.
class NonResidentValueReader {
 public:
  virtual ~NonResidentValueReader() = default;
  // Replaces `out` with the value; false unless every byte arrived. Values of `limit` bytes or more
  // are refused.
  virtual bool read_value(const AttributeDescriptor& attribute, std::vector<std::byte>& out, size_t limit) = 0;
};

class MftRecordSet {
 public:
  static constexpr size_t kMaxListBytes = size_t{16} << 20;
  static constexpr size_t kMaxRecords = 1024;

  MftRecordSet(MftRecordSource* source, NonResidentValueReader* values);

  // Resets the set and loads record n as its base. False when it cannot be read, is refused by the
  // header checks, or is itself a child (non-zero base reference).
  bool open(int64_t n, bool sequential = false);
  // The next attribute of the file; false at the end (or when the walk was aborted).
  bool next();
  const AttributeDescriptor& attribute() const { return *current_; }

  // Index of the cursor holding record n within the set (loading it), or -1.
  int load(int64_t n, bool sequential = false);

  MftRecordCursor& base() { return cursors_[0]; }
  const MftRecordCursor& base() const { return cursors_[0]; }
  bool is_open() const { return loaded_ > 0; }
  int64_t assumed_number() const { return assumed_; }
  size_t loaded() const { return loaded_; }
  bool aborted() const { return aborted_; }
  MftRecordSource* source() const { return source_; }

 private:
  enum class Stage { Base, List, Done };
  bool next_list_entry();
  // Loads child c; checks its base reference against the assumed number. -1 when it cannot be read,
  // -2 when it claims another base record.
  int load_child(int64_t c);

  MftRecordSource* source_;
  NonResidentValueReader* values_;
  std::vector<MftRecordCursor> cursors_;
  size_t loaded_ = 0;
  int64_t assumed_ = -1;
  Stage stage_ = Stage::Done;
  bool aborted_ = false;
  std::vector<std::byte> list_;
  size_t list_size_ = 0;
  size_t list_pos_ = 0;
  const AttributeDescriptor* current_ = nullptr;
  AttributeDescriptor none_;
};

}  // namespace quorvan::ntfs
