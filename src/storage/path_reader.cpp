/*
 * Opens files and devices by path and moves bytes through them with positioned system calls.
 * open_drive_path, the full-transfer helpers and descriptor_size are shared helpers. PathReader
 * uses them to open its drive's path once in the constructor and remember whether it is a regular
 * file; it then answers size queries, file slices and raw reads and writes, turning errno values
 * into the reader's last error. open_image_file builds a drive around a chosen file, numbers it
 * from a process-wide atomic counter and opens its read-only reader at once, so a path that cannot
 * be opened yields no drive.
 */
#include "storage/path_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "storage/fourcc.h"

namespace quorvan {

int open_drive_path(const std::string& path, bool writable, int extra_flags, uint32_t& error) {
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | extra_flags;
  int fd;
  // A signal can interrupt open before it finishes; the call is repeated until it succeeds or
  // fails for another reason.
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A folder is not a file to read; the system answers that as access denied.
    error = errno == EISDIR ? error_code::kAccessDenied : error_code_from_errno(errno, writable);
    return -1;
  }
  struct stat st {};
  // On Linux a read-only open of a folder succeeds, and only a writable one reports EISDIR, so the
  // descriptor is checked again after opening. If fstat itself fails, the descriptor is kept and
  // returned.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = error_code::kAccessDenied;
    return -1;
  }
  error = error_code::kNone;
  return fd;
}

namespace {

// Goes on after partial transfers and EINTR until `size` bytes moved, the end or a failure.
template <typename Byte, typename Transfer>
uint32_t transfer_full(Byte* p, int64_t position, uint32_t size, int& error, Transfer transfer) {
  uint32_t done = 0;
  error = 0;
  // Example: with size 4096, if the transfer moves 1000 bytes and then 3096, done goes 0, 1000,
  // 4096 and the loop ends with error 0.
  while (done < size) {
    const ssize_t n = transfer(p + done, size - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // A zero return means the end of the file or device. The partial count is returned with error
    // still 0, and the caller decides whether that is a fault.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

}  // namespace

uint32_t pread_full(int fd, void* buffer, int64_t position, uint32_t size, int& error) {
  return transfer_full(static_cast<char*>(buffer), position, size, error,
                       [fd](char* p, size_t n, off_t at) { return ::pread(fd, p, n, at); });
}

uint32_t pwrite_full(int fd, const void* buffer, int64_t position, uint32_t size, int& error) {
  return transfer_full(static_cast<const char*>(buffer), position, size, error,
                       [fd](const char* p, size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

int64_t descriptor_size(int fd, int& error) {
  error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return -1;
  }
  // Regular files give their length through fstat. Block devices do not carry their size in
  // st_size, so their byte count is asked for with BLKGETSIZE64.
  if (S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      error = errno;
      return -1;
    }
    return static_cast<int64_t>(bytes);
  }
  return -1;  // character devices, pipes: no size
}

// ---- PathReader ----

Ref<Reader> PathReader::open(Drive& drive, bool writable) { return make_valid<PathReader>(drive, writable); }

PathReader::PathReader(Drive& drive, bool writable) : Reader(&drive, writable) {
  const std::string path = drive.path();
  // An empty path leaves the reader invalid without setting a last error.
  if (path.empty()) {
    set_valid(false);
    return;
  }
  uint32_t error = 0;
  fd_ = open_drive_path(path, writable, 0, error);
  if (fd_ < 0) {
    set_last_error(error);
    set_valid(false);
    return;
  }
  struct stat st {};
  // Kept once here so that file_slice does not have to ask the system again.
  regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

PathReader::~PathReader() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t PathReader::size() const {
  if (fd_ < 0) return -1;
  int err = 0;
  const int64_t n = descriptor_size(fd_, err);
  if (n < 0) {
    // A device that cannot tell its size ("inappropriate ioctl") is not an error.
    set_last_error(err == ENOTTY || err == EINVAL ? error_code::kNone
                                                                                 : error_code_from_errno(err));
  }
  return n;
}

bool PathReader::file_slice(int64_t position, FileSlice& out) {
  if (!regular_ || position < 0) return false;
  const int64_t end = size();
  // size() gives -1 when it fails, so this test also refuses a slice then. Example: a 1000-byte
  // file and position 200 give a slice of 800 bytes starting at 200.
  if (position >= end) return false;
  out = FileSlice{fd_, position, end - position};
  return true;
}

uint32_t PathReader::raw_read(void* buffer, int64_t position, uint32_t size) {
  int err = 0;
  const uint32_t n = pread_full(fd_, buffer, position, size, err);
  // An errno failure is mapped as it stands. A short count with no errno means the read stopped at
  // the end and is reported as a read fault. A full transfer clears the last error.
  if (err != 0)
    set_last_error(error_code_from_errno(err, false));
  else
    set_last_error(n < size ? error_code::kReadFault : error_code::kNone);
  return n;
}

uint32_t PathReader::raw_write(const void* buffer, int64_t position, uint32_t size) {
  int err = 0;
  const uint32_t n = pwrite_full(fd_, buffer, position, size, err);
  if (err != 0)
    set_last_error(error_code_from_errno(err, true));
  else
    set_last_error(n < size ? error_code::kWriteFault : error_code::kNone);
  return n;
}

// ---- image files ----

namespace {
std::atomic<uint32_t> g_image_sequence{0};
}

uint32_t next_image_sequence() { return g_image_sequence.load() + 1; }

Ref<Drive> open_image_file(std::string_view path) {
  // The counter is advanced before the drive exists, so an image that then fails to open still
  // uses up a sequence number.
  const uint32_t sequence = ++g_image_sequence;
  auto drive = make_ref<Drive>(kImageFileFlags, &PathReader::open, kImageFileTypeCode, path);
  drive->set_text(base_item::kPath, kind::kBase, path);
  drive->set_u32(kImageSequenceItem, kind::kTemp, sequence);
  // These four items are the ones published for the drive. The size item carries 4 in the third
  // field, while the others carry 0.
  const ItemDescriptor published[] = {
      {base_item::kTypeCode, kind::kBase, 0},
      {base_item::kName, kind::kBase, 0},
      {base_item::kPath, kind::kBase, 0},
      {size_item::kSize, kind::kSize, 4},
  };
  drive->set_descriptors(published);
  if (!drive->reader(ReaderKind::ReadOnly)) return nullptr;  // releases the drive
  return drive;
}

}  // namespace quorvan
