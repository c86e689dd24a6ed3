/*
 * Registers the two 'FATX' items, the detected and the rebuilt parameters, as structured
 * properties. Their field list is built from each stored record: the root fields follow the
 * record's root length, and the active-copy choice appears only when a FAT count is stored. Both
 * items share one creator, which reads the record from the drive and returns null when the drive
 * has none.
 */
#include "fs/fat/fat_properties.h"

#include <mutex>
#include <vector>

#include "core/messages.h"
#include "fs/fat/fat_parameters.h"
#include "storage/fourcc.h"
#include "storage/items.h"
#include "storage/properties.h"

namespace quorvan::fat {

namespace {

constexpr uint32_t kChoice = prop_type::kStructured | prop_flag::kChoice;
constexpr uint32_t kS64 = prop_type::kInt64;
constexpr uint32_t kU32 = prop_type::kInt32;
constexpr uint32_t kSize64 = prop_type::kInt64 | prop_flag::kSize;
constexpr uint32_t kSize32 = prop_type::kInt32 | prop_flag::kSize;

// Each value is named by its own decimal text, for example 512 as "512".
ValueNameTable numbers(std::initializer_list<uint32_t> values) {
  ValueNameTable t;
  for (uint32_t v : values) t.push_back({v, std::to_string(v)});
  return t;
}

std::vector<PropertyField> fields_for(std::span<const std::byte> record, bool detected) {
  // Offsets 24 and 44 are read only when the record reaches them; a shorter record counts as root
  // length 0 and FAT count 0.
  const uint32_t root_length = record.size() >= 28 ? load_u32(record.data() + 24) : 0;
  const uint32_t fat_count = record.size() >= 48 ? load_u32(record.data() + 44) : 0;
  std::vector<PropertyField> f;
  f.push_back({0, 4, kChoice, msg::m47362, numbers({12, 16, 32})});
  f.push_back({4, 4, kChoice, msg::m47363, numbers({512, 1024, 2048, 4096, 8192, 16384, 32768})});
  f.push_back({8, 8, kS64, msg::m47364, {}});
  // A nonzero root length means the FAT12/16 form: an 8-byte byte offset plus a size. Otherwise
  // only the low 4 bytes of the root are shown, as a cluster number.
  if (root_length != 0) {
    f.push_back({16, 8, kS64, msg::m47365, {}});
    f.push_back({24, 4, kSize32, msg::m47366, {}});
  } else {
    f.push_back({16, 4, kU32, msg::m47367, {}});
  }
  f.push_back({28, 8, kS64, msg::m47368, {}});
  f.push_back({36, 8, kSize64, msg::m47369, {}});
  f.push_back({44, 4, kU32, msg::m47370, {}});
  if (fat_count != 0) {
    // Values 2 and 3 select copies 0 and 1, so their labels count copies from 1.
    f.push_back({48, 4, kChoice, msg::m47371,
                 ValueNameTable{{0, std::string(message(msg::m47372))},
                                {1, std::string(message(msg::m47373))},
                                {2, "1"},
                                {3, "2"}}});
  }
  // Only item 1's 66-byte record holds bytes 52 to 65, so these fields are added for it alone and
  // are read-only.
  if (detected) {
    f.push_back({52, 4, kU32 | prop_flag::kReadOnly, msg::m46153, {}});
    f.push_back({56, 1, kU32 | prop_flag::kReadOnly, msg::m47374, {}});
    f.push_back({57, 1, kU32 | prop_flag::kReadOnly, msg::m47375, {}});
    f.push_back({58, 8, kSize64 | prop_flag::kReadOnly, msg::m47376, {}});
  }
  return f;
}

std::unique_ptr<Property> create_fat_parameters(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags,
                                                uint32_t name_id, const std::any&) {
  const auto record = drive.get_bytes(item, kind);
  if (!record) return nullptr;
  // The item number alone decides whether the detected-only fields are added.
  const std::any fields = fields_for(*record, item == fatx_item::kDetected);
  return property_creators::structured(drive, item, kind, flags, name_id, fields);
}

}  // namespace

void register_fat_properties() {
  // Repeated or concurrent calls register both items only once.
  static std::once_flag once;
  std::call_once(once, [] {
    PropertyRegistry& r = PropertyRegistry::instance();
    r.register_in_group(kFatPropertyGroup, fatx_item::kDetected, kind::kFatx, prop_type::kStructured, msg::m47360,
                        create_fat_parameters);
    r.register_in_group(kFatPropertyGroup, fatx_item::kRebuilt, kind::kFatx, prop_type::kStructured, msg::m47361,
                        create_fat_parameters);
  });
}

}  // namespace quorvan::fat
