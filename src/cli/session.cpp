/*
 * Turns a command's SOURCE argument into an index in the drive tree. The tree is kept by one
 * process-wide session, and the machine's drives are listed on first use. `resolve` first finds
 * the drive: "#N", a listed device or mount folder, the file behind a FUSE mount, or any other
 * existing file added as an image. It then applies the --partition or --offset/--size selection; a
 * byte range is placed in the tree as a new range drive. Failures return -1 with the reason in
 * `error`. `add_source_selection` must have run over the subcommands before parsing, so that the
 * selection is filled when `resolve` reads it.
 */
#include "cli/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/size.h"
#include "storage/disk_partitions.h"
#include "storage/os/linux_enumeration.h"
#include "storage/range_drive.h"

namespace quorvan::cli {

Session& Session::instance() {
  static Session session;
  return session;
}

CDataManager& Session::drives() {
  // The manager is built and the drives enumerated only on the first call. Later calls return the
  // same manager, so images and ranges added by this session stay in the tree for the rest of the
  // run.
  if (!manager_) {
    manager_ = std::make_unique<CDataManager>(make_linux_drive_enumerator());
    manager_->register_drive_dump();
    manager_->enumerate();
    dump_to_log_file();
  }
  return *manager_;
}

void Session::dump_to_log_file() {
  // The log file's header was written before the drives were listed (the log opens at start-up).
  if (manager_ && !settings().log_file.empty())
    manager_->dump_drive_information(logflag::kRawContinuous | logflag::kInformation);
}

int32_t Session::add_image(const std::string& path) {
  const int32_t index = drives().add_image_file(path);
  // The log dump is written again only when an image was actually added.
  if (index >= 0) dump_to_log_file();
  return index;
}

int32_t Session::resolve(const std::string& source, std::string& error) {
  const int32_t disk = resolve_drive(source, error);
  // When no drive was found, or no --partition, --offset or --size was given, the drive's own
  // index is returned unchanged.
  if (disk < 0 || !selection_.given()) return disk;
  return apply_selection(disk, source, error);
}

int32_t Session::resolve_drive(const std::string& source, std::string& error) {
  CDataManager& dm = drives();
  Ref<DriveTree> tree = dm.tree();
  if (!source.empty() && source[0] == '#') {
    int32_t index = -1;
    const char* end = source.data() + source.size();
    // p != end rejects trailing text such as "#3x"; a bare "#" fails to parse. Either way the
    // error is "no drive".
    auto [p, ec] = std::from_chars(source.data() + 1, end, index);
    if (ec != std::errc() || p != end || !tree || !tree->get(index)) {
      error = "no drive " + source;
      return -1;
    }
    return index;
  }
  struct stat st {};
  // stat follows symlinks, so a link to a device is judged as that device.
  if (::stat(source.c_str(), &st) != 0) {
    error = source + ": " + std::strerror(errno);
    return -1;
  }
  // Reading a pipe, a socket or a terminal would wait for a writer that never comes: refused before any
  // open. A character device is taken only when the drive list knows it as a disk.
  const char* not_a_source = S_ISFIFO(st.st_mode)   ? "a FIFO (named pipe)"
                             : S_ISSOCK(st.st_mode) ? "a socket"
                             : S_ISCHR(st.st_mode)  ? "a character device that is no disk"
                                                    : nullptr;
  if (not_a_source != nullptr && !(S_ISCHR(st.st_mode) && tree && listed_drive(*tree, source) >= 0)) {
    error = source + " is " + not_a_source + ": give an image file, a disk or partition device, or a mount folder";
    return -1;
  }
  // Only block devices, folders and character devices that passed the check above are looked up in
  // the drive list. Regular files, and any source when there is no tree, go straight to add_image.
  if (tree && (S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode))) {
    if (const int32_t listed = listed_drive(*tree, source); listed >= 0) return listed;
    if (S_ISDIR(st.st_mode)) {
      // A FUSE mount (an image mounted by ntfs-3g) has no block device of its own: its source is read.
      std::ifstream in("/proc/self/mountinfo", std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      std::error_code ec;
      // The canonical form resolves links and relative parts so that it can match mountinfo's
      // absolute mount points. The argument as given is used when canonicalising fails.
      const std::string folder = std::filesystem::weakly_canonical(source, ec).string();
      if (const std::optional<std::string> from = fuse_mount_source(text.str(), ec ? source : folder)) {
        struct stat from_st {};
        if (::stat(from->c_str(), &from_st) == 0 && (S_ISREG(from_st.st_mode) || S_ISBLK(from_st.st_mode))) {
          log_event(logflag::kDisk | logflag::kInformation, "%s is a FUSE mount of %s: reading %s", source.c_str(), from->c_str(), from->c_str());
          // The backing file is resolved as if it had been given directly. It is a regular file or
          // a block device, so this call cannot take the folder branch again and recurses at most
          // once.
          return resolve_drive(*from, error);
        }
        error = source + " is a FUSE mount of " + *from + ", which is neither an image file nor a disk";
        return -1;
      }
      error = source + " is a folder that is not a mount point";
      return -1;
    }
  }
  // Reached by regular files, block devices the list does not know, and any source when there is
  // no tree. The probe then explains a failed open.
  const int32_t index = add_image(source);
  if (index < 0) error = "cannot open " + source + open_failure_cause(source, S_ISBLK(st.st_mode));
  return index;
}

int32_t listed_drive(const DriveTree& tree, const std::string& source) {
  std::error_code ec;
  // Comparing both the argument as given and its canonical form lets a symlink such as a by-id
  // device link match the listed device path. Drives without a path are matched by their display
  // name.
  const auto wanted = std::filesystem::weakly_canonical(source, ec).string();
  for (uint32_t i = 0; i < tree.count(); ++i) {
    Ref<Drive> d = tree.get(static_cast<int32_t>(i));
    if (!d) continue;
    const std::string path = d->path().empty() ? d->display_name() : d->path();
    if (path == source || path == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

std::string open_failure_cause(const std::string& path, bool device) {
  // O_NONBLOCK keeps the probe from waiting on a device. The descriptor is closed at once, because
  // only the errno matters.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  std::string cause = std::string(": ") + std::strerror(err);
  if (device && (err == EACCES || err == EPERM)) cause += " (run as root or as a member of the disk group)";
  return cause;
}

int32_t Session::apply_selection(int32_t disk, const std::string& source, std::string& error) {
  Ref<DriveTree> tree = drives().tree();
  // Partitions are matched by the number their table gives them, not by their place in the list.
  // Example: "disk.img has no partition 5 (its partitions: 1 2)".
  if (selection_.partition) {
    const auto parts = partition_children(*tree, disk);
    for (int32_t p : parts)
      if (tree->get(p)->get_u64(part_item::kNumber, kind::kPart) == *selection_.partition) return p;
    error = sformat("%s has no partition %" PRIu32, source.c_str(), *selection_.partition);
    if (!parts.empty()) {
      error += " (its partitions:";
      for (int32_t p : parts)
        error += sformat(" %" PRIu64, tree->get(p)->get_u64(part_item::kNumber, kind::kPart).value_or(0));
      error += ")";
    }
    return -1;
  }
  const Ref<Drive> d = tree->get(disk);
  const int64_t disk_size = d->size();
  // Sector units count in the drive's own sectors (512 when it does not say).
  const uint32_t sector = d->get_u32(size_item::kSectorSize, kind::kSize).value_or(0);
  const auto offset = parse_size(selection_.offset.empty() ? "0" : selection_.offset, sector, true);
  if (!offset) {
    error = "--offset: not a position: " + selection_.offset;
    return -1;
  }
  // A negative size means the drive's size is unknown. The offset is then unchecked, and --size
  // becomes required (see the size == 0 case below). Example: on a 1,000,000-byte disk, --offset
  // 4096 without --size gives a range of 995,904 bytes.
  if (disk_size >= 0 && *offset >= static_cast<uint64_t>(disk_size)) {
    error = sformat("--offset %s lies at or past the end of %s (%" PRId64 " bytes)", selection_.offset.c_str(),
                    source.c_str(), disk_size);
    return -1;
  }
  uint64_t size = disk_size >= 0 ? static_cast<uint64_t>(disk_size) - *offset : 0;
  if (!selection_.size.empty()) {
    const auto given = parse_size(selection_.size, sector, true);
    if (!given || *given == 0) {
      error = "--size: not a size: " + selection_.size;
      return -1;
    }
    if (disk_size >= 0 && *given > size) {
      error = sformat("--size %s runs past the end of %s", selection_.size.c_str(), source.c_str());
      return -1;
    }
    size = *given;
  }
  // size is 0 only when the disk size is unknown and no --size was given. The second test keeps
  // offset + size within int64, which the range drive's offset and size take.
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX) - *offset) {
    error = "the size of " + source + " is unknown: give --size";
    return -1;
  }
  // Example name: "sdb@1048576+4096".
  const std::string name = sformat("%s@%" PRIu64 "+%" PRIu64, d->display_name().c_str(), *offset, size);
  Ref<Drive> range = create_range_drive(*tree, disk, static_cast<int64_t>(*offset), static_cast<int64_t>(size), name,
                                        drive_flag::kEnumerated);
  const int32_t index = range ? tree->set(range, -1) : -1;
  if (index < 0) error = "cannot read " + name;
  drives().rebuild_list();
  return index;
}

void add_source_selection(CLI::App& app) {
  SourceSelection& s = Session::instance().selection();
  // The options write into the one session's selection, so whichever subcommand is parsed fills
  // the same fields. The reference to s stays valid because the session is a function-local
  // static.
  for (CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_option_no_throw("SOURCE") == nullptr) continue;
    // A command with options of these names of its own keeps them (and does without the selection).
    if (sub->get_option_no_throw("--partition") || sub->get_option_no_throw("--offset") ||
        sub->get_option_no_throw("--size"))
      continue;
    auto* partition = sub->add_option_function<uint32_t>(
        "--partition", [&s](const uint32_t& n) { s.partition = n; },
        "Work on partition N of SOURCE (the numbers `partitions SOURCE` shows)");
    auto* offset = sub->add_option("--offset", s.offset,
                                   "Work on the bytes of SOURCE from POS on (\"1048576\", \"1 mb\", \"100000h\", \"2048 s\")");
    auto* size = sub->add_option("--size", s.size, "With --offset: that many bytes (size syntax; default: to the end)");
    partition->type_name("N");
    offset->type_name("POS");
    size->type_name("SIZE");
    // These CLI11 rules mean apply_selection sees either a partition or an offset (with an
    // optional size), never both.
    partition->excludes(offset);
    partition->excludes(size);
    size->needs(offset);
  }
}

// Children that are not partitions, or that carry no number, are left out, and an unknown disk
// gives an empty list. Sorting by number gives table order, whatever order the children are stored
// in.
std::vector<int32_t> partition_children(const DriveTree& tree, int32_t disk) {
  std::vector<std::pair<uint64_t, int32_t>> found;
  const Ref<Drive> d = tree.get(disk);
  if (!d) return {};
  for (uint32_t c : get_indices(*d, drva_item::kChildren).value_or(std::vector<uint32_t>())) {
    const Ref<Drive> child = tree.get(static_cast<int32_t>(c));
    if (!child || child->drive_class() != drive_class::kPartition) continue;
    if (const auto n = child->get_u64(part_item::kNumber, kind::kPart)) found.emplace_back(*n, static_cast<int32_t>(c));
  }
  std::sort(found.begin(), found.end());
  std::vector<int32_t> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace quorvan::cli
