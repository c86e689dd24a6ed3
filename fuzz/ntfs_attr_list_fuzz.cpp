// The attribute-list walk of a record set from arbitrary bytes: the first bytes are the list value of
// record 0's resident attribute list, the rest fill the other records of a small in-memory MFT.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/ntfs/mft_record_set.h"
#include "storage/memory_drive.h"

namespace {

void put(std::vector<std::byte>& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kRecord = 1024;
  constexpr size_t kRecords = 8;
  if (size < 2 || size > kRecord * kRecords) return 0;
  const size_t list_length = std::min<size_t>(data[0] * 4u, 800);
  std::vector<std::byte> mft(kRecord * kRecords);
  std::memcpy(mft.data() + kRecord, data + 1, std::min(size - 1, mft.size() - kRecord));
  // Record 0: a base record with a standard information and a resident attribute list.
  put(mft, 0, 0x454C4946, 4);
  put(mft, 4, 0x30, 2);
  put(mft, 6, 1, 2);
  put(mft, 20, 0x38, 2);
  put(mft, 22, 1, 2);
  put(mft, 24, kRecord, 4);
  put(mft, 28, kRecord, 4);
  put(mft, 0x38, 0x10, 4);
  put(mft, 0x3C, 0x60, 4);
  put(mft, 0x38 + 16, 72, 4);
  put(mft, 0x38 + 20, 24, 2);
  const size_t list_at = 0x38 + 0x60;
  put(mft, list_at, 0x20, 4);
  put(mft, list_at + 4, 24 + list_length, 4);
  put(mft, list_at + 16, list_length, 4);
  put(mft, list_at + 20, 24, 2);
  const size_t copy = std::min(list_length, size - 1);
  std::memcpy(mft.data() + list_at + 24, data + 1, copy);
  put(mft, list_at + 24 + list_length, 0xFFFFFFFF, 4);

  auto image = std::make_shared<quorvan::MemoryImage>();
  image->bytes = std::move(mft);
  quorvan::Ref<quorvan::Reader> stream =
      quorvan::Ref<quorvan::Reader>::adopt(new quorvan::MemoryReader(nullptr, false, image));
  quorvan::ntfs::MftRecordSource source(stream, kRecord);
  quorvan::ntfs::MftRecordSet set(&source, nullptr);
  if (!set.open(0)) return 0;
  size_t count = 0;
  while (set.next() && ++count < 100000) {
  }
  return 0;
}
