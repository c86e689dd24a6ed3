#include "storage/drive.h"

#include <utility>

#include "core/text.h"

namespace quorvan {

namespace {

bool is_refused_by_set(uint32_t item, uint32_t kind) {
  return (kind == kind::kBase && (item == base_item::kFlags || item == base_item::kFactory)) ||
         (kind == kind::kSize && item == size_item::kSize);
}

std::span<const std::byte> as_span(const void* value, size_t size) {
  return {static_cast<const std::byte*>(value), size};
}

// Stores a value, keeping the flags of an entry that exists.
void store_keep_flags(ItemStore& store, uint32_t item, uint32_t kind, std::span<const std::byte> value) {
  const ItemEntry* e = store.find(item, kind);
  store.set(item, kind, value, e != nullptr ? e->flags : 0);
}

uint32_t stored_u32(const ItemStore& store, uint32_t item, uint32_t kind, uint32_t fallback) {
  const ItemEntry* e = store.find(item, kind);
  if (e == nullptr || e->value.size() != 4) return fallback;
  return load_u32(e->value.data());
}

int64_t stored_size(const ItemStore& store) {
  const ItemEntry* e = store.find(size_item::kSize, kind::kSize);
  if (e == nullptr || e->value.size() != 8) return -1;
  return static_cast<int64_t>(load_u64(e->value.data()));
}

// The descriptor walk over a store: items 1, 2, ... of 'DESC' up to the first missing or malformed one.
std::vector<ItemDescriptor> walk_descriptors(const ItemStore& store) {
  std::vector<ItemDescriptor> out;
  for (uint32_t i = 1; i != 0; ++i) {
    const ItemEntry* e = store.find(i, kind::kDesc);
    if (e == nullptr) break;
    auto d = ItemDescriptor::decode(e->value);
    if (!d) break;
    out.push_back(*d);
  }
  return out;
}

bool append_descriptor(ItemStore& store, const ItemDescriptor& d) {
  const auto list = walk_descriptors(store);
  for (const auto& x : list)
    if (x.item == d.item && x.kind == d.kind) return false;
  const auto n = static_cast<uint32_t>(list.size() + 1);
  const auto bytes = d.encode();
  store.set(n, kind::kDesc, bytes, 0);
  store.set(0, kind::kDesc, encode_u32(n), 0);
  return true;
}

}  // namespace

Drive::Drive(uint32_t flags, ReaderFactory factory, uint32_t type_code, std::u16string_view display_name)
    : factory_(std::move(factory)) {
  items_.set(base_item::kFlags, kind::kBase, encode_u32(flags), 0);
  items_.set(base_item::kTypeCode, kind::kBase, encode_u32(type_code), 0);
  if (!display_name.empty()) items_.set(base_item::kName, kind::kBase, encode_text16(display_name), 0);
  items_.set(size_item::kSize, kind::kSize, encode_u64(static_cast<uint64_t>(int64_t{-1})), 0);
}

Drive::Drive(uint32_t flags, ReaderFactory factory, uint32_t type_code, std::string_view display_name_utf8)
    : Drive(flags, std::move(factory), type_code, std::u16string_view(to_utf16(display_name_utf8))) {}

Drive::~Drive() = default;

Ref<Object> Drive::query(uint32_t code) {
  switch (code) {
    case query_code::kObject:
    case query_code::kItems: return Ref<Object>::share(this);
    case query_code::kReadOnlyReader:
    case query_code::kWritableReader:
    case query_code::kReopenReader: return reader(static_cast<ReaderKind>(code));
    default: return nullptr;
  }
}

// ---- items ----

bool Drive::get_item(uint32_t item, uint32_t kind, void* buffer, size_t& size) const {
  if (item == base_item::kFactory && kind == kind::kBase) {
    // An in-process token: the address of the factory. Present only when the drive has one.
    if (!factory_) return false;
    const uint64_t token = reinterpret_cast<uintptr_t>(&factory_);
    if (buffer == nullptr) {
      size = sizeof token;
      return true;
    }
    if (size < sizeof token) return false;
    store_u64(static_cast<std::byte*>(buffer), token);
    size = sizeof token;
    return true;
  }
  std::lock_guard lock(object_mutex());
  return items_.get(item, kind, buffer, size);
}

bool Drive::update_item(uint32_t item, uint32_t kind, const void* value, size_t size) {
  if (value == nullptr && size != 0) return false;
  if (item == size_item::kSize && kind == kind::kSize) {
    if (size != 8) return false;
    const auto v = static_cast<int64_t>(load_u64(static_cast<const std::byte*>(value)));
    std::lock_guard lock(object_mutex());
    if (v <= 0 || v <= stored_size(items_)) return false;
    store_keep_flags(items_, item, kind, as_span(value, size));
    return true;
  }
  if (item == base_item::kFactory && kind == kind::kBase) return false;
  if (item == base_item::kDriveControl && kind == kind::kBase) return pass_drive_control(value, size);
  std::lock_guard lock(object_mutex());
  store_keep_flags(items_, item, kind, as_span(value, size));
  return true;
}

bool Drive::pass_drive_control(const void* value, size_t size) {
  Ref<Reader> readers[2];
  {
    std::lock_guard lock(object_mutex());
    readers[0] = cached_[0];
    readers[1] = cached_[1];
  }
  // Outside the drive's lock: the readers take their transfer locks.
  bool accepted = true;
  for (auto& r : readers)
    if (r && !r->update_item(base_item::kDriveControl, kind::kBase, value, size)) accepted = false;
  if (!accepted) return false;
  // Keep what the readers settled on (they round and clamp), else the value as given.
  std::optional<std::vector<std::byte>> settled;
  for (auto& r : readers)
    if (r && !settled) settled = r->get_bytes(base_item::kDriveControl, kind::kBase);
  std::lock_guard lock(object_mutex());
  if (settled)
    store_keep_flags(items_, base_item::kDriveControl, kind::kBase, *settled);
  else
    store_keep_flags(items_, base_item::kDriveControl, kind::kBase, as_span(value, size));
  return true;
}

bool Drive::set_item(uint32_t item, uint32_t kind, const void* value, size_t size, uint32_t flags) {
  if (is_refused_by_set(item, kind)) return false;
  if (value == nullptr && size != 0) return false;
  std::lock_guard lock(object_mutex());
  items_.set(item, kind, as_span(value, size), flags);
  return true;
}

bool Drive::remove_item(uint32_t item, uint32_t kind) {
  std::lock_guard lock(object_mutex());
  return items_.remove(item, kind);
}

size_t Drive::copy_items(const Drive& from, bool replace) {
  if (&from == this) return 0;
  size_t copied = 0;
  for (const auto& d : from.descriptors()) {
    auto value = from.get_bytes(d.item, d.kind);
    if (!value) continue;
    if (!replace && has_item(d.item, d.kind)) continue;
    if (!set_item(d.item, d.kind, value->data(), value->size(), d.attributes)) continue;
    add_descriptor(d);
    ++copied;
  }
  return copied;
}

bool Drive::set_bytes(uint32_t item, uint32_t kind, std::span<const std::byte> value, uint32_t flags) {
  return set_item(item, kind, value.data(), value.size(), flags);
}

bool Drive::set_u32(uint32_t item, uint32_t kind, uint32_t value, uint32_t flags) {
  return set_bytes(item, kind, encode_u32(value), flags);
}

bool Drive::set_u64(uint32_t item, uint32_t kind, uint64_t value, uint32_t flags) {
  return set_bytes(item, kind, encode_u64(value), flags);
}

bool Drive::set_text(uint32_t item, uint32_t kind, std::string_view utf8, uint32_t flags) {
  return set_bytes(item, kind, encode_text(utf8), flags);
}

bool Drive::set_text16(uint32_t item, uint32_t kind, std::u16string_view text, uint32_t flags) {
  return set_bytes(item, kind, encode_text16(text), flags);
}

std::vector<ItemDescriptor> Drive::descriptors() const {
  std::lock_guard lock(object_mutex());
  return walk_descriptors(items_);
}

void Drive::set_descriptors(std::span<const ItemDescriptor> list) {
  std::lock_guard lock(object_mutex());
  const auto n = static_cast<uint32_t>(list.size());
  items_.set(0, kind::kDesc, encode_u32(n), 0);
  for (uint32_t i = 0; i < n; ++i) {
    const auto bytes = list[i].encode();
    items_.set(i + 1, kind::kDesc, bytes, 0);
  }
  for (uint32_t i = n + 1; i != 0 && items_.remove(i, kind::kDesc); ++i) {
  }
}

bool Drive::add_descriptor(const ItemDescriptor& d) {
  std::lock_guard lock(object_mutex());
  return append_descriptor(items_, d);
}

uint32_t Drive::flags() const {
  std::lock_guard lock(object_mutex());
  return stored_u32(items_, base_item::kFlags, kind::kBase, 0);
}

void Drive::set_flags(uint32_t flags) {
  std::lock_guard lock(object_mutex());
  store_keep_flags(items_, base_item::kFlags, kind::kBase, encode_u32(flags));
}

uint32_t Drive::type_code() const {
  std::lock_guard lock(object_mutex());
  return stored_u32(items_, base_item::kTypeCode, kind::kBase, 0);
}

std::string Drive::display_name() const { return get_text(base_item::kName, kind::kBase).value_or(std::string()); }

std::string Drive::path() const { return get_text(base_item::kPath, kind::kBase).value_or(std::string()); }

int64_t Drive::size() const {
  std::lock_guard lock(object_mutex());
  return stored_size(items_);
}

void Drive::store_size(int64_t size) {
  std::lock_guard lock(object_mutex());
  store_keep_flags(items_, size_item::kSize, kind::kSize, encode_u64(static_cast<uint64_t>(size)));
}

// ---- readers ----

Ref<Reader> Drive::make_reader(bool writable) {
  if (!factory_) return nullptr;
  Ref<Reader> r = factory_(*this, writable);
  if (r && !r->is_valid()) return nullptr;
  return r;
}

Ref<Reader> Drive::reader(ReaderKind kind) {
  if (kind == ReaderKind::Reopen) {
    std::lock_guard creation(creation_mutex_);
    Ref<Reader> old[2];
    {
      std::lock_guard lock(object_mutex());
      old[0] = std::move(cached_[0]);
      old[1] = std::move(cached_[1]);
    }
    const bool had_any = old[0] || old[1];
    const bool writable = static_cast<bool>(old[1]);
    // Close the old readers before the new one opens the device.
    old[0].reset();
    old[1].reset();
    Ref<Reader> r = make_reader(writable);
    if (!r) {
      if (had_any) store_size(-1);
      return nullptr;
    }
    {
      std::lock_guard lock(object_mutex());
      cached_[writable ? 1 : 0] = r;
    }
    attach_reader(r.get());
    return r;
  }

  const int slot = kind == ReaderKind::Writable ? 1 : 0;
  if (kind != ReaderKind::ReadOnly && kind != ReaderKind::Writable) return nullptr;
  {
    std::lock_guard lock(object_mutex());
    if (cached_[slot]) return cached_[slot];
  }
  std::lock_guard creation(creation_mutex_);
  {
    std::lock_guard lock(object_mutex());
    if (cached_[slot]) return cached_[slot];  // made by another thread meanwhile
  }
  Ref<Reader> r = make_reader(slot == 1);
  if (!r) return nullptr;
  {
    std::lock_guard lock(object_mutex());
    cached_[slot] = r;
  }
  attach_reader(r.get());
  return r;
}

Ref<Reader> Drive::query_reader(uint32_t code) {
  if (code != query_code::kReadOnlyReader && code != query_code::kWritableReader && code != query_code::kReopenReader)
    return nullptr;
  return reader(static_cast<ReaderKind>(code));
}

Ref<Reader> Drive::cached_reader(bool writable) const {
  std::lock_guard lock(object_mutex());
  return cached_[writable ? 1 : 0];
}

void Drive::attach_reader(Reader* reader) {
  if (reader == nullptr) {
    store_size(-1);
    return;
  }
  // Ask the reader before taking the drive's lock (the reader takes its own locks).
  const int64_t reader_size = reader->size();
  std::vector<ItemEntry> taken;
  if ((flags() & drive_flag::kItemsTaken) == 0) taken = reader->items();

  std::lock_guard lock(object_mutex());
  const uint32_t f = stored_u32(items_, base_item::kFlags, kind::kBase, 0);
  if ((f & drive_flag::kItemsTaken) == 0) {
    for (const auto& e : taken) {
      if (is_refused_by_set(e.item, e.kind)) continue;
      items_.set(e.item, e.kind, e.value, e.flags);
      append_descriptor(items_, ItemDescriptor{e.item, e.kind, e.flags});
    }
    store_keep_flags(items_, base_item::kFlags, kind::kBase, encode_u32(f | drive_flag::kItemsTaken));
  }
  store_keep_flags(items_, size_item::kSize, kind::kSize, encode_u64(static_cast<uint64_t>(reader_size)));
}

void Drive::drop_readers() {
  Ref<Reader> old[2];
  {
    std::lock_guard lock(object_mutex());
    old[0] = std::move(cached_[0]);
    old[1] = std::move(cached_[1]);
  }
  // The readers are released here, outside the lock; this may free them and give their references to
  // this drive back.
}

uint32_t Drive::dependent_references() const {
  uint32_t n = 0;
  for (const auto& r : cached_)
    if (r && r->drive_ptr() == this) ++n;
  return n;
}

}  // namespace quorvan
