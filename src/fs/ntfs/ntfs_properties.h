// The property sets of the NTFS boot info: item 1 of kind 'NTFS' as "NTFS Information" and item 2 as
// "Recognized NTFS". Both show the cluster size and record size (a choice of 512 .. 32768) and the MFT
// and mirror positions when they are not negative; item 1 adds the index block size, sector size and
// volume size.
#pragma once

namespace quorvan::ntfs {

// Registers both sets with the process-wide property registry; later calls do nothing.
void register_ntfs_properties();

inline constexpr unsigned kNtfsPropertyGroup = 41;

}  // namespace quorvan::ntfs
