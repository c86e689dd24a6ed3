// Arbitrary relation items and flags through the drive tree: drives are placed with parent, child and
// equal lists taken from the input (indices that name nothing, themselves or each other in loops), some
// are removed, and afterwards every relation must still be recorded on both sides and name a drive.
// The same bytes go through the identification-name builder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/drive_tree.h"

namespace {

using namespace quorvan;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

bool has(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::vector<uint32_t> list_of(const DriveTree& t, uint32_t i, uint32_t item) {
  auto d = t.get(static_cast<int32_t>(i));
  return d ? get_indices(*d, item).value_or(std::vector<uint32_t>()) : std::vector<uint32_t>();
}

void check(const DriveTree& t) {
  if (t.count() != 0 && !t.get(static_cast<int32_t>(t.count() - 1))) __builtin_trap();  // not trimmed
  for (uint32_t i = 0; i < t.count(); ++i) {
    if (!t.get(static_cast<int32_t>(i))) continue;
    for (uint32_t p : list_of(t, i, drva_item::kParents))
      if (!t.get(static_cast<int32_t>(p)) || !has(list_of(t, p, drva_item::kChildren), i)) __builtin_trap();
    for (uint32_t c : list_of(t, i, drva_item::kChildren))
      if (!t.get(static_cast<int32_t>(c)) || !has(list_of(t, c, drva_item::kParents), i)) __builtin_trap();
    for (uint32_t e : list_of(t, i, drva_item::kEquals))
      if (!t.get(static_cast<int32_t>(e)) || !has(list_of(t, e, drva_item::kEquals), i)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)identification_name(std::span(reinterpret_cast<const std::byte*>(data), size));

  Input in{data, size};
  auto tree = DriveTree::create();
  for (int step = 0; step < 24 && in.n != 0; ++step) {
    const uint8_t op = in.byte();
    if (op < 0x30) {
      tree->remove(op % 20);
    } else {
      // flags from the merge / unique / dependent bits only: nothing here opens a reader.
      const uint32_t flags = (static_cast<uint32_t>(in.byte()) << 8) & 0xD00;
      auto d = make_ref<Drive>(flags | drive_flag::kNoAutoOpen, ReaderFactory(),
                               make_type_code(drive_class::kPartition, 0xFFFF), std::string_view(""));
      for (uint32_t item : {drva_item::kParents, drva_item::kChildren, drva_item::kEquals}) {
        const size_t count = in.byte() % 4;
        std::vector<uint32_t> indices;
        for (size_t k = 0; k < count; ++k) {
          const uint8_t b = in.byte();
          indices.push_back(b < 0xF0 ? b % 24u : 0xFFFFFFF0u | b);  // mostly small, some far out
        }
        auto bytes = encode_indices(indices);
        if (in.byte() & 1) bytes.push_back(std::byte{in.byte()});  // a partial entry
        if (count != 0) d->set_bytes(item, kind::kDrva, bytes);
      }
      tree->set(d, (op & 1) ? -1 : op % 20);
    }
    check(*tree);
  }
  return 0;
}
