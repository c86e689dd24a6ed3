// The folder reader over arbitrary folder data held in memory: every slot is parsed, long-name slots
// are collected and discarded, and the names stay within 255 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/event_log.h"
#include "fs/fat/fat_directory_reader.h"
#include "storage/drive.h"
#include "storage/memory_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 1,
                               reinterpret_cast<const std::byte*>(data) + size);
  const bool fat32 = (data[0] & 1) != 0;
  quorvan::Ref<quorvan::Drive> drive = quorvan::make_memory_drive(std::move(bytes));
  quorvan::Ref<quorvan::Reader> reader = drive->reader(quorvan::ReaderKind::ReadOnly);
  if (!reader) return 0;
  quorvan::fat::FatDirectoryReader folder(reader, static_cast<uint64_t>(reader->size()), fat32, 0x0FFFFFFF, 7);
  if (!folder.usable()) return 0;
  (void)folder.score_block();
  size_t entries = 0;
  for (int pass = 0; pass < 2; ++pass) {
    while (folder.next_entry()) {
      if (folder.name().size() > quorvan::fat::FatDirectoryReader::kMaxNameLength) std::abort();
      if (++entries > size) std::abort();  // never more entries than slots
    }
    folder.rewind();
  }
  return 0;
}
