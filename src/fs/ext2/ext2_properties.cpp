/*
 * Registers the property pages for the two stored 'EXT2' parameter items and builds their field
 * lists. Each field is an offset, width, type, message id and, for choice fields, a value-to-name
 * table, all read from the 108-byte `Ext2Parameters` record. The creator fetches the record from
 * the drive, builds the list from its content and hands it to the generic structured-property
 * creator.
 */
#include "fs/ext2/ext2_properties.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/messages.h"
#include "fs/ext2/ext2_parameters.h"
#include "storage/drive.h"
#include "storage/fourcc.h"
#include "storage/properties.h"

namespace quorvan::ext2 {

namespace {

// A structured field shown as a pick list of named values.
constexpr uint32_t kChoice = prop_type::kStructured | prop_flag::kChoice;
constexpr uint32_t kU32 = prop_type::kInt32;
constexpr uint32_t kTime = prop_type::kDateTime;

// Names the block-size choices 512 to 32768 by their own numbers.
ValueNameTable block_sizes() {
  ValueNameTable t;
  for (uint32_t v = 512; v <= 32768; v *= 2) t.push_back({v, std::to_string(v)});
  return t;
}

// The offsets here follow the packed `Ext2Parameters` layout: 0 block size, 46 creator OS, 50 to
// 66 the three times, 92 the volume name, 16 the volume size.
std::vector<PropertyField> fields_for(std::span<const std::byte> record) {
  const auto p = parse_parameters(record);
  std::vector<PropertyField> f;
  f.push_back({0, 4, kChoice, msg::m47602, block_sizes()});
  f.push_back({4, 4, kU32, msg::m47603, {}});
  f.push_back({8, 4, kU32, msg::m47604, {}});
  f.push_back({12, 4, kU32, msg::m47605, {}});
  f.push_back({46, 4, kChoice, msg::m47606,
               ValueNameTable{{0, "Linux"}, {1, "Hurd"}, {2, "Masix"}, {3, "FreeBSD"}, {4, "Lites"}}});
  f.push_back({40, 4, kU32, msg::m47607, {}});
  f.push_back({44, 2, kU32, msg::m47608, {}});
  f.push_back({50, 8, kTime, msg::m47609, {}});
  f.push_back({58, 8, kTime, msg::m47610, {}});
  f.push_back({66, 8, kTime, msg::m47611, {}});
  // The volume name row appears only for revision 1 or later records whose name does not start
  // with two zero bytes, so the list can differ between records.
  if (p && p->major_version.get() != 0 && (p->volume_name[0] != 0 || p->volume_name[1] != 0))
    f.push_back({92, 16, prop_type::kAnsiText, msg::m47612, {}});
  f.push_back({16, 8, prop_type::kInt64 | prop_flag::kSize, msg::m47376, {}});
  return f;
}

// Returns null when the drive holds no record for this item and kind; otherwise the fields are
// built from that record's bytes.
std::unique_ptr<Property> create_parameters(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags,
                                            uint32_t name_id, const std::any&) {
  const auto record = drive.get_bytes(item, kind);
  if (!record) return nullptr;
  const std::any fields = fields_for(*record);
  return property_creators::structured(drive, item, kind, flags, name_id, fields);
}

}  // namespace

void register_ext2_properties() {
  static std::once_flag once;
  // call_once makes repeated calls harmless; both items share one creator and differ only in item
  // number and title.
  std::call_once(once, [] {
    PropertyRegistry& r = PropertyRegistry::instance();
    r.register_in_group(kExt2PropertyGroup, ext2_item::kDetected, kind::kExt2, prop_type::kStructured, msg::m47600,
                        create_parameters);
    r.register_in_group(kExt2PropertyGroup, ext2_item::kRebuilt, kind::kExt2, prop_type::kStructured, msg::m47601,
                        create_parameters);
  });
}

}  // namespace quorvan::ext2
