// Arbitrary bytes as a chain of extended-attribute entries, and arbitrary names and suffixes through
// the target-path rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "recovery/raw_forms.h"
#include "recovery/target_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> chain(size);
  if (size > 0) std::memcpy(chain.data(), data, size);
  const std::vector<std::byte> before = chain;
  const size_t length = quorvan::terminate_ea_chain(chain);
  if (length > size) __builtin_trap();
  // Only the word of the entry that ends the chain may change, and only to 0.
  size_t changed = 0;
  for (size_t i = 0; i < size; ++i)
    if (chain[i] != before[i]) {
      if (chain[i] != std::byte{0}) __builtin_trap();
      ++changed;
    }
  if (changed > 4 || (changed > 0 && length == 0)) __builtin_trap();

  // The bytes as a UTF-16 name and as a suffix: the element stays one safe name of at most 255 bytes.
  std::u16string name(size / 2, u'\0');
  if (!name.empty()) std::memcpy(name.data(), data, name.size() * 2);
  quorvan::TargetPath p("/out");
  p.append_name(name);
  p.append_suffix(std::string(reinterpret_cast<const char*>(data), size));
  const std::string_view element = p.last_element();
  if (element.empty() || element.size() > quorvan::TargetPath::kMaxNameBytes || element == "." || element == "..")
    __builtin_trap();
  if (p.str().compare(0, 5, "/out/") != 0 || p.str().find('/', 5) != std::string::npos) __builtin_trap();
  p.pop(2);
  if (p.str() != "/out") __builtin_trap();
  return 0;
}
