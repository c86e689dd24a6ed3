// The names of drive classes and device kinds (the two halves of a drive's type code, item 2 of
// 'BASE'), as the drive tree and the "Drive Type" property show them. Texts come from the catalogue
// and live for the whole process.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/messages.h"

namespace quorvan {

// "Device", "OS File", "Physical Drive", "Mount Point", "Partition", "Volume Set", "Mirror",
// "Stripe Set", "RAID5"; "Unknown" for any other class.
inline std::string_view drive_class_name(uint16_t drive_class) {
  switch (drive_class) {
    case 0:
      return message(msg::m45572);
    case 1:
      return message(msg::m45573);
    case 16:
      return message(msg::m45574);
    case 17:
      return message(msg::m45575);
    case 32:
      return message(msg::m45576);
    case 33:
      return message(msg::m45577);
    case 34:
      return message(msg::m45578);
    case 35:
      return message(msg::m45579);
    case 36:
      return message(msg::m45580);
    default:
      return message(msg::m45571);
  }
}

// "Disk", "WORM", "CDROM", "Optical", "Changer", "Floppy", "RAM Disk", "LDM Partition",
// "LDM Component", "LDM Volume"; "Unknown" for 0xFFFF and any other kind.
inline std::string_view device_kind_name(uint16_t device_kind) {
  switch (device_kind) {
    case 0:
      return message(msg::m45581);
    case 1:
      return message(msg::m45582);
    case 2:
      return message(msg::m45583);
    case 3:
      return message(msg::m45584);
    case 4:
      return message(msg::m45585);
    case 5:
      return message(msg::m45586);
    case 6:
      return message(msg::m45587);
    case 16:
      return message(msg::m45588);
    case 17:
      return message(msg::m45589);
    case 18:
      return message(msg::m45590);
    default:
      return message(msg::m45571);
  }
}

// A device kind that has a name of its own (not "Unknown").
inline bool is_known_device_kind(uint16_t device_kind) {
  return device_kind <= 6 || (device_kind >= 16 && device_kind <= 18);
}

}  // namespace quorvan
