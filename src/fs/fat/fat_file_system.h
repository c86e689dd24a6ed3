// The FAT reader: `FatFileSystem` lists a FAT12, FAT16 or FAT32 volume's boot sector and FAT copies as
// metafiles, walks every folder from the root (or from several roots for a volume rebuilt from scan
// results), reports live and deleted entries with their long names, and opens any entry's data as a
// stream mapped through the FAT. `make_fat_type` is its FileSystemType.
//
// DataId (8 bytes, two little-endian u32 words); the top four bits of word 0 give its class:
//   cluster (< 0x10000000), size or 0xFFFFFFFF for a folder   data through the cluster chain
//   0x10000000, length                                       $BOOT: bytes [0, length) of the volume
//   0x20000000, 0                                            $FAT: the FAT source
//   0x30000000, k                                            $FATk: FAT copy k read directly
//   0x40000000, i                                            root folder i (the volume's root is 0)
//
// Enumeration order: the metafiles ($BOOT, $FAT, $FAT0 ...), then the folder walk from root 0, then each
// further root as "$ROOT00001", ... with its walk. Ids are handed out in that order, so enumerating the
// same volume twice gives the same ids. A folder is parsed once: the map of listed folders (disk
// position of each extent -> folder id) recognizes a folder again whichever entry points at it; the
// later entry carries flag 0x0010 and the first one's id as its status ("." and ".." carry the status
// without the flag). The walk is iterative, its depth is capped at kMaxDepth open folders.
//
// Sizes are not trusted beyond the volume: a file whose size needs more clusters than the volume has is
// listed with the bytes its clusters hold (flag 0x4000, one message naming its id), and no reader of an
// entry, metafile or root claims more than the volume. A volume-label entry keeps its attribute 0x08
// (is_volume_label). A deleted file opened through open_entry_data whose first cluster a live chain holds
// now is reported as overwritten, naming both ids.
//
// Info flags: 0x02, 0x04 and 0x20 are always set, 0x01 is cleared; data_id_size is 8.
//
// Thread rules and lifetime: as every FileSystem (fs/file_system.h). The FAT table's window cache and
// the combined view's decisions belong to the file system and are not locked. Readers from `open_data`
// hold the drive's reader; a chain stream is mapped when it is opened and does not need the file system
// afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/fat/fat_chain_mapper.h"
#include "fs/fat/fat_directory_reader.h"
#include "fs/fat/fat_parameters.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_time.h"
#include "fs/file_system.h"

namespace quorvan::fat {

namespace data_class {
inline constexpr uint32_t kBoot = 0x10000000;
inline constexpr uint32_t kFatSource = 0x20000000;
inline constexpr uint32_t kFatCopy = 0x30000000;
inline constexpr uint32_t kRoot = 0x40000000;
inline constexpr uint32_t kMask = 0xF0000000;
}  // namespace data_class

inline constexpr uint32_t kFolderDataSize = 0xFFFFFFFF;  // word 1 of a folder's DataId

namespace fat_info_flag {
inline constexpr uint32_t kAlways = 0x02 | 0x04 | 0x20;
}  // namespace fat_info_flag

// A root folder: a cluster chain from `start` when `length` is 0, else the byte range [start, start +
// length) of the volume. 12 bytes when stored.
struct FatRoot {
  uint64_t start = 0;
  uint32_t length = 0;
};

std::array<std::byte, 8> make_data_id(uint32_t word0, uint32_t word1);

class FatFileSystem : public FileSystem {
 public:
  static constexpr size_t kMaxDepth = 1024;  // open folders at once

  // A detected volume: parameters from item 1 of kind 'FATX'.
  FatFileSystem(Ref<Drive> drive, bool writable);
  // A volume rebuilt from scan results: parameters from item 2 of kind 'FATX', the parameters' own root
  // (when it has a start or a length) and then `extra_roots` in order.
  FatFileSystem(Ref<Drive> drive, bool writable, std::span<const FatRoot> extra_roots);

  void rewind() override;
  bool next() override;
  bool seek_data(std::span<const std::byte> data_id, const FileEntry& entry) override;
  bool goto_entry(uint32_t id) override;
  Ref<Reader> open_data(bool writable, std::span<const std::byte> data_id) override;
  // A file's chain with its messages naming the entry; a deleted file whose first cluster is no longer
  // free was overwritten: a warning names it and the live file whose chain holds that cluster (known
  // from the last enumeration), and its data is read as before.
  Ref<Reader> open_entry_data(const FileEntry& entry, std::span<const std::byte> data_id, bool writable) override;
  // A deleted file whose first cluster is no longer free.
  bool data_overwritten(const FileEntry& entry, std::span<const std::byte> data_id) override;

  // ---- for the scanner and tests ----
  uint32_t width() const { return width_; }
  uint32_t cluster_size() const { return cluster_size_; }
  uint32_t highest_cluster() const { return highest_cluster_; }
  uint32_t metafile_count() const { return metafile_count_; }
  uint32_t active_copy() const { return active_; }
  uint32_t fat_count() const { return fat_count_; }
  const std::vector<FatRoot>& roots() const { return roots_; }
  bool has_fat_source() const { return static_cast<bool>(fat_source_); }
  FatTable* table() const { return table_.get(); }
  FatChainMapper* mapper() const { return mapper_.get(); }

 protected:
  ~FatFileSystem() override;

 private:
  struct Frame {
    FileEntry entry;
    std::u16string name;
    std::array<std::byte, 8> data_id{};
    std::unique_ptr<FatDirectoryReader> reader;
  };

  // A folder's data: its extents (for the map of listed folders) and a stream over them.
  struct FolderData {
    ExtentMap extents;
    Ref<Reader> stream;
    uint64_t size = 0;
  };

  void open_common(std::optional<FatParameters> parameters, bool rebuilt, std::span<const FatRoot> extra_roots);
  void produce_metafile(uint32_t index);
  // Steps 2 and 3 of the walk for the entry the top frame's reader holds; false when it is dropped.
  bool produce_walk_entry(Frame& frame);
  // Opens a folder's data without logging. nullopt when there is none.
  std::optional<FolderData> folder_data(uint32_t first_cluster);
  std::optional<FolderData> root_data(uint32_t root);
  std::optional<FolderData> range_data(int64_t start, int64_t length);
  void record_extents(const ExtentMap& extents, uint32_t id);
  // Makes a reader over the data and pushes a frame for the current entry when the first block scores
  // at least `minimum`. True when pushed.
  bool push_frame(FolderData&& data, int32_t minimum, std::u16string_view name);
  bool produce_root();
  Ref<Reader> drive_range(int64_t start, int64_t length, bool writable) const;
  // Bytes the volume's data area holds (clusters 2 up to the last one the volume and its FAT have).
  uint64_t data_capacity() const;
  // No file holds more than the volume: a size above data_capacity() is lowered to the bytes its
  // clusters hold (the chain, or for a deleted file the chain and the free clusters that follow), with
  // one message naming `id` (-1: none known). Other sizes come back unchanged.
  uint32_t bounded_file_size(uint32_t first_cluster, uint32_t size, int64_t id);
  // The live file or folder whose chain holds `cluster`, from the chains of the live entries listed so
  // far (the index is built on first use after they changed). Null when none does.
  struct LiveChain {
    uint32_t first_cluster = 0;
    uint32_t id = 0;
  };
  const LiveChain* live_owner(uint32_t cluster);
  // Clusters read as one contiguous run when there is no FAT.
  Ref<Reader> contiguous_data(uint32_t first_cluster, uint32_t size, bool writable) const;
  void set_current_data_id(uint32_t word0, uint32_t word1);

  // ---- volume ----
  Ref<Reader> reader_;
  uint32_t width_ = 0;
  uint32_t cluster_size_ = 512;
  int64_t cluster0_offset_ = 0;
  int64_t first_fat_offset_ = 0;
  int64_t fat_size_ = 0;
  uint32_t fat_count_ = 0;
  uint32_t active_ = 0;
  int64_t drive_size_ = 0;
  uint32_t sector_size_ = 512;
  uint32_t highest_cluster_ = 0;
  bool boot_present_ = false;
  std::vector<FatRoot> roots_;
  Ref<Reader> fat_source_;
  std::unique_ptr<FatTable> table_;
  std::unique_ptr<FatChainMapper> mapper_;
  uint32_t metafile_count_ = 0;
  size_t listed_buckets_ = 0;

  // ---- enumeration ----
  uint32_t next_id_ = 0;
  uint32_t next_root_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<int64_t, uint32_t> listed_;      // disk position of a listed folder's extent -> id
  std::unordered_map<uint32_t, uint32_t> lost_roots_;  // id -> root number (1 and up)
  LocalTimeConverter times_;
  std::vector<LiveChain> live_chains_;  // every live file and folder listed since the last rewind
  struct OwnedRun {
    uint32_t end = 0;
    size_t owner = 0;  // index into live_chains_
  };
  std::map<uint32_t, OwnedRun> owned_runs_;  // first cluster of a run -> its end and owner
  size_t owned_chains_ = 0;                  // live_chains_ entries already in owned_runs_
  std::array<std::byte, 8> current_id_{};
};

// The FAT FileSystemType ("FAT", rank fs_order::kFat). Creating it registers the FAT property sets.
std::unique_ptr<FileSystemType> make_fat_type();

}  // namespace quorvan::fat
