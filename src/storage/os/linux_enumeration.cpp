/*
 * Lists a Linux machine's drives into a drive tree. `enumerate_linux_drives` gathers block-device
 * records from libudev or a sysfs scan and reads and parses the mountinfo text. `plan_drives`
 * turns both into an ordered list of `PlannedDrive` entries whose parent and equal links only
 * point to earlier entries. Each entry then becomes a `Drive` through `make_planned_drive` and is
 * placed in the tree, with plan indices translated to tree indices as it goes. Last, unless safe
 * mode is on, non-removable physical drives with a reader get partitions from their own table.
 */
#include "storage/os/linux_enumeration.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/settings.h"
#include "storage/disk_partitions.h"
#include "storage/os/block_device_reader.h"

namespace quorvan {

namespace fs = std::filesystem;

// ---- mountinfo ----

std::string unescape_mount_field(std::string_view text) {
  // The output is never longer than the input, since each escape turns four characters into one.
  std::string out;
  out.reserve(text.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs a backslash and three octal digits still in the text; "\040" gives 4*8 = 32,
    // a blank, and a backslash at the end stays as it is.
    if (text[i] == '\\' && text.size() - i >= 4 && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      const int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // Three octal digits reach 511, so "\400" (256) is not a byte and is copied literally.
      if (v <= 0xFF) {
        out.push_back(static_cast<char>(v));
        // Skips the three digits; the loop's own increment passes the last one.
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// Splits only on spaces, folding runs of them; the kernel escapes blanks inside fields, so they
// cannot split a field. An empty or all-blank line gives no fields.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The whole text must be one number: "12a", a leading sign or blank, and a value out of range for
// T all give nullopt.
template <class T>
std::optional<T> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  // Only one trailing newline is dropped.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const auto f = split_blanks(line);
  // id, parent, major:minor, root, mount point, options, optional fields..., "-", fstype, source, options
  if (f.size() < 9) return std::nullopt;
  // Optional fields start after the six fixed ones and end at a lone "-"; there may be none of
  // them.
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // fstype and source must follow the dash. With no dash, dash equals the field count and the line
  // is rejected. With the dash at 6 and nine fields, 8 < 9 passes.
  if (dash + 2 >= f.size()) return std::nullopt;
  // Field 2 is "major:minor", for example "8:1".
  const std::string_view numbers = f[2];
  const size_t colon = numbers.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto maj = decimal<uint32_t>(numbers.substr(0, colon));
  const auto min = decimal<uint32_t>(numbers.substr(colon + 1));
  if (!maj || !min) return std::nullopt;
  MountEntry e;
  e.major = *maj;
  e.minor = *min;
  e.root = unescape_mount_field(f[3]);
  e.mount_point = unescape_mount_field(f[4]);
  e.fstype = unescape_mount_field(f[dash + 1]);
  e.source = unescape_mount_field(f[dash + 2]);
  return e;
}

// Malformed lines are skipped silently, and a last line without a newline is still parsed.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (auto e = parse_mountinfo_line(line)) out.push_back(std::move(*e));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Every entry at `folder` overwrites the result, so a later non-FUSE mount over an earlier FUSE
// one yields nullopt. Only a whole-tree mount (root "/") with an absolute source counts.
std::optional<std::string> fuse_mount_source(std::string_view mountinfo, const std::string& folder) {
  std::optional<std::string> found;
  // A folder mounted over again shows the last mount.
  for (const MountEntry& m : parse_mountinfo(mountinfo)) {
    if (m.mount_point != folder) continue;
    const bool fuse = m.fstype == "fuse" || m.fstype == "fuseblk" || m.fstype.starts_with("fuse.");
    found = fuse && m.root == "/" && !m.source.empty() && m.source[0] == '/' ? std::optional(m.source) : std::nullopt;
  }
  return found;
}

// ---- block devices ----

namespace {

// Both halves must be plain decimals. makedev packs them into one dev_t, which `plan_drives`
// compares with mountinfo numbers.
std::optional<dev_t> parse_devnum(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto maj = decimal<unsigned>(text.substr(0, colon));
  const auto min = decimal<unsigned>(text.substr(colon + 1));
  if (!maj || !min) return std::nullopt;
  return makedev(*maj, *min);
}

// DEVNAME of a device's uevent file ("sda", "mapper/x" never: the kernel names nodes by kernel name).
std::string uevent_devname(const fs::path& dir) {
  // A missing uevent file leaves the stream failed, so the loop ends and the name comes back
  // empty.
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
  return {};
}

}  // namespace

// Entries of class/block are links; canonical resolves them to the real device folder, which puts
// a partition's folder inside its disk's. An iteration error ends the scan, while an entry that
// cannot be resolved is only skipped. devnum stays 0 when `dev` cannot be read or parsed.
std::vector<BlockDeviceRecord> scan_sysfs_block_devices(const fs::path& sys_root) {
  std::vector<BlockDeviceRecord> out;
  std::error_code ec;
  for (fs::directory_iterator it(sys_root / "class" / "block", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    const fs::path dir = fs::canonical(it->path(), ec2);
    if (ec2 || !fs::is_directory(dir, ec2)) continue;
    BlockDeviceRecord r;
    r.name = it->path().filename().string();
    r.sysfs_dir = dir;
    if (auto text = sysfs::read_text(dir / "dev"))
      if (auto n = parse_devnum(*text)) r.devnum = *n;
    const std::string devname = uevent_devname(dir);
    // DEVNAME may hold a subfolder; without it the kernel name is used.
    r.devnode = "/dev/" + (devname.empty() ? r.name : devname);
    r.partition = sysfs::is_partition_dir(dir);
    // For example, .../block/sda/sda1 gives the parent "sda".
    if (r.partition) r.parent = dir.parent_path().filename().string();
    out.push_back(std::move(r));
  }
  return out;
}

// udev's devnode can be empty; the kernel name under /dev is used then.
std::vector<BlockDeviceRecord> udev_block_device_records() {
  std::vector<BlockDeviceRecord> out;
  for (auto& d : udev_block_devices()) {
    BlockDeviceRecord r;
    r.name = d.sysname;
    r.devnode = d.devnode.empty() ? "/dev/" + d.sysname : d.devnode;
    r.sysfs_dir = d.syspath;
    r.devnum = d.devnum;
    r.partition = d.partition;
    if (r.partition) r.parent = r.sysfs_dir.parent_path().filename().string();
    r.properties = std::move(d.properties);
    out.push_back(std::move(r));
  }
  // An empty udev answer falls back to scanning the real /sys.
  if (out.empty()) return scan_sysfs_block_devices("/sys");
  return out;
}

// ---- natural order ----

bool kernel_name_less(std::string_view a, std::string_view b) {
  // Compares the names segment by segment, each segment a run of digits or of non-digits. Every
  // call to `segment` happens while its index is inside the string, so s[i] is valid and no
  // segment is empty.
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto segment = [&](std::string_view s, size_t& i) {
    const size_t start = i;
    const bool digits = is_digit(s[i]);
    while (i < s.size() && is_digit(s[i]) == digits) ++i;
    return s.substr(start, i - start);
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::string_view x = segment(a, i);
    const std::string_view y = segment(b, j);
    const bool xd = is_digit(x[0]), yd = is_digit(y[0]);
    if (xd && yd) {
      // Compare as numbers: strip leading zeros, then shorter is smaller.
      const std::string_view xs = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string_view ys = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      if (xs.size() != ys.size()) return xs.size() < ys.size();
      if (xs != ys) return xs < ys;
      // Numerically equal runs such as "01" and "1" do not decide the order; comparison moves on.
      continue;
    }
    if (xd != yd) return xd;  // digits before letters
    // Letter-numbered families ("sdz" before "sdaa", "vdb" before "vdaa"): the shorter name first
    // when both share their first two letters.
    if (x.size() != y.size() && x.size() >= 2 && y.size() >= 2 && x.substr(0, 2) == y.substr(0, 2))
      return x.size() < y.size();
    if (x != y) return x < y;
  }
  // The name with fewer characters left is smaller: "sda" against "sda1" leaves 0 < 1. Equal names
  // return false, as a strict ordering needs.
  return a.size() - i < b.size() - j;
}

// ---- the plan ----

std::optional<dev_t> stat_block_source(const std::string& source) {
  // stat follows symlinks, so a link to a node gives the target's device number. Empty or relative
  // sources, failing stat and non-block files all give nullopt.
  struct stat st {};
  if (source.empty() || source[0] != '/' || ::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    return std::nullopt;
  return st.st_rdev;
}

namespace {

constexpr uint32_t kEnumeratedFlags = drive_flag::kLogicalDisk | drive_flag::kEnumerated;  // 0x40200

// substr clamps, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_network_fs(std::string_view fstype) {
  static constexpr std::string_view kNetwork[] = {"nfs",    "nfs4",       "cifs",       "smb3",      "smbfs",
                                                  "ncpfs",  "9p",         "ceph",       "glusterfs", "afs",
                                                  "lustre", "fuse.sshfs", "fuse.davfs", "davfs"};
  // Only exact type names match; "fuse.sshfs" is listed under its full name.
  return std::find(std::begin(kNetwork), std::end(kNetwork), fstype) != std::end(kNetwork);
}

uint16_t kind_of(const BlockDeviceRecord& r) {
  // The tests run in order, so an "sr" name or the udev CD-ROM property wins over the later
  // prefixes.
  if (starts_with(r.name, "sr") || property(r.properties, "ID_CDROM") == "1") return device_kind::kCdrom;
  if (starts_with(r.name, "fd")) return device_kind::kFloppy;
  if (starts_with(r.name, "ram") || starts_with(r.name, "zram")) return device_kind::kRamDisk;
  return device_kind::kDisk;
}

uint16_t stacked_class(const BlockDeviceRecord& r) {
  if (starts_with(r.name, "md")) {
    // A missing level file reads as "", and the device becomes a Volume Set.
    const std::string level = sysfs::read_text(r.sysfs_dir / "md" / "level").value_or("");
    if (level == "raid1" || level == "raid10") return drive_class::kMirror;
    if (level == "raid0") return drive_class::kStripeSet;
    if (level == "raid4" || level == "raid5" || level == "raid6") return drive_class::kRaid5;
  }
  // Device-mapper devices and md devices of other levels end here.
  return drive_class::kVolumeSet;
}

// "0x83" of a partition in an MBR ("dos") table.
std::optional<uint32_t> mbr_partition_type(const BlockDeviceRecord& r) {
  if (property(r.properties, "ID_PART_ENTRY_SCHEME") != "dos") return std::nullopt;
  std::string_view type = property(r.properties, "ID_PART_ENTRY_TYPE");
  // Accepts "0x" plus one or two hex digits: "0x83" gives 131, and a bare "0x" fails the length
  // test.
  if (type.size() < 3 || type.size() > 4 || type.substr(0, 2) != "0x") return std::nullopt;
  type.remove_prefix(2);
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(type.data(), type.data() + type.size(), v, 16);
  if (ec != std::errc() || end != type.data() + type.size()) return std::nullopt;
  return v;
}

// Per-disk facts from sysfs. `record` points into the caller's device vector, which must outlive
// this; size -1 means unknown or zero.
struct DiskFacts {
  const BlockDeviceRecord* record = nullptr;
  bool listed = false;
  bool removable = false;
  bool stacked = false;
  std::vector<std::string> slaves;
  std::string backing_file;
  int64_t size = -1;
};

// Reads sysfs under the record's folder only; no device is opened.
DiskFacts disk_facts(const BlockDeviceRecord& r, bool all_drives) {
  DiskFacts f;
  f.record = &r;
  f.removable = sysfs::read_u64(r.sysfs_dir / "removable").value_or(0) == 1;
  f.slaves = sysfs::slave_names(r.sysfs_dir);
  f.stacked = !f.slaves.empty();
  // A zero size stays -1, so the no-medium rule below treats it as empty.
  if (auto bytes = sysfs::size_bytes(r.sysfs_dir); bytes && *bytes > 0) f.size = static_cast<int64_t>(*bytes);
  const bool loop = starts_with(r.name, "loop");
  if (loop) f.backing_file = sysfs::read_text(r.sysfs_dir / "loop" / "backing_file").value_or("");

  bool listed = true;
  if (starts_with(r.name, "ram") || starts_with(r.name, "zram")) listed = false;
  if (loop && f.backing_file.empty()) listed = false;
  if (sysfs::read_u64(r.sysfs_dir / "hidden").value_or(0) == 1) listed = false;
  // No medium and nothing to insert one into: an unconnected nbd, an inactive md array.
  if (f.size < 0 && !f.removable) listed = false;
  // all_drives overrides every reason to hide.
  f.listed = listed || all_drives;
  return f;
}

}  // namespace

// Partitions are grouped by their parent's kernel name, and disks and groups are put in natural
// order. Disks are planned first, then stacked devices, then mount points, so each entry's parents
// and equal link are earlier entries.
std::vector<PlannedDrive> plan_drives(const std::vector<BlockDeviceRecord>& devices,
                                      const std::vector<MountEntry>& mounts, bool all_drives,
                                      const SourceResolver& resolve_source) {
  std::vector<PlannedDrive> plan;
  // Lets slaves and mounts find the plan index of a kernel name.
  std::map<std::string, size_t> planned;  // kernel name -> plan index

  std::vector<DiskFacts> disks;
  std::map<std::string, std::vector<const BlockDeviceRecord*>> partitions;
  for (const auto& r : devices) {
    if (r.partition)
      partitions[r.parent].push_back(&r);
    else
      disks.push_back(disk_facts(r, all_drives));
  }
  std::sort(disks.begin(), disks.end(),
            [](const DiskFacts& a, const DiskFacts& b) { return kernel_name_less(a.record->name, b.record->name); });
  for (auto& [parent, list] : partitions) {
    std::sort(list.begin(), list.end(), [](const BlockDeviceRecord* a, const BlockDeviceRecord* b) {
      return kernel_name_less(a->name, b->name);
    });
  }

  // Appends one disk and right after it all of its partitions, each with the disk's index as
  // parent.
  auto add_disk = [&](const DiskFacts& f) {
    const BlockDeviceRecord& r = *f.record;
    PlannedDrive d;
    d.kernel_name = r.name;
    d.path = r.devnode;
    d.name = r.devnode;
    if (!f.backing_file.empty()) d.name += " (" + f.backing_file + ")";
    if (starts_with(r.name, "dm-"))
      if (auto dm = sysfs::read_text(r.sysfs_dir / "dm" / "name"); dm && !dm->empty()) d.name = "/dev/mapper/" + *dm;
    d.kind = kind_of(r);
    const bool md = starts_with(r.name, "md");
    d.drive_class = (f.stacked || md || starts_with(r.name, "dm-")) ? stacked_class(r) : drive_class::kPhysicalDrive;
    d.flags = kEnumeratedFlags | (f.removable ? drive_flag::kNoAutoOpen : 0);
    d.size = f.size;
    // Slaves that are not in the plan (unlisted devices) are dropped from the parents without
    // notice.
    for (const auto& s : f.slaves)
      if (auto it = planned.find(s); it != planned.end()) d.parents.push_back(it->second);
    const size_t disk_index = plan.size();
    planned[r.name] = disk_index;
    plan.push_back(std::move(d));

    // operator[] adds an empty list for disks without partitions. Partitions of an unlisted disk
    // are never planned.
    for (const BlockDeviceRecord* p : partitions[r.name]) {
      PlannedDrive part;
      part.kernel_name = p->name;
      part.path = p->devnode;
      part.name = p->devnode;
      part.drive_class = drive_class::kPartition;
      part.kind = plan[disk_index].kind;
      part.flags = kEnumeratedFlags | drive_flag::kDependent | (f.removable ? drive_flag::kNoAutoOpen : 0);
      part.partition = sysfs::partition_info(p->sysfs_dir);
      part.mbr_type = mbr_partition_type(*p);
      if (auto bytes = sysfs::size_bytes(p->sysfs_dir); bytes && *bytes > 0) part.size = static_cast<int64_t>(*bytes);
      part.parents.push_back(disk_index);
      planned[p->name] = plan.size();
      plan.push_back(std::move(part));
    }
  };

  // Plain disks first, then stacked devices once everything they are built on is in the plan.
  std::vector<const DiskFacts*> waiting;
  // Pointers into `disks`, which is not changed from here on.
  for (const auto& f : disks) {
    if (!f.listed) continue;
    if (f.stacked)
      waiting.push_back(&f);
    else
      add_disk(f);
  }
  std::set<std::string> waiting_names;
  for (const auto* f : waiting) waiting_names.insert(f->record->name);
  // Checks whether one of the device's slaves is still waiting, directly or as a partition of a
  // waiting disk.
  auto waits_on_other = [&](const DiskFacts& f) {
    // A slave that is itself waiting (or a partition of one) holds this one back.
    return std::any_of(f.slaves.begin(), f.slaves.end(), [&](const std::string& s) {
      if (waiting_names.count(s) != 0) return true;
      for (const auto& w : waiting_names)
        for (const auto* p : partitions[w])
          if (p->name == s) return true;
      return false;
    });
  };
  // Each pass places every device that is ready; the passes repeat until none wait.
  while (!waiting.empty()) {
    bool progress = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (waits_on_other(**it)) {
        ++it;
        continue;
      }
      waiting_names.erase((*it)->record->name);
      add_disk(**it);
      it = waiting.erase(it);
      progress = true;
    }
    // With no progress, the first device is forced in; its waiting slaves are not planned yet, so
    // they are not its parents.
    if (!progress) {
      // A cycle (never on a sane system): place the first with the parents it has.
      waiting_names.erase(waiting.front()->record->name);
      add_disk(*waiting.front());
      waiting.erase(waiting.begin());
    }
  }

  // Mount points.
  struct Candidate {
    const MountEntry* mount;
    std::optional<size_t> device;  // plan index; none for network file systems
  };
  // Only planned devices are indexed; a devnum of 0 (unknown) is left out.
  std::map<dev_t, size_t> by_devnum;
  std::map<std::string, size_t> by_node;
  for (const auto& r : devices) {
    auto it = planned.find(r.name);
    if (it == planned.end()) continue;
    if (r.devnum != 0) by_devnum[r.devnum] = it->second;
    by_node[r.devnode] = it->second;
  }
  std::vector<Candidate> candidates;
  for (const auto& m : mounts) {
    std::optional<size_t> device;
    // Mounts with major 0 are not looked up by number, only through their source path below.
    if (m.major != 0)
      if (auto it = by_devnum.find(makedev(m.major, m.minor)); it != by_devnum.end()) device = it->second;
    // An absolute source is matched to a node name first, then through the resolver's device
    // number.
    if (!device && !m.source.empty() && m.source[0] == '/') {
      if (auto it = by_node.find(m.source); it != by_node.end()) {
        device = it->second;
      } else if (auto n = resolve_source ? resolve_source(m.source) : std::nullopt) {
        if (auto jt = by_devnum.find(*n); jt != by_devnum.end()) device = jt->second;
      }
    }
    // Mounts of unlisted devices are dropped; network mounts are kept only with all_drives.
    if (device)
      candidates.push_back({&m, device});
    else if (all_drives && is_network_fs(m.fstype))
      candidates.push_back({&m, std::nullopt});
  }
  // A path mounted over again shows the mount on top (the later line).
  std::map<std::string, size_t> last_at_path;
  // The later line wins, so each path keeps only the index of its top mount.
  for (size_t i = 0; i < candidates.size(); ++i) last_at_path[candidates[i].mount->mount_point] = i;
  std::set<size_t> whole_mounted;
  // Collects devices whose whole file system is visible at the top of some path.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].device && candidates[i].mount->root == "/" && last_at_path[candidates[i].mount->mount_point] == i)
      whole_mounted.insert(*candidates[i].device);

  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // A mount covered by a later one at the same path is skipped.
    if (last_at_path[c.mount->mount_point] != i) continue;
    PlannedDrive d;
    d.name = c.mount->mount_point;
    d.drive_class = drive_class::kMountPoint;
    if (c.device) {
      // A bind mount of part of a file system that is also mounted whole adds nothing.
      if (c.mount->root != "/" && whole_mounted.count(*c.device) != 0) continue;
      const PlannedDrive& dev = plan[*c.device];
      d.path = dev.path;
      d.kernel_name = dev.kernel_name;
      d.kind = dev.kind;
      // Of the device's flags, only "do not open automatically" carries over.
      d.flags = kEnumeratedFlags | (dev.flags & drive_flag::kNoAutoOpen);
      d.size = dev.size;
      d.equal_to = *c.device;
    } else {
      d.kind = device_kind::kUnknown;
      d.flags = kEnumeratedFlags;
      // Network mounts get no reader, no path and an unknown kind.
      d.has_reader = false;
    }
    plan.push_back(std::move(d));
  }
  return plan;
}

// An entry without a reader gets an empty factory. Type code and name are always published, the
// path only when there is one. The partition items are offset 2, size 1 and number 3, and 513 is
// the MBR type.
Ref<Drive> make_planned_drive(const PlannedDrive& p, const ReaderFactory& factory) {
  auto drive = make_ref<Drive>(p.flags, p.has_reader ? factory : ReaderFactory(), make_type_code(p.drive_class, p.kind),
                               std::string_view(p.name));
  std::vector<ItemDescriptor> published = {
      {base_item::kTypeCode, kind::kBase, 0},
      {base_item::kName, kind::kBase, 0},
  };
  if (!p.path.empty()) {
    drive->set_text(base_item::kPath, kind::kBase, p.path);
    published.push_back({base_item::kPath, kind::kBase, 0});
  }
  published.push_back({size_item::kSize, kind::kSize, 4});
  if (p.partition) {
    drive->set_u64(2, kind::kPart, p.partition->start);
    drive->set_u64(1, kind::kPart, p.partition->size);
    drive->set_u64(3, kind::kPart, p.partition->number);
    published.push_back({2, kind::kPart, 0});
    published.push_back({1, kind::kPart, 0});
    published.push_back({3, kind::kPart, 0});
  }
  if (p.mbr_type) {
    drive->set_u32(513, kind::kPart, *p.mbr_type);
    published.push_back({513, kind::kPart, 0});
  }
  drive->set_descriptors(published);
  // A size of -1 (unknown) is not written.
  if (p.size > 0) drive->update_item(size_item::kSize, kind::kSize, &p.size, sizeof p.size);
  return drive;
}

size_t enumerate_linux_drives(DriveTree& tree, const EnumerationOptions& options) {
  // An explicit option overrides the setting.
  const bool all = options.all_drives.value_or(settings().all_drives != 0);
  // udev and the stat resolver are used only with the real /sys, since udev and stat describe this
  // machine's devices, not a fake tree.
  const bool real_sysfs = options.sys_root == fs::path("/sys");
  const auto devices =
      options.use_udev && real_sysfs ? udev_block_device_records() : scan_sysfs_block_devices(options.sys_root);
  std::string mountinfo;
  {
    // A file that cannot be opened leaves the text empty, so no mount points are listed.
    std::ifstream in(options.mountinfo, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    mountinfo = text.str();
  }
  const auto plan = plan_drives(devices, parse_mountinfo(mountinfo), all,
                                real_sysfs ? SourceResolver(stat_block_source) : SourceResolver());
  const ReaderFactory factory = options.factory ? options.factory : ReaderFactory(&BlockDeviceReader::open);

  // Maps plan index to tree index, -1 when not placed. Links point backwards, so their targets are
  // always mapped already.
  std::vector<int32_t> placed(plan.size(), -1);
  size_t count = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedDrive& p = plan[i];
    Ref<Drive> drive = make_planned_drive(p, factory);
    std::vector<uint32_t> parents;
    for (size_t parent : p.parents)
      if (placed[parent] >= 0) parents.push_back(static_cast<uint32_t>(placed[parent]));
    drive->set_bytes(drva_item::kParents, kind::kDrva, encode_indices(parents));
    if (p.equal_to && placed[*p.equal_to] >= 0) {
      const uint32_t equal = static_cast<uint32_t>(placed[*p.equal_to]);
      drive->set_bytes(drva_item::kEquals, kind::kDrva, encode_indices(std::span<const uint32_t>(&equal, 1)));
    }
    const int32_t index = tree.set(drive, -1);
    placed[i] = index;
    if (index < 0) continue;
    ++count;
    // A device this process may not open keeps the size sysfs gave: better than "unknown".
    if (p.size > 0)
      if (Ref<Drive> node = tree.get(index); node && node->size() < 0)
        node->update_item(size_item::kSize, kind::kSize, &p.size, sizeof p.size);
  }
  // Disks the kernel shows no partitions of (a loop device attached without partition scanning, a disk
  // whose table the kernel does not read): their own table gives them. Removable media are not opened
  // unasked, and nothing is opened in safe mode.
  if (!safe_mode()) {
    for (size_t i = 0; i < plan.size(); ++i) {
      const PlannedDrive& p = plan[i];
      // Only non-removable physical drives that have a reader are scanned; partitions, stacked
      // devices and mounts are not.
      if (placed[i] < 0 || p.drive_class != drive_class::kPhysicalDrive || !p.has_reader ||
          (p.flags & drive_flag::kNoAutoOpen) != 0)
        continue;
      // The partitions found in the table add to the count.
      count += add_table_partitions(tree, placed[i]).indices.size();
    }
  }
  return count;
}

std::unique_ptr<DriveEnumerator> make_linux_drive_enumerator(EnumerationOptions options) {
  // The enumerator keeps the options and runs `enumerate_linux_drives` with them on each
  // `enumerate`.
  return std::make_unique<LinuxDriveEnumerator>(std::move(options));
}

}  // namespace quorvan
