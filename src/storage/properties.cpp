/*
 * Turns a drive's stored items into property lists that can be shown, dumped and edited. A
 * process-wide registry keeps descriptors sorted by group. build() walks a snapshot of them and,
 * for each item the drive has, calls the descriptor's creator, which reads the item's bytes and
 * returns a Property or null. Most properties hold the drive and read the item again on every
 * value() call; fixed-text ones keep text computed at build time. PropertyList edits run check and
 * then store, and set_text first parses text into bytes of the property's type and width.
 */
#include "storage/properties.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <utility>

#include "core/datetime.h"
#include "core/event_log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/size.h"
#include "core/text.h"
#include "storage/drive_names.h"
#include "storage/drive_tree.h"
#include "storage/fourcc.h"
#include "storage/partition_table.h"
#include "storage/partition_types.h"

namespace quorvan {

namespace {

// ---- value helpers ----

// Little-endian unsigned value of the first (at most 8) bytes.
uint64_t load_le(std::span<const std::byte> v) {
  // Example: bytes 34 12 give 0x1234. Bytes past the eighth are ignored, and an empty span gives
  // 0.
  uint64_t out = 0;
  const size_t n = std::min<size_t>(v.size(), 8);
  for (size_t i = 0; i < n; ++i) out |= static_cast<uint64_t>(v[i]) << (8 * i);
  return out;
}

std::vector<std::byte> store_le(uint64_t value, size_t width) {
  // Example: 0x1234 with width 4 gives 34 12 00 00. Bytes past the eighth stay zero.
  std::vector<std::byte> out(width);
  for (size_t i = 0; i < width && i < 8; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
  return out;
}

bool is_integer_width(size_t n) { return n == 1 || n == 2 || n == 4 || n == 8; }

std::u16string decode_text16(std::span<const std::byte> v) {
  std::u16string out;
  out.reserve(v.size() / 2);
  // Units are little-endian byte pairs. A trailing odd byte is ignored, and decoding stops at the
  // first zero unit.
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<uint16_t>(v[i]) | (static_cast<uint16_t>(v[i + 1]) << 8));
    if (unit == u'\0') break;
    out.push_back(unit);
  }
  return out;
}

// ANSI text up to its first NUL.
std::span<const std::byte> cut_at_nul(std::span<const std::byte> v) {
  const auto it = std::find(v.begin(), v.end(), std::byte{0});
  return v.first(static_cast<size_t>(it - v.begin()));
}

// The size flag wins over the hex flag. Without either, the byte count picks the signedness: 8
// bytes FF give -1, 4 bytes FF give -1, and 2 bytes FF give 65535, because widths other than 4 and
// 8 are printed unsigned.
std::string integer_text(uint32_t type_word, std::span<const std::byte> v) {
  const uint64_t u = load_le(v);
  if ((type_word & prop_flag::kSize) != 0) {
    // A 64-bit size is signed (-1: a drive of unknown size); narrower values are counts and come
    // zero-extended.
    return property_size_text(static_cast<int64_t>(u));
  }
  if ((type_word & prop_flag::kHex) != 0) return sformat("0x%llx", static_cast<unsigned long long>(u));
  if (v.size() >= 8) return sformat("%lld", static_cast<long long>(static_cast<int64_t>(u)));
  if (v.size() == 4) return sformat("%d", static_cast<int32_t>(static_cast<uint32_t>(u)));
  return sformat("%llu", static_cast<unsigned long long>(u));
}

std::string date_time_text(std::span<const std::byte> v) {
  // Anything but 8 bytes, or ticks that DateTime cannot split into parts, falls back to the
  // message text.
  const auto parts = v.size() == 8 ? DateTime::from_ticks(load_le(v)).parts() : std::nullopt;
  if (!parts) return std::string(message(msg::m40257));
  return sformat("%d.%d.%d %d:%d:%d", parts->day, parts->month, parts->year, parts->hour, parts->minute, parts->second);
}

// Linear search. The first entry with the value wins.
const ValueName* find_name(const ValueNameTable& table, uint64_t value) {
  for (const auto& entry : table)
    if (entry.value == value) return &entry;
  return nullptr;
}

// The text of a property's value as the dump and the property pane show it.
std::string value_text(const Property& p, std::span<const std::byte> v) {
  switch (p.value_type()) {
    case prop_type::kList:
      // A list has no text of its own; its fields are shown as nested lines.
      return {};
    case prop_type::kStructured: {
      const ValueNameTable* table = p.value_names();
      if (table == nullptr) return "Property error: No list attached";
      const uint64_t value = load_le(v);
      if (const ValueName* entry = find_name(*table, value)) return entry->name;
      // A value the table does not know: show the number rather than nothing.
      return sformat("%llu", static_cast<unsigned long long>(value));
    }
    default:
      return property_text(p.type_word(), v);
  }
}

// The shape a new value must have: the width of the current value for fixed-width types.
PropertyError check_shape(uint32_t type, std::optional<size_t> width, const ValueNameTable* table,
                          std::span<const std::byte> v) {
  // With the current width known, a fixed-width value must keep exactly that size. Without it,
  // booleans only need to be non-empty and integers need 1, 2, 4 or 8 bytes. ANSI text takes any
  // bytes. A structured value must also match an entry of its name table.
  switch (type) {
    case prop_type::kBool:
      if (width ? v.size() != *width : v.empty()) return PropertyError::InvalidData;
      return PropertyError::None;
    case prop_type::kInt32:
    case prop_type::kInt64:
      if (width ? v.size() != *width : !is_integer_width(v.size())) return PropertyError::InvalidData;
      return PropertyError::None;
    case prop_type::kAnsiText:
      return PropertyError::None;
    case prop_type::kText16:
      return v.size() % 2 == 0 ? PropertyError::None : PropertyError::InvalidData;
    case prop_type::kDateTime:
      return v.size() == 8 ? PropertyError::None : PropertyError::InvalidData;
    case prop_type::kStructured:
      if (table == nullptr) return PropertyError::InvalidData;
      if (width ? v.size() != *width : !is_integer_width(v.size())) return PropertyError::InvalidData;
      return find_name(*table, load_le(v)) != nullptr ? PropertyError::None : PropertyError::InvalidData;
    default:
      return PropertyError::InvalidData;
  }
}

// ---- property classes ----

// One item of a drive, read each time it is asked for; edits go to update_item.
class ItemProperty : public Property {
 public:
  ItemProperty(Ref<Drive> drive, uint32_t item, uint32_t kind, uint32_t type_word, uint32_t name_id,
               std::optional<ValueNameTable> names = std::nullopt)
      : Property(type_word, name_id), drive_(std::move(drive)), item_(item), kind_(kind), names_(std::move(names)) {}

  std::optional<std::vector<std::byte>> value() const override { return drive_->get_bytes(item_, kind_); }
  const ValueNameTable* value_names() const override { return names_ ? &*names_ : nullptr; }

  PropertyError check(std::span<const std::byte> v) const override {
    // Text items may change length, so only the other types get a fixed width. An item with no
    // current value also leaves the width open.
    std::optional<size_t> width;
    if (auto current = value(); current && value_type() != prop_type::kAnsiText && value_type() != prop_type::kText16)
      width = current->size();
    return check_shape(value_type(), width, value_names(), v);
  }

  PropertyError store(std::span<const std::byte> v) override {
    // A refused update is reported as invalid data, the only error this path produces.
    return drive_->update_item(item_, kind_, v.data(), v.size()) ? PropertyError::None : PropertyError::InvalidData;
  }

 protected:
  Ref<Drive> drive_;
  uint32_t item_;
  uint32_t kind_;
  std::optional<ValueNameTable> names_;
};

// The offset (2,'PART') or size (1,'PART') of a region of a parent drive: an edit must keep the region
// inside the parent.
class RegionProperty : public ItemProperty {
 public:
  RegionProperty(Ref<Drive> drive, uint32_t item, uint32_t type_word, uint32_t name_id)
      : ItemProperty(std::move(drive), item, kind::kPart, type_word, name_id) {}

  // Values are 8-byte signed little-endian. The new value is paired with the stored other half of
  // the region and tested against the single parent's size. Example: parent 1000, offset 900, new
  // size 200: 200 > 1000 - 900 gives ParentSize. Comparing against a difference, after offset <=
  // parent_size is checked, keeps offset + size from overflowing.
  PropertyError check(std::span<const std::byte> v) const override {
    if (v.size() != 8) return PropertyError::InvalidData;
    const auto new_value = static_cast<int64_t>(load_le(v));
    if (new_value < 0) return PropertyError::InvalidData;
    const bool is_offset = item_ == kOffsetItem;
    int64_t other = drive_->get_i64(is_offset ? kSizeItem : kOffsetItem, kind::kPart).value_or(0);
    // A missing or negative other half counts as 0, so only the new value is checked against the
    // parent.
    if (other < 0) other = 0;
    const int64_t offset = is_offset ? new_value : other;
    const int64_t size = is_offset ? other : new_value;
    // No parent, more than one parent, or a parent of unknown size (-1) leaves the value unbounded
    // above.
    if (Ref<Drive> parent = find_single_parent(*drive_)) {
      const int64_t parent_size = parent->size();
      if (parent_size >= 0 && (offset > parent_size || size > parent_size - offset)) return PropertyError::ParentSize;
    }
    return PropertyError::None;
  }

  PropertyError store(std::span<const std::byte> v) override {
    if (PropertyError e = ItemProperty::store(v); e != PropertyError::None) return e;
    // The range reader reads its offset and size when it is made: an open region is reopened so that
    // the new range (and size) takes effect at once.
    if (drive_->cached_reader(false) || drive_->cached_reader(true)) drive_->reader(ReaderKind::Reopen);
    return PropertyError::None;
  }

  static constexpr uint32_t kSizeItem = 1;
  static constexpr uint32_t kOffsetItem = 2;
};

// A text computed when the list was built (type names, addresses).
class FixedTextProperty : public Property {
 public:
  FixedTextProperty(uint32_t type_word, uint32_t name_id, std::string_view utf8)
      : Property((type_word & ~prop_type::kMask) | prop_type::kText16, name_id), value_(encode_text(utf8)) {}

  // No check or store override, so the base versions refuse every edit with invalid data.
  std::optional<std::vector<std::byte>> value() const override { return value_; }

 private:
  std::vector<std::byte> value_;
};

// One field of a structured item; an edit writes the whole item back.
class FieldProperty : public Property {
 public:
  FieldProperty(Ref<Drive> drive, uint32_t item, uint32_t kind, const PropertyField& field, uint32_t extra_flags)
      : Property(field.type_word | extra_flags, field.name_id),
        drive_(std::move(drive)),
        item_(item),
        kind_(kind),
        offset_(field.offset),
        width_(field.width),
        names_(field.names) {}

  // The whole record is read on each call and the field's bytes are sliced from it. A record too
  // short for the field gives no value.
  std::optional<std::vector<std::byte>> value() const override {
    auto record = drive_->get_bytes(item_, kind_);
    if (!record || !fits(record->size())) return std::nullopt;
    return std::vector<std::byte>(record->begin() + offset_, record->begin() + offset_ + width_);
  }
  const ValueNameTable* value_names() const override {
    return value_type() == prop_type::kStructured ? &names_ : nullptr;
  }

  // Text fields may be shorter than the field, since store pads them. Every other type must fill
  // the field exactly.
  PropertyError check(std::span<const std::byte> v) const override {
    switch (value_type()) {
      case prop_type::kAnsiText:
        return v.size() <= width_ ? PropertyError::None : PropertyError::InvalidData;
      case prop_type::kText16:
        return v.size() <= width_ && v.size() % 2 == 0 ? PropertyError::None : PropertyError::InvalidData;
      default:
        return check_shape(value_type(), width_, value_names(), v);
    }
  }

  PropertyError store(std::span<const std::byte> v) override {
    // The record is read afresh so that the other fields keep their current bytes. Example: offset
    // 4, width 8, value "ab": bytes 4 to 11 become 'a' 'b' and six zeros.
    auto record = drive_->get_bytes(item_, kind_);
    if (!record || !fits(record->size()) || v.size() > width_) return PropertyError::InvalidData;
    // Texts shorter than the field are padded with zeros.
    std::fill(record->begin() + offset_, record->begin() + offset_ + width_, std::byte{0});
    std::copy(v.begin(), v.end(), record->begin() + offset_);
    return drive_->update_item(item_, kind_, record->data(), record->size()) ? PropertyError::None
                                                                             : PropertyError::InvalidData;
  }

  // Whether the field lies wholly inside a record of `size` bytes.
  bool fits(size_t size) const { return offset_ <= size && width_ <= size - offset_; }

 private:
  Ref<Drive> drive_;
  uint32_t item_;
  uint32_t kind_;
  size_t offset_;
  size_t width_;
  ValueNameTable names_;
};

// A structured item shown as a nested list; its value is the whole item.
class ListProperty : public Property {
 public:
  ListProperty(Ref<Drive> drive, uint32_t item, uint32_t kind, uint32_t type_word, uint32_t name_id,
               Ref<PropertyList> list)
      : Property((type_word & ~prop_type::kMask) | prop_type::kList, name_id),
        drive_(std::move(drive)),
        item_(item),
        kind_(kind),
        list_(std::move(list)) {}

  std::optional<std::vector<std::byte>> value() const override { return drive_->get_bytes(item_, kind_); }
  Ref<PropertyList> nested() const override { return list_; }

 private:
  Ref<Drive> drive_;
  uint32_t item_;
  uint32_t kind_;
  Ref<PropertyList> list_;
};

Ref<Drive> share(Drive& drive) { return Ref<Drive>::share(&drive); }

// Whether a plain value of this type is worth showing.
bool plain_value_ok(uint32_t type, std::span<const std::byte> v) {
  // An empty value is never shown. Numeric and structured values over 8 bytes would not fit
  // load_le, and a Text16 value needs whole units.
  if (v.empty()) return false;
  switch (type) {
    case prop_type::kInt32:
    case prop_type::kInt64:
    case prop_type::kStructured:
      return v.size() <= 8;
    case prop_type::kDateTime:
      return v.size() == 8;
    case prop_type::kText16:
      return v.size() % 2 == 0;
    default:
      return true;
  }
}

// Builds the nested list of a structured item from its fields.
std::unique_ptr<Property> make_structured(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                          const std::vector<PropertyField>& fields) {
  // The record is read once here to drop fields it cannot hold. Each FieldProperty still reads the
  // record again whenever it is asked.
  auto record = drive.get_bytes(item, kind);
  if (!record) return nullptr;
  auto list = make_ref<PropertyList>(name_id);
  for (const auto& field : fields) {
    // Only the read-only bit of the item's flags passes to its fields, so a fixed item gives fixed
    // fields.
    auto p = std::make_unique<FieldProperty>(share(drive), item, kind, field, flags & prop_flag::kReadOnly);
    if (!p->fits(record->size())) continue;
    const uint32_t type = field.type_word & prop_type::kMask;
    if (type == prop_type::kAnsiText || type == prop_type::kText16) {
      auto v = p->value();
      if (!v) continue;
      // Text fields that are empty up to their first NUL are left out of the list.
      const bool empty = type == prop_type::kAnsiText ? cut_at_nul(*v).empty() : decode_text16(*v).empty();
      if (empty) continue;
    }
    list->append(std::move(p));
  }
  // An item with no field worth showing gives no property at all.
  if (list->count() == 0) return nullptr;
  return std::make_unique<ListProperty>(share(drive), item, kind, flags, name_id, std::move(list));
}

// ---- the base creators ----

std::unique_ptr<Property> create_drive_type(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags,
                                            uint32_t name_id, const std::any&) {
  const auto code = drive.get_u32(item, kind);
  if (!code) return nullptr;
  // The low 16 bits are the drive class and the high 16 bits the device kind. The text is
  // "class,kind", or only the class when the kind is unknown.
  const auto drive_class = static_cast<uint16_t>(*code & 0xFFFF);
  const auto device_kind = static_cast<uint16_t>(*code >> 16);
  std::string text(drive_class_name(drive_class));
  if (device_kind != device_kind::kUnknown) {
    text += ',';
    text += device_kind_name(device_kind);
  }
  return std::make_unique<FixedTextProperty>(flags, name_id, text);
}

std::unique_ptr<Property> create_region(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                        const std::any&) {
  auto v = drive.get_bytes(item, kind);
  // Only 8-byte values can be regions, which matches the 8-byte rule in RegionProperty::check.
  if (!v || v->size() != 8) return nullptr;
  return std::make_unique<RegionProperty>(share(drive), item, flags, name_id);
}

using TypeNameLookup = std::optional<std::string_view> (*)(uint32_t);

std::unique_ptr<Property> create_partition_type(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags,
                                                uint32_t name_id, const std::any& extra) {
  // The extra data must hold exactly a TypeNameLookup. The registrations wrap the lookup functions
  // in that type so this cast finds them.
  const auto* lookup = std::any_cast<TypeNameLookup>(&extra);
  auto v = drive.get_bytes(item, kind);
  if (lookup == nullptr || !v || v->empty() || v->size() > 8) return nullptr;
  // Values up to 8 bytes are read and cut to 32 bits. Example: code 0x83 gives the lookup's name,
  // or message m45571 when it has none, followed by " (0x83)".
  const auto code = static_cast<uint32_t>(load_le(*v));
  const auto type_name = (*lookup)(code);
  const std::string text =
      sformat("%s (0x%x)", std::string(type_name ? *type_name : message(msg::m45571)).c_str(), code);
  return std::make_unique<FixedTextProperty>(flags, name_id, text);
}

// A GPT type GUID (16 bytes as stored): "name (GUID)".
std::unique_ptr<Property> create_gpt_type(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                          const std::any&) {
  auto v = drive.get_bytes(item, kind);
  if (!v || v->size() != 16) return nullptr;
  // The 16 stored bytes go to guid_text unchanged. The name lookup then uses that text form.
  std::array<uint8_t, 16> guid{};
  for (size_t i = 0; i < 16; ++i) guid[i] = std::to_integer<uint8_t>((*v)[i]);
  const std::string text = guid_text(guid);
  const auto type_name = gpt_partition_type_name(text);
  return std::make_unique<FixedTextProperty>(
      flags, name_id, sformat("%s (%s)", std::string(type_name ? *type_name : message(msg::m45571)).c_str(), text.c_str()));
}

std::unique_ptr<Property> create_ide_address(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags,
                                             uint32_t name_id, const std::any&) {
  auto v = drive.get_bytes(item, kind);
  if (!v || v->size() < ide_address::kSize) return nullptr;
  const uint32_t port = load_u32(v->data() + ide_address::kPortOffset);
  const uint32_t irq = load_u32(v->data() + ide_address::kIrqOffset);
  const uint32_t channel = load_u32(v->data() + ide_address::kChannelOffset);
  const uint32_t position = load_u32(v->data() + ide_address::kPositionOffset);
  static constexpr const char* kChannels[] = {"Primary", "Secondary", "Tertiary", "Quaternary"};
  static constexpr const char* kPositions[] = {"Master", "Slave"};
  // Channels 0 to 3 and positions 0 to 1 have names. Example: channel 5, position 1 gives "Channel
  // 5 Slave".
  const std::string channel_name = channel < 4 ? kChannels[channel] : sformat("Channel %u", channel);
  const std::string position_name = position < 2 ? kPositions[position] : sformat("Device %u", position);
  const std::string where = channel_name + " " + position_name;
  return std::make_unique<FixedTextProperty>(flags, name_id,
                                             sformat("IO:%X IRQ:%d %s", port, static_cast<int>(irq), where.c_str()));
}

// Powers of two 2^lo ... 2^hi as a value-name table of exponents; the current exponent is always
// listed, so a record outside the usual range still shows its value.
ValueNameTable power_choices(uint32_t lo, uint32_t hi, uint32_t current) {
  // The exponent is capped at 31. Example: lo 9, hi 12, current 16 gives 9, 10, 11, 12 and 16,
  // sorted. When lo > hi the range is empty, but the current exponent is still listed. A current
  // exponent above 31 is not added.
  constexpr uint32_t kMaxExponent = 31;
  hi = std::min(hi, kMaxExponent);
  ValueNameTable table;
  for (uint32_t e = lo; e <= hi; ++e) table.push_back({e, property_size_text(int64_t{1} << e)});
  if (current <= kMaxExponent && find_name(table, current) == nullptr) {
    table.push_back({current, property_size_text(int64_t{1} << current)});
    std::sort(table.begin(), table.end(), [](const ValueName& a, const ValueName& b) { return a.value < b.value; });
  }
  return table;
}

uint32_t floor_log2(uint32_t v) {
  // Example: 4096 gives 12, 520 gives 9, and 0 or 1 give 0.
  uint32_t e = 0;
  while (v > 1) {
    v >>= 1;
    ++e;
  }
  return e;
}

// The drive-control record (20 bytes: exponents t, u, a, s and the attempts R): the transfer sizes
// are chosen among powers of two within the limits the record and the device set.
std::unique_ptr<Property> create_drive_control(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags,
                                               uint32_t name_id, const std::any&) {
  auto record = drive.get_bytes(item, kind);
  // A record shorter than 20 bytes is not shown.
  if (!record || record->size() < 20) return nullptr;
  const uint32_t t = load_u32(record->data() + 0);
  const uint32_t u = load_u32(record->data() + 4);
  const uint32_t a = load_u32(record->data() + 8);
  const uint32_t s = load_u32(record->data() + 12);
  const auto sector_size = drive.get_u32(size_item::kSectorSize, kind::kSize);
  // Without a non-zero sector size, the smallest unit is taken as 2^9 = 512 bytes.
  const uint32_t smallest_unit = sector_size && *sector_size != 0 ? floor_log2(*sector_size) : 9;
  constexpr uint32_t kChoice = prop_type::kStructured | prop_flag::kChoice | prop_flag::kSize;
  // The tables hold exponents, not byte counts. The field at offset 0 is offered between the
  // exponents at offsets 12 and 4. The field at offset 12 is offered between the sector exponent
  // and the field at offset 0. Both tables are built from the values when the list is built.
  const std::vector<PropertyField> fields = {
      {0, 4, kChoice, msg::m46122, power_choices(s, u, t)},
      {12, 4, kChoice, msg::m46105, power_choices(smallest_unit, t, s)},
      {8, 4, kChoice, msg::m46083, power_choices(1, 12, a)},
      {16, 4, prop_type::kInt64, msg::m46104, {}},
  };
  return make_structured(drive, item, kind, flags, name_id, fields);
}

// ---- the base descriptors ----

const ValueNameTable& bus_type_names() {
  // Built once on first use, then shared by every bus-type property.
  static const ValueNameTable table = {
      {0, "Unknown"}, {1, "IDE/ATA"}, {2, "IDE/ATAPI"},    {3, "SCSI"}, {4, "Floppy"}, {5, "USB"},
      {6, "1394"},    {7, "SSA"},     {8, "FibreChannel"}, {9, "RAID"}, {10, "SMART"}, {11, "ABIOS"},
  };
  return table;
}

void register_base(PropertyRegistry& r) {
  using namespace property_creators;
  // Wraps the field list in std::any, so the structured creator can any_cast it back as exactly
  // std::vector<PropertyField>.
  const auto structured_fields = [](std::vector<PropertyField> fields) { return std::any(std::move(fields)); };

  // set_group applies to the register_property calls that follow. Groups order the list, and
  // registrations in the same group keep the order made here.
  r.set_group(0);
  r.register_property(base_item::kTypeCode, kind::kBase, 0x206, msg::m46094, create_drive_type);
  r.register_property(base_item::kName, kind::kBase, 0x006, msg::m46127, plain);
  r.register_property(base_item::kPath, kind::kBase, 0x206, msg::m46132, plain);
  r.register_property(base_item::kDriver, kind::kBase, 0x206, msg::m46095, plain);
  r.register_property(size_item::kSize, kind::kSize, 0x8803, msg::m46155, plain);
  r.register_property(size_item::kSectorSize, kind::kSize, 0xA03, msg::m46153, plain);

  r.set_group(1);
  r.register_property(2, kind::kPart, 0x803, msg::m46136, create_region);
  r.register_property(1, kind::kPart, 0x803, msg::m46137, create_region);
  r.register_property(257, kind::kPart, 0x803, msg::m46161, plain);
  r.register_property(258, kind::kPart, 0x003, msg::m46129, plain);
  r.register_property(3, kind::kPart, 0x203, msg::m46135, plain);
  r.register_property(513, kind::kPart, 0x206, msg::m46138, create_partition_type,
                      TypeNameLookup{&mbr_partition_type_name});
  r.register_property(514, kind::kPart, 0x206, msg::m46138, create_partition_type,
                      TypeNameLookup{&bsd_partition_type_name});
  r.register_property(515, kind::kPart, 0x206, msg::m46138, create_gpt_type);
  r.register_property(516, kind::kPart, 0x206, msg::m49320, plain);
  r.register_property(517, kind::kPart, 0x610, msg::m49321, value_names, ValueNameTable{{1, "MBR"}, {2, "GPT"}, {3, "BSD"}});

  r.set_group(2);
  r.register_property(0, kind::kRaid, 0x803, msg::m46086, plain);
  r.register_property(1, kind::kRaid, 0x410, msg::m46192, value_names,
                      ValueNameTable{{0, std::string(message(msg::m46193))}, {1, std::string(message(msg::m46194))}});

  r.set_group(3);
  r.register_property(2, kind::kBldm, 0x003, msg::m46157, plain);
  r.register_property(1, kind::kBldm, 0x803, msg::m46131, plain);

  r.set_group(30);
  r.register_property(16, kind::kRcfs, 0x010, msg::m46143, structured,
                      structured_fields({
                          {0, 4, 0x203, msg::m46133, {}},
                          {4, 4, 0x203, msg::m46134, {}},
                          {8, 8, 0x803, msg::m46096, {}},
                      }));

  r.set_group(64);
  r.register_property(base_item::kDriveControl, kind::kBase, 0x010, msg::m46093, create_drive_control);
  r.register_property(size_item::kGeometry, kind::kSize, 0x010, msg::m46103, structured,
                      structured_fields({
                          {0, 8, 0x203, msg::m46089, {}},
                          {8, 4, 0x203, msg::m46159, {}},
                          {12, 4, 0x203, msg::m46154, {}},
                          {16, 4, 0xA03, msg::m46153, {}},
                      }));

  r.set_group(100);
  r.register_property(1, kind::kIdnt, 0x010, msg::m46092, structured,
                      structured_fields({
                          {0, 32, 0x205, msg::m46160, {}},
                          {32, 64, 0x205, msg::m46141, {}},
                          {96, 16, 0x205, msg::m46100, {}},
                          {112, 32, 0x205, msg::m46084, {}},
                      }));
  r.register_property(1, kind::kScsi, 0x010, msg::m46152, structured,
                      structured_fields({
                          {0, 1, 0x203, msg::m46140, {}},
                          {1, 1, 0x203, msg::m46139, {}},
                          {2, 1, 0x203, msg::m46158, {}},
                          {3, 1, 0x203, msg::m46120, {}},
                      }));

  r.set_group(110);
  r.register_property(base_item::kBusType, kind::kBase, 0x610, msg::m46085, value_names, bus_type_names());
  r.register_property(1, kind::kIde, 0x206, msg::m46164, create_ide_address);

  // Put back to group 0 so that later register_property calls without their own set_group land in
  // group 0.
  r.set_group(0);
}

// ---- text input ----

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value in `width` bytes: it must fit as an unsigned value or as a sign-extended negative one.
std::optional<std::vector<std::byte>> fit_integer(uint64_t value, size_t width) {
  // Example: width 2 takes 65535 and -5 (stored FB FF) but refuses 70000 and -40000. At width 8,
  // every 64-bit value fits.
  if (width == 0 || width > 8) return std::nullopt;
  if (width < 8) {
    const unsigned bits = static_cast<unsigned>(width * 8);
    const uint64_t max = (uint64_t{1} << bits) - 1;
    const auto as_signed = static_cast<int64_t>(value);
    // A value above the unsigned maximum passes only as a negative number the width can hold, down
    // to -2^(bits-1).
    if (value > max && !(as_signed < 0 && as_signed >= -(int64_t{1} << (bits - 1)))) return std::nullopt;
  }
  return store_le(value, width);
}

std::optional<uint64_t> parse_integer(uint32_t type_word, const std::string& text) {
  // Size-flagged text goes to parse_size. Hex text may start with 0x or 0X; a bare "0x" is passed
  // on whole.
  if ((type_word & prop_flag::kSize) != 0) return parse_size(text, 0, true);
  if ((type_word & prop_flag::kHex) != 0) {
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    return parse_number(digits, 16);
  }
  return parse_number(text, 10);
}

}  // namespace

// ---- errors ----

uint32_t property_error_id(PropertyError error) {
  switch (error) {
    case PropertyError::None:
      return 0;
    case PropertyError::ReadOnly:
      return msg::m46208;
    case PropertyError::InvalidData:
      return msg::m46209;
    case PropertyError::ParentSize:
      return msg::m46210;
  }
  // Values outside the enumerators fall back to the invalid-data message. None maps to 0, which
  // property_error_text turns into an empty string.
  return msg::m46209;
}

std::string property_error_text(PropertyError error) {
  const uint32_t id = property_error_id(error);
  return id == 0 ? std::string() : std::string(message(id));
}

// ---- Property ----

std::string Property::name() const { return std::string(message(name_id_)); }

// The default check and store refuse every edit. Only subclasses that override them are editable.
PropertyError Property::check(std::span<const std::byte>) const { return PropertyError::InvalidData; }

PropertyError Property::store(std::span<const std::byte>) { return PropertyError::InvalidData; }

// ---- PropertyList ----

std::string PropertyList::list_name() const { return std::string(message(name_id_)); }

void PropertyList::append(std::unique_ptr<Property> property) {
  // Null pointers are dropped, so creators can return null for items they cannot show.
  if (property) properties_.push_back(std::move(property));
}

const Property* PropertyList::property(size_t i) const {
  return i < properties_.size() ? properties_[i].get() : nullptr;
}

uint32_t PropertyList::type(size_t i) const {
  const Property* p = property(i);
  return p != nullptr ? p->type_word() : 0;
}

size_t PropertyList::value_size(size_t i) const {
  auto v = value(i);
  return v ? v->size() : 0;
}

std::string PropertyList::name(size_t i) const {
  const Property* p = property(i);
  return p != nullptr ? p->name() : std::string();
}

const ValueNameTable* PropertyList::value_names(size_t i) const {
  const Property* p = property(i);
  return p != nullptr ? p->value_names() : nullptr;
}

// Two-step use: a null buffer only reports the size. A buffer that is too small gives false and
// leaves size unchanged. Example: a 16-byte value and size 8 fail; size 32 copies 16 bytes and
// sets size to 16.
bool PropertyList::get_value(size_t i, void* buffer, size_t& size) const {
  auto v = value(i);
  if (!v) return false;
  if (buffer == nullptr) {
    size = v->size();
    return true;
  }
  if (size < v->size()) return false;
  if (!v->empty()) std::memcpy(buffer, v->data(), v->size());
  size = v->size();
  return true;
}

bool PropertyList::check_value(size_t i, const void* value, size_t size, std::string& error_text) const {
  // A null pointer with size 0 becomes an empty value and is checked like any other.
  const PropertyError e = value == nullptr && size != 0
                              ? PropertyError::InvalidData
                              : check(i, std::span(static_cast<const std::byte*>(value), size));
  if (e == PropertyError::None) return true;
  error_text = property_error_text(e);
  return false;
}

bool PropertyList::set_value(size_t i, const void* value, size_t size, std::string& error_text) {
  const PropertyError e = value == nullptr && size != 0 ? PropertyError::InvalidData
                                                        : set(i, std::span(static_cast<const std::byte*>(value), size));
  if (e == PropertyError::None) return true;
  error_text = property_error_text(e);
  return false;
}

std::optional<std::vector<std::byte>> PropertyList::value(size_t i) const {
  const Property* p = property(i);
  if (p == nullptr) return std::nullopt;
  return p->value();
}

std::string PropertyList::text(size_t i) const {
  const Property* p = property(i);
  if (p == nullptr) return {};
  auto v = p->value();
  if (!v) return {};
  return value_text(*p, *v);
}

Ref<PropertyList> PropertyList::nested(size_t i) const {
  const Property* p = property(i);
  return p != nullptr ? p->nested() : nullptr;
}

// Checked in this order: the index, the read-only flag, then the property's own rules.
PropertyError PropertyList::check(size_t i, std::span<const std::byte> value) const {
  const Property* p = property(i);
  if (p == nullptr) return PropertyError::InvalidData;
  if (p->read_only()) return PropertyError::ReadOnly;
  return p->check(value);
}

PropertyError PropertyList::set(size_t i, std::span<const std::byte> value) {
  if (PropertyError e = check(i, value); e != PropertyError::None) return e;
  // check has already confirmed the index, so the direct access is in range.
  return properties_[i]->store(value);
}

PropertyError PropertyList::set_text(size_t i, std::string_view text) {
  const Property* p = property(i);
  if (p == nullptr) return PropertyError::InvalidData;
  if (p->read_only()) return PropertyError::ReadOnly;
  const auto current = p->value();
  // The current value's size is the width new values must keep. An item without a value has width
  // 0, and each case then picks its own default.
  const size_t width = current ? current->size() : 0;
  // Numbers and booleans parse the trimmed text. The text cases below encode the untrimmed input,
  // so surrounding spaces stay.
  const std::string t = trim(text);
  std::optional<std::vector<std::byte>> v;
  switch (p->value_type()) {
    case prop_type::kBool: {
      std::optional<bool> b;
      if (equals_ignoring_case(t, "Yes") || t == "1") b = true;
      if (equals_ignoring_case(t, "No") || t == "0") b = false;
      if (b) {
        // The current width is kept, with the first byte 1 or 0 and the rest zero. Example: width
        // 4 and "yes" give 01 00 00 00.
        v = std::vector<std::byte>(std::max<size_t>(width, 1), std::byte{0});
        (*v)[0] = std::byte{*b ? uint8_t{1} : uint8_t{0}};
      }
      break;
    }
    case prop_type::kInt32:
    case prop_type::kInt64:
      if (auto n = parse_integer(p->type_word(), t))
        v = fit_integer(*n, width != 0 ? width : (p->value_type() == prop_type::kInt32 ? 4 : 8));
      break;
    case prop_type::kStructured: {
      std::optional<uint64_t> n;
      // Names match without regard to case, and a later entry with the same name wins. Failing a
      // name, the text is read as a decimal number.
      if (const ValueNameTable* table = p->value_names())
        for (const auto& entry : *table)
          if (equals_ignoring_case(entry.name, t)) n = entry.value;
      if (!n) n = parse_number(t, 10);
      if (n) v = fit_integer(*n, width != 0 ? width : 4);
      break;
    }
    case prop_type::kAnsiText: {
      // The text is converted to the ANSI code page set in the settings.
      const std::string bytes = encode_codepage(to_utf16(text), static_cast<uint32_t>(settings().ansi_codepage));
      const auto span = as_bytes(bytes);
      v = std::vector<std::byte>(span.begin(), span.end());
      break;
    }
    case prop_type::kText16:
      v = encode_text(text);
      break;
    default:
      break;
  }
  // Text that cannot be parsed or fitted is refused before anything reaches the drive.
  if (!v) return PropertyError::InvalidData;
  return set(i, *v);
}

// ---- registry ----

PropertyRegistry::PropertyRegistry() : descriptors_(std::make_shared<const std::vector<PropertyDescriptor>>()) {
  // The base set is registered during construction, so the registry is never empty once it exists.
  register_base(*this);
}

PropertyRegistry& PropertyRegistry::instance() {
  // A function-local static, so construction, including register_base, happens once and is
  // thread-safe.
  static PropertyRegistry registry;
  return registry;
}

void PropertyRegistry::set_group(uint32_t group) {
  std::lock_guard lock(mutex_);
  group_ = group;
}

bool PropertyRegistry::register_property(uint32_t item, uint32_t kind, uint32_t type_word, uint32_t name_id,
                                         PropertyCreator creator, std::any extra) {
  std::lock_guard lock(mutex_);
  return insert(group_, item, kind, type_word, name_id, std::move(creator), std::move(extra));
}

bool PropertyRegistry::register_in_group(uint32_t group, uint32_t item, uint32_t kind, uint32_t type_word,
                                         uint32_t name_id, PropertyCreator creator, std::any extra) {
  std::lock_guard lock(mutex_);
  return insert(group, item, kind, type_word, name_id, std::move(creator), std::move(extra));
}

bool PropertyRegistry::insert(uint32_t group, uint32_t item, uint32_t kind, uint32_t type_word, uint32_t name_id,
                              PropertyCreator creator, std::any extra) {
  // Callers hold mutex_. Duplicates by item and kind are refused whatever the group. The list is
  // copied and replaced rather than changed in place, so snapshots taken by build never change
  // under it.
  if (!creator) return false;
  const auto& current = *descriptors_;
  for (const auto& d : current)
    if (d.item == item && d.kind == kind) return false;
  auto next = std::make_shared<std::vector<PropertyDescriptor>>(current);
  // upper_bound puts the new entry after every entry of its group. Example: groups 0, 0, 1, 2 and
  // a new group 1 entry give 0, 0, 1, 1(new), 2.
  const auto at = std::upper_bound(next->begin(), next->end(), group,
                                   [](uint32_t g, const PropertyDescriptor& d) { return g < d.group; });
  next->insert(at, PropertyDescriptor{group, item, kind, type_word, name_id, std::move(creator), std::move(extra)});
  descriptors_ = std::move(next);
  return true;
}

std::vector<PropertyDescriptor> PropertyRegistry::descriptors() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can keep it after later registrations.
  return *descriptors_;
}

std::optional<PropertyDescriptor> PropertyRegistry::find(uint32_t item, uint32_t kind) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : *descriptors_)
    if (d.item == item && d.kind == kind) return d;
  return std::nullopt;
}

Ref<PropertyList> PropertyRegistry::build(Drive& drive) const {
  // The lock is held only to take the snapshot. Creators run outside it, so they may use the
  // registry themselves.
  std::shared_ptr<const std::vector<PropertyDescriptor>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = descriptors_;
  }
  auto list = make_ref<PropertyList>(msg::m46081);
  // Item (1,'CTRL') marks a drive that accepts changes.
  const bool accepts_changes = drive.has_item(1, kind::kCtrl);
  const bool debug = debug_mode();
  for (const auto& d : *snapshot) {
    if (!drive.has_item(d.item, d.kind)) continue;
    uint32_t flags = d.type_word;
    // Outside debug mode a drive without (1,'CTRL') accepts no changes, and debug-only properties stay
    // fixed; debug mode lifts both.
    if (!debug && (!accepts_changes || (flags & prop_flag::kDebugEditable) != 0)) flags |= prop_flag::kReadOnly;
    // A creator that returns null adds nothing, because append drops null.
    list->append(d.creator(drive, d.item, d.kind, flags, d.name_id, d.extra));
  }
  return list;
}

Ref<PropertyList> build_properties(Drive& drive) { return PropertyRegistry::instance().build(drive); }

// ---- creators ----

namespace property_creators {

std::unique_ptr<Property> plain(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                const std::any& extra) {
  auto v = drive.get_bytes(item, kind);
  const uint32_t type = flags & prop_type::kMask;
  if (!v || !plain_value_ok(type, *v)) return nullptr;
  std::optional<ValueNameTable> names;
  if (const auto* table = std::any_cast<ValueNameTable>(&extra)) names = *table;
  return std::make_unique<ItemProperty>(share(drive), item, kind, flags, name_id, std::move(names));
}

std::unique_ptr<Property> value_names(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                      const std::any& extra) {
  const auto* table = std::any_cast<ValueNameTable>(&extra);
  auto v = drive.get_bytes(item, kind);
  if (table == nullptr || !v || v->empty() || v->size() > 8) return nullptr;
  return std::make_unique<ItemProperty>(share(drive), item, kind, flags, name_id, *table);
}

std::unique_ptr<Property> structured(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                     const std::any& extra) {
  const auto* fields = std::any_cast<std::vector<PropertyField>>(&extra);
  if (fields == nullptr) return nullptr;
  return make_structured(drive, item, kind, flags, name_id, *fields);
}

}  // namespace property_creators

// ---- region edits ----

Ref<Drive> find_single_parent(const Drive& drive) {
  const auto parents = get_indices(drive, drva_item::kParents);
  // Only a drive with exactly one parent gets a parent. Zero or several parents give null, and
  // region edits are then unbounded.
  if (!parents || parents->size() != 1) return nullptr;
  Ref<DriveTree> tree = DriveTree::of(drive);
  if (!tree) return nullptr;
  return tree->get(static_cast<int32_t>((*parents)[0]));
}

// ---- text forms ----

std::string property_size_text(int64_t value) {
  static constexpr const char* kUnits[] = {"b", "Kb", "Mb", "Gb", "Tb"};
  int unit = 0;
  // Divides by 1024 while the value is above 32767, up to Tb. Example: 40000 gives "39 Kb"; -1
  // stays "-1 b".
  while (unit < 4 && (value > 32767 || value < INT32_MIN)) {
    value /= 1024;
    ++unit;
  }
  return sformat("%lld %s", static_cast<long long>(value), kUnits[unit]);
}

std::string property_text(uint32_t type_word, std::span<const std::byte> value) {
  switch (type_word & prop_type::kMask) {
    case prop_type::kBool:
      // Any non-zero byte reads as Yes; an empty value reads as No.
      return std::any_of(value.begin(), value.end(), [](std::byte b) { return b != std::byte{0}; }) ? "Yes" : "No";
    case prop_type::kInt32:
    case prop_type::kInt64:
      return integer_text(type_word, value);
    case prop_type::kAnsiText:
      return to_utf8(decode_ansi(cut_at_nul(value)));
    case prop_type::kText16:
      return to_utf8(decode_text16(value));
    case prop_type::kDateTime:
      return date_time_text(value);
    default:
      return sformat("Unknown property type: 0x%x", type_word);
  }
}

// ---- dump ----

void visit_property_lines(const PropertyList& list, const std::function<void(const std::string&)>& emit, int indent) {
  constexpr int kMaxIndent = 2047;
  if (indent < 0) indent = 0;
  // Indents past 2047 stop the walk, which also bounds how deep nested lists can go. Negative
  // indents start at 0.
  if (indent > kMaxIndent) return;
  for (size_t i = 0; i < list.count(); ++i) {
    const Property* p = list.property(i);
    auto v = p->value();
    // Properties whose value cannot be read are left out of the dump.
    if (!v) continue;
    // Lines are marked '+' for a nested list, '*' for read-only and '#' for editable. Nested lines
    // are indented two more spaces.
    const char marker = p->value_type() == prop_type::kList ? '+' : p->read_only() ? '*' : '#';
    std::string line(static_cast<size_t>(indent), ' ');
    line += sformat("%c %s [%d bytes]: ", marker, p->name().c_str(), static_cast<int>(v->size()));
    if (p->value_type() == prop_type::kList) {
      emit(line);
      if (Ref<PropertyList> nested = p->nested()) visit_property_lines(*nested, emit, indent + 2);
      continue;
    }
    line += value_text(*p, *v);
    emit(line);
  }
}

void dump_properties(const PropertyList& list, uint32_t flags, int indent) {
  // Each line goes to the event log with the caller's flags.
  visit_property_lines(list, [flags](const std::string& line) { log_event(flags, "%s", line.c_str()); }, indent);
}

}  // namespace quorvan
