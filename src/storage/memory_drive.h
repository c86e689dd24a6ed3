// An in-memory drive: bytes in a vector, served by a reader that behaves like a path reader over a file.
// Tests and fuzz targets use it to run everything above the storage layer without files.
//
// The bytes are shared by the drive's readers (`MemoryImage`), so a writable reader's writes are seen by
// the read-only reader. With `unknown_size` the reader's size() is -1 and requests pass unchecked: a read
// beyond the bytes returns what is there (short, error 30), a write beyond them fails.
//
// Thread rules: as every reader; the image's bytes are guarded by its own mutex, so readers of the same
// image on several threads are safe. `fail_open` may be flipped by a test at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/drive.h"
#include "storage/reader.h"

namespace quorvan {

struct MemoryImage {
  std::vector<std::byte> bytes;  // guarded by `mutex` once readers exist
  bool unknown_size = false;
  std::atomic<bool> fail_open{false};  // the factory makes no reader while set
  std::mutex mutex;
  std::atomic<uint32_t> opens{0};  // readers made so far
};

class MemoryReader : public Reader {
 public:
  MemoryReader(Drive* drive, bool writable, std::shared_ptr<MemoryImage> image);
  int64_t size() const override;
  const std::shared_ptr<MemoryImage>& image() const { return image_; }

 protected:
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t raw_write(const void* buffer, int64_t position, uint32_t size) override;

 private:
  std::shared_ptr<MemoryImage> image_;
};

// A reader factory over an image.
ReaderFactory memory_reader_factory(std::shared_ptr<MemoryImage> image);

struct MemoryDriveOptions {
  std::string name = "memory";  // display name
  uint32_t flags = 0;
  uint32_t type_code = make_type_code(drive_class::kDevice, device_kind::kUnknown);
  bool unknown_size = false;
};

// A drive over the bytes, with the descriptors (2,'BASE'), (32,'BASE') and (1,'SIZE' attribute 4). Its
// readers are made on demand as for any drive.
Ref<Drive> make_memory_drive(std::vector<std::byte> bytes, const MemoryDriveOptions& options = {});
// The same over an image the caller keeps (to flip its switches or look at the bytes); the image's own
// unknown_size counts, not the option.
Ref<Drive> make_memory_drive(std::shared_ptr<MemoryImage> image, const MemoryDriveOptions& options = {});

}  // namespace quorvan
