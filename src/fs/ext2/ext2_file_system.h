// The Ext2 reader (ext3 and ext4 alike): `Ext2FileSystem` lists the reserved inodes as metafiles, walks
// the folder tree from the root inode with the deleted entries found in the slack of folder blocks, and
// finally lists every inode the walk did not reach that still has a file type, as lost entries under
// parent 1. `make_ext2_type` is its FileSystemType ("Ext2FS", rank fs_order::kExt2).
//
// Ids: the metafiles (inodes below the first non-reserved inode) and the root use inode + 16 (the root,
// inode 2, is 18); every other entry takes the next id in enumeration order. DataId: the inode number
// (4 bytes). An inode listed again under another name carries flag 0x0010 (a hard link; a live name
// after a deleted one is not flagged, so a stale deleted name never makes a live file a link). A deleted
// file whose block pointers or extent tree were cleared is listed with flag 0x0040 (data not found) and
// opens no data.
//
// Data: through the inode's block pointers or extent tree (fs/ext2/ext2_block_map.h); fast symbolic
// links and inline data from the inode itself. A regular file's size takes its high word from offset 108
// on revision 1 volumes; a size beyond what the inode's map can address is cut to that (logged with the
// inode number). Incompatible features the reader does not know are named in the log once per volume.
//
// Thread rules and lifetime: as every FileSystem (fs/file_system.h); the inode cache and the sets of
// listed inodes belong to the object. Readers from `open_data` hold the drive's reader and outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/ext2/ext2_folder_parser.h"
#include "fs/ext2/ext2_parameters.h"
#include "fs/ext2/ext2_structures.h"
#include "fs/file_system.h"

namespace quorvan::ext2 {

inline constexpr uint32_t kRootInode = 2;
inline constexpr uint32_t kIdOffset = 16;  // id of a metafile = inode + 16
inline constexpr uint32_t kRootId = kRootInode + kIdOffset;
inline constexpr uint32_t kLostParent = 1;
inline constexpr uint32_t kMaxExpectedEntries = 10'000'000;

// "$BadBlocks" ... "$Undelete" for inodes 1 to 6, else "$Inode<n>".
std::u16string inode_name(uint32_t n);

// One inode as read, with the facts the reader derives from it.
struct InodeView {
  uint32_t number = 0;
  int64_t position = -1;             // drive position of the inode
  std::span<const std::byte> bytes;  // the whole on-disk inode (at least 128 bytes)
  Inode base{};

  uint16_t type() const { return base.mode.get() & mode::kTypeMask; }
  bool deleted() const { return base.deletion_time.get() != 0 || base.links_count.get() == 0; }
};

class Ext2FileSystem : public FileSystem {
 public:
  static constexpr size_t kCacheSize = 1000;
  static constexpr uint32_t kReadRun = 36;
  static constexpr size_t kMaxDepth = 4096;

  // A detected volume: item 1 of kind 'EXT2' (item 2 when there is no item 1).
  Ext2FileSystem(Ref<Drive> drive, bool writable);

  void rewind() override;
  bool next() override;
  bool goto_entry(uint32_t id) override;
  Ref<Reader> open_data(bool writable, std::span<const std::byte> data_id) override;

  // ---- for tests ----
  const Ext2Parameters& parameters() const { return params_; }
  const Ext2Features& features() const { return features_; }
  uint64_t group_count() const { return inode_tables_.size(); }
  // Reads inode n (through the cache); nullopt when it lies outside the groups or the drive.
  std::optional<InodeView> read_inode(uint32_t n);
  // The file size the reader uses for the inode (high word, clamp).
  uint64_t data_size(const InodeView& inode) const;
  // True for a deleted file whose block pointers or extent tree hold nothing while its size says data.
  bool data_wiped(const InodeView& inode) const;

 protected:
  ~Ext2FileSystem() override;

 private:
  class FolderReader;
  struct Frame {
    FileEntry entry;
    std::u16string name;
    std::array<std::byte, 4> data_id{};
    bool exists = true;
    std::unique_ptr<FolderReader> reader;
  };
  struct CacheSlot {
    uint32_t number = 0;
    int64_t position = -1;
    uint32_t prev = 0;
    uint32_t next = 0;
    std::vector<std::byte> bytes;
  };

  bool read_descriptors();
  void log_features();
  Ref<Reader> data_reader(const InodeView& inode, bool writable);
  // Fills the current entry from inode n; false when n produces no entry. `name` empty: named by number.
  bool produce(uint32_t n, std::span<const std::byte> name, bool live);
  bool is_listed(uint32_t n) const { return n < listed_.size() * 8 && (listed_[n / 8] >> (n % 8)) & 1; }
  void mark_listed(uint32_t n) {
    if (n < listed_.size() * 8) listed_[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  }
  void touch(uint32_t slot);
  uint32_t cache_insert(uint32_t number, int64_t position, std::span<const std::byte> bytes);
  bool scan_allowed(uint32_t n) const;

  // ---- volume ----
  Ext2Parameters params_{};
  Ext2Features features_{};
  Ref<Reader> reader_;
  uint32_t block_size_ = 1024;
  uint32_t inode_size_ = 128;
  uint32_t inodes_per_group_ = 1;
  uint32_t inodes_count_ = 0;
  int64_t drive_size_ = 0;
  std::vector<uint64_t> inode_tables_;  // first block of each group's inode table
  std::vector<uint32_t> scan_limits_;   // inodes of each group that were ever used
  std::unordered_set<uint32_t> clamp_logged_;

  // ---- inode cache (least recently used out) ----
  std::vector<CacheSlot> slots_;
  // Inode number -> cache slot: open addressing with linear probing, no allocation after construction.
  class SlotIndex {
   public:
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    SlotIndex() : keys_(kCapacity, 0), values_(kCapacity, 0) {}
    uint32_t find(uint32_t key) const;
    void insert(uint32_t key, uint32_t value);
    void erase(uint32_t key);
    void clear() { std::fill(keys_.begin(), keys_.end(), 0); }

   private:
    static constexpr uint32_t kCapacity = 4096;  // a power of two above twice the cache size
    static uint32_t home(uint32_t key) { return (key * 2654435761u) & (kCapacity - 1); }
    std::vector<uint32_t> keys_;  // 0: empty (inode 0 does not exist)
    std::vector<uint32_t> values_;
  };
  SlotIndex cached_;
  uint32_t lru_head_ = 0;  // most recently used; slots form a ring through prev/next
  std::vector<std::byte> run_;

  // ---- enumeration ----
  uint32_t next_id_ = 17;
  uint32_t next_scan_ = 1;
  std::vector<uint8_t> listed_;       // inodes listed under any name
  std::vector<uint8_t> listed_live_;  // inodes listed under a live name
  std::unordered_map<uint32_t, uint32_t> listed_folders_;  // inode -> id of the entry that first listed it
  std::vector<Frame> stack_;
  std::u16string name_;
  std::array<std::byte, 4> id_bytes_{};
};

// The Ext2FS FileSystemType. Creating it registers the Ext2 property sets.
std::unique_ptr<FileSystemType> make_ext2_type();

}  // namespace quorvan::ext2
