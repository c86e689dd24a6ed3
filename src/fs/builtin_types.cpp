// The file-system types the process-wide registry starts with. Each file system adds its line here;
// the order of the lines does not matter, `FileSystemType::order()` decides the detection order.
#include "fs/ext2/ext2_file_system.h"
#include "fs/fat/fat_file_system.h"
#include "fs/file_system.h"
#include "fs/ntfs/ntfs_file_system.h"
#include "fs/snapshot.h"

namespace quorvan {

void register_builtin_types(FileSystemRegistry& registry) {
  registry.register_type(make_debug_fs_type());
  registry.register_type(fat::make_fat_type());
  registry.register_type(ntfs::make_ntfs_type());
  registry.register_type(ext2::make_ext2_type());
}

}  // namespace quorvan
