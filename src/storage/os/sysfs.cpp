/*
 * Reads block-device attributes from a sysfs tree whose root the caller gives, and turns every
 * missing or malformed value into nullopt or an empty path instead of throwing. Attribute text
 * passes through read_text and strict decimal parsing, and unit counts become bytes only after
 * checks against kMaxUnits keep them within 63 bits. A device number resolves to its folder
 * through the dev/block link; the other functions then read facts from that folder's files, links
 * and path components.
 */
#include "storage/os/sysfs.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

namespace quorvan::sysfs {

namespace fs = std::filesystem;

namespace {

// The largest count of 512-byte units whose byte value still fits in int64_t; size_bytes and
// partition_info check counts against it before multiplying, so no product passes 2^63 - 1.
constexpr uint64_t kMaxUnits = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kUnitSize;

bool all_digits(std::string_view s) {
  // Empty input is refused here, so an empty attribute never parses as zero.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // Requiring digits first, and then requiring from_chars to reach the end, refuses signs, blanks
  // and hex prefixes such as "-1", " 12" or "0x10"; a value too large for T makes from_chars
  // report an error, which gives nullopt.
  if (!all_digits(s)) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "ata12" -> true for prefix "ata": the prefix followed by digits only.
bool numbered(std::string_view component, std::string_view prefix) {
  // The component must be longer than the prefix, so "ata" alone or "usbhost" is false while
  // "usb1" is true.
  return component.size() > prefix.size() && component.substr(0, prefix.size()) == prefix &&
         all_digits(component.substr(prefix.size()));
}

}  // namespace

// Keeps only what comes before the first newline of at most 4096 bytes, without trailing blanks,
// tabs and carriage returns; an empty file gives an empty string, not nullopt, and a longer first
// line comes back cut at 4096 bytes.
std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  // Attributes are small; a longer first line is not one we know.
  char buf[4096];
  // A file shorter than the buffer sets failbit here, but gcount still holds the bytes read, so
  // the stream state is not checked afterwards.
  in.read(buf, sizeof buf);
  line.assign(buf, static_cast<size_t>(in.gcount()));
  if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return line;
}

std::optional<uint64_t> read_u64(const fs::path& file) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  return parse_decimal<uint64_t>(*text);
}

fs::path block_device_dir(const fs::path& root, dev_t device) {
  // The link is named "<major>:<minor>", so device 8:1 looks up <root>/dev/block/8:1; canonical
  // follows it to the real folder, and a missing link or a target that is not a folder gives an
  // empty path.
  const fs::path link = root / "dev" / "block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  std::error_code ec;
  fs::path dir = fs::canonical(link, ec);
  if (ec || !fs::is_directory(dir, ec)) return {};
  return dir;
}

bool is_partition_dir(const fs::path& dir) {
  std::error_code ec;
  // An empty path, as block_device_dir returns on failure, is never a partition.
  return !dir.empty() && fs::exists(dir / "partition", ec);
}

fs::path whole_disk_dir(const fs::path& dir) {
  if (is_partition_dir(dir)) return dir.parent_path();
  return dir;
}

std::optional<uint64_t> size_bytes(const fs::path& dir) {
  const auto units = read_u64(dir / "size");
  // A count above kMaxUnits is refused, because its byte value would not fit in 63 bits.
  if (!units || *units > kMaxUnits) return std::nullopt;
  return *units * kUnitSize;
}

std::optional<PartitionInfo> partition_info(const fs::path& dir) {
  const auto number = read_u64(dir / "partition");
  const auto start = read_u64(dir / "start");
  const auto size = read_u64(dir / "size");
  if (!number || !start || !size) return std::nullopt;
  // start is bounded first so that kMaxUnits - start cannot wrap; size <= kMaxUnits - start then
  // keeps the end, and so both byte values, within 63 bits. Example: start 2048 and size 4096 give
  // offset 1048576 and size 2097152 bytes.
  if (*number > std::numeric_limits<uint32_t>::max() || *start > kMaxUnits || *size > kMaxUnits - *start)
    return std::nullopt;
  return PartitionInfo{static_cast<uint32_t>(*number), *start * kUnitSize, *size * kUnitSize};
}

std::optional<ScsiAddress> parse_scsi_address(std::string_view text) {
  std::string_view parts[4];
  size_t n = 0;
  for (;;) {
    const size_t colon = text.find(':');
    // Checked before storing, so a fifth field such as in "0:0:0:0:1" is refused instead of
    // written past the array; empty fields such as in "0::0:0" fail all_digits later.
    if (n == 4) return std::nullopt;  // more than four fields
    parts[n++] = text.substr(0, colon);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (n != 4) return std::nullopt;
  const auto h = parse_decimal<uint32_t>(parts[0]);
  const auto c = parse_decimal<uint32_t>(parts[1]);
  const auto t = parse_decimal<uint32_t>(parts[2]);
  const auto l = parse_decimal<uint64_t>(parts[3]);
  if (!h || !c || !t || !l) return std::nullopt;
  return ScsiAddress{*h, *c, *t, *l};
}

std::optional<ScsiAddress> scsi_address_of(const fs::path& disk_dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(disk_dir / "device", ec);
  if (ec) return std::nullopt;
  // Only the link's last component is parsed; a target whose name is not H:C:T:L gives nullopt.
  return parse_scsi_address(target.filename().string());
}

std::string transport_of(const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  // Resolving the root lets lexically_relative match a resolved dir even when the root was given
  // through links or with "..".
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) base = root;
  const fs::path rel = dir.lexically_relative(base);
  if (rel.empty()) return "";
  bool scsi = false, ata = false, nvme = false, mmc = false, virtio = false, fc = false, sas = false;
  bool virtual_device = false;
  // Components are seen from the root downward: an outer bus returns at once, while inner ones
  // only set flags that are ranked after the loop (ata, nvme, mmc, fc, sas, virtio, scsi,
  // virtual). A virtio path that also shows a SCSI host or target is reported as scsi.
  for (const auto& part : rel) {
    const std::string c = part.string();
    if (c == "..") return "";  // not below the root
    if (c == "virtual") virtual_device = true;
    // Outer buses first: a USB or FireWire bridge carries a SCSI host of its own below it.
    if (numbered(c, "usb")) return "usb";
    if (numbered(c, "fw") || c == "firewire" || c.rfind("ieee1394", 0) == 0) return "ieee1394";
    if (numbered(c, "ata")) ata = true;
    if (numbered(c, "nvme") || c == "nvme-subsystem") nvme = true;
    if (numbered(c, "mmc")) mmc = true;
    if (numbered(c, "virtio")) virtio = true;
    if (c.rfind("rport-", 0) == 0) fc = true;
    if (c.rfind("end_device-", 0) == 0 || c.rfind("expander-", 0) == 0) sas = true;
    if (numbered(c, "host") || c.rfind("target", 0) == 0) scsi = true;
  }
  if (ata) return "ata";
  if (nvme) return "nvme";
  if (mmc) return "mmc";
  if (fc) return "fc";
  if (sas) return "sas";
  if (virtio && !scsi) return "virtio";
  if (scsi) return "scsi";
  if (virtual_device) return "virtual";
  return "";
}

std::vector<std::string> slave_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or stepping through `slaves` ends the loop quietly, so a device without that
  // folder gives an empty list.
  for (fs::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Sorting makes the result independent of the order in which the directory is listed.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> loop_backing_file(const std::string& devnode, const std::filesystem::path& sys_root) {
  const std::string name = std::filesystem::path(devnode).filename().string();
  // Only nodes whose path starts with /dev/loop qualify.
  if (devnode.rfind("/dev/loop", 0) != 0 || name.empty()) return std::nullopt;
  const auto dir = sys_root / "class" / "block" / name / "loop";
  // A missing or unreadable offset counts as 1, so only an offset read as 0 passes and a loop that
  // maps its file from a later byte is refused.
  if (read_u64(dir / "offset").value_or(1) != 0) return std::nullopt;
  auto file = read_text(dir / "backing_file");
  // A loop with no backing_file attribute, or an empty one, has no file behind it.
  if (!file || file->empty()) return std::nullopt;
  return file;
}

}  // namespace quorvan::sysfs
