// A whole Ext2 volume opened from arbitrary bytes over the in-memory drive: probe, open, enumerate every
// entry (metafiles, the folder walk, the final scan) and read the start of every entry's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fs/ext2/ext2_file_system.h"
#include "storage/memory_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2048 || size > (4u << 20)) return 0;
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data),
                               reinterpret_cast<const std::byte*>(data) + size);
  quorvan::Ref<quorvan::Drive> drive = quorvan::make_memory_drive(std::move(bytes));
  auto type = quorvan::ext2::make_ext2_type();
  if (!type->probe(*drive)) return 0;
  type->mark(*drive);
  quorvan::Ref<quorvan::FileSystem> fs = type->open(drive, false);
  if (!fs) return 0;
  std::vector<std::byte> buffer(16384);
  size_t entries = 0;
  fs->rewind();
  while (fs->next() && ++entries < 20000) {
    if (fs->data_id().size() != 4) std::abort();
    if (entries > 2000) continue;
    quorvan::Ref<quorvan::Reader> r = fs->open_data(false, fs->data_id());
    if (r) r->read(buffer.data(), 0, static_cast<uint32_t>(buffer.size()));
  }
  fs->goto_entry(18);
  return 0;
}
