// SCSI INQUIRY answers and unit serial number pages of any length through their parsers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/os/scsi_identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (const auto d = quorvan::parse_inquiry(bytes)) {
    if (d->vendor.size() > 8 || d->product.size() > 16 || d->revision.size() > 4) __builtin_trap();
    if (d->device_type > 0x1F) __builtin_trap();
  }
  if (const auto serial = quorvan::parse_unit_serial_number(bytes)) {
    if (serial->empty() || serial->size() + 4 > size) __builtin_trap();
  }
  return 0;
}
