// The sector-aligned read and write over a device with failing sectors: any drive-control record, device
// size, fault pattern and sequence of requests (position, length, buffer offset). Checks that no
// transfer returns more than asked and that, on a device without faults, reads return the device bytes.
//
// Input: 5 bytes of record (t, u, a, s, attempts), 1 byte of switches (1: unknown size, 2: writable,
// 4: faults are quiet short transfers), 2 bytes of size (x 37 bytes), 8 bytes of fault mask (sectors
// 0 ... 63 fail for ever), then requests of 7 bytes each: kind, 3 bytes of position, 2 bytes of length
// (x 3), buffer offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "storage/reader.h"
#include "storage/sector_reader.h"

namespace {

using quorvan::DriveControl;

class FuzzDevice : public quorvan::SectorReader {
 public:
  FuzzDevice(std::vector<std::byte> bytes, const DriveControl& control, bool writable, bool unknown, uint64_t faults,
             bool quiet)
      : SectorReader(nullptr, writable), bytes_(std::move(bytes)), unknown_(unknown), faults_(faults), quiet_(quiet) {
    setup_sector_io(control, 512);
  }
  int64_t size() const override { return unknown_ ? -1 : static_cast<int64_t>(bytes_.size()); }
  const std::vector<std::byte>& bytes() const { return bytes_; }

 protected:
  uint32_t transfer(std::byte* out, const std::byte* in, int64_t position, uint32_t size) {
    const uint32_t sector = drive_control().sector_size();
    if (position % sector != 0 || size % sector != 0) std::abort();  // whole sectors only
    uint32_t n = 0;
    if (static_cast<uint64_t>(position) < bytes_.size())
      n = static_cast<uint32_t>(std::min<uint64_t>(size, bytes_.size() - static_cast<uint64_t>(position)));
    uint32_t error = 0;
    for (uint32_t at = 0; at < n; at += sector) {
      const int64_t s = (position + at) / sector;
      if (s < 64 && (faults_ >> s) & 1) {
        n = at;
        error = quiet_ ? 0 : 30;
        break;
      }
    }
    if (n != 0) {
      if (out != nullptr) std::memcpy(out, bytes_.data() + position, n);
      if (in != nullptr) std::memcpy(bytes_.data() + position, in, n);
    }
    set_last_error(error);
    return n;
  }
  uint32_t device_read(void* buffer, int64_t position, uint32_t size) override {
    return transfer(static_cast<std::byte*>(buffer), nullptr, position, size);
  }
  uint32_t device_write(const void* buffer, int64_t position, uint32_t size) override {
    return transfer(nullptr, static_cast<const std::byte*>(buffer), position, size);
  }

 private:
  std::vector<std::byte> bytes_;
  bool unknown_;
  uint64_t faults_;
  bool quiet_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  DriveControl control{data[0], data[1], data[2], data[3], static_cast<uint32_t>(data[4] % 4)};
  const uint8_t switches = data[5];
  const size_t device_size = static_cast<size_t>(data[6] | (data[7] << 8)) * 37 % (1 << 20);
  uint64_t faults = 0;
  for (int i = 0; i < 8; ++i) faults |= static_cast<uint64_t>(data[8 + i]) << (8 * i);
  std::vector<std::byte> bytes(device_size);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 13 + (i >> 8));
  const std::vector<std::byte> original = bytes;

  auto device = quorvan::make_ref<FuzzDevice>(std::move(bytes), control, (switches & 2) != 0, (switches & 1) != 0,
                                              faults, (switches & 4) != 0);
  constexpr size_t kMaxLength = 0xFFFF * 3;
  auto* buffer = static_cast<std::byte*>(::operator new[](kMaxLength + 512, std::align_val_t{4096}));
  bool written = false;
  for (size_t at = 16; at + 7 <= size; at += 7) {
    const uint8_t* op = data + at;
    const int64_t position = op[1] | (op[2] << 8) | (op[3] << 16);
    const uint32_t length = static_cast<uint32_t>(op[4] | (op[5] << 8)) * 3;
    std::byte* target = buffer + op[6];
    if (op[0] & 1) {
      std::memset(target, 0x5C, length);
      if (device->write(target, position, length) > length) std::abort();
      written = true;
    } else {
      const uint32_t n = device->read(target, position, length);
      if (n > length) std::abort();
      const bool exact = faults == 0 && !written && (switches & 1) == 0;
      if (exact) {
        const size_t want = position >= static_cast<int64_t>(original.size())
                                ? 0
                                : std::min<size_t>(length, original.size() - static_cast<size_t>(position));
        if (n != want || (n != 0 && std::memcmp(target, original.data() + position, n) != 0)) std::abort();
      }
    }
  }
  ::operator delete[](buffer, std::align_val_t{4096});
  return 0;
}
