/*
 * Builds an id-to-text table from messages.inc, sorts a copy once by id for binary search, and
 * formats catalogue texts and plain printf formats into std::string.
 */
#include "core/messages.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace quorvan {
namespace {

struct Entry {
  uint32_t id;
  std::string_view text;
};

constexpr Entry kEntries[] = {
#define QV_MSG(id, text) {id, text},
#include "core/messages.inc"
#undef QV_MSG
};

const std::vector<Entry>& sorted_entries() {
  static const std::vector<Entry> sorted = [] {
    std::vector<Entry> v(std::begin(kEntries), std::end(kEntries));
    // stable_sort keeps duplicate ids in table order, so lower_bound returns the one listed first.
    std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return v;
  }();
  return sorted;
}

}  // namespace

std::string_view message(uint32_t id) {
  const auto& v = sorted_entries();
  auto it = std::lower_bound(v.begin(), v.end(), id, [](const Entry& e, uint32_t key) { return e.id < key; });
  if (it == v.end() || it->id != id) return {};
  return it->text;
}

std::string vformat(const char* fmt, va_list args) {
  if (fmt == nullptr) return {};
  char small[512];
  va_list copy;
  // vsnprintf consumes a va_list, so the first try uses a copy and the second try uses the
  // original.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // n excludes the NUL; e.g. a 600-character result does not fit the 512-byte try, is formatted
  // again into 601 bytes, then trimmed to 600.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string sformat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

std::string format_message(uint32_t id, ...) {
  std::string_view text = message(id);
  // Catalogue texts are literals, so their data() is NUL-terminated.
  va_list args;
  va_start(args, id);
  // An unknown id formats an empty format and so gives an empty string.
  std::string s = vformat(text.empty() ? "" : text.data(), args);
  va_end(args);
  return s;
}

}  // namespace quorvan
