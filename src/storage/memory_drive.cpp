/*
 * Serves a shared MemoryImage through MemoryReader and wires it into a Drive. Each call of the
 * factory makes a new reader over the same image. Reads and writes lock the image's mutex and copy
 * only the part of a request that lies inside the vector. They report a short transfer through the
 * last error, and the vector never grows.
 */
#include "storage/memory_drive.h"

#include <algorithm>
#include <cstring>

namespace quorvan {

MemoryReader::MemoryReader(Drive* drive, bool writable, std::shared_ptr<MemoryImage> image)
    : Reader(drive, writable), image_(std::move(image)) {
  if (!image_) set_valid(false);
}

int64_t MemoryReader::size() const {
  if (image_->unknown_size) return -1;
  std::lock_guard lock(image_->mutex);
  return static_cast<int64_t>(image_->bytes.size());
}

uint32_t MemoryReader::raw_read(void* buffer, int64_t position, uint32_t size) {
  std::lock_guard lock(image_->mutex);
  const auto& bytes = image_->bytes;
  uint32_t n = 0;
  // A position at or past the end transfers nothing; a negative one does too, because the unsigned
  // cast makes it huge. Example: 10 bytes, position 8, size 4 gives n = 2 and a read fault.
  if (static_cast<uint64_t>(position) < bytes.size())
    n = static_cast<uint32_t>(std::min<uint64_t>(size, bytes.size() - static_cast<uint64_t>(position)));
  if (n != 0) std::memcpy(buffer, bytes.data() + position, n);
  set_last_error(n < size ? error_code::kReadFault : error_code::kNone);
  return n;
}

uint32_t MemoryReader::raw_write(const void* buffer, int64_t position, uint32_t size) {
  std::lock_guard lock(image_->mutex);
  auto& bytes = image_->bytes;
  uint32_t n = 0;
  if (static_cast<uint64_t>(position) < bytes.size())
    n = static_cast<uint32_t>(std::min<uint64_t>(size, bytes.size() - static_cast<uint64_t>(position)));
  if (n != 0) std::memcpy(bytes.data() + position, buffer, n);
  set_last_error(n < size ? error_code::kWriteFault : error_code::kNone);
  return n;
}

ReaderFactory memory_reader_factory(std::shared_ptr<MemoryImage> image) {
  // The lambda holds the shared image, so the image lives as long as the factory and every reader
  // it made. While fail_open is set, no reader is made and opens is not counted.
  return [image = std::move(image)](Drive& drive, bool writable) -> Ref<Reader> {
    if (image->fail_open.load()) return nullptr;
    image->opens.fetch_add(1);
    return make_valid<MemoryReader>(&drive, writable, image);
  };
}

Ref<Drive> make_memory_drive(std::shared_ptr<MemoryImage> image, const MemoryDriveOptions& options) {
  auto drive = make_ref<Drive>(options.flags, memory_reader_factory(std::move(image)), options.type_code,
                               std::string_view(options.name));
  const ItemDescriptor published[] = {
      {base_item::kTypeCode, kind::kBase, 0},
      {base_item::kName, kind::kBase, 0},
      {size_item::kSize, kind::kSize, 4},
  };
  drive->set_descriptors(published);
  return drive;
}

Ref<Drive> make_memory_drive(std::vector<std::byte> bytes, const MemoryDriveOptions& options) {
  auto image = std::make_shared<MemoryImage>();
  image->bytes = std::move(bytes);
  image->unknown_size = options.unknown_size;
  return make_memory_drive(std::move(image), options);
}

}  // namespace quorvan
