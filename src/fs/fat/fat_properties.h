// The property sets of the FAT parameters: item 1 of kind 'FATX' as "FAT Information" and item 2 as
// "Recognized FAT" (storage/properties.h). The root folder is shown as an offset and a length when the
// root is a fixed region, else as a cluster; the active copy only when the volume has FAT copies. Item 1
// adds the sector size, the two version bytes and the volume size.
#pragma once

namespace quorvan::fat {

// Registers both sets with the process-wide property registry; later calls do nothing.
void register_fat_properties();

// The property group of the FAT sets.
inline constexpr unsigned kFatPropertyGroup = 40;

}  // namespace quorvan::fat
