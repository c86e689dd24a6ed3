// The Drive: every storage object of the system (physical drive, partition, logical disk, image file,
// region of another drive, volume set) is a reference-counted `Drive` that carries tagged data items
// (storage/items.h) and hands out readers (storage/reader.h).
//
// Items. Keyed by (item number, kind). The drive class publishes its items through 'DESC' descriptors
// (item 0: the count, items 1 ... N: 12-byte descriptors). Fixed rules:
//   set_item refuses (1,'BASE') flags, (3,'BASE') factory and (1,'SIZE') size;
//   update_item accepts a new (1,'SIZE') only when it is positive and larger than the current size, and
//   passes a new (16,'BASE') drive-control record to both cached readers first (any may refuse);
//   other items go to the store.
// A new drive holds (1,'BASE') flags, (2,'BASE') type code, (32,'BASE') display name (when not empty)
// and (1,'SIZE') = -1; (3,'BASE') is answered from the factory.
//
// Readers. `reader(ReadOnly)` / `reader(Writable)` (query codes 16 / 17) create the reader with the
// drive's factory on first request and cache it; `reader(Reopen)` (18) releases both cached readers and
// makes a fresh one (writable when a writable reader existed, else read-only); when a reader existed
// but none can be made, the drive's size becomes -1. Each reader that is made is attached
// (`attach_reader`): the first time (drive flag 0x2 clear) the drive takes over the reader's own items
// and sets flag 0x2; each time it takes the reader's size.
//
// Lifetime rules.
// - The drive lives while anyone holds a reference: the drive tree, readers, file systems, views.
// - Every reader holds a reference to its drive; the drive holds its cached readers. A drive whose count
//   is about to fall to the references its cached readers hold drops those readers first, so the last
//   outside `Ref<Drive>` going away frees the drive and its readers. A reader someone else still holds
//   stays alive and keeps the drive alive until it goes.
//
// Thread rules.
// - Item operations and reader requests may come from any thread; each single item operation takes the
//   drive's object lock. Reader creation is serialised by a separate creation lock, so a slow open does
//   not block item access.
// - The drive never calls into a reader while holding its object lock (readers call back into the drive
//   under their transfer lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fourcc.h"
#include "storage/items.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan {

// Drive classes (low 16 bits of the type code).
namespace drive_class {
inline constexpr uint16_t kDevice = 0;
inline constexpr uint16_t kOsFile = 1;
inline constexpr uint16_t kPhysicalDrive = 16;
inline constexpr uint16_t kMountPoint = 17;
inline constexpr uint16_t kPartition = 32;
inline constexpr uint16_t kVolumeSet = 33;
inline constexpr uint16_t kMirror = 34;
inline constexpr uint16_t kStripeSet = 35;
inline constexpr uint16_t kRaid5 = 36;
}  // namespace drive_class

// Device kinds (high 16 bits of the type code).
namespace device_kind {
inline constexpr uint16_t kDisk = 0;
inline constexpr uint16_t kWorm = 1;
inline constexpr uint16_t kCdrom = 2;
inline constexpr uint16_t kOptical = 3;
inline constexpr uint16_t kChanger = 4;
inline constexpr uint16_t kFloppy = 5;
inline constexpr uint16_t kRamDisk = 6;
inline constexpr uint16_t kLdmPartition = 16;
inline constexpr uint16_t kLdmComponent = 17;
inline constexpr uint16_t kLdmVolume = 18;
inline constexpr uint16_t kUnknown = 0xFFFF;
}  // namespace device_kind

constexpr uint32_t make_type_code(uint16_t drive_class, uint16_t device_kind) {
  return static_cast<uint32_t>(drive_class) | (static_cast<uint32_t>(device_kind) << 16);
}

// Drive flags (item 1 of 'BASE').
namespace drive_flag {
inline constexpr uint32_t kNoAutoOpen = 0x1;   // removable media: not opened automatically
inline constexpr uint32_t kItemsTaken = 0x2;   // has taken over its first reader's items
inline constexpr uint32_t kDependent = 0x100;  // removed together with its last parent
inline constexpr uint32_t kLogicalDisk = 0x200;
inline constexpr uint32_t kMergeable = 0x400;  // may be merged into an equal drive
inline constexpr uint32_t kUnique = 0x800;     // an equal drive is not added twice
inline constexpr uint32_t kEnumerated = 0x40000;
}  // namespace drive_flag

// Which reader `Drive::reader` returns; the values are the query codes.
enum class ReaderKind : uint32_t { ReadOnly = 16, Writable = 17, Reopen = 18 };

// (drive, writable) -> a valid reader, or null when none can be made.
using ReaderFactory = std::function<Ref<Reader>(Drive& drive, bool writable)>;

class Drive : public Object, public ItemSource {
 public:
  // Created with its flags, reader factory (may be empty: no readers), type code and display name.
  Drive(uint32_t flags, ReaderFactory factory, uint32_t type_code, std::u16string_view display_name);
  Drive(uint32_t flags, ReaderFactory factory, uint32_t type_code, std::string_view display_name_utf8);

  // 1, 2: the drive; 16, 17, 18: the reader as `reader()` gives it; else null.
  Ref<Object> query(uint32_t code) override;

  // ---- items ----
  bool get_item(uint32_t item, uint32_t kind, void* buffer, size_t& size) const override;
  bool update_item(uint32_t item, uint32_t kind, const void* value, size_t size);
  bool set_item(uint32_t item, uint32_t kind, const void* value, size_t size, uint32_t flags = 0);
  bool remove_item(uint32_t item, uint32_t kind);
  // Walks the descriptors of `from` and copies each described item `from` holds (through set_item,
  // with the descriptor's attribute word as flags; refused items are skipped). An item present here is
  // replaced only with `replace`. A copied item that this drive does not describe yet gets the
  // descriptor too. Returns the number of items copied.
  size_t copy_items(const Drive& from, bool replace);

  // Typed setters over set_item (same refusals).
  bool set_bytes(uint32_t item, uint32_t kind, std::span<const std::byte> value, uint32_t flags = 0);
  bool set_u32(uint32_t item, uint32_t kind, uint32_t value, uint32_t flags = 0);
  bool set_u64(uint32_t item, uint32_t kind, uint64_t value, uint32_t flags = 0);
  bool set_text(uint32_t item, uint32_t kind, std::string_view utf8, uint32_t flags = 0);
  bool set_text16(uint32_t item, uint32_t kind, std::u16string_view text, uint32_t flags = 0);

  // Descriptors: 'DESC' items 1, 2, ... up to the first missing one (malformed ones end the walk).
  std::vector<ItemDescriptor> descriptors() const;
  // Replaces the descriptor list (item 0 and 1 ... N; stale higher ones are removed).
  void set_descriptors(std::span<const ItemDescriptor> list);
  // Appends a descriptor unless one for (item, kind) exists. True when appended.
  bool add_descriptor(const ItemDescriptor& d);

  // Shorthands for the base items.
  uint32_t flags() const;
  void set_flags(uint32_t flags);  // the update_item path of (1,'BASE')
  uint32_t type_code() const;
  uint16_t drive_class() const { return static_cast<uint16_t>(type_code() & 0xFFFF); }
  uint16_t device_kind() const { return static_cast<uint16_t>(type_code() >> 16); }
  std::string display_name() const;  // UTF-8; empty when absent
  std::string path() const;          // item 33 of 'BASE', UTF-8; empty when absent
  int64_t size() const;              // item 1 of 'SIZE'; -1 when absent or unknown

  // ---- readers ----
  // The reader of that kind (see the header comment); null when none can be made.
  Ref<Reader> reader(ReaderKind kind);
  // query codes 16, 17, 18 as readers; null for other codes.
  Ref<Reader> query_reader(uint32_t code);
  // The cached reader, without creating one.
  Ref<Reader> cached_reader(bool writable) const;
  // Called when a reader was made (null: none could be made): takes over the reader's items the first
  // time and sets the drive's size from the reader (-1 without one).
  void attach_reader(Reader* reader);
  // Releases both cached readers.
  void drop_readers();
  const ReaderFactory& reader_factory() const { return factory_; }

 protected:
  ~Drive() override;
  uint32_t dependent_references() const override;
  void drop_dependents() override { drop_readers(); }

  // Writes the size item directly, without the raise rule (for attach and reopen).
  void store_size(int64_t size);

 private:
  Ref<Reader> make_reader(bool writable);
  bool pass_drive_control(const void* value, size_t size);

  ReaderFactory factory_;
  ItemStore items_;           // guarded by the object lock
  Ref<Reader> cached_[2];     // [0] read-only, [1] writable; guarded by the object lock
  std::mutex creation_mutex_;  // serialises reader creation and reopen
};

}  // namespace quorvan
