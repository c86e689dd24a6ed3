// `FatDirectoryReader`: walks the 32-byte slots of one folder's data and yields its entries, live and
// deleted, with their long names.
//
// The data (a chain stream or the fixed FAT12/16 root region) is read in blocks of at most 4096 bytes.
// The end-of-folder marker does not end the walk: deleted entries often lie past it, so the whole data
// is read. A block that scores below -100 as folder slots (`score_folder_block`) is skipped, and so is
// a block that cannot be read; the fifth such block in a row ends the walk, so a folder chain that runs
// into foreign data stops soon.
//
// Long names. Long-name slots are collected until the short entry that completes them; a slot that does
// not continue the pending ones, or a short entry whose checksum or sequence does not match them,
// discards the pending slots (with a message naming the folder's id) and the entry keeps its short
// name. Deleted entries keep their long names when the slots survived (their sequence bytes all read
// 0xE5, which the continuation test allows for).
//
// Short names keep the case their entry records: byte 12 bit 0x08 shows the base name in lower case,
// bit 0x10 the extension (as the systems that write them show them).
//
// Thread rules: none; one reader belongs to one folder frame of one enumeration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan::fat {

// The short entry as the reader parsed it. Times are 100 ns units since 1601-01-01 in local time, 0
// when the stored value is not a valid time.
struct ParsedShortEntry {
  uint32_t attributes = 0;
  uint32_t size = 0;
  uint32_t first_cluster = 0;
  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint64_t access_time = 0;
};

class FatDirectoryReader {
 public:
  static constexpr uint32_t kBlockSize = 4096;
  static constexpr uint32_t kMaxNameLength = 255;
  static constexpr int32_t kSkipBelow = -100;  // blocks scoring below are skipped
  static constexpr uint32_t kMaxSkipped = 4;   // the fifth skipped block in a row ends the walk

  // Reads the first block; `usable()` tells whether it arrived. `data_size` is the folder's size in
  // bytes (at most the stream's).
  FatDirectoryReader(Ref<Reader> stream, uint64_t data_size, bool fat32, uint32_t highest_cluster, uint32_t folder_id);
  ~FatDirectoryReader();
  FatDirectoryReader(const FatDirectoryReader&) = delete;
  FatDirectoryReader& operator=(const FatDirectoryReader&) = delete;

  bool usable() const { return usable_; }
  // The score of the block loaded now (the first one right after construction).
  int32_t score_block() const;

  // Back to the first slot; pending long-name slots are dropped.
  void rewind();
  // Advances to the next entry; false at the end of the data (or after too many bad blocks).
  bool next_entry();

  // The entry found by the last true `next_entry()`.
  std::u16string_view name() const { return {name_, name_length_}; }
  bool exists() const { return exists_; }
  // True when the name came from long-name slots (false: the short name).
  bool long_name() const { return long_name_; }
  const ParsedShortEntry& entry() const { return entry_; }
  // The 32 bytes of the short entry.
  const std::byte* slot() const { return slot_; }
  uint32_t folder_id() const { return folder_id_; }
  const Ref<Reader>& stream() const { return stream_; }

 private:
  struct LfnRecord {
    char16_t chars[13];
    uint8_t used;
    uint8_t checksum;
    uint8_t sequence;
  };

  enum class BlockRead { Ok, End, Unreadable };
  BlockRead read_block(uint64_t position);
  // True when the slot completed an entry.
  bool parse_slot(const std::byte* slot);
  void parse_lfn(const std::byte* slot);
  bool parse_short(const std::byte* slot);
  static bool continues(uint8_t checksum, uint8_t sequence, const LfnRecord& last);

  Ref<Reader> stream_;
  uint64_t data_size_;
  bool fat32_;
  uint32_t highest_cluster_;
  uint32_t folder_id_;
  bool usable_ = false;

  struct AlignedDelete {
    void operator()(std::byte* p) const;
  };
  std::unique_ptr<std::byte[], AlignedDelete> block_;
  uint64_t block_position_ = 0;
  uint32_t block_length_ = 0;  // usable bytes of the loaded block
  uint32_t slot_offset_ = 0;
  uint32_t skipped_ = 0;

  std::vector<LfnRecord> pending_;
  char16_t name_[kMaxNameLength];
  size_t name_length_ = 0;
  bool exists_ = false;
  bool long_name_ = false;
  ParsedShortEntry entry_;
  const std::byte* slot_ = nullptr;
};

}  // namespace quorvan::fat
