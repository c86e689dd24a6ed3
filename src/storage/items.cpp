/*
 * Implements the little-endian encoding of item values and both sides of the {pointer, size}
 * protocol. ItemStore keeps its entries in a vector and finds them by a linear search on (item,
 * kind). ItemSource builds its typed getters on a subclass's get_item. Each getter first asks for
 * the size with a null buffer, then fetches into a buffer of exactly that size, so a value that
 * changes in between is caught by the second call.
 */
#include "storage/items.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace quorvan {

// Example: bytes 78 56 34 12 give 0x12345678, whatever the host's byte order.
uint32_t load_u32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t load_u64(const std::byte* p) {
  return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}

void store_u32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

void store_u64(std::byte* p, uint64_t v) {
  store_u32(p, static_cast<uint32_t>(v));
  store_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::vector<std::byte> encode_u32(uint32_t v) {
  std::vector<std::byte> out(4);
  store_u32(out.data(), v);
  return out;
}

std::vector<std::byte> encode_u64(uint64_t v) {
  std::vector<std::byte> out(8);
  store_u64(out.data(), v);
  return out;
}

// Each UTF-16 code unit becomes two bytes, low byte first, so u"AB" gives 41 00 42 00.
std::vector<std::byte> encode_text16(std::u16string_view text) {
  std::vector<std::byte> out(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<std::byte>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
  }
  return out;
}

std::vector<std::byte> encode_text(std::string_view utf8) { return encode_text16(to_utf16(utf8)); }

std::array<std::byte, ItemDescriptor::kEncodedSize> ItemDescriptor::encode() const {
  std::array<std::byte, kEncodedSize> out{};
  store_u32(out.data(), item);
  store_u32(out.data() + 4, kind);
  store_u32(out.data() + 8, attributes);
  return out;
}

std::optional<ItemDescriptor> ItemDescriptor::decode(std::span<const std::byte> bytes) {
  if (bytes.size() != kEncodedSize) return std::nullopt;
  return ItemDescriptor{load_u32(bytes.data()), load_u32(bytes.data() + 4), load_u32(bytes.data() + 8)};
}

// ---- ItemStore ----

const ItemEntry* ItemStore::find(uint32_t item, uint32_t kind) const {
  for (const auto& e : entries_)
    if (e.item == item && e.kind == kind) return &e;
  return nullptr;
}

void ItemStore::set(uint32_t item, uint32_t kind, std::span<const std::byte> value, uint32_t flags) {
  // The search keeps at most one entry per (item, kind). A match is overwritten in place; anything
  // else is appended.
  for (auto& e : entries_) {
    if (e.item == item && e.kind == kind) {
      e.value.assign(value.begin(), value.end());
      e.flags = flags;
      return;
    }
  }
  entries_.push_back(ItemEntry{flags, item, kind, std::vector<std::byte>(value.begin(), value.end())});
}

bool ItemStore::remove(uint32_t item, uint32_t kind) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ItemEntry& e) { return e.item == item && e.kind == kind; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool ItemStore::get(uint32_t item, uint32_t kind, void* buffer, size_t& size) const {
  const ItemEntry* e = find(item, kind);
  if (e == nullptr) return false;
  if (buffer == nullptr) {
    size = e->value.size();
    return true;
  }
  // A buffer that is too small fails before anything is copied, so the caller's size still holds
  // its own capacity.
  if (size < e->value.size()) return false;
  if (!e->value.empty()) std::memcpy(buffer, e->value.data(), e->value.size());
  size = e->value.size();
  return true;
}

// ---- ItemSource ----

bool ItemSource::has_item(uint32_t item, uint32_t kind) const {
  size_t size = 0;
  return get_item(item, kind, nullptr, size);
}

std::optional<std::vector<std::byte>> ItemSource::get_bytes(uint32_t item, uint32_t kind) const {
  // The value may change between the two calls (another thread); ask again a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (!get_item(item, kind, nullptr, size)) return std::nullopt;
    std::vector<std::byte> value(size);
    size_t got = size;
    // A value of size 0 still needs a non-null buffer to be fetched.
    std::byte dummy{};
    if (get_item(item, kind, size == 0 ? &dummy : value.data(), got)) {
      // got carries the capacity in and the actual size out, and resize trims the vector when the
      // value shrank between the calls.
      value.resize(got);
      return value;
    }
  }
  return std::nullopt;
}

bool ItemSource::get_exact(uint32_t item, uint32_t kind, std::span<std::byte> out) const {
  size_t size = out.size();
  size_t needed = 0;
  // The protocol accepts a larger buffer for a shorter value, so the width is checked first. The
  // final size check catches a value that changed size between the two calls.
  if (!get_item(item, kind, nullptr, needed) || needed != out.size()) return false;
  return get_item(item, kind, out.data(), size) && size == out.size();
}

std::optional<uint32_t> ItemSource::get_u32(uint32_t item, uint32_t kind) const {
  std::byte b[4];
  if (!get_exact(item, kind, b)) return std::nullopt;
  return load_u32(b);
}

std::optional<uint64_t> ItemSource::get_u64(uint32_t item, uint32_t kind) const {
  std::byte b[8];
  if (!get_exact(item, kind, b)) return std::nullopt;
  return load_u64(b);
}

std::optional<int64_t> ItemSource::get_i64(uint32_t item, uint32_t kind) const {
  auto v = get_u64(item, kind);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::optional<std::u16string> ItemSource::get_text16(uint32_t item, uint32_t kind) const {
  auto bytes = get_bytes(item, kind);
  // An odd byte count cannot be UTF-16, so it is refused.
  if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
  std::u16string text(bytes->size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<uint16_t>((*bytes)[2 * i]) |
                                    (static_cast<uint16_t>((*bytes)[2 * i + 1]) << 8));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

std::optional<std::string> ItemSource::get_text(uint32_t item, uint32_t kind) const {
  auto text = get_text16(item, kind);
  if (!text) return std::nullopt;
  return to_utf8(*text);
}

}  // namespace quorvan
