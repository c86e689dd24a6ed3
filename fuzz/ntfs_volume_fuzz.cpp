// A whole NTFS volume opened from arbitrary bytes over the in-memory drive: probe, open, enumerate every
// record and read every entry's unnamed data and, for a few, all of its attributes (as recovery sees them
// and as the per-file object holds them). No file, stream or attribute claims more bytes than the volume
// holds, so no read of one returns more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fs/data_attributes.h"
#include "fs/ntfs/ntfs_file_system.h"
#include "storage/memory_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > (4u << 20)) return 0;
  const auto volume = static_cast<int64_t>(size);
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  quorvan::Ref<quorvan::Drive> drive = quorvan::make_memory_drive(std::move(bytes));
  auto type = quorvan::ntfs::make_ntfs_type();
  if (!type->probe(*drive)) return 0;
  type->mark(*drive);
  quorvan::Ref<quorvan::FileSystem> fs = type->open(drive, false);
  if (!fs) return 0;
  auto* ntfs = static_cast<quorvan::ntfs::NtfsFileSystem*>(fs.get());
  std::vector<std::byte> buffer(65536);
  size_t entries = 0;
  fs->rewind();
  while (fs->next() && ++entries < 4000) {
    if (fs->data_id().size() != 4) std::abort();
    if (!fs->entry().is_folder() && fs->entry().size > static_cast<uint64_t>(volume)) std::abort();
    quorvan::Ref<quorvan::Reader> r = fs->open_data(false, fs->data_id());
    if (r) {
      const int64_t n = r->size();
      if (n > volume) std::abort();
      // The first entries are read further; the rest only in part, to keep each input quick.
      const int64_t limit = entries < 64 ? (1 << 20) : (1 << 16);
      for (int64_t pos = 0; pos < n && pos < limit; pos += static_cast<int64_t>(buffer.size()))
        if (r->read(buffer.data(), pos, static_cast<uint32_t>(buffer.size())) == 0) break;
    }
    if (entries < 64 && r) {
      // What recovery restores beside the data: streams, security, EAs, the encryption record.
      auto attributes = quorvan::ref_cast<quorvan::DataAttributes>(r->query(quorvan::query_code::kDataAttributes));
      if (attributes)
        for (size_t i = 0; i < attributes->list().size(); ++i)
          if (auto s = attributes->open(i)) {
            if (s->size() > volume) std::abort();
            s->read(buffer.data(), 0, 4096);
          }
    }
    if (entries < 64) {
      auto file = ntfs->open_file(fs->entry().id, {true, true});
      if (file)
        for (size_t i = 0; i < file->attribute_count(); ++i)
          if (const auto& s = file->attribute(i).stream) {
            if (s->size() > volume) std::abort();
            s->read(buffer.data(), 0, 4096);
          }
    }
  }
  fs->goto_entry(0);
  return 0;
}
