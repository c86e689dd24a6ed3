// `FileRestorer`: writes one entry of an opened FileSystem to one path of the computer's own file
// system, and makes, removes and deletes the target for the recovery driver.
//
// What is written:
//   - the unnamed data stream as the file itself (created anew, or over an existing file with
//     restore_option::kOverwrite; an existing target without it is error 80);
//   - with kStreams, each named data stream as the extended attribute `user.<stream>`; when the
//     target refuses it (no attribute support, a value too large) the stream goes to the side file
//     "<target>.$data.<stream>";
//   - with kSecurity / kExtendedAttributes, the security descriptor and the extended attributes as
//     `system.ntfs_acl` / `system.ntfs_ea` on a volume mounted by ntfs-3g, else (or when refused) as
//     the side files "<target>.$sec" / "<target>.$ea";
//   - the data of a symbolic link (a reader answering query_code::kSymbolicLink) as a symbolic link
//     holding that text; a target that refuses symbolic links gets a small file holding the text;
//   - an encrypted file (one with an encryption metadata attribute) cannot be written back as such on
//     Linux: its raw form (recovery/raw_forms.h) is dumped to "<target>.$efs" and nothing is written at
//     the target itself.
// The extra attributes come from the data reader's `DataAttributes` (fs/data_attributes.h); entries
// of file systems without them have their unnamed stream only.
//
// Use: construct with the target path and the option bits, `open` the entry's data, `restore`, then
// (through a restorer for the final path) `set_times_and_attributes`. Every operation leaves its result
// in `last_error()` and returns it: 0, an error code of storage/reader.h (errno translated: 80 the file
// exists, 112 the disk is full, 206 the path is too long, ...), or one of `restore_error`.
//
// Reports (event log, type Recover): "Restoring file %s" with the target path, logged as Information
// at the start with kReportStart; at the end " OK." is appended and the line logged as Success when the
// start was reported, and on failure " failed. " and the text of the code (`restore_error_text`) are
// appended and the line logged as Error. The streams, security and extended attributes report likewise
// ("Restoring %s data attribute of %s", "Restoring %s of %s", start with kReportParts), side files as
// "Saving %s attribute as %s" and the encrypted dump as "Saving encrypted file to dump as %s" (Warnings
// at the start with kReportSideFiles). A name shortened to fit is logged when the file or folder is
// created. The fragment check warns when the data lies beyond the end of its drive.
//
// Copying goes through one 1 MiB buffer aligned to 4096 bytes (smaller for small files); the stop flag
// and the stop token are polled before every block and between attributes. A full disk (ENOSPC,
// EDQUOT) ends with 112 and a stop with 0xD0525602; both leave a partial target, which the caller
// removes with `delete_target` (it also removes the side files this restorer wrote).
//
// Thread rules: one thread runs a restorer (the recovery worker). `stop()` and `progress()` may be
// called from any other thread at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/data_attributes.h"
#include "fs/file_entry.h"
#include "fs/file_system.h"
#include "recovery/progress.h"
#include "recovery/target_path.h"
#include "recovery/target_system.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan {

// The option bits.
namespace restore_option {
inline constexpr uint32_t kOverwrite = 0x2;            // write over an existing target
inline constexpr uint32_t kStreams = 0x10;             // named data streams
inline constexpr uint32_t kSecurity = 0x20;            // the security descriptor
inline constexpr uint32_t kExtendedAttributes = 0x40;  // the extended attributes
inline constexpr uint32_t kReportStart = 0x100;        // report "Restoring file %s" when it starts
inline constexpr uint32_t kReportParts = 0x200;        // report each stream, security, EA when it starts
inline constexpr uint32_t kReportSideFiles = 0x400;    // warn when a side file is saved, at its start
inline constexpr uint32_t kDefault = 0x450;            // the recovery driver's default
}  // namespace restore_option

// The restorer's own result codes.
namespace restore_error {
inline constexpr uint32_t kStopped = 0xD0525602;         // the stop flag was seen
inline constexpr uint32_t kCannotOpen = 0xD0525603;      // the data to recover cannot be opened
inline constexpr uint32_t kIncomplete = 0xD0525604;      // the data to recover could not be read completely
inline constexpr uint32_t kNothingDone = 123;            // last_error() before any operation
inline constexpr uint32_t kSecurityTooLarge = 1338;      // a security descriptor above 64 KiB
inline constexpr uint32_t kEaTooLarge = 276;             // extended attributes above 64 KiB
}  // namespace restore_error

// The text reported for a code: the two texts of the engine codes, the cancel text for kStopped, the
// system's text (storage/reader.h) for every other code.
std::string restore_error_text(uint32_t code);

class FileRestorer {
 public:
  static constexpr size_t kBufferSize = 1 << 20;       // bytes per block when copying
  static constexpr size_t kAttributeLimit = 65536;     // security and extended attributes

  // `system` stands for the target's extended-attribute support (null: linux_target_system()); it
  // must outlive the restorer.
  FileRestorer(TargetPath path, uint32_t options, TargetSystem* system = nullptr);
  ~FileRestorer();
  FileRestorer(const FileRestorer&) = delete;
  FileRestorer& operator=(const FileRestorer&) = delete;

  // A token polled with the stop flag (in addition to stop()).
  void set_stop_token(StopToken token) { token_ = std::move(token); has_token_ = true; }

  // Opens the entry's data (not writable) and its attribute list; returns the total size: the unnamed
  // data plus every named data stream. No data (the DataId names nothing, a reader of unknown size)
  // gives 0 and `restore` then ends with kCannotOpen.
  uint64_t open(FileSystem& fs, std::span<const std::byte> data_id);
  // The same over a reader the caller already has (its DataAttributes, if it answers them, count).
  uint64_t open(Ref<Reader> data);

  // Writes everything (see the header comment) and returns last_error().
  uint32_t restore();
  // Sets the stop flag; seen before the next block or attribute.
  void stop() { stop_.store(true, std::memory_order_release); }

  // Bytes written × 65536 / total size (0 when the total is 0).
  uint32_t progress() const;
  uint32_t last_error() const { return last_error_; }
  uint64_t total_size() const { return total_; }
  // Bytes written so far (data and streams).
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  bool encrypted() const { return encrypted_; }
  const TargetPath& path() const { return path_; }
  uint32_t options() const { return options_; }

  // Deletes the target file, and the side files this restorer wrote.
  uint32_t delete_target();
  // Creates the target path as a folder (an existing one gives 183).
  uint32_t create_folder();
  // Removes the target folder (it must be empty).
  uint32_t remove_folder();
  // Applies the entry's valid times (access and modification; creation on ntfs-3g targets) and its
  // valid attributes (read-only clears the write bits of a file; on ntfs-3g targets read-only, hidden,
  // system and archive through system.ntfs_attrib). Returns the last failure's code, or 0.
  uint32_t set_times_and_attributes(const FileEntry& entry);

 private:
  class Report;
  struct Output;

  bool stop_requested() const;
  uint32_t set_result(uint32_t code) { return last_error_ = code; }
  // Checks the path before something is created there; 0 or 206.
  uint32_t check_path() const;
  void log_shortened() const;

  void check_fragments() const;
  bool target_is_ntfs3g();

  // Writes `size` bytes of `source` from position 0 to the current path. `truncate`: replace an
  // existing file (else an existing file is error 80).
  // `opened` (optional): set when the file was opened (and so created or truncated).
  uint32_t write_stream(Reader* source, int64_t size, bool truncate, bool* opened = nullptr);
  // One copy_file_range step from the source's file slice at `position` into `target`: the bytes
  // copied; else the target's errno when the target failed, and whether later pieces may try again.
  struct KernelCopy {
    int64_t bytes = 0;
    int target_error = 0;
    bool retry = false;
  };
  KernelCopy copy_from_slice(Reader& source, int64_t position, int64_t length, int target);
  uint32_t write_efs_dump();
  // Makes the target a symbolic link to the source's text; falls back to write_stream when the target
  // refuses links or the text cannot be a link target.
  uint32_t write_symbolic_link(bool overwrite);
  // One attribute of the list.
  uint32_t restore_named_stream(size_t index);
  uint32_t restore_security_or_ea(size_t index, bool main_restored);
  uint32_t save_side_file(size_t index, std::string_view word, std::string_view suffix);
  // Reads a whole attribute of at most `limit` bytes; 0, kIncomplete, kCannotOpen, or `too_large` for
  // a larger one.
  uint32_t read_attribute(size_t index, size_t limit, uint32_t too_large, std::vector<std::byte>& out);

  TargetPath path_;
  uint32_t options_;
  TargetSystem* system_;
  Ref<Reader> source_;
  int64_t source_size_ = 0;
  Ref<DataAttributes> attributes_;
  bool encrypted_ = false;
  uint64_t total_ = 0;
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> stop_{false};
  StopToken token_;
  bool has_token_ = false;
  uint32_t last_error_ = restore_error::kNothingDone;
  int ntfs3g_ = -1;  // -1 not asked yet
  std::vector<std::string> side_files_;
};

}  // namespace quorvan
