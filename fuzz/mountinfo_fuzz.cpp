// Arbitrary text as /proc/self/mountinfo, and the same bytes as one escaped field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/os/linux_enumeration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : quorvan::parse_mountinfo(text)) {
    // Unescaping never makes a field longer than it was.
    if (e.mount_point.size() > size || e.source.size() > size || e.root.size() > size) __builtin_trap();
  }
  if (quorvan::unescape_mount_field(text).size() > size) __builtin_trap();
  return 0;
}
