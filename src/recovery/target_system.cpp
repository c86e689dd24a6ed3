#include "recovery/target_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "storage/os/linux_enumeration.h"

namespace quorvan {

namespace {

constexpr int64_t kFuseSuperMagic = 0x65735546;

class LinuxTargetSystem final : public TargetSystem {
 public:
  int set_xattr(const std::string& path, std::string_view name, std::span<const std::byte> value) override {
    const std::string n(name);
    if (::lsetxattr(path.c_str(), n.c_str(), value.data(), value.size(), 0) != 0) return errno != 0 ? errno : EIO;
    return 0;
  }

  bool is_ntfs3g(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = answers_.find(st.st_dev); it != answers_.end()) return it->second;
    }
    const bool answer = detect(path, st.st_dev);
    std::lock_guard lock(mutex_);
    answers_[st.st_dev] = answer;
    return answer;
  }

 private:
  static bool detect(const std::string& path, dev_t dev) {
    struct statfs sf {};
    if (::statfs(path.c_str(), &sf) != 0) return false;
    const auto f_type = static_cast<int64_t>(sf.f_type);
    if (f_type != kFuseSuperMagic) return false;
    std::string fstype;
    std::ifstream in("/proc/self/mountinfo");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last mount of the device is the one on top.
    for (const MountEntry& m : parse_mountinfo(text))
      if (m.major == major(dev) && m.minor == minor(dev)) fstype = m.fstype;
    unsigned char attrib[4];
    const bool answers = ::lgetxattr(path.c_str(), std::string(ntfs3g_xattr::kAttrib).c_str(), attrib, sizeof attrib) ==
                         static_cast<ssize_t>(sizeof attrib);
    return is_ntfs3g_mount(f_type, fstype, answers);
  }

  std::mutex mutex_;
  std::map<dev_t, bool> answers_;
};

}  // namespace

bool is_ntfs3g_mount(int64_t f_type, std::string_view fstype, bool answers_ntfs_attrib) {
  if (f_type != kFuseSuperMagic) return false;
  if (fstype == "fuse.ntfs-3g" || fstype == "fuse.lowntfs-3g" || fstype == "fuse.ntfs") return true;
  // ntfs-3g mounted as a block-device FUSE file system shows no subtype; it is the one that answers
  // its own attribute names.
  return (fstype == "fuseblk" || fstype == "fuse" || fstype.empty()) && answers_ntfs_attrib;
}

int TargetSystem::hard_link(const std::string& existing, const std::string& path) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str(), 0) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

TargetSystem& linux_target_system() {
  static LinuxTargetSystem* instance = new LinuxTargetSystem;
  return *instance;
}

}  // namespace quorvan
