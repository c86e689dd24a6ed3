// Files over unread bytes: an image made from a failing disk has zeros where the disk could not be read,
// and its map (recovery/rescue_map.h) says where. `mark_unread_data` flags every file of a tree whose
// data lies, in whole or in part, on such bytes (display_flag::kUnreadData), so that listings show it
// and recovery warns of it.
//
// A file's data is followed through the extent maps of its reader and of the readers below it (a file
// system on a partition of the image) down to the image's own bytes. Data that is not extent-mapped
// (kept inside a file-system record, as small NTFS files are) is not checked.
//
// Thread rules: call from the thread that owns the tree while no worker fills it; the tree lock is taken
// for each look-up and change, never while data is opened.
#pragma once

#include <cstddef>

#include "fs/file_system.h"
#include "recovery/file_tree.h"
#include "recovery/rescue_map.h"

namespace quorvan {

// Flags the files (live and deleted) whose data touches an unread range of `map`. Returns how many.
size_t mark_unread_data(FileTree& tree, FileSystem& fs, const RescueMap& map);

// True when [position, position + length) of `reader` lies, through its extent maps, on bytes the map
// says were not read.
bool touches_unread(Reader& reader, int64_t position, int64_t length, const RescueMap& map);

}  // namespace quorvan
