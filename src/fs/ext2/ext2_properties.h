// The property sets of the Ext2 parameters: item 1 of kind 'EXT2' as "Ext2FS Information" and item 2 as
// "Recognized Ext2FS", both with the same fields (block size, superblock offset, counts, creator OS,
// versions, times, the volume name when there is one, the volume size).
#pragma once

namespace quorvan::ext2 {

// Registers both sets with the process-wide property registry; later calls do nothing.
void register_ext2_properties();

inline constexpr unsigned kExt2PropertyGroup = 42;

}  // namespace quorvan::ext2
