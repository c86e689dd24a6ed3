// Readers: the byte I/O objects of drives. Everything above the storage layer reads disks only through
// them.
//
// A reader reads and writes bytes of its drive at signed 64-bit positions with 32-bit sizes. The common
// part (`read`/`write`) checks the request, cuts it at `size()` and calls the class's `raw_read` /
// `raw_write` under the reader's transfer lock. Readers keep the last error code (the numbers below,
// 0 = none) and give its text on request.
//
// Lifetime rules.
// - A reader is reference-counted (storage/object.h). It holds a counted reference to its drive for its
//   whole life (null only for free-standing readers that tests build), so a drive lives at least as long
//   as any reader of it.
// - Readers are normally made by the drive's reader factory and cached by the drive (storage/drive.h);
//   callers get them as `Ref<Reader>` and may keep them after the drive has dropped its cache.
//
// Thread rules.
// - One reader may be shared by several threads: transfers are serialised by the reader's transfer lock,
//   held for the whole of each `raw_read` / `raw_write` (and by sector readers for their reset and
//   their drive-control changes). The reference count and the reader's items are guarded by the
//   separate object lock, so taking a reference never waits for a transfer.
// - `size()` and `is_writable()` may be called from any thread without the transfer lock.
// - The last error is one value per reader: with several threads it tells about the latest transfer.
// - Lock order: a reader's transfer lock may be held while taking its drive's object lock (to read the
//   drive's name for a message), never the other way round.
//
// Include storage/drive.h to use `drive()`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/items.h"
#include "storage/object.h"

namespace quorvan {

class Drive;
class Reader;

// Error codes kept by readers. Linux errno values are translated at the boundary into the numbers the
// rest of the system branches on; errno values without a number of their own become
// kErrorFromErrno | errno.
namespace error_code {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kReadFault = 30;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kFilenameTooLong = 206;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kCancelled = 1223;
inline constexpr uint32_t kErrorFromErrno = 0x20000000;  // the application bit: low bits are an errno
}  // namespace error_code

// The code of an errno value. `writing` chooses between the read and write fault for EIO; `folder`
// between the file and folder form of EEXIST. 0 stays 0.
uint32_t error_code_from_errno(int err, bool writing = false, bool folder = false);
// The system's text for a code: the errno message without trailing blanks, control characters and full
// stops, then " (%d)." with the code; "Operation failed with Win32 error code %d." when the code has no
// message.
std::string error_code_text(uint32_t code);

// Bytes a read could not deliver. A reader that completes a read with zeros in place of bytes it could
// not read (sector devices, storage/sector_reader.h) tells the sink set on the calling thread, if any,
// which bytes those were, instead of logging the failure itself: the owner of the sink reports them (the
// image job logs one record per unread range and writes a map of them). Without a sink the reader logs
// as usual. A sink is set for the life of an `UnreadScope` on one thread and sees only that thread's
// reads, so a reader shared with other threads reports their failures as before.
class UnreadSink {
 public:
  virtual ~UnreadSink() = default;
  // [position, position + length) of `reader` were filled with zeros after `attempts` tries (0: the
  // device is not retried); `why` is the text of the last error.
  virtual void unread(const Reader& reader, int64_t position, uint64_t length, uint32_t attempts,
                      std::string_view why) = 0;
};

class UnreadScope {
 public:
  explicit UnreadScope(UnreadSink& sink);
  ~UnreadScope();
  UnreadScope(const UnreadScope&) = delete;
  UnreadScope& operator=(const UnreadScope&) = delete;

 private:
  UnreadSink* previous_;
};

class Reader : public Object, public ItemSource {
 public:
  // 1, 3 and 0x10001 answer the reader itself; 2 is forwarded to the drive's query(2).
  Ref<Object> query(uint32_t code) override;
  uint32_t class_code() const override { return class_code::kHandleReader; }

  bool is_writable() const { return writable_; }

  // Returns the number of bytes transferred. 0 for a null buffer, a negative position, a position at or
  // beyond a known size, an empty request, an invalid reader, and (write) a reader that is not writable.
  // A request that goes past a known size is cut at the size; with an unknown size (negative) every
  // request goes to the class unchecked.
  uint32_t read(void* buffer, int64_t position, uint32_t size);
  uint32_t write(const void* buffer, int64_t position, uint32_t size);
  // The same over spans; requests above 4 GiB - 1 are cut to that.
  uint32_t read(std::span<std::byte> buffer, int64_t position);
  uint32_t write(std::span<const std::byte> buffer, int64_t position);

  // Size in bytes; negative when unknown.
  virtual int64_t size() const = 0;

  // The drive this reader belongs to (null for free-standing readers).
  Ref<Drive> drive() const;
  Drive* drive_ptr() const { return drive_.get(); }

  uint32_t last_error() const { return last_error_.load(std::memory_order_relaxed); }
  // The text of the last error (UTF-8), see error_code_text.
  std::string error_text() const;
  // The text as UTF-16 into a caller's buffer of `capacity` units (terminated, cut to fit). False when
  // the capacity is below 20 units.
  bool error_text(char16_t* buffer, size_t capacity) const;

  // Where the bytes from `position` on lie unchanged in a regular file: that file's descriptor, the
  // offset of `position`'s byte in it, and how many bytes from there on are stored as they are (at least
  // 1). Copying code uses it to let the kernel move the bytes (copy_file_range) instead of reading them
  // through `read`. False for readers whose bytes are not such a slice (sector devices with their
  // retries, sparse, compressed or uninitialized data, memory) and at or beyond the end; callers then
  // read through `read`, which also reports failures. The descriptor is the reader's own: valid while
  // the reader lives and is not reopened; use it with explicit offsets only.
  struct FileSlice {
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
  };
  virtual bool file_slice(int64_t position, FileSlice& out);

  // The reader's own descriptive items (none for the path reader; geometry, identity, sector size and
  // the drive-control record for sector devices). A drive takes them over when its first reader is
  // attached.
  bool get_item(uint32_t item, uint32_t kind, void* buffer, size_t& size) const override;
  // A snapshot of those items; each entry's flags are the descriptor attribute word.
  std::vector<ItemEntry> items() const;
  // Changes one of the reader's items. False unless the class accepts the item.
  virtual bool update_item(uint32_t item, uint32_t kind, const void* value, size_t size);

 protected:
  // Takes a reference to the drive (null allowed for free-standing readers).
  Reader(Drive* drive, bool writable);
  ~Reader() override;

  // The class-specific transfers, called with the transfer lock held and with a request already
  // checked and cut (buffer non-null, position >= 0, size > 0). Return the number of bytes transferred.
  virtual uint32_t raw_read(void* buffer, int64_t position, uint32_t size) = 0;
  virtual uint32_t raw_write(const void* buffer, int64_t position, uint32_t size) = 0;

  void set_last_error(uint32_t code) const { last_error_.store(code, std::memory_order_relaxed); }
  std::recursive_mutex& transfer_mutex() const { return transfer_mutex_; }

  // Sets one of the reader's own items (for the class's constructor and update_item).
  void set_own_item(uint32_t item, uint32_t kind, std::span<const std::byte> value, uint32_t attributes);

  // Posts the failure of a transfer to the event log (flags 0x208): 44801/44802 when `attempts` is 0,
  // else 44803/44804 with the attempts; with the drive's display name, the position and the text of the
  // last error.
  void report_failure(bool writing, uint64_t position, uint32_t attempts) const;
  // A read completed with zeros in [unread_position, + length): to the calling thread's UnreadSink when
  // one is set, else logged as report_failure(false, position, attempts).
  void report_unread(uint64_t position, uint32_t attempts, int64_t unread_position, uint64_t length) const;

 private:
  Ref<Drive> drive_;
  const bool writable_;
  mutable std::atomic<uint32_t> last_error_{0};
  mutable std::recursive_mutex transfer_mutex_;
  ItemStore own_items_;  // guarded by the object lock
};

}  // namespace quorvan
