// IDENTIFY DEVICE data of any length through the parser, and the text helpers over the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/os/scsi_identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (const auto id = quorvan::parse_ata_identify(bytes)) {
    // Texts come out collapsed: no control characters, no blank at either end, no double blanks.
    for (const std::string* t : {&id->model, &id->firmware, &id->serial}) {
      if (!t->empty() && (t->front() == ' ' || t->back() == ' ')) __builtin_trap();
      if (t->find("  ") != std::string::npos) __builtin_trap();
      for (char c : *t)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) __builtin_trap();
    }
    if (id->model.empty()) __builtin_trap();
    if (id->logical_sector_size < 512 || id->logical_sector_size > 65536) __builtin_trap();
  }
  quorvan::ata_text(bytes);
  quorvan::collapse_blanks(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
