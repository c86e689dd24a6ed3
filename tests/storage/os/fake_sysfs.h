// A small sysfs tree of block devices in a temporary folder, shaped like the kernel's: device folders
// under devices/, links from class/block/<name> and dev/block/<major>:<minor>, partitions as
// subfolders of their disk, `slaves` links for stacked devices.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quorvan::testing {

class FakeSysfs {
 public:
  explicit FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "class" / "block");
    std::filesystem::create_directories(root_ / "dev" / "block");
  }
  const std::filesystem::path& root() const { return root_; }

  // A whole disk at devices/<bus_path>/block/<name>. `attributes` are files relative to its folder.
  std::filesystem::path add_disk(const std::string& bus_path, const std::string& name, unsigned major, unsigned minor,
                                 uint64_t size_units, const std::map<std::string, std::string>& attributes = {}) {
    const auto dir = root_ / "devices" / bus_path / "block" / name;
    add_device(dir, name, major, minor, size_units, "disk");
    for (const auto& [file, text] : attributes) write(dir / file, text);
    return dir;
  }

  std::filesystem::path add_partition(const std::filesystem::path& disk, const std::string& name, unsigned major,
                                      unsigned minor, uint32_t number, uint64_t start_units, uint64_t size_units) {
    const auto dir = disk / name;
    add_device(dir, name, major, minor, size_units, "partition");
    write(dir / "partition", std::to_string(number));
    write(dir / "start", std::to_string(start_units));
    return dir;
  }

  // The disk's `device` link to the folder its block/ folder sits in (for SCSI disks, H:C:T:L).
  void link_device(const std::filesystem::path& disk) {
    std::filesystem::create_symlink(disk.parent_path().parent_path(), disk / "device");
  }

  void add_slave(const std::filesystem::path& dir, const std::filesystem::path& slave_dir) {
    std::filesystem::create_directories(dir / "slaves");
    std::filesystem::create_symlink(slave_dir, dir / "slaves" / slave_dir.filename());
  }

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text << "\n";
  }

 private:
  void add_device(const std::filesystem::path& dir, const std::string& name, unsigned major, unsigned minor,
                  uint64_t size_units, const std::string& type) {
    std::filesystem::create_directories(dir);
    const std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
    write(dir / "dev", numbers);
    write(dir / "size", std::to_string(size_units));
    std::ofstream(dir / "uevent") << "MAJOR=" << major << "\nMINOR=" << minor << "\nDEVNAME=" << name
                                  << "\nDEVTYPE=" << type << "\n";
    std::filesystem::create_symlink(dir, root_ / "class" / "block" / name);
    std::filesystem::create_symlink(dir, root_ / "dev" / "block" / numbers);
  }

  std::filesystem::path root_;
};

}  // namespace quorvan::testing
