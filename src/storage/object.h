// The common protocol of every storage and file-system object (drives, readers, file systems), and
// `Ref<T>`, the smart pointer that holds one counted reference to such an object.
//
// Protocol. Every object answers:
//   query(code)   the part of the object that answers a numeric code, or null (codes in `query_code`);
//   is_valid()    the object was constructed successfully (for readers: the device is open);
//   class_code()  0 for drives and file systems, 256 for readers over an operating-system handle,
//                 257 for readers of sector devices (`class_code::`);
//   add_ref() / release() / ref_count()  the reference count.
//
// Lifetime rules.
// - The count starts at 1: the creator's reference. `Ref<T>::adopt` (or `make_ref`) takes that
//   reference over, so the creator never releases by hand. `release()` destroys the object when the
//   count reaches zero; after the last release the object must not be touched.
// - A factory that finds `is_valid()` false after construction releases the object and returns null
//   (`make_valid`).
// - `query` returns a `Ref`, so the answer carries its own reference: the caller may keep it as long
//   as it likes and never balances counts by hand.
// - An object may own *dependents* that hold references back to it (a drive and its cached readers).
//   When a release is about to leave only the references its own dependents hold, the object drops
//   its dependents first, so that the two do not keep each other alive (`dependent_references` and
//   `drop_dependents`).
//
// Thread rules. The count is changed under the object's own lock (a recursive mutex, also used by
// subclasses for their state), so references may be taken and given up from any thread. Subclasses
// never call into a dependent while holding their own lock (dependents take their own lock and then
// may call back into the owner).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace quorvan {

// The numeric codes of `query`.
namespace query_code {
inline constexpr uint32_t kObject = 1;               // the common-protocol part
inline constexpr uint32_t kItems = 2;                // the item interface (of a drive)
inline constexpr uint32_t kReaderObject = 3;         // a reader's common-protocol part
inline constexpr uint32_t kReadOnlyReader = 16;      // a drive's cached read-only reader
inline constexpr uint32_t kWritableReader = 17;      // a drive's cached writable reader
inline constexpr uint32_t kReopenReader = 18;        // a drive's reopened reader
inline constexpr uint32_t kReaderInterface = 0x10001;  // a reader's transfer interface
}  // namespace query_code

// The values of `class_code()`.
namespace class_code {
inline constexpr uint32_t kPlain = 0;           // drives and file systems
inline constexpr uint32_t kHandleReader = 256;  // readers over an operating-system handle (and fakes)
inline constexpr uint32_t kSectorReader = 257;  // readers of sector devices
}  // namespace class_code

template <class T>
class Ref;

class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Code 1 answers the object itself; everything else null. Subclasses add their codes.
  virtual Ref<Object> query(uint32_t code);
  virtual bool is_valid() const { return valid_; }
  virtual uint32_t class_code() const { return class_code::kPlain; }

  // Both return the count after the change; release returns 0 when it destroyed the object.
  uint32_t add_ref();
  uint32_t release();
  uint32_t ref_count() const;

 protected:
  Object() = default;
  virtual ~Object();

  // For constructors that fail: the factory then releases the object.
  void set_valid(bool valid) { valid_ = valid; }

  // The object's lock: guards the count and the subclass's state.
  std::recursive_mutex& object_mutex() const { return mutex_; }

  // How many of the current references are held by this object's own dependents. Called with the
  // object's lock held; must not call into the dependents' locks.
  virtual uint32_t dependent_references() const { return 0; }
  // Gives up the references this object holds on its dependents. Called without the object's lock,
  // while the caller keeps the object alive.
  virtual void drop_dependents() {}

 private:
  mutable std::recursive_mutex mutex_;
  int32_t count_ = 1;
  bool valid_ = true;
};

// One counted reference to an Object (or subclass). Copying adds a reference, destruction gives it up.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}

  // Takes over a reference the caller already owns (the creator's count of a new object).
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref share(T* p) {
    if (p != nullptr) p->add_ref();
    return adopt(p);
  }

  Ref(const Ref& o) : p_(o.p_) {
    if (p_ != nullptr) p_->add_ref();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::convertible_to<U*, T*>
  Ref(const Ref<U>& o) : p_(o.get()) {
    if (p_ != nullptr) p_->add_ref();
  }
  template <class U>
    requires std::convertible_to<U*, T*>
  Ref(Ref<U>&& o) noexcept : p_(o.detach()) {}

  ~Ref() { reset(); }

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives the reference up.
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  // Hands the reference to the caller, who must release it.
  [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Creates an object and adopts the creator's reference.
template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// Creates an object; when it is not valid afterwards, releases it and returns null.
template <class T, class... Args>
Ref<T> make_valid(Args&&... args) {
  Ref<T> r = Ref<T>::adopt(new T(std::forward<Args>(args)...));
  if (!r->is_valid()) return nullptr;
  return r;
}

// The typed view of a query answer; null when the object is not a T.
template <class T, class U>
Ref<T> ref_cast(const Ref<U>& r) {
  return Ref<T>::share(dynamic_cast<T*>(r.get()));
}

}  // namespace quorvan
