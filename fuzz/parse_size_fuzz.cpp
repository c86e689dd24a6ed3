// Arbitrary text through the size and number input, plus the formatting round trips.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (uint32_t sector : {0u, 512u, 2048u, 0xFFFFFFFFu}) {
    quorvan::parse_size(text, sector, false);
    quorvan::parse_size(text, sector, true);
  }
  for (unsigned base : {2u, 10u, 16u, 36u}) {
    const auto v = quorvan::parse_number(text, base);
    // Whatever reads as a number writes back to text that reads as the same number.
    if (v && quorvan::parse_number(quorvan::format_number(*v, base), base) != v) __builtin_trap();
  }
  const auto field = quorvan::read_size_field(text);
  if (field.ok() != field.error.empty()) __builtin_trap();

  if (size >= 8) {
    uint64_t v;
    std::memcpy(&v, data, sizeof v);
    quorvan::format_size(static_cast<int64_t>(v));
    for (bool as_size : {true, false})
      if (quorvan::read_size_field(quorvan::write_size_field(v, as_size)).value != v) __builtin_trap();
  }
  return 0;
}
