// Block devices as udev sees them, through libudev.
//
// libudev reads sysfs and, when the udev daemon runs, its database of device properties (ID_VENDOR,
// ID_MODEL, ID_BUS ...). Without the daemon (containers, rescue systems) the enumeration still works
// from sysfs but the ID_* properties are missing; callers fall back to sysfs attributes then.
//
// Thread rules: every call makes its own libudev context, so calls from several threads are safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

using UdevProperties = std::map<std::string, std::string, std::less<>>;

struct UdevBlockDevice {
  std::string sysname;     // "sda", "sda1", "loop0", "dm-0"
  std::string devnode;     // "/dev/sda"; empty when the device has no node
  std::string syspath;     // "/sys/devices/.../block/sda"
  bool partition = false;  // devtype "partition"
  dev_t devnum = 0;
  UdevProperties properties;
};

// Every device of the "block" subsystem, in the order libudev lists them. Empty when libudev cannot
// be used at all.
std::vector<UdevBlockDevice> udev_block_devices();

// The properties of one block device; empty when udev does not know it.
UdevProperties udev_properties(dev_t device);

// The value of a property, or empty.
std::string_view property(const UdevProperties& properties, std::string_view name);

// udev's escaped form of device texts (ID_MODEL_ENC ...): "\xHH" is the byte HH; everything else is
// kept.
std::string decode_udev_escapes(std::string_view text);

}  // namespace quorvan
