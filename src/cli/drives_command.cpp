// quorvan-cli drives [--image FILE ...] [--json]: the drive tree as the drive view shows it, with the image
// files given and their partitions.
// quorvan-cli info SOURCE [--json]: a drive's property list as the log's drive dump prints it.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/session.h"
#include "core/size.h"
#include "fs/file_system.h"
#include "storage/drive_names.h"
#include "storage/drive_tree.h"
#include "storage/properties.h"
#include "storage/range_drive.h"

namespace quorvan::cli {
namespace {

// The drive class name, with ",<device kind>" appended only when the device kind is known.
std::string type_text(const Drive& d) {
  std::string t(drive_class_name(d.drive_class()));
  if (d.device_kind() != device_kind::kUnknown) t.append(",").append(device_kind_name(d.device_kind()));
  return t;
}

// A negative size means the size is unknown and prints as "?"; drive_json stores -1 for an entry
// whose drive is not in the tree.
std::string size_text(int64_t size) { return size < 0 ? "?" : format_size(size); }

// Builds one drive-list entry's JSON object. Fields read from the drive fall back to "", -1, 0 or
// null when the tree has no drive at that index. "fs" is null when the drive has no file system
// name, "start" is 0 when it has no partition offset, and "parents" is null when the entry has
// none.
nlohmann::json drive_json(const DriveTree& tree, const DriveListEntry& e, const std::string& group) {
  Ref<Drive> d = tree.get(static_cast<int32_t>(e.index));
  nlohmann::json j;
  j["index"] = e.index;
  j["name"] = e.name;
  j["group"] = group;
  j["type"] = d ? type_text(*d) : "";
  j["type_code"] = e.type_code;
  const auto fs = d ? d->get_text(rcfs_item::kName, kind::kRcfs) : std::nullopt;
  j["fs"] = fs ? nlohmann::json(*fs) : nlohmann::json(nullptr);
  j["path"] = d ? d->path() : "";
  const int64_t size = d ? d->size() : -1;
  j["size"] = size;
  j["start"] = d ? d->get_i64(part_item::kOffset, kind::kPart).value_or(0) : 0;
  j["parents"] = e.parents ? nlohmann::json(*e.parents) : nlohmann::json(nullptr);
  j["children"] = e.children;
  j["equals"] = e.equals;
  return j;
}

// Recurses over the view tree, indenting two spaces per level. Groups call it at depth 1, so top
// drives start two spaces in and their children four. A node equal to drives 3 and 7 ends with "
// equals #3 #7".
void print_node(const DriveTree& tree, const DriveViewNode& node, int depth) {
  Ref<Drive> d = tree.get(static_cast<int32_t>(node.index));
  std::string line(static_cast<size_t>(depth * 2), ' ');
  line += sformat("#%-3u %s", node.index, node.name.c_str());
  if (d) {
    const int64_t start = d->get_i64(part_item::kOffset, kind::kPart).value_or(0);
    line += sformat("  [%s]  start %s  size %s", type_text(*d).c_str(), format_number(static_cast<uint64_t>(start), 16).c_str(),
                    size_text(d->size()).c_str());
    if (const auto fs = d->get_text(rcfs_item::kName, kind::kRcfs)) line += "  fs " + *fs;
  }
  if (!node.equals.empty()) {
    line += "  equals";
    for (uint32_t e : node.equals) line += sformat(" #%u", e);
  }
  std::printf("%s\n", line.c_str());
  for (const auto& child : node.children) print_node(tree, child, depth + 1);
}

// The option values live in shared_ptrs so that the returned action, which runs after CLI11 has
// parsed into them, still reaches them once this factory has returned.
Command drives_command(CLI::App& parent) {
  auto* app = parent.add_subcommand("drives", "List every disk, partition, mount point and image as a tree");
  auto json = std::make_shared<bool>(false);
  auto images = std::make_shared<std::vector<std::string>>();
  app->add_flag("--json", *json, "One JSON object per drive");
  app->add_option("--image", *images, "Also show this disk image file with its partitions (repeatable)");
  return {app, [json, images]() {
            CDataManager& dm = Session::instance().drives();
            // Images are added before the tree and view are taken, so they appear with their
            // partitions. The first image that cannot be opened ends the command with
            // kExitCannotOpen, and images added before it stay in the session.
            for (const auto& image : *images) {
              if (Session::instance().add_image(image) < 0) {
                std::fprintf(stderr, "quorvan-cli: cannot open %s\n", image.c_str());
                return kExitCannotOpen;
              }
            }
            Ref<DriveTree> tree = dm.tree();
            const auto groups = dm.build_view();
            // In JSON form each group's view is walked depth first, parent before children, one
            // object per line. A node with no entry in the drive list prints nothing, but its
            // children are still visited.
            if (*json) {
              const DriveList list = dm.list();
              for (const auto& g : groups) {
                // A std::function, not a plain lambda, because the walk calls itself.
                std::function<void(const DriveViewNode&)> emit = [&](const DriveViewNode& n) {
                  if (const DriveListEntry* e = list.find(n.index))
                    std::printf("%s\n", drive_json(*tree, *e, g.name).dump().c_str());
                  for (const auto& c : n.children) emit(c);
                };
                for (const auto& n : g.drives) emit(n);
              }
              return kExitOk;
            }
            for (const auto& g : groups) {
              // Only the text form has to skip empty groups; the JSON walk prints nothing for them
              // anyway.
              if (g.drives.empty()) continue;
              std::printf("%s\n", g.name.c_str());
              for (const auto& n : g.drives) print_node(*tree, n, 1);
            }
            return kExitOk;
          }};
}

// `info` resolves SOURCE the same way the file commands do and prints the drive's property list,
// either as nested JSON or as the text lines of the drive dump.
Command info_command(CLI::App& parent) {
  auto* app = parent.add_subcommand("info", "Show a drive's properties");
  auto source = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  app->add_option("SOURCE", *source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  app->add_flag("--json", *json, "The properties as one JSON object");
  return {app, [source, json]() {
            std::string error;
            // A negative index means the source could not be resolved, and `error` then says why.
            const int32_t index = Session::instance().resolve(*source, error);
            if (index < 0) {
              std::fprintf(stderr, "quorvan-cli: %s\n", error.c_str());
              return kExitCannotOpen;
            }
            Ref<Drive> drive = Session::instance().drives().tree()->get(index);
            Ref<PropertyList> list = build_properties(*drive);
            if (*json) {
              // Converts a property list recursively: an entry with a nested list gets a
              // "properties" array in place of a "value" text.
              std::function<nlohmann::json(const PropertyList&)> to_json = [&](const PropertyList& l) {
                nlohmann::json arr = nlohmann::json::array();
                for (size_t i = 0; i < l.count(); ++i) {
                  nlohmann::json p;
                  p["name"] = l.name(i);
                  p["type"] = l.type(i);
                  if (Ref<PropertyList> nested = l.nested(i)) p["properties"] = to_json(*nested);
                  else p["value"] = l.text(i);
                  arr.push_back(std::move(p));
                }
                return arr;
              };
              nlohmann::json j;
              j["index"] = index;
              j["name"] = drive->display_name();
              j["properties"] = to_json(*list);
              // Indented over several lines, unlike `drives --json`, which writes one compact
              // object per line.
              std::printf("%s\n", j.dump(2).c_str());
              return kExitOk;
            }
            std::printf("Drive Id=%d\n", index);
            visit_property_lines(*list, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
            return kExitOk;
          }};
}

}  // namespace

// Listed in this order under `--help`: drives, then info.
std::vector<CommandFactory> drive_commands() { return {drives_command, info_command}; }

}  // namespace quorvan::cli
