// quorvan-cli partitions SOURCE [--json]: the partitions of a disk or disk image: number, scheme, type and
// its name, start, size, the file system found in it, its volume label (FAT) and the GPT partition name.
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/session.h"
#include "core/messages.h"
#include "core/size.h"
#include "fs/fat/fat_parameters.h"
#include "fs/file_system.h"
#include "storage/disk_partitions.h"
#include "storage/partition_types.h"
#include "storage/range_drive.h"

namespace quorvan::cli {
namespace {

// One table row, or one JSON object, per partition. index is -1 until it is set, size is -1 when
// the drive gives no size (printed as "?"), and number is 0 when the drive gives none.
struct PartitionRow {
  int32_t index = -1;
  std::string name;
  uint64_t number = 0;
  std::string scheme;  // "MBR", "GPT"; empty when the system gave the partition
  std::string type;    // "0x0c", a GUID; empty when unknown
  std::string type_name;
  int64_t start = 0;
  int64_t size = -1;
  std::string fs;
  std::string label;     // the file system's volume label (FAT)
  std::string gpt_name;  // the GPT partition name
};

PartitionRow row_of(const DriveTree& tree, int32_t index) {
  const Ref<Drive> d = tree.get(index);
  PartitionRow r;
  r.index = index;
  r.name = d->display_name();
  // Every partition item is optional. Missing ones leave the row's defaults in place.
  r.number = d->get_u64(part_item::kNumber, kind::kPart).value_or(0);
  // Scheme codes 1, 2 and 3 name MBR, GPT and BSD. Any other code, or none, leaves the scheme
  // empty.
  const auto scheme = d->get_u32(part_item::kScheme, kind::kPart);
  if (scheme == 1u) r.scheme = "MBR";
  if (scheme == 2u) r.scheme = "GPT";
  if (scheme == 3u) r.scheme = "BSD";
  // Only the first type item found is used, tried as BSD, then MBR, then a 16-byte GPT GUID.
  // Message m45571 stands in when the type table has no name for the type.
  if (const auto bsd = d->get_u32(part_item::kBsdType, kind::kPart)) {
    r.type = std::to_string(*bsd);
    const auto n = bsd_partition_type_name(*bsd);
    r.type_name = std::string(n ? *n : message(msg::m45571));
  } else if (const auto code = d->get_u32(part_item::kMbrType, kind::kPart)) {
    // An MBR type code with no scheme item still marks the row as MBR.
    if (r.scheme.empty()) r.scheme = "MBR";
    // Prints the code as two hex digits, so code 12 becomes "0x0c".
    r.type = sformat("0x%02x", *code);
    const auto n = mbr_partition_type_name(*code);
    r.type_name = std::string(n ? *n : message(msg::m45571));
  } else if (const auto guid = d->get_bytes(part_item::kGptType, kind::kPart); guid && guid->size() == 16) {
    std::array<uint8_t, 16> g{};
    for (size_t i = 0; i < 16; ++i) g[i] = std::to_integer<uint8_t>((*guid)[i]);
    r.type = guid_text(g);
    const auto n = gpt_partition_type_name(r.type);
    r.type_name = std::string(n ? *n : message(msg::m45571));
  }
  r.start = d->get_i64(part_item::kOffset, kind::kPart).value_or(0);
  r.size = d->size();
  r.fs = d->get_text(rcfs_item::kName, kind::kRcfs).value_or("");
  r.gpt_name = d->get_text(part_item::kGptName, kind::kPart).value_or("");
  // rfind with position 0 tests for a prefix, so this matches any file system name that starts
  // with "FAT".
  if (r.fs.rfind("FAT", 0) == 0) {
    // open_reader is non-const, which is why the const tree is cast here.
    if (Ref<Reader> reader = const_cast<DriveTree&>(tree).open_reader(index, false)) {
      std::vector<std::byte> boot(512);
      // The label is taken only when the whole 512-byte boot sector was read.
      if (reader->read(boot, 0) == boot.size()) r.label = fat::boot_sector_label(boot);
    }
  }
  return r;
}

nlohmann::ordered_json row_json(const PartitionRow& r) {
  nlohmann::ordered_json j;
  j["number"] = r.number;
  // An empty scheme or fs becomes JSON null. The other text fields stay as empty strings.
  j["scheme"] = r.scheme.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.scheme);
  j["type"] = r.type;
  j["type_name"] = r.type_name;
  j["start"] = r.start;
  j["size"] = r.size;
  j["fs"] = r.fs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.fs);
  j["label"] = r.label;
  j["gpt_name"] = r.gpt_name;
  // The drive index is written in the #N form that SOURCE arguments take, for example "#3".
  j["drive"] = sformat("#%d", r.index);
  j["name"] = r.name;
  return j;
}

void print_table(std::FILE* out, const DriveTree& tree, const std::vector<int32_t>& parts) {
  // The header's column widths match the row format below. Missing values print as "-", and the
  // label and name are escaped to keep each row on one line.
  std::fprintf(out, "%4s  %-6s %-36s %-22s %14s %10s  %-6s %-11s %s\n", "#", "Scheme", "Type", "Type name", "Start",
               "Size", "FS", "Label", "Name");
  for (int32_t p : parts) {
    const PartitionRow r = row_of(tree, p);
    std::fprintf(out, "%4" PRIu64 "  %-6s %-36s %-22s %14" PRId64 " %10s  %-6s %-11s %s\n", r.number,
                 r.scheme.empty() ? "-" : r.scheme.c_str(), r.type.empty() ? "-" : r.type.c_str(),
                 r.type_name.empty() ? "-" : r.type_name.c_str(), r.start,
                 r.size < 0 ? "?" : format_size(r.size).c_str(), r.fs.empty() ? "-" : r.fs.c_str(),
                 escape_for_line(r.label).c_str(), escape_for_line(r.gpt_name).c_str());
  }
}

Command partitions_command(CLI::App& parent) {
  auto* app = parent.add_subcommand(
      "partitions", "List the partitions of a disk or disk image: number, scheme, type, start and size in bytes, "
                    "file system found, label");
  auto source = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  app->add_option("SOURCE", *source, "A disk image file, a device or #N (a drive's index)")->required();
  app->add_flag("--json", *json, "One JSON object per partition");
  return {app, [source, json]() {
            std::string error;
            // A negative index means SOURCE could not be resolved, and error holds the reason.
            const int32_t disk = Session::instance().resolve(*source, error);
            if (disk < 0) {
              std::fprintf(stderr, "quorvan-cli: %s\n", error.c_str());
              return kExitCannotOpen;
            }
            const Ref<DriveTree> tree = Session::instance().drives().tree();
            // Each entry is the drive index of one partition child of the disk. No children means
            // no partition table was found, and the command exits with 1.
            const auto parts = partition_children(*tree, disk);
            if (parts.empty()) {
              std::fprintf(stderr, "quorvan-cli: %s holds no partition table\n", source->c_str());
              return kExitSomeFailed;
            }
            if (*json) {
              for (int32_t p : parts) std::printf("%s\n", row_json(row_of(*tree, p)).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace).c_str());
            } else {
              print_table(stdout, *tree, parts);
            }
            return kExitOk;
          }};
}

}  // namespace

// Returns false, printing nothing, when the drive has no partition children. Otherwise it prints
// the partition table and a hint to stderr and returns true.
bool explain_partitioned_source(int32_t disk, const std::string& source) {
  const Ref<DriveTree> tree = Session::instance().drives().tree();
  const auto parts = partition_children(*tree, disk);
  if (parts.empty()) return false;
  std::fprintf(stderr, "quorvan-cli: %s is a partitioned disk:\n", source.c_str());
  print_table(stderr, *tree, parts);
  std::fprintf(stderr,
               "Choose a partition with --partition N, or a byte range with --offset POS [--size SIZE].\n");
  return true;
}

// Registers the partitions command.
std::vector<CommandFactory> partition_commands() { return {partitions_command}; }

}  // namespace quorvan::cli
