// quorvan-cli entries SOURCE [--json]: every entry of a drive's file system exactly as the reader yields
// it, one line (or one JSON object) per entry.
// quorvan-cli snapshot SOURCE FILE.fss: writes the file system's snapshot (debug mode).
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/cli.h"
#include "cli/file_access.h"
#include "cli/session.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "fs/file_system.h"
#include "fs/snapshot.h"
#include "storage/drive_tree.h"

namespace quorvan::cli {
namespace {

// Writes two lowercase hex digits per byte, high nibble first, so the byte 0xA5 becomes "a5". An
// empty span gives an empty string.
std::string hex_bytes(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

// Prints one space-separated key=value line per entry, with flags as 4 hex digits and attributes
// as 8. The name is escaped and comes last, so it cannot break the line or the fields before it.
void print_entry(const FileSystem& fs) {
  const FileEntry& e = fs.entry();
  std::printf("id=%" PRIu32 " parent=%" PRIu32 " flags=0x%04" PRIX32 " attr=0x%08" PRIX32 " ctime=%" PRIu64
              " mtime=%" PRIu64 " atime=%" PRIu64 " size=%" PRIu64 " status=%" PRIu32 " data_id=%s name=%s\n",
              e.id, e.parent_id, e.flags, e.attributes, e.creation_time, e.modification_time, e.access_time, e.size,
              fs.status(), hex_bytes(fs.data_id()).c_str(), escape_for_line(to_utf8(fs.name())).c_str());
}

void print_entry_json(const FileSystem& fs) {
  const FileEntry& e = fs.entry();
  // ordered_json keeps the keys in insertion order, so every object lists its fields in the same
  // order.
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["parent_id"] = e.parent_id;
  j["flags"] = e.flags;
  j["attributes"] = e.attributes;
  j["creation_time"] = e.creation_time;
  j["modification_time"] = e.modification_time;
  j["access_time"] = e.access_time;
  j["size"] = e.size;
  j["status"] = fs.status();
  j["name"] = to_utf8(fs.name());
  j["data_id"] = hex_bytes(fs.data_id());
  // dump(-1) gives compact one-line JSON. The replace handler substitutes invalid UTF-8 in the
  // name instead of throwing.
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

Command entries_command(CLI::App& parent) {
  auto* app = parent.add_subcommand(
      "entries",
      "List every entry of a drive's file system, live and deleted, as the reader yields it. A line holds id, "
      "parent id, flags, attributes, the three times (FILETIME), size, status word, DataId (hex) and name (last; "
      "backslashes and control characters escaped)");
  // The option values live in shared_ptrs captured by the callback, so the parser's bindings stay
  // valid until the command runs.
  auto source = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  app->add_option("SOURCE", *source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  app->add_flag("--json", *json, "One JSON object per entry");
  return {app, [source, json]() {
            int exit = kExitCannotOpen;
            const auto opened = open_source(*source, &exit);
            if (!opened) return exit;
            const Ref<FileSystem>& fs = opened->fs;
            // rewind() starts the enumeration at the first entry. next() then moves forward one
            // entry per call until it returns false.
            fs->rewind();
            while (fs->next()) {
              if (*json)
                print_entry_json(*fs);
              else
                print_entry(*fs);
            }
            // stdout is flushed before any error goes to stderr, so every printed entry comes out
            // ahead of the message.
            std::fflush(stdout);
            // next() returning false does not by itself mean the end was reached. The enumeration
            // status tells a complete listing from one that stopped early.
            const Status& end = fs->enumeration_status();
            if (!end.is_ok()) {
              std::fprintf(stderr, "quorvan-cli: the listing stopped early: %s\n", end.message().c_str());
              return kExitSomeFailed;
            }
            return kExitOk;
          }};
}

Command snapshot_command(CLI::App& parent) {
  auto* app = parent.add_subcommand("snapshot",
                                    "Write the listing of a drive's file system to a snapshot file "
                                    "(debug mode: run with --debug)");
  auto source = std::make_shared<std::string>();
  auto target = std::make_shared<std::string>();
  app->add_option("SOURCE", *source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  app->add_option("FILE", *target, "The snapshot file to write (*.fss)")->required();
  return {app, [source, target]() {
            // The debug check comes before the source is opened, so nothing is opened without
            // --debug.
            if (!debug_mode()) {
              std::fprintf(stderr, "quorvan-cli: snapshot is a debug command; run quorvan-cli --debug snapshot ...\n");
              return kExitUsage;
            }
            int exit = kExitCannotOpen;
            const auto opened = open_source(*source, &exit);
            if (!opened) return exit;
            const SnapshotWriteResult r = write_snapshot(*opened->fs, *target);
            // A false result means nothing usable was written.
            if (!r) {
              std::fprintf(stderr, "quorvan-cli: %s\n", r.status.message().c_str());
              return kExitSomeFailed;
            }
            // Written, but the listing stopped early. The message gives how many entries the
            // snapshot holds.
            if (!r.status.is_ok()) {
              std::fprintf(stderr, "quorvan-cli: snapshot incomplete after %" PRIu64 " entries: %s\n", r.entries,
                           r.status.message().c_str());
              return kExitSomeFailed;
            }
            return kExitOk;
          }};
}

}  // namespace

// Registers entries and snapshot.
std::vector<CommandFactory> fs_commands() { return {entries_command, snapshot_command}; }

}  // namespace quorvan::cli
