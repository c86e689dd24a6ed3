// Tagged data items: the values a drive (and a reader) keeps about itself, keyed by (item number, kind).
//
// An item's value is a byte string. Integers are stored little-endian at their natural width; texts
// (display name, path ...) are stored as UTF-16LE without a terminator (getters also accept a stored
// terminator and drop it). Kinds are four-character tags, see storage/fourcc.h.
//
// The {pointer, size} protocol of `get_item`:
//   buffer == nullptr   stores the value's size into `size`; true when the item exists;
//   buffer != nullptr   false when `size` is smaller than the value, leaving buffer and size alone;
//                       otherwise copies the value, stores its size and returns true.
// The typed getters of `ItemSource` sit on top of it and return nullopt when the item is absent or
// has the wrong size.
//
// Thread rules: `ItemStore` has no lock of its own; its owner (Drive, Reader) guards it with its object
// lock, so every single item operation of a drive or reader is safe from any thread. A sequence of
// operations is not atomic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

// The items of kind 'BASE' with a meaning of their own.
namespace base_item {
inline constexpr uint32_t kFlags = 1;         // 32-bit drive flags (read-only through set_item)
inline constexpr uint32_t kTypeCode = 2;      // 32-bit: low 16 bits drive class, high 16 bits device kind
inline constexpr uint32_t kFactory = 3;       // the reader factory (present when the drive has one)
inline constexpr uint32_t kBusType = 4;       // 32-bit bus type of a sector device
inline constexpr uint32_t kDriveControl = 16;  // 20-byte drive-control record of a sector device
inline constexpr uint32_t kName = 32;         // display name, UTF-16
inline constexpr uint32_t kPath = 33;         // operating-system path of the device or file, UTF-16
inline constexpr uint32_t kDriver = 34;       // driver name, UTF-16
}  // namespace base_item

// The items of kind 'SIZE'.
namespace size_item {
inline constexpr uint32_t kSize = 1;        // signed 64-bit size in bytes, -1 when unknown
inline constexpr uint32_t kSectorSize = 2;  // 32-bit sector size
inline constexpr uint32_t kGeometry = 3;    // 20 bytes: cylinders (64), tracks, sectors, bytes per sector
}  // namespace size_item

// A 'DESC' descriptor (items 1 ... N of kind 'DESC'; item 0 holds the 32-bit count N): names one item a
// drive publishes and its attribute word (passed on as the flags of set_item when the item is copied).
struct ItemDescriptor {
  static constexpr size_t kEncodedSize = 12;
  uint32_t item = 0;
  uint32_t kind = 0;
  uint32_t attributes = 0;

  std::array<std::byte, kEncodedSize> encode() const;
  // nullopt unless exactly 12 bytes.
  static std::optional<ItemDescriptor> decode(std::span<const std::byte> bytes);
  friend bool operator==(const ItemDescriptor&, const ItemDescriptor&) = default;
};

struct ItemEntry {
  uint32_t flags = 0;  // the flags given to set_item (the descriptor attribute word when copied)
  uint32_t item = 0;
  uint32_t kind = 0;
  std::vector<std::byte> value;
};

// The store: entries in the order they were first set. Not locked (see above).
class ItemStore {
 public:
  const ItemEntry* find(uint32_t item, uint32_t kind) const;
  // Stores or replaces a value; a replaced entry keeps its place.
  void set(uint32_t item, uint32_t kind, std::span<const std::byte> value, uint32_t flags);
  bool remove(uint32_t item, uint32_t kind);
  // The {pointer, size} protocol described above.
  bool get(uint32_t item, uint32_t kind, void* buffer, size_t& size) const;
  const std::vector<ItemEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<ItemEntry> entries_;
};

// Encoding helpers for item values.
std::vector<std::byte> encode_u32(uint32_t v);
std::vector<std::byte> encode_u64(uint64_t v);
std::vector<std::byte> encode_text16(std::u16string_view text);  // UTF-16LE, no terminator
std::vector<std::byte> encode_text(std::string_view utf8);        // UTF-8 in, UTF-16LE stored
uint32_t load_u32(const std::byte* p);                             // little-endian
uint64_t load_u64(const std::byte* p);
void store_u32(std::byte* p, uint32_t v);
void store_u64(std::byte* p, uint64_t v);

// The read side of items, shared by drives and readers.
class ItemSource {
 public:
  virtual ~ItemSource() = default;

  // The {pointer, size} protocol described above.
  virtual bool get_item(uint32_t item, uint32_t kind, void* buffer, size_t& size) const = 0;

  bool has_item(uint32_t item, uint32_t kind) const;
  std::optional<std::vector<std::byte>> get_bytes(uint32_t item, uint32_t kind) const;
  // Fixed-width values: nullopt unless the item exists with exactly that width.
  std::optional<uint32_t> get_u32(uint32_t item, uint32_t kind) const;
  std::optional<uint64_t> get_u64(uint32_t item, uint32_t kind) const;
  std::optional<int64_t> get_i64(uint32_t item, uint32_t kind) const;
  // Texts stored as UTF-16: as stored, or converted to UTF-8. nullopt when absent or of odd size.
  std::optional<std::u16string> get_text16(uint32_t item, uint32_t kind) const;
  std::optional<std::string> get_text(uint32_t item, uint32_t kind) const;

 private:
  // Fills `out` when the item exists with exactly its size.
  bool get_exact(uint32_t item, uint32_t kind, std::span<std::byte> out) const;
};

}  // namespace quorvan
