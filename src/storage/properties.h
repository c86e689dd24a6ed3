// Drive properties: named, typed views of a drive's tagged items, for the property pane and for the
// drive-information dump of the event log.
//
// The process-wide `PropertyRegistry` decides which items are shown, under which name, in which order
// and with which format. It holds descriptors (group, item, kind, type word, name id, creator, extra)
// ordered by group; the base descriptors of the storage layer are registered on first use, and other
// subsystems (file systems) add their own with `register_property`. `build(drive)` walks the
// descriptors and lets each creator turn an item the drive holds into a `Property`; the result is a
// `PropertyList` (reference-counted, storage/object.h). Structured items become nested lists.
//
// Type words: the low byte is the value type (`prop_type`), the upper bits are flags (`prop_flag`).
// When a list is built a property becomes read-only (0x200 added) when the drive has no item
// (1,'CTRL') (the drive accepts no changes), or when debug mode is off and the descriptor carries
// 0x8000 (editable only in debug mode). Nested fields inherit the read-only bit of their list.
//
// Values are the item bytes (little-endian integers, UTF-16LE or ANSI texts); a property reads its
// drive's item each time it is asked, so a list shows edits made after it was built. Edits are checked
// (`check_value`) and written back through the drive's `update_item` (`set_value`); refusals carry one
// of three texts: "Can't modify read-only data", "Invalid data to set", "Please enter value, which fit
// into parent's size".
//
// Thread rules.
// - The registry is filled on first use (thread-safe) and may be extended from any thread; every
//   operation takes its lock, and `build` works on a snapshot, so creators run without it.
// - A `PropertyList` is filled by `build` before anyone else sees it and is not changed afterwards:
//   reading it from several threads is safe. Reads and edits of values go through the drive, whose
//   item operations take the drive's lock (storage/drive.h).
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/drive.h"
#include "storage/object.h"

namespace quorvan {

// Value types (low byte of a type word).
namespace prop_type {
inline constexpr uint32_t kBool = 1;           // any non-zero byte is true: "Yes" / "No"
inline constexpr uint32_t kInt32 = 2;          // "%d", hexadecimal or size text by flags
inline constexpr uint32_t kInt64 = 3;          // as kInt32
inline constexpr uint32_t kAnsiText = 5;       // text in the ANSI code page
inline constexpr uint32_t kText16 = 6;         // UTF-16LE text
inline constexpr uint32_t kDateTime = 7;       // 64-bit count of 100 ns units since 1601 (core/datetime.h)
inline constexpr uint32_t kStructured = 0x10;  // descriptor: a creator builds a nested list or looks
                                               // the value up in a value-name table
inline constexpr uint32_t kList = 0x11;        // nested list
inline constexpr uint32_t kMask = 0xFF;
}  // namespace prop_type

// Flags (upper bits of a type word).
namespace prop_flag {
inline constexpr uint32_t kReadOnly = 0x200;
inline constexpr uint32_t kChoice = 0x400;          // chosen from a list (value names, powers of two)
inline constexpr uint32_t kSize = 0x800;            // shown as a size
inline constexpr uint32_t kHex = 0x1000;            // shown in hexadecimal
inline constexpr uint32_t kDebugEditable = 0x8000;  // editable only in debug mode
}  // namespace prop_flag

// One entry of a value-name table.
struct ValueName {
  uint32_t value = 0;
  std::string name;  // UTF-8
};
using ValueNameTable = std::vector<ValueName>;

// Why an edit was refused.
enum class PropertyError {
  None,
  ReadOnly,     // "Can't modify read-only data" (46208)
  InvalidData,  // "Invalid data to set" (46209): wrong index, value that does not parse, drive refused
  ParentSize,   // "Please enter value, which fit into parent's size" (46210)
};
// The message id of an error (0 for None) and its text (empty for None).
uint32_t property_error_id(PropertyError error);
std::string property_error_text(PropertyError error);

class PropertyList;

// One property. Creators return subclasses; the storage layer's own are in properties.cpp, and other
// subsystems may derive their own.
class Property {
 public:
  Property(uint32_t type_word, uint32_t name_id) : type_word_(type_word), name_id_(name_id) {}
  virtual ~Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  uint32_t type_word() const { return type_word_; }
  uint32_t value_type() const { return type_word_ & prop_type::kMask; }
  bool read_only() const { return (type_word_ & prop_flag::kReadOnly) != 0; }
  uint32_t name_id() const { return name_id_; }
  // The catalogue text of the name id.
  virtual std::string name() const;

  // The current value; nullopt when it cannot be read (the item is gone).
  virtual std::optional<std::vector<std::byte>> value() const = 0;
  // The value-name table, or null.
  virtual const ValueNameTable* value_names() const { return nullptr; }
  // The nested list of a kList property, or null.
  virtual Ref<PropertyList> nested() const { return nullptr; }

  // Tests a new value (the read-only bit is tested by the list). The default refuses everything.
  virtual PropertyError check(std::span<const std::byte> value) const;
  // Writes a value that passed `check`. The default refuses everything.
  virtual PropertyError store(std::span<const std::byte> value);

  // Adds flags to the type word (the read-only bit when a list is built).
  void add_flags(uint32_t flags) { type_word_ |= flags & ~prop_type::kMask; }

 private:
  uint32_t type_word_;
  uint32_t name_id_;
};

class PropertyList : public Object {
 public:
  // `name_id`: 46081 "Drive" for a drive's root list; the descriptor's name for a nested list.
  explicit PropertyList(uint32_t name_id) : name_id_(name_id) {}

  uint32_t name_id() const { return name_id_; }
  std::string list_name() const;
  // Appends a property (used while the list is built). Null is ignored.
  void append(std::unique_ptr<Property> property);

  // ---- the named operations ----
  size_t count() const { return properties_.size(); }
  // The type word; 0 when `i` is out of range.
  uint32_t type(size_t i) const;
  // The size of the value in bytes; 0 when it cannot be read.
  size_t value_size(size_t i) const;
  // The name; empty when `i` is out of range.
  std::string name(size_t i) const;
  // The value-name table, or null.
  const ValueNameTable* value_names(size_t i) const;
  // The {pointer, size} protocol: a null buffer stores the value's size and returns true; a buffer
  // smaller than the value gives false and is left alone; otherwise the value is copied.
  bool get_value(size_t i, void* buffer, size_t& size) const;
  // On refusal `error_text` receives the text of the error.
  bool check_value(size_t i, const void* value, size_t size, std::string& error_text) const;
  bool set_value(size_t i, const void* value, size_t size, std::string& error_text);

  // ---- typed access ----
  const Property* property(size_t i) const;
  std::optional<std::vector<std::byte>> value(size_t i) const;
  // The text form of the value (see property_text); empty when the value cannot be read or the
  // property is a nested list.
  std::string text(size_t i) const;
  Ref<PropertyList> nested(size_t i) const;
  PropertyError check(size_t i, std::span<const std::byte> value) const;
  PropertyError set(size_t i, std::span<const std::byte> value);
  // Parses text typed by a user and sets it: "Yes"/"No" (or 1/0) for booleans; a value name for
  // properties with a table; sizes ("2 mb", decimal by default) for size integers; "0x.." or plain
  // hexadecimal for hexadecimal integers; decimal for other integers; texts as they are.
  PropertyError set_text(size_t i, std::string_view text);

 protected:
  ~PropertyList() override = default;

 private:
  uint32_t name_id_;
  std::vector<std::unique_ptr<Property>> properties_;
};

// (drive, item, kind, flags, name id, extra) -> a property, or null when the value is empty or
// invalid. `flags` is the descriptor's type word with the read-only bit already decided.
using PropertyCreator = std::function<std::unique_ptr<Property>(
    Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id, const std::any& extra)>;

struct PropertyDescriptor {
  uint32_t group = 0;
  uint32_t item = 0;
  uint32_t kind = 0;
  uint32_t type_word = 0;
  uint32_t name_id = 0;
  PropertyCreator creator;
  std::any extra;  // creator-specific: a ValueNameTable, a field list ...
};

class PropertyRegistry {
 public:
  // The process-wide registry, holding the base descriptors from its first use on.
  static PropertyRegistry& instance();

  // The group of the following `register_property` calls (0 at start).
  void set_group(uint32_t group);
  // Adds a descriptor after all descriptors of the current group. False without a creator or when
  // (item, kind) is registered already (the first registration stays).
  bool register_property(uint32_t item, uint32_t kind, uint32_t type_word, uint32_t name_id, PropertyCreator creator,
                         std::any extra = {});
  // The same with an explicit group, in one step (for subsystems registering from several threads).
  bool register_in_group(uint32_t group, uint32_t item, uint32_t kind, uint32_t type_word, uint32_t name_id,
                         PropertyCreator creator, std::any extra = {});

  std::vector<PropertyDescriptor> descriptors() const;
  std::optional<PropertyDescriptor> find(uint32_t item, uint32_t kind) const;

  // The drive's list, named 46081: for each descriptor whose item the drive holds, the property its
  // creator makes (with the read-only rule above).
  Ref<PropertyList> build(Drive& drive) const;

 private:
  PropertyRegistry();
  bool insert(uint32_t group, uint32_t item, uint32_t kind, uint32_t type_word, uint32_t name_id,
              PropertyCreator creator, std::any extra);

  mutable std::mutex mutex_;
  uint32_t group_ = 0;
  // Copy-on-write: `build` takes the current snapshot and works without the lock.
  std::shared_ptr<const std::vector<PropertyDescriptor>> descriptors_;
};

// Shorthand for PropertyRegistry::instance().build(drive).
Ref<PropertyList> build_properties(Drive& drive);

// ---- creators and fields for other subsystems ----

// A field of a structured item, shown as one property of its nested list.
struct PropertyField {
  uint32_t offset = 0;  // byte offset in the item
  uint32_t width = 0;   // byte width
  uint32_t type_word = 0;
  uint32_t name_id = 0;
  ValueNameTable names;  // for value-name fields (type kStructured)
};

namespace property_creators {
// The item as it is, with the descriptor's type word; edits go to update_item. A kStructured
// descriptor gets the ValueNameTable in `extra` (when there is one).
std::unique_ptr<Property> plain(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                const std::any& extra);
// A value looked up in the ValueNameTable given as `extra`.
std::unique_ptr<Property> value_names(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                      const std::any& extra);
// A nested list of the fields (`extra` holds a std::vector<PropertyField>). Fields that do not lie
// wholly inside the item are left out, and so are text fields that are empty; with no field left the
// creator returns null. Editing a field writes the whole item back through update_item.
std::unique_ptr<Property> structured(Drive& drive, uint32_t item, uint32_t kind, uint32_t flags, uint32_t name_id,
                                     const std::any& extra);
}  // namespace property_creators

// ---- region edits ----

// The parent of a drive that names exactly one parent (item 16 of 'DRVA') in a live drive tree (the
// tree handle, item 1 of 'DRVA'); null otherwise. Edits of a region's offset and size must keep the
// region inside this parent; a region without one is not limited.
Ref<Drive> find_single_parent(const Drive& drive);

// ---- text forms ----

// The size text: "%d %s" with b, Kb, Mb, Gb, Tb; the value is divided by 1024 while it is above 32767
// (or below the 32-bit range), at most four times. 3 << 30 gives "3072 Mb".
std::string property_size_text(int64_t value);
// The text form of a value of this type word (without the nested-list and value-name cases):
// "Yes"/"No"; integers in decimal, "0x%x" or size text; texts; "%d.%d.%d %d:%d:%d" for date-times;
// "Unknown property type: 0x%x" for other types.
std::string property_text(uint32_t type_word, std::span<const std::byte> value);

// The IDE address item (1,'IDE '): 16 bytes, four 32-bit fields.
namespace ide_address {
inline constexpr size_t kSize = 16;
inline constexpr size_t kPortOffset = 0;       // I/O port base
inline constexpr size_t kIrqOffset = 4;        // interrupt line
inline constexpr size_t kChannelOffset = 8;    // 0 primary, 1 secondary, 2 tertiary, 3 quaternary
inline constexpr size_t kPositionOffset = 12;  // 0 master, 1 slave
}  // namespace ide_address

// ---- text dump ----

// Posts the list to the event log with `flags`, one line per property, starting `indent` blanks in:
// "%c %s [%d bytes]: " with "+" for a nested list (whose properties follow, 2 blanks further in), "*"
// for a read-only property and "#" otherwise, then the value's text. Properties whose value cannot be
// read are skipped; lists deeper than 2047 blanks are not dumped.
void dump_properties(const PropertyList& list, uint32_t flags, int indent = 0);
// The same lines handed to a function instead of the event log.
void visit_property_lines(const PropertyList& list, const std::function<void(const std::string&)>& emit,
                          int indent = 0);

}  // namespace quorvan
