/*
 * Lists the block subsystem's devices and reads device properties through libudev, each call
 * making and releasing its own context. The UdevFree deleter behind the unique_ptr aliases unrefs
 * each libudev object on every return path, and collect_properties copies a device's property list
 * into an owned map before the device is released. decode_udev_escapes turns udev's "\xHH" escapes
 * back into bytes.
 */
#include "storage/os/udev_devices.h"

#include <libudev.h>

#include <memory>

namespace quorvan {

namespace {

// One deleter with an overload per libudev type, so each unique_ptr alias calls the unref that
// matches its object.
struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
using UdevPtr = std::unique_ptr<udev, UdevFree>;
using DevicePtr = std::unique_ptr<udev_device, UdevFree>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevFree>;

// libudev getters may return null, for instance a device without a node; null becomes an empty
// string.
std::string text_or_empty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

UdevProperties collect_properties(udev_device* d) {
  UdevProperties out;
  for (udev_list_entry* e = udev_device_get_properties_list_entry(d); e != nullptr; e = udev_list_entry_get_next(e)) {
    const char* name = udev_list_entry_get_name(e);
    if (name == nullptr) continue;
    // emplace keeps the first value if a name repeats, and a null value is stored as an empty
    // string.
    out.emplace(name, text_or_empty(udev_list_entry_get_value(e)));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<UdevBlockDevice> udev_block_devices() {
  std::vector<UdevBlockDevice> out;
  UdevPtr u(udev_new());
  if (!u) return out;
  EnumeratePtr e(udev_enumerate_new(u.get()));
  // Failing to make the enumeration, add the subsystem match or scan gives an empty vector.
  if (!e || udev_enumerate_add_match_subsystem(e.get(), "block") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
    return out;
  for (udev_list_entry* entry = udev_enumerate_get_list_entry(e.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    const char* syspath = udev_list_entry_get_name(entry);
    if (syspath == nullptr) continue;
    DevicePtr d(udev_device_new_from_syspath(u.get(), syspath));
    // A device that cannot be opened from its syspath is skipped; the scan goes on with the next
    // entry.
    if (!d) continue;
    UdevBlockDevice b;
    b.sysname = text_or_empty(udev_device_get_sysname(d.get()));
    b.devnode = text_or_empty(udev_device_get_devnode(d.get()));
    b.syspath = syspath;
    // Whole disks and devices without a devtype count as not partitions.
    b.partition = text_or_empty(udev_device_get_devtype(d.get())) == "partition";
    b.devnum = udev_device_get_devnum(d.get());
    b.properties = collect_properties(d.get());
    out.push_back(std::move(b));
  }
  return out;
}

UdevProperties udev_properties(dev_t device) {
  UdevPtr u(udev_new());
  if (!u) return {};
  // 'b' asks for a block device number; an unknown number gives null and so an empty map.
  DevicePtr d(udev_device_new_from_devnum(u.get(), 'b', device));
  if (!d) return {};
  return collect_properties(d.get());
}

std::string_view property(const UdevProperties& properties, std::string_view name) {
  const auto it = properties.find(name);
  // The transparent std::less<> lets find take the string_view directly; the returned view points
  // into the map and is valid only while that entry exists.
  return it == properties.end() ? std::string_view() : std::string_view(it->second);
}

std::string decode_udev_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs the backslash, 'x' and two more characters inside the text, so "WDC\x20Blue"
    // becomes "WDC Blue" while "\xZZ" or a cut "\x2" at the end is copied unchanged.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int hi = hex_value(text[i + 2]);
      const int lo = hex_value(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over 'x' and the two hex digits; the loop's ++i then moves past the last of them.
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace quorvan
