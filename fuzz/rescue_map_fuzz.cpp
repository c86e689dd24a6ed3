// Arbitrary text through the image map parser; what parses writes back to text that parses the same, and
// the unread look-up agrees with a walk over the blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recovery/rescue_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto map = quorvan::RescueMap::parse(text, error);
  if (!map) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const auto again = quorvan::RescueMap::parse(map->to_text("round trip"), error);
  if (!again || again->blocks() != map->blocks() || again->current_position != map->current_position ||
      again->current_status != map->current_status)
    __builtin_trap();
  for (const auto& b : map->blocks()) {
    const bool unread = b.status != quorvan::rescue_status::kFinished;
    if (map->touches_unread(b.position, b.size) != unread) __builtin_trap();
    if (map->touches_unread(b.position, 1) != unread) __builtin_trap();
  }
  map->touches_unread(0, INT64_MAX);
  map->touches_unread(INT64_MAX - 1, 1);
  return 0;
}
