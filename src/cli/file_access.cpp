/*
 * Implements the helpers the file commands share, in the order they need them. open_source
 * resolves a SOURCE and opens its file system. read_tree fills a FileTree from it, and
 * apply_unread_map then marks files over unread image bytes. make_file_mask turns the mask options
 * into a checked FileMask. find_nodes locates nodes by "#ID" or by listing path, and node_path,
 * node_line, node_json and print_node give each node its printed forms. Failures are reported on
 * stderr and returned as nullopt, false or an error string, and the calling command chooses the
 * exit status.
 */
#include "cli/file_access.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <tuple>
#include <ctime>

#include "cli/cli.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "core/datetime.h"
#include "core/messages.h"
#include "core/size.h"
#include "core/text.h"
#include "recovery/enumeration_worker.h"
#include "recovery/rescue_map.h"
#include "recovery/unread_data.h"
#include "storage/drive_tree.h"

namespace quorvan::cli {

// `exit_code` is set to kExitCannotOpen up front, so every nullopt return carries that status
// except the partitioned-disk case below, which overrides it with kExitUsage.
std::optional<OpenedSource> open_source(const std::string& source, int* exit_code) {
  if (exit_code) *exit_code = kExitCannotOpen;
  std::string error;
  OpenedSource s;
  s.drive_index = Session::instance().resolve(source, error);
  if (s.drive_index < 0) {
    std::fprintf(stderr, "quorvan-cli: %s\n", error.c_str());
    return std::nullopt;
  }
  s.drive = Session::instance().drives().tree()->get(s.drive_index);
  s.fs = s.drive ? FileSystemRegistry::instance().open(s.drive, false) : nullptr;
  if (!s.fs) {
    // Only when no partition or range was chosen: then a partitioned disk is explained with its
    // table and the command exits with kExitUsage. With an explicit choice that still opens
    // nothing, the general message below is printed.
    if (!Session::instance().selection().given() && explain_partitioned_source(s.drive_index, source)) {
      if (exit_code) *exit_code = kExitUsage;
      return std::nullopt;
    }
    // A device that cannot be read at all says why; one that reads holds no known file system.
    std::string cause;
    // A cause is looked up only for a drive that has a path; otherwise the message ends with the
    // source text.
    if (s.drive && !s.drive->path().empty()) cause = open_failure_cause(s.drive->path(), true);
    std::fprintf(stderr, "quorvan-cli: no file system can be opened on %s%s\n", source.c_str(), cause.c_str());
    return std::nullopt;
  }
  s.drive_name = s.drive->display_name();
  // Falls back to the SOURCE text as given when the drive has no display name.
  if (s.drive_name.empty()) s.drive_name = source;
  return s;
}

// The worker runs to its end on this thread. The stop request is checked before the file system's
// status, so Ctrl-C reports Stopped even if the reader also recorded an error. Whatever was read
// stays in the tree in every case.
ReadEnd read_tree(FileTree& tree, const OpenedSource& source, const StopToken& stop) {
  TerminalProgress progress;
  EnumerationWorker worker(tree, source.fs, source.drive_name, progress, nullptr, stop);
  worker.run();
  if (stop.stop_requested()) return ReadEnd::Stopped;
  const Status& end = source.fs->enumeration_status();
  if (end.is_ok()) return ReadEnd::Complete;
  StatusLine::instance().write("quorvan-cli: the listing stopped early: " + end.message() + "\n");
  return ReadEnd::Incomplete;
}

// ---- the map of an image ----

void add_map_option(CLI::App& app, std::string& map_path) {
  app.add_option("--map", map_path,
                 "The map written beside the image (FILE.map, GNU ddrescue mapfile format): files whose data lies "
                 "on bytes that could not be read are flagged as damaged");
}

// Without a map path there is nothing to do, so it returns true. A map whose end differs from a
// known drive size only draws a warning and is still applied: a 1000-byte map over a 2048-byte
// image warns, then marks. A size of 0 or less skips the comparison.
bool apply_unread_map(FileTree& tree, const OpenedSource& source, const std::string& map_path) {
  if (map_path.empty()) return true;
  std::string error;
  const std::optional<RescueMap> map = RescueMap::load(map_path, error);
  if (!map) {
    std::fprintf(stderr, "quorvan-cli: not a map: %s\n", error.c_str());
    return false;
  }
  const int64_t size = source.drive->size();
  if (size > 0 && map->end() != size)
    std::fprintf(stderr, "quorvan-cli: warning: the map covers %lld bytes, %s has %lld\n",
                 static_cast<long long>(map->end()), source.drive_name.c_str(), static_cast<long long>(size));
  mark_unread_data(tree, *source.fs, *map);
  return true;
}

// ---- mask options ----

bool MaskOptions::given() const {
  // Any option away from its default puts the mask in force. `time` is not among them, since it
  // only picks which time the date options read.
  return deleted || existing || !pattern.empty() || regex || match_case || !min_size.empty() || !max_size.empty() ||
         !after.empty() || !before.empty() || last_days != 0 || last_months != 0 || id || show_empty_folders;
}

namespace {

// "YYYY-MM-DD" (the whole day) or "YYYY-MM-DDTHH:MM:SS", UTC: the first and the last second it covers.
std::optional<std::pair<int64_t, int64_t>> parse_date(const std::string& text) {
  // The `%n` count must equal the text length, so trailing text such as "2010-03-01x" fails both
  // forms. `%2d` also accepts single digits, so "2010-3-1" parses as 2010-03-01.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  bool whole_day = true;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && static_cast<size_t>(used) == text.size()) {
  } else if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) == 6 &&
             static_cast<size_t>(used) == text.size()) {
    whole_day = false;
  } else {
    return std::nullopt;
  }
  // Day 31 passes this check in every month; the timegm round trip below rejects days a month does
  // not have.
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm normalises out-of-range fields in `tm`: 2010-02-31 becomes 2010-03-03, so tm_mday reads
  // 3 instead of 31 and the date is rejected.
  const int64_t t = ::timegm(&tm);
  if (tm.tm_mday != d) return std::nullopt;  // the 31st of a shorter month
  // A date alone spans its whole day: 2010-03-01 gives [00:00:00, 23:59:59], that is t to t +
  // 86399. A full timestamp gives a single second.
  return std::pair<int64_t, int64_t>{t, whole_day ? t + 86'399 : t};
}

}  // namespace

// The `excludes` calls make CLI11 reject these combinations: --deleted with --existing,
// --last-days with --last-months, and either of those with --after or --before.
void add_mask_options(CLI::App& app, MaskOptions& o) {
  auto* deleted = app.add_flag("--deleted", o.deleted, "Only deleted entries");
  auto* existing = app.add_flag("--existing", o.existing, "Only existing (live) entries");
  deleted->excludes(existing);
  app.add_option("--mask", o.pattern,
                 "Names to take: wildcard masks separated by ';' (\"*.doc; *.txt\"), or with --regex one "
                 "regular expression that must match the whole name");
  app.add_flag("--regex", o.regex, "--mask is a regular expression");
  app.add_flag("--match-case", o.match_case, "Names are compared with regard to case");
  app.add_option("--min-size", o.min_size, "Smallest size taken (\"100\", \"1.5 kb\", \"7E00h\"; decimal by default)");
  app.add_option("--max-size", o.max_size, "Largest size taken");
  app.add_option("--time", o.time, "The time the date options read: modified (default), created or accessed")
      ->check(CLI::IsMember({"modified", "created", "accessed"}));
  auto* after = app.add_option("--after", o.after, "Only entries of this date (UTC: 2010-03-01 or 2010-03-01T12:00:00) or later");
  auto* before = app.add_option("--before", o.before, "Only entries of this date (a date alone: its whole day) or earlier");
  auto* days = app.add_option("--last-days", o.last_days, "Only entries of the last N days (1 to 999)")
                   ->check(CLI::Range(1, 999));
  auto* months = app.add_option("--last-months", o.last_months, "Only entries of the last N months (1 to 999)")
                     ->check(CLI::Range(1, 999));
  days->excludes(months)->excludes(after)->excludes(before);
  months->excludes(after)->excludes(before);
  app.add_option("--id", o.id, "Only the entry with this file id");
  app.add_flag("--show-empty-folders", o.show_empty_folders,
               "Keep folders that hold nothing the mask takes (hidden once a size, date or id is given)");
}

// Starts from a default FileMask and narrows it. --deleted clears the existing-entries bit and
// --existing clears the deleted-entries bit. Every size, date or id criterion also sets kAdvanced.
bool make_file_mask(const MaskOptions& o, FileMask& mask, std::string& error) {
  mask = FileMask{};
  if (o.deleted) mask.options &= ~mask_option::kExisting;
  if (o.existing) mask.options &= ~mask_option::kDeleted;
  mask.pattern = to_utf16(o.pattern);
  if (o.regex) mask.options |= mask_option::kRegex;
  if (o.match_case) mask.options |= mask_option::kMatchCase;
  // An empty text leaves the bound and its bit unset. A text that parse_size rejects sets `error`
  // and stops the whole conversion.
  auto size = [&](const std::string& text, const char* option, uint64_t& out, uint32_t bit) {
    if (text.empty()) return true;
    const auto v = parse_size(text, 0, true);
    if (!v) {
      error = sformat("%s: not a size: %s", option, text.c_str());
      return false;
    }
    out = *v;
    mask.options |= bit | mask_option::kAdvanced;
    return true;
  };
  if (!size(o.min_size, "--min-size", mask.size_from, mask_option::kSizeFrom)) return false;
  if (!size(o.max_size, "--max-size", mask.size_up_to, mask_option::kSizeUpTo)) return false;
  // Replaces only the bits under kTimeMask; "modified" keeps the default time.
  if (o.time == "created") mask.options = (mask.options & ~mask_option::kTimeMask) | mask_option::kTimeCreated;
  if (o.time == "accessed") mask.options = (mask.options & ~mask_option::kTimeMask) | mask_option::kTimeAccessed;
  if (!o.after.empty() || !o.before.empty()) {
    // With only one of the two dates given, the other bound stays at its wide default. For
    // example, --after 2010-03-01 alone sets date1 to that day's first second and leaves date2
    // open.
    mask.date1 = INT64_MIN;
    mask.date2 = INT64_MAX / 2;
    for (const auto& [text, option, is_after] : {std::tuple{o.after, "--after", true}, {o.before, "--before", false}}) {
      if (text.empty()) continue;
      const auto range = parse_date(text);
      if (!range) {
        error = sformat("%s: not a date (2010-03-01 or 2010-03-01T12:00:00): %s", option, text.c_str());
        return false;
      }
      (is_after ? mask.date1 : mask.date2) = is_after ? range->first : range->second;
    }
    // --after 2010-03-02 --before 2010-03-01 fails here. The same date for both passes and selects
    // exactly that one day.
    if (mask.date1 > mask.date2) {
      error = "--after lies after --before";
      return false;
    }
    mask.options |= mask_option::kDate | mask_option::kBetween | mask_option::kAdvanced;
  } else if (o.last_days != 0 || o.last_months != 0) {
    mask.days = o.last_days;
    mask.months = o.last_months;
    mask.options |= mask_option::kDate | mask_option::kAdvanced |
                    (o.last_days != 0 ? mask_option::kLastDays : mask_option::kLastMonths);
  }
  if (o.id) {
    if (*o.id > FileMask::kMaxEntryId) {
      error = sformat("--id: no file id is above %u", FileMask::kMaxEntryId);
      return false;
    }
    mask.entry_id = *o.id;
    mask.options |= mask_option::kMatchId | mask_option::kAdvanced;
  }
  if (o.show_empty_folders) mask.options |= mask_option::kShowEmptyFolders;
  if (o.regex && o.pattern.empty()) {
    error = "--regex needs --mask with a regular expression";
    return false;
  }
  // check_file_mask returns an empty string when the mask is valid, so any text it returns is the
  // error.
  error = check_file_mask(mask);
  return error.empty();
}

// ---- nodes by path ----

namespace {

// Folds case one UTF-16 code unit at a time, so strings of different lengths never match.
bool same_folded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_case(a[i]) != fold_case(b[i])) return false;
  return true;
}

std::u16string_view without_leading_blanks(std::u16string_view s) {
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  return s;
}

// The children of `folder` (all of them, mask or not) whose display name is `name`: exact matches, else
// those equal without regard to case, else (top level) those equal so without their leading blanks.
void match_children(const FileTree& tree, const FileTreeNode& folder, std::u16string_view name, bool top_level,
                    std::vector<NodeRef>& out) {
  // Three passes: exact name, then case-folded name, then (top level only) case-folded without
  // leading blanks. The first pass with any hit ends the search. For "root" under the top node,
  // pass 0 misses " Root", pass 1 fails on length, and pass 2 matches.
  if (!folder.children) return;
  const FolderChildren& c = *folder.children;
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 2 && !top_level) break;
    auto try_list = [&](const std::vector<uint32_t>& ids, bool folders) {
      for (uint32_t id : ids) {
        const FileTreeNode* n = tree.find(id, folders);
        if (n == nullptr) continue;
        const std::u16string shown = n->display_name();
        const bool hit = pass == 0   ? shown == name
                         : pass == 1 ? same_folded(shown, name)
                                     : same_folded(without_leading_blanks(shown), name);
        if (hit) out.push_back({id, folders});
      }
    };
    // Within a pass, matching folders are collected before matching files.
    try_list(c.folders_added, true);
    try_list(c.files_added, false);
    // Exact matches therefore hide case-only matches: a folder "Docs" is not returned for "Docs"
    // when "DOCS" also exists.
    if (!out.empty()) return;
  }
}

}  // namespace

// The "#ID" form must be all decimal digits after '#': "#12a" and a bare "#" return nothing. A
// folder and a file that share the id are both returned.
std::vector<NodeRef> find_nodes(const FileTree& tree, std::string_view path) {
  FileTreeLock lock;
  std::vector<NodeRef> result;
  if (!path.empty() && path.front() == '#') {
    uint32_t id = 0;
    const char* end = path.data() + path.size();
    const auto [p, ec] = std::from_chars(path.data() + 1, end, id);
    if (ec != std::errc() || p != end) return result;
    if (tree.find_folder(id) != nullptr) result.push_back({id, true});
    if (tree.find_file(id) != nullptr) result.push_back({id, false});
    return result;
  }
  std::vector<std::u16string> parts;
  // `pos <= size` lets the last component through, and empty components are dropped: "a//b/" gives
  // "a" and "b".
  for (size_t pos = 0; pos <= path.size();) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts.push_back(to_utf16(path.substr(pos, slash - pos)));
    pos = slash + 1;
  }
  // An empty path or slashes only name the top node.
  if (parts.empty()) return {{tree_id::kTop, true}};

  // Keeps every match at each level, so same-named folders are all descended. A file that is
  // matched before the last component ends its branch.
  auto walk = [&](NodeRef start) {
    std::vector<NodeRef> current{start};
    for (size_t i = 0; i < parts.size() && !current.empty(); ++i) {
      std::vector<NodeRef> next;
      for (const NodeRef& r : current) {
        if (!r.folder) continue;
        const FileTreeNode* f = tree.find_folder(r.id);
        // Only the top node's children get the blank-stripping pass.
        if (f != nullptr) match_children(tree, *f, parts[i], r.id == tree_id::kTop, next);
      }
      current = std::move(next);
    }
    return current;
  };
  result = walk({tree_id::kTop, true});
  // A path that names nothing from the top is retried from the root folder, so "DOCS/a.txt" finds
  // " Root/DOCS/a.txt".
  if (result.empty() && tree.find_folder(tree.root_id()) != nullptr) result = walk({tree.root_id(), true});
  return result;
}

// An empty parent path belongs to the top node, so its children's paths are their bare names.
std::string child_path(const std::string& parent_path, const FileTreeNode& child) {
  std::string name = to_utf8(child.display_name());
  if (parent_path.empty()) return name;
  return parent_path + "/" + name;
}

// The top node has an empty path. Folders take their path from folder_path. A file takes its
// parent folder's path plus its own name, or its bare name when it sits directly under the top
// node or its parent is not found.
std::string node_path(const FileTree& tree, const FileTreeNode& node) {
  if (node.is_top()) return {};
  if (node.is_folder()) return to_utf8(tree.folder_path(node.id(), true));
  const FileTreeNode* parent = tree.find_folder(node.parent_id());
  if (parent == nullptr || parent->is_top()) return to_utf8(node.display_name());
  return child_path(to_utf8(tree.folder_path(parent->id(), true)), node);
}

// ---- the forms of a node ----

std::string iso_time(uint64_t filetime) {
  const auto parts = DateTime::from_ticks(filetime).parts();
  // A FILETIME that cannot be broken into date parts gives an empty string, and callers then leave
  // the time out.
  if (!parts) return {};
  std::string s = sformat("%04d-%02d-%02dT%02d:%02d:%02d", parts->year, parts->month, parts->day, parts->hour,
                          parts->minute, parts->second);
  // The sub-second remainder is printed to 7 digits with trailing zeros cut: a remainder of
  // 5000000 ticks prints ".5". A nonzero remainder always keeps at least one digit.
  const uint64_t fraction = filetime % DateTime::kTicksPerSecond;
  if (fraction != 0) {
    std::string digits = sformat(".%07" PRIu64, fraction);
    while (digits.back() == '0') digits.pop_back();
    s += digits;
  }
  return s + "Z";
}

// Keys keep their insertion order in the output. Each time appears only when its valid flag is set
// and iso_time can render it.
nlohmann::ordered_json node_json(const FileTreeNode& node, const std::string& path) {
  const FileEntry& e = node.entry;
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["parent_id"] = e.parent_id;
  j["path"] = path;
  j["name"] = to_utf8(node.display_name());
  j["folder"] = e.is_folder();
  j["exists"] = e.exists();
  j["metafile"] = (e.flags & entry_flag::kMetafile) != 0;
  j["first_char_lost"] = (e.flags & entry_flag::kFirstCharLost) != 0;
  j["volume_label"] = is_volume_label(e);
  // Damaged: a size its allocation could not hold, or data on bytes the image could not read.
  j["damaged"] = (e.flags & entry_flag::kSizeClamped) != 0 || (node.display_flags & display_flag::kUnreadData) != 0;
  j["size"] = e.size;
  auto time = [&](const char* key, uint32_t flag, uint64_t value) {
    if ((e.flags & flag) == 0) return;
    const std::string t = iso_time(value);
    if (!t.empty()) j[key] = t;
  };
  time("created", entry_flag::kCreationTimeValid, e.creation_time);
  time("modified", entry_flag::kModificationTimeValid, e.modification_time);
  time("accessed", entry_flag::kAccessTimeValid, e.access_time);
  j["attributes"] = e.attributes;
  j["flags"] = e.flags;
  return j;
}


// Fixed-width columns. The size is blank for folders and for sizes not flagged valid. The
// modification time is cut to 19 characters with its 'T' replaced: "2010-01-02T01:00:02.5Z" prints
// "2010-01-02 01:00:02".
std::string node_line(const FileTreeNode& node, const std::string& path) {
  const FileEntry& e = node.entry;
  std::string size;
  if (!e.is_folder() && (e.flags & entry_flag::kSizeValid) != 0) size = format_size(static_cast<int64_t>(e.size));
  std::string modified;
  if ((e.flags & entry_flag::kModificationTimeValid) != 0) {
    modified = iso_time(e.modification_time);
    if (modified.size() >= 19) {
      modified.resize(19);
      modified[10] = ' ';
    }
  }
  // A folder is always "folder", even if it would also test as a volume label.
  const char* kind = e.is_folder() ? "folder" : is_volume_label(e) ? "label" : "file";
  // A deleted file whose data pointers were cleared has nothing to recover: "wiped" says so.
  std::string state = e.exists() ? "live"
                      : (!e.is_folder() && (e.flags & entry_flag::kDataNotFound) != 0) ? "wiped"
                                                                                         : "deleted";
  // Data on bytes the image could not read (the image's map says so).
  if ((node.display_flags & display_flag::kUnreadData) != 0) state += "+damaged";
  // A file whose stored size its allocation could not hold is shown with the size it was lowered to.
  const char* damaged = (e.flags & entry_flag::kSizeClamped) != 0 ? "  (damaged: size clamped)" : "";
  // The path is escaped so that names with control characters stay on one line.
  return sformat("%-6s %-7s %10s  %-19s  #%-10" PRIu32 "  %s%s", kind, state.c_str(), size.c_str(), modified.c_str(),
                 e.id, escape_for_line(path).c_str(), damaged);
}

void print_node(const FileTreeNode& node, const std::string& path, bool json) {
  // The replace error handler substitutes invalid UTF-8 in names rather than letting nlohmann's
  // dump throw. -1 gives the compact one-line form.
  const std::string line = json ? node_json(node, path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                : node_line(node, path);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace quorvan::cli
