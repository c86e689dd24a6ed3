// What the restorer needs to know about, and do on, the file system it writes to besides plain file
// output: extended attributes, and whether the target is an NTFS volume mounted by ntfs-3g.
//
// On an ntfs-3g volume the NTFS parts of a recovered file go where ntfs-3g exposes them: named data
// streams as `user.<stream>` attributes, the security descriptor as `system.ntfs_acl`, the extended
// attributes as `system.ntfs_ea`, the attribute bits as `system.ntfs_attrib` (32-bit little-endian)
// and the creation time as `system.ntfs_crtime` (64-bit little-endian NTFS time). Elsewhere only the
// `user.` attributes are tried; what a target refuses is saved beside the file.
//
// An ntfs-3g volume is recognised by the FUSE magic in statfs's f_type together with its mount's file
// system type in /proc/self/mountinfo ("fuse.ntfs-3g", "fuse.lowntfs-3g"); a volume mounted as plain
// "fuseblk" (how ntfs-3g usually appears) counts when it answers `system.ntfs_attrib` for the folder.
//
// `TargetSystem` is an interface so that tests can stand in for a target that refuses attributes or
// one that is an ntfs-3g volume. `linux_target_system()` is the real one: stateless apart from a
// cache of detection answers per device, guarded by its own lock; any thread may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvan {

namespace ntfs3g_xattr {
inline constexpr std::string_view kAcl = "system.ntfs_acl";
inline constexpr std::string_view kEa = "system.ntfs_ea";
inline constexpr std::string_view kAttrib = "system.ntfs_attrib";
inline constexpr std::string_view kCrtime = "system.ntfs_crtime";
inline constexpr std::string_view kStreamPrefix = "user.";
}  // namespace ntfs3g_xattr

// The largest value the kernel accepts for one extended attribute.
inline constexpr size_t kMaxXattrValue = 65536;

class TargetSystem {
 public:
  virtual ~TargetSystem() = default;

  // Sets the extended attribute `name` of the file or folder at `path` (never following a symbolic
  // link at its end). Returns 0 or the errno value.
  virtual int set_xattr(const std::string& path, std::string_view name, std::span<const std::byte> value) = 0;
  // True when `path` (an existing file or folder) lies on an NTFS volume mounted by ntfs-3g.
  virtual bool is_ntfs3g(const std::string& path) = 0;
  // Makes `path` a new name (hard link) of the existing file `existing` (neither end followed when it is
  // a symbolic link). Returns 0 or the errno value (EXDEV, EPERM, EMLINK: the target cannot link them).
  virtual int hard_link(const std::string& existing, const std::string& path);
};

// The Linux implementation (process-wide, never destroyed).
TargetSystem& linux_target_system();

// The detection rule, apart from the system calls: `f_type` from statfs, `fstype` from the mount's
// mountinfo line, `answers_ntfs_attrib` whether reading `system.ntfs_attrib` of the folder worked.
bool is_ntfs3g_mount(int64_t f_type, std::string_view fstype, bool answers_ntfs_attrib);

}  // namespace quorvan
