// The NTFS reader: `NtfsFileSystem` opens the MFT through the data of its own record 0, lists every MFT
// record that holds a file (in use or deleted) as a FileEntry whose id and DataId are the record number,
// and opens any record's unnamed data. `make_ntfs_type` is its FileSystemType ("NTFS", rank
// fs_order::kNtfs).
//
// Opening. The MFT is found at the MFT position of the boot info; when that is unknown, or record 0
// there cannot be read or yields no data, the mirror position is tried (the mirror's record 0 describes
// the whole MFT). While record 0's data is being gathered, records are read from a byte range of the
// drive as if the MFT were contiguous; afterwards every record is read through the MFT stream, in
// blocks of many records during enumeration. Record count = MFT stream size / record size.
//
// Entries. For record n: flags = (record flags & 3) | 0x2000; standard information gives the
// attributes and the three times (0x1E00); the file name gives name and parent (0x100): a Win32 (1) or
// Win32+DOS (3) name is final, a POSIX (0) or DOS (2) name gives way to a later one; the unnamed data
// gives the size (non-resident: only the fragment at VCN 0, flag 0x08). Records below 16 and children
// of $Extend (11) are metafiles (0x80); the root (5) has no valid name bit. A record yields an entry
// when n > 23, or its size or parent is not 0; deleted records yield entries like the rest.
//
// Info: data_id_size 4, root_id 5, expected_entries the record count, flags 0x10 | 0x20 | 0x40 on top
// of the common ones.
//
// Hard links. A record with several file names (in other folders or under other names) is one file
// with several paths: the chosen name gives the entry with the record's number; every other name but the
// DOS name of a Win32+DOS pair follows right after it as an entry of its own, with the same DataId (the
// record number), flag 0x0010 (its data is listed under the first name) and an id above the record
// count, handed out in enumeration order (record count, record count + 1, ...).
//
// Data. `open_data` returns the record's unnamed data; the reader also answers 0x10005 with the
// record's DataAttributes (named streams, 0x50, 0xE0, "$EFS"; see NtfsFile::data_for_recovery).
//
// Thread rules and lifetime: as every FileSystem (fs/file_system.h). Readers from `open_data` hold the
// drive's reader and outlive the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "fs/ntfs/mft_record_set.h"
#include "fs/ntfs/ntfs_boot_info.h"
#include "fs/ntfs/ntfs_file.h"

namespace quorvan::ntfs {

namespace ntfs_info_flag {
inline constexpr uint32_t kAlways = 0x10 | 0x20 | 0x40;
}  // namespace ntfs_info_flag

inline constexpr uint32_t kRootRecord = 5;
inline constexpr uint32_t kExtendRecord = 11;
inline constexpr uint32_t kFirstUserRecord = 24;  // records below this yield only when they hold something

// Metafile names by record number (0 .. 11).
std::u16string_view metafile_name(uint32_t record);

class NtfsFileSystem : public FileSystem {
 public:
  // A detected volume: item 1 of kind 'NTFS'.
  NtfsFileSystem(Ref<Drive> drive, bool writable);
  // A partition rebuilt from scan results: item 2 of kind 'NTFS' and an MFT stream assembled from the
  // scan.
  NtfsFileSystem(Ref<Drive> drive, bool writable, Ref<Reader> mft_stream);

  void rewind() override;
  bool next() override;
  bool goto_entry(uint32_t id) override;
  Ref<Reader> open_data(bool writable, std::span<const std::byte> data_id) override;

  // The per-file object of record n (null when it cannot be built).
  Ref<NtfsFile> open_file(uint32_t n, NtfsFileOptions options, bool writable = false);

  // ---- for the scanner and tests ----
  uint32_t cluster_size() const { return volume_.cluster_size; }
  uint32_t record_size() const { return record_size_; }
  int64_t record_count() const { return record_count_; }
  // Where the MFT was opened from: the MFT position, or the mirror's.
  int64_t mft_origin() const { return mft_origin_; }
  const Ref<Reader>& mft_stream() const { return mft_stream_; }

 protected:
  ~NtfsFileSystem() override;

 private:
  void open_common(std::optional<NtfsBootInfo> info, Ref<Reader> mft_stream);
  // Record 0's unnamed data, read from a range of the drive at `position`; null when none.
  Ref<Reader> mft_from(int64_t position);
  // Fills the current entry from record n; false when n yields no entry. The record's further names
  // (hard links) are kept in links_ when `with_links`.
  bool fill_entry(uint32_t n, bool sequential, bool with_links = false);
  // Makes the next kept link of the last record the current entry; false when none is left.
  bool next_link();

  // One file name of a record: its folder and name.
  struct Link {
    uint32_t parent = 0;
    uint8_t name_space = 0;
    std::u16string name;
  };

  NtfsVolume volume_;
  uint32_t record_size_ = 1024;
  int64_t record_count_ = 0;
  int64_t mft_origin_ = -1;
  Ref<Reader> mft_stream_;
  std::unique_ptr<MftRecordSource> source_;
  std::unique_ptr<VolumeValueReader> values_;
  std::unique_ptr<MftRecordSet> set_;       // enumeration
  std::unique_ptr<MftRecordSet> open_set_;  // open_data and open_file
  int64_t next_record_ = 0;
  std::u16string name_;
  std::vector<std::byte> value_;
  std::vector<Link> names_;  // the file names of the record being filled: the first name_count_
  size_t name_count_ = 0;
  std::vector<Link> links_;  // the names of the last record still to list, in record order
  size_t next_link_ = 0;
  FileEntry link_base_;      // the record's entry, which each link repeats
  uint32_t next_link_id_ = 0;
  std::array<std::byte, 4> id_bytes_{};
};

// The NTFS FileSystemType. Creating it registers the NTFS property sets.
std::unique_ptr<FileSystemType> make_ntfs_type();

}  // namespace quorvan::ntfs
