#include "storage/whole_disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "storage/os/sysfs.h"

namespace quorvan {

namespace fs = std::filesystem;

namespace {

// Stacked devices nest a few levels at most (a partition on an LV on an md RAID on partitions); the
// limit keeps a malformed tree with loops from running away.
constexpr int kMaxDepth = 16;

void collect(const fs::path& dir, int depth, std::set<std::string>& out) {
  if (dir.empty() || depth > kMaxDepth) return;
  const fs::path disk = sysfs::whole_disk_dir(dir);
  std::error_code ec;
  bool stacked = false;
  for (fs::directory_iterator it(disk / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    const fs::path below = fs::canonical(it->path(), ec2);
    if (ec2) continue;
    stacked = true;
    collect(below, depth + 1, out);
  }
  if (!stacked) out.insert(disk.filename().string());
}

// The block device a mount of an anonymous device number comes from, through mountinfo:
// "id parent major:minor root mountpoint options [optional...] - fstype source superoptions".
std::optional<dev_t> mount_source_device(dev_t device, const SysRoots& roots) {
  std::ifstream in(roots.proc + "/self/mountinfo");
  if (!in) return std::nullopt;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    std::string fstype, source;
    if (!(fields >> fstype >> source) || source.empty() || source[0] != '/') continue;
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return st.st_rdev;
  }
  return std::nullopt;
}

}  // namespace

std::set<std::string> whole_disks_of_device(dev_t device, const SysRoots& roots) {
  std::set<std::string> out;
  if (major(device) == 0) return out;
  collect(sysfs::block_device_dir(roots.sysfs, device), 0, out);
  return out;
}

std::set<std::string> whole_disks_of_path(const std::string& path, const SysRoots& roots) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  auto out = whole_disks_of_device(st.st_dev, roots);
  if (!out.empty()) return out;
  if (auto source = mount_source_device(st.st_dev, roots)) return whole_disks_of_device(*source, roots);
  return {};
}

std::set<std::string> whole_disks_of_node(const std::string& node, const SysRoots& roots) {
  struct stat st {};
  if (node.empty() || ::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  return whole_disks_of_device(st.st_rdev, roots);
}

}  // namespace quorvan
