/*
 * Describes the stored NTFS boot info as editable property fields and registers a creator for each
 * of the two stored items once per process. Each time a property is created, its fields are
 * rebuilt from the item's current bytes, so the position fields appear only when those bytes hold
 * non-negative values.
 */
#include "fs/ntfs/ntfs_properties.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/messages.h"
#include "fs/ntfs/ntfs_boot_info.h"
#include "storage/drive.h"
#include "storage/fourcc.h"
#include "storage/properties.h"

namespace quorvan::ntfs {

namespace {

constexpr uint32_t kChoice = prop_type::kStructured | prop_flag::kChoice;
constexpr uint32_t kS64 = prop_type::kInt64;
constexpr uint32_t kU32 = prop_type::kInt32;

ValueNameTable sizes() {
  ValueNameTable t;
  // Offers seven choices: 512, 1024, and so on up to 32768.
  for (uint32_t v = 512; v <= 32768; v *= 2) t.push_back({v, std::to_string(v)});
  return t;
}

std::vector<PropertyField> fields_for(std::span<const std::byte> record, bool detected) {
  const auto info = parse_boot_info(record, 0);
  std::vector<PropertyField> f;
  f.push_back({0, 4, kChoice, msg::m47363, sizes()});
  f.push_back({4, 4, kChoice, msg::m47502, sizes()});
  // The field at offset 8 needs at least 16 bytes, and the one at 16 needs at least 24.
  if (info && info->mft_position.get() >= 0 && record.size() >= 16) f.push_back({8, 8, kS64, msg::m47503, {}});
  if (info && info->mirror_position.get() >= 0 && record.size() >= 24) f.push_back({16, 8, kS64, msg::m47504, {}});
  // Only the detected item has the read-only fields at offsets 24 .. 39.
  if (detected) {
    f.push_back({24, 4, kU32 | prop_flag::kReadOnly, msg::m47505, {}});
    f.push_back({28, 4, kU32 | prop_flag::kReadOnly, msg::m46153, {}});
    f.push_back({32, 8, kS64 | prop_flag::kSize | prop_flag::kReadOnly, msg::m47376, {}});
  }
  return f;
}

std::unique_ptr<Property> create_boot_info(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags,
                                           uint32_t name_id, const std::any&) {
  const auto record = drive.get_bytes(item, kind);
  // Without stored bytes there is no property.
  if (!record) return nullptr;
  const std::any fields = fields_for(*record, item == ntfs_item::kDetected);
  return property_creators::structured(drive, item, kind, flags, name_id, fields);
}

}  // namespace

void register_ntfs_properties() {
  static std::once_flag once;
  // call_once makes repeated and concurrent calls register only once.
  std::call_once(once, [] {
    PropertyRegistry& r = PropertyRegistry::instance();
    r.register_in_group(kNtfsPropertyGroup, ntfs_item::kDetected, kind::kNtfs, prop_type::kStructured, msg::m47500,
                        create_boot_info);
    r.register_in_group(kNtfsPropertyGroup, ntfs_item::kRebuilt, kind::kNtfs, prop_type::kStructured, msg::m47501,
                        create_boot_info);
  });
}

}  // namespace quorvan::ntfs
