// Typed little-endian fields for on-disk and stored-file structures: byte storage with alignment 1, so
// a structure made of them has exactly its stored layout and may sit at any address of a buffer. Read
// with `.get()`, write with `.set()`.
//
// Use them only to describe bytes; copy a structure out of its buffer with `load_from` after the length
// was checked, never by casting a pointer into the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace quorvan {

template <class T>
requires std::is_integral_v<T>
class Le {
 public:
  constexpr T get() const {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<U>((v << 8) | static_cast<U>(bytes_[i]));
    return static_cast<T>(v);
  }
  constexpr void set(T value) {
    using U = std::make_unsigned_t<T>;
    auto v = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
      bytes_[i] = static_cast<uint8_t>(v & 0xFF);
      v = static_cast<U>(v >> 8);
    }
  }

 private:
  std::array<uint8_t, sizeof(T)> bytes_{};
};

using le16 = Le<uint16_t>;
using le32 = Le<uint32_t>;
using le64 = Le<uint64_t>;
using les32 = Le<int32_t>;
using les64 = Le<int64_t>;

static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);

// Copies sizeof(T) bytes from the front of `bytes` into a T made of Le fields; false (T untouched) when
// there are fewer.
template <class T>
requires std::is_trivially_copyable_v<T>
bool load_from(std::span<const std::byte> bytes, T& out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

template <class T>
requires std::is_trivially_copyable_v<T> std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span<const T, 1>(&value, 1));
}

}  // namespace quorvan
