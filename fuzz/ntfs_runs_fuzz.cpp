// The NTFS run decoder and the attribute reader over arbitrary run lists and header fields.
//
// Input: byte 0 chooses the cluster size (256 << (b & 7)), bit 3 a second fragment, bit 4 forces the
// compressed engine (exponent 4) on every fragment, bit 5 marks the attribute sparse and not compressed
// (the plain engine with holes, whatever the exponent). Then per fragment: 48 bytes of non-resident header
// as stored (from the attribute's byte 16), one byte L, L bytes of run list. The rest is the volume,
// an in-memory drive. The fragments are decoded and closed, the map is checked for consistent offsets,
// and the first 256 KiB and two more spots of the attribute are read through the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fs/ntfs/ntfs_extent_reader.h"
#include "fs/ntfs/ntfs_runs.h"
#include "storage/memory_drive.h"

using namespace quorvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  if (in.empty()) return 0;
  const auto mode = static_cast<uint8_t>(in[0]);
  in = in.subspan(1);
  const uint32_t cluster = 256u << (mode & 7);
  const int fragments = (mode & 8) != 0 ? 2 : 1;

  NtfsRunDecoder decoder(cluster, 42);
  for (int f = 0; f < fragments; ++f) {
    auto header = NonResidentFields::parse(in);
    if (!header || in.size() < NonResidentFields::kStoredSize + 1) return 0;
    in = in.subspan(NonResidentFields::kStoredSize);
    const size_t length = std::min(static_cast<size_t>(in[0]), in.size() - 1);
    const std::span<const std::byte> runs = in.subspan(1, length);
    in = in.subspan(1 + length);
    if ((mode & 16) != 0) header->compression_unit_exponent = 4;
    header->sparse_uncompressed = (mode & 32) != 0;
    // Keep the data size within reach so reads exercise the map, not only the zero fill.
    header->data_size %= uint64_t{1} << 22;
    header->initialized_size %= uint64_t{1} << 22;
    (void)decoder.decode({runs, &*header});
  }
  decoder.close();

  const ExtentMap& map = decoder.map();
  int64_t logical = 0, stored = 0;
  for (const Extent& e : map) {
    if (e.logical_offset != logical || e.stored_offset != stored || e.position < 0 || e.stored_length < 0 ||
        e.logical_length < 0 || e.kind == extent_kind::kPending) {
      std::abort();
    }
    if (e.is_compressed() && e.logical_length > 16 * int64_t{cluster}) std::abort();
    logical += e.logical_length;
    stored += e.stored_length;
  }

  Ref<Drive> drive = make_memory_drive(std::vector<std::byte>(in.begin(), in.end()));
  Ref<Reader> base = drive->reader(ReaderKind::ReadOnly);
  if (!base) return 0;
  Ref<NtfsExtentReader> reader = NtfsExtentReader::create(nullptr, false, base, decoder);
  if (!reader) return 0;
  const int64_t total = reader->size();
  std::vector<std::byte> buffer(65536);
  for (int64_t at = 0; at < std::min<int64_t>(total, 1 << 18); at += 65536) {
    if (reader->read(buffer.data(), at, 65536) > 65536) std::abort();
  }
  for (int64_t at : {total / 3, total - 5000}) {
    if (at >= 0 && reader->read(buffer.data(), at, 12345) > 12345) std::abort();
    if (at >= 0 && reader->read_plain(buffer.data(), at, 777) > 777) std::abort();
  }
  return 0;
}
