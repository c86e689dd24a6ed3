// A whole FAT volume opened from arbitrary bytes over the in-memory drive: probe, open, enumerate every
// entry and read every entry's data. The first byte picks the active FAT copy and the dotted-names
// setting; the rest is the volume. Every DataId handed out is 8 bytes and reads without a fault, and no
// entry's data (as listed, as opened, and as recovery opens it) claims more bytes than the volume holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "core/settings.h"
#include "fs/fat/fat_file_system.h"
#include "fs/fat/fat_parameters.h"
#include "storage/drive.h"
#include "storage/memory_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (4u << 20)) return 0;
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 1,
                               reinterpret_cast<const std::byte*>(data) + size);
  quorvan::settings().fat_skip_dotted_names = (data[0] & 0x80) != 0 ? 0 : 1;
  const auto volume = static_cast<int64_t>(bytes.size());
  quorvan::Ref<quorvan::Drive> drive = quorvan::make_memory_drive(std::move(bytes));
  auto type = quorvan::fat::make_fat_type();
  if (!type->probe(*drive)) return 0;
  // Any active copy value, to reach the direct copies and the disabled FAT too.
  if (auto item = drive->get_bytes(quorvan::fat::fatx_item::kDetected, quorvan::kind::kFatx); item && item->size() >= 52) {
    (*item)[48] = static_cast<std::byte>(data[0] & 7);
    drive->set_bytes(quorvan::fat::fatx_item::kDetected, quorvan::kind::kFatx, *item);
  }
  type->mark(*drive);
  quorvan::Ref<quorvan::FileSystem> fs = type->open(drive, false);
  if (!fs) return 0;
  std::unordered_set<uint32_t> ids;
  std::vector<std::byte> buffer(65536);
  size_t entries = 0;
  fs->rewind();
  while (fs->next() && ++entries < 20000) {
    const quorvan::FileEntry& e = fs->entry();
    ids.insert(e.id);
    if (fs->data_id().size() != 8) std::abort();
    if (!e.is_folder() && e.size > static_cast<uint64_t>(volume)) std::abort();
    if (!e.is_folder()) {
      if (quorvan::Ref<quorvan::Reader> f = fs->open_entry_data(e, fs->data_id()); f && f->size() > volume) std::abort();
    }
    quorvan::Ref<quorvan::Reader> r = fs->open_data(false, fs->data_id());
    if (!r) continue;
    const int64_t n = r->size();
    if (n > volume) std::abort();
    for (int64_t pos = 0; pos < n && pos < (1 << 20); pos += static_cast<int64_t>(buffer.size()))
      if (r->read(buffer.data(), pos, static_cast<uint32_t>(buffer.size())) == 0) break;
  }
  return 0;
}
