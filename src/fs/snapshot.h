// The snapshot file ("*.fss"): a file system's whole enumeration written to a file, and "DebugFS", the
// type that opens such a file (as a drive) and lists it again. It lets a listing be kept and replayed
// without the disk it came from. Offered in debug mode only.
//
// Layout (all integers little-endian; see fs/snapshot_format.h):
//   0     336  signature block: "Quorvan DbgFS 10" and 320 fixed bytes (`snapshot_signature()`)
//   336   28   FileSystemInfo (the name word is stored as 0)
//   364   ...  one record per entry, in enumeration order:
//                56 bytes: the 48-byte FileEntry, the status word (u32), the name length in UTF-16
//                units (u32); then data_id_size bytes of the DataId; then the name (length x 2 bytes)
//
// Thread rules: `write_snapshot` enumerates the file system it is given, so it is the one thread
// enumerating it for the duration (see fs/file_system.h). The DebugFS type is stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/status.h"
#include "fs/file_system.h"

namespace quorvan {

inline constexpr size_t kSnapshotSignatureSize = 336;
inline constexpr size_t kSnapshotHeaderSize = kSnapshotSignatureSize + FileSystemInfo::kStoredSize;  // 364

// The signature block: the 16-character magic, then the 320 constant bytes.
std::span<const std::byte, kSnapshotSignatureSize> snapshot_signature();

// What `write_snapshot` did. It counts as written (`operator bool`) when the signature and the info
// reached the file; `status` is ok only when every entry was written and the file was closed cleanly,
// else it tells what cut the snapshot short (IoError: a failed write or close; Corruption: an entry
// without its DataId, which ends the listing; the enumeration's own failure).
struct SnapshotWriteResult {
  bool header_written = false;
  uint64_t entries = 0;
  Status status;

  explicit operator bool() const { return header_written; }
};

// Rewinds the file system and writes every entry it yields. Writing stops at the first failed write;
// an entry whose DataId is shorter than `info().data_id_size` ends the listing. The file is created or
// truncated.
SnapshotWriteResult write_snapshot(FileSystem& file_system, const std::filesystem::path& path);

// The "DebugFS" type: probes only in debug mode (the first 336 bytes equal the signature block), marks
// "DebugFS", forgets nothing, and opens a FileSystem served from the drive's bytes with every record
// bounds-checked (a damaged tail ends the listing; it is reported, never read past).
std::unique_ptr<FileSystemType> make_debug_fs_type();

}  // namespace quorvan
