#include "storage/object.h"

namespace quorvan {

Object::~Object() = default;

Ref<Object> Object::query(uint32_t code) {
  if (code == query_code::kObject) return Ref<Object>::share(this);
  return nullptr;
}

uint32_t Object::add_ref() {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(++count_);
}

uint32_t Object::release() {
  std::unique_lock lock(mutex_);
  const int32_t n = --count_;
  if (n <= 0) {
    lock.unlock();
    delete this;
    return 0;
  }
  const uint32_t held = dependent_references();
  if (held == 0 || static_cast<uint32_t>(n) > held) return static_cast<uint32_t>(n);
  // Only the dependents' references are left: keep the object alive with a reference of our own while
  // the dependents go (each gives its reference back through release), then give that one up.
  ++count_;
  lock.unlock();
  drop_dependents();
  return release();
}

uint32_t Object::ref_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(count_);
}

}  // namespace quorvan
