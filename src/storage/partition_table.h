// Partition tables read from a disk's own sectors, for drives the operating system gives no partitions
// for: image files, loop devices attached without partition scanning, whole disks the kernel shows none
// of. Two schemes are read:
// - MBR, with the extended partition's chain of logical partitions (numbered 5, 6, ... in chain order)
//   and the BSD disk labels of FreeBSD, OpenBSD and NetBSD slices (their partitions numbered after all
//   others, as the kernel numbers them; the slot covering the whole slice is not listed again);
// - GPT (header and entry array checked by their CRC-32; when the primary copy is damaged the backup at
//   the disk's last LBA is read), behind a protective or hybrid MBR; 512- and 4096-byte sectors.
//
// Our own reader rather than libblkid: measured (through partx) on the damaged fixture disks, libblkid
// walks a looping logical chain and reads the backup of a zeroed primary GPT without a word, lists an entry
// running 4.8 GB past a 57 MB disk as it stands, and finds no table at all on an image file of a
// 4096-byte-sector GPT disk (it takes files to have 512-byte sectors). A recovery tool must say what was
// wrong and show the clamped entry; and libblkid reads through its own I/O, not through our readers (a
// sector device's retries, a byte range of another drive).
//
// Nothing in a table is trusted: every sector number is checked against the disk's size before it is
// used, a product of counts is checked for overflow, the entry array read is capped, the logical chain is
// walked with a visited set and a length cap. An entry that runs past the disk's end is clamped to it and
// reported; one that starts past it is left out and reported. Overlapping entries are kept as they are.
//
// Layers: `parse_*` work on byte spans only (no I/O; the fuzz targets call them); `read_partition_table`
// does the reading through a callback and collects the problems as text, one line each, for the caller
// to post.
//
// Thread rules: no state; the callback is called on the caller's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/partition_table_format.h"

namespace quorvan {

enum class PartitionScheme : uint8_t { Mbr = 1, Gpt = 2 };

struct TablePartition {
  uint32_t number = 0;  // MBR: 1-4 primary slots, 5... logical in chain order; GPT: entry slot + 1
  bool logical = false;
  uint64_t offset = 0;         // bytes from the disk's start
  uint64_t size = 0;           // bytes, clamped to the disk
  uint64_t declared_size = 0;  // bytes as the table gives it
  uint8_t mbr_type = 0;                 // MBR only
  std::optional<uint8_t> bsd_type;      // a BSD disk-label partition inside an MBR slice: its fs type
  std::array<uint8_t, 16> type_guid{};  // GPT only
  std::u16string name;                  // GPT only; up to the first zero
  bool clamped() const { return size != declared_size; }
};

struct PartitionTable {
  PartitionScheme scheme = PartitionScheme::Mbr;
  uint32_t sector_size = 512;
  bool hybrid_mbr = false;  // GPT behind an MBR that also lists partitions of its own
  bool gpt_backup = false;  // the primary GPT was damaged; the backup copy was read
  std::vector<TablePartition> partitions;
  std::vector<std::string> problems;  // one line each, in the order they were found
};

// Reads exactly out.size() bytes at a byte offset of the disk; false when they cannot be read.
using DiskBytes = std::function<bool(uint64_t offset, std::span<std::byte> out)>;

// ---- byte-span parsers ----

// The MBR/EBR layout of a sector's first 512 bytes when it carries the boot signature; nullopt otherwise.
std::optional<part_format::MbrSector> parse_mbr_sector(std::span<const std::byte> sector);
// True when the sector is a volume's boot sector (FAT, NTFS: a jump, a sane sector size and cluster
// factor) rather than a partition table: a volume image is not a partitioned disk.
bool looks_like_volume_boot_sector(std::span<const std::byte> sector);
// True when the sector's entries could be a partition table: every status byte 0x00 or 0x80, every used
// entry starting after sector 0, and at least one used entry.
bool plausible_mbr(const part_format::MbrSector& mbr);

// The GPT header in `sector` expected at `lba` (signature, size, CRC-32, its own LBA); nullopt with the
// reason in `problem` otherwise.
std::optional<part_format::GptHeader> parse_gpt_header(std::span<const std::byte> sector, uint64_t lba,
                                                       std::string& problem);
// The byte length of a header's entry array; nullopt when the entry size is below 128 or not a multiple
// of 8, or the array is larger than the cap (kMaxGptArrayBytes).
inline constexpr uint64_t kMaxGptArrayBytes = 4u << 20;
std::optional<uint64_t> gpt_array_bytes(const part_format::GptHeader& header);
// The used entries of an entry array already checked against the header's CRC: clamped to the disk
// (disk_size 0: unknown, no clamping), problems appended.
std::vector<TablePartition> parse_gpt_entries(std::span<const std::byte> array, const part_format::GptHeader& header,
                                              uint32_t sector_size, uint64_t disk_size,
                                              std::vector<std::string>& problems);

// The partitions of a BSD disk label read from the second sector of a slice [slice_first, +slice_count)
// (in sectors): each inside the slice (offsets from the disk's start, or failing that from the slice's),
// numbered from `first_number` on. Problems appended; empty when the sector holds no label.
std::vector<TablePartition> parse_bsd_label(std::span<const std::byte> sector, uint64_t slice_first,
                                            uint64_t slice_count, uint32_t sector_size, uint32_t first_number,
                                            std::vector<std::string>& problems);

// ---- reading ----

// The logical chain is cut after this many logical partitions.
inline constexpr uint32_t kMaxLogicalPartitions = 128;

// Reads the table of a disk of `disk_size` bytes (0: unknown). `sector_size_hint` is the device's logical
// sector size (0: unknown; 512 and 4096 are tried for GPT). Nullopt when the disk holds no table (no boot
// signature, a volume's boot sector, entries that are not a table, or a protective MBR whose GPT copies
// are both unreadable: then `problems` says so).
std::optional<PartitionTable> read_partition_table(const DiskBytes& read, uint64_t disk_size,
                                                   uint32_t sector_size_hint, std::vector<std::string>* problems = nullptr);

// Text forms.
std::string guid_text(const std::array<uint8_t, 16>& guid);  // "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
const char* scheme_name(PartitionScheme scheme);            // "MBR", "GPT"
// The name of a partition's type: the MBR code's or the GPT type's customary name, or "Unknown".
std::string partition_type_name(PartitionScheme scheme, const TablePartition& p);
// The type as a code: "0x83" or the GUID text.
std::string partition_type_code(PartitionScheme scheme, const TablePartition& p);

}  // namespace quorvan
