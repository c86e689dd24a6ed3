#include "storage/extent_map.h"

#include <algorithm>
#include <limits>

namespace quorvan {

bool ExtentMap::acceptable(const Extent& e) { return e.position >= 0 && e.stored_length >= 0 && e.logical_length >= 0; }

bool ExtentMap::totals_fit(int64_t logical, int64_t stored) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return logical <= kMax - logical_size() && stored <= kMax - stored_size();
}

void ExtentMap::recompute(size_t from) {
  int64_t stored = 0;
  int64_t logical = 0;
  if (from > 0) {
    const Extent& prev = extents_[from - 1];
    stored = prev.stored_offset + prev.stored_length;
    logical = prev.logical_end();
  }
  for (size_t i = from; i < extents_.size(); ++i) {
    Extent& e = extents_[i];
    e.stored_offset = stored;
    e.logical_offset = logical;
    stored += e.stored_length;
    logical += e.logical_length;
  }
}

bool ExtentMap::append(const Extent& e) { return insert(extents_.size(), e); }

bool ExtentMap::insert(size_t index, const Extent& e) {
  if (index > extents_.size() || !acceptable(e) || !totals_fit(e.logical_length, e.stored_length)) return false;
  extents_.insert(extents_.begin() + static_cast<std::ptrdiff_t>(index), e);
  recompute(index);
  // An append leaves every earlier index where it was.
  if (index != extents_.size() - 1) cached_ = npos;
  return true;
}

bool ExtentMap::replace(size_t index, const Extent& e) {
  if (index >= extents_.size() || !acceptable(e)) return false;
  const Extent& old = extents_[index];
  // The totals without the old extent are below the current ones, so this cannot overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (e.logical_length > kMax - (logical_size() - old.logical_length) ||
      e.stored_length > kMax - (stored_size() - old.stored_length))
    return false;
  extents_[index] = e;
  recompute(index);
  cached_ = npos;
  return true;
}

bool ExtentMap::remove(size_t index) {
  if (index >= extents_.size()) return false;
  extents_.erase(extents_.begin() + static_cast<std::ptrdiff_t>(index));
  recompute(index);
  cached_ = npos;
  return true;
}

void ExtentMap::clear() {
  extents_.clear();
  cached_ = npos;
}

size_t ExtentMap::find(int64_t logical_position) {
  const size_t n = extents_.size();
  if (cached_ < n) {
    if (extents_[cached_].holds(logical_position)) return cached_;
    // A sequential reader steps into the next extent.
    if (cached_ + 1 < n && extents_[cached_ + 1].holds(logical_position)) return ++cached_;
  }
  const size_t i = locate(logical_position);
  if (i != npos) cached_ = i;
  return i;
}

// If extent j holds p, every later extent starts past p, so j is the last extent that starts at or
// before p; extents of length 0 before or after it do not disturb that.
size_t ExtentMap::locate(int64_t logical_position) const {
  if (logical_position < 0) return npos;
  const auto it = std::upper_bound(extents_.begin(), extents_.end(), logical_position,
                                   [](int64_t p, const Extent& e) { return p < e.logical_offset; });
  if (it == extents_.begin()) return npos;
  const auto i = static_cast<size_t>(it - extents_.begin()) - 1;
  return extents_[i].holds(logical_position) ? i : npos;
}

size_t ExtentMap::find_stored(int64_t stored_position) const {
  if (stored_position < 0) return npos;
  const auto it = std::upper_bound(extents_.begin(), extents_.end(), stored_position,
                                   [](int64_t p, const Extent& e) { return p < e.stored_offset; });
  if (it == extents_.begin()) return npos;
  const auto i = static_cast<size_t>(it - extents_.begin()) - 1;
  const Extent& e = extents_[i];
  return stored_position - e.stored_offset < e.stored_length ? i : npos;
}

}  // namespace quorvan
