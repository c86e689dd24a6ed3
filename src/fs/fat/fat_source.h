// The FAT source: the bytes from which a volume's `FatTable` is built, chosen by the active-copy value
// of its parameters.
//
//   0 (Disabled)  no FAT at all: files are read as contiguous clusters;
//   1 (Auto)      the combined view below;
//   n >= 2        copy n - 2, read straight from the drive.
//
// The combined view is a reader of the size of one FAT that chooses, for each 512-byte FAT sector, the
// copy it is read from. A sector is decided on its first read and the choice kept for the view's life
// (254 = undecided, 255 = no usable copy, which reads as zeros, otherwise the copy's number). Deciding
// reads the sector from every copy, runs the FAT block analysis on each and takes the copy with the
// best quality when the analysis recognizes the volume's own width; when none does, the copies' CRC-32
// values decide: the first readable copy when all readable copies agree (or only one copy can be
// read), else no copy. Up to 128 sectors are decided together.
//
// Thread rules: as every reader; the decision map is guarded by the reader's transfer lock.
// Lifetime: the view holds the drive's reader.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan::fat {

inline constexpr uint32_t kFatSectorSize = 512;
inline constexpr uint8_t kUndecided = 254;
inline constexpr uint8_t kNoCopy = 255;
// The largest FAT any width can use (0x0FFFFFF0 entries of 4 bytes): the view never grows past it.
inline constexpr int64_t kMaxFatBytes = int64_t{0x0FFFFFF0} * 4;

struct FatGeometry {
  int64_t first_fat_offset = 0;
  int64_t fat_size = 0;
  uint32_t fat_count = 0;
  uint32_t width = 0;
};

class FatCombinedView : public Reader {
 public:
  static constexpr uint32_t kMaxBatch = 128;  // sectors decided together

  FatCombinedView(Ref<Reader> drive_reader, const FatGeometry& geometry);

  int64_t size() const override { return size_; }

  // The decision of one sector (kUndecided before its first read).
  uint8_t decision(uint64_t sector) const;

 protected:
  ~FatCombinedView() override;
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t raw_write(const void*, int64_t, uint32_t) override { return 0; }

 private:
  void decide(uint64_t first, uint64_t end);  // sectors [first, end), at most kMaxBatch

  Ref<Reader> drive_reader_;
  FatGeometry geometry_;
  int64_t size_;
  std::vector<uint8_t> decisions_;  // guarded by the transfer lock
  std::vector<std::byte> batch_;    // scratch for deciding, reused
};

// The FAT source of an active-copy value: null for Disabled (0) and for a source that cannot be built
// (no reader, a copy that is not there, a FAT size of 0). `active` of fat_count + 2 or more is Auto.
Ref<Reader> make_fat_source(const Ref<Reader>& drive_reader, const FatGeometry& geometry, uint32_t active);

}  // namespace quorvan::fat
