// The path reader: a reader over an operating-system file or device opened by path (item 33 of 'BASE'
// of its drive), and image files opened as drives.
//
// The file is opened O_RDONLY | O_CLOEXEC (O_RDWR | O_CLOEXEC for a writable reader), for an existing
// file only; folders are refused. Transfers use pread/pwrite, so the file offset is never shared state.
// A short read without an error leaves error 30 (read fault), a short write error 29 (write fault).
// `size()` is the file's size (a block device's size for device nodes); -1 when it cannot be had (for
// character devices and pipes without an error).
//
// Thread rules: as every reader (storage/reader.h); `size()` asks the system each time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/drive.h"
#include "storage/reader.h"

namespace quorvan {

// Opens a path for a reader: O_RDONLY or O_RDWR, plus O_CLOEXEC and `extra_flags` (O_DIRECT ...).
// Returns the descriptor, or -1 with the error code in `error` (folders give access denied).
int open_drive_path(const std::string& path, bool writable, int extra_flags, uint32_t& error);
// Positioned transfers that go on after partial transfers and EINTR. Return the bytes transferred;
// `error` receives the errno of a failure, 0 when the transfer was complete or stopped at the end.
uint32_t pread_full(int fd, void* buffer, int64_t position, uint32_t size, int& error);
uint32_t pwrite_full(int fd, const void* buffer, int64_t position, uint32_t size, int& error);
// The size of an open file or block device; -1 with `error` 0 when the object has no size, -1 with the
// errno when asking failed.
int64_t descriptor_size(int fd, int& error);

class PathReader : public Reader {
 public:
  // The reader factory: null when the path is empty or cannot be opened.
  static Ref<Reader> open(Drive& drive, bool writable);

  // Invalid when the drive's path is empty or cannot be opened (the error code is kept).
  PathReader(Drive& drive, bool writable);

  int64_t size() const override;
  // Image files that are regular files answer with their own descriptor; devices do not.
  bool file_slice(int64_t position, FileSlice& out) override;

 protected:
  ~PathReader() override;
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t raw_write(const void* buffer, int64_t position, uint32_t size) override;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool regular_ = false;  // the path is a regular file
};

// The type code, flags and descriptors of image files opened as drives.
inline constexpr uint32_t kImageFileTypeCode = make_type_code(drive_class::kOsFile, device_kind::kUnknown);
inline constexpr uint32_t kImageFileFlags = 0x1D0002;
// The item (1,'TEMP'): the 32-bit process-wide sequence number of opened image files.
inline constexpr uint32_t kImageSequenceItem = 1;

// A file chosen by the user as a drive: class 1 ("OS File"), kind 0xFFFF, flags 0x1D0002, the path
// reader as factory, the path as display name and as path, and the next sequence number as (1,'TEMP').
// Its read-only reader is opened at once; when that fails the drive is released and null returned.
// The caller adds the drive to the drive tree.
Ref<Drive> open_image_file(std::string_view path);
// The sequence number the next image file will get.
uint32_t next_image_sequence();

}  // namespace quorvan
