// File masks and Find: selecting the nodes of a FileTree by name pattern, existing or deleted state,
// size, one of the three times and entry id.
//
//   FileMask          what the File Mask and Find dialogs edit (option bits, pattern, bounds).
//   CompiledFileMask  the compiled form: an ordered list of tests on a node plus their context. A node
//                     passes when every test passes; with no test every node passes.
//   compile_file_mask turns a FileMask into a CompiledFileMask, or fails for a bad regular expression.
//   apply_file_mask   filters a tree with a compiled mask: display lists, pass marks, filtered totals;
//                     with an empty mask it restores the unfiltered lists.
//   search_file_tree  Find Next / Find Previous: the next node in tree order that passes a mask.
//
// Names. A node is matched by its display name (lost first characters shown as '$'), taken as Unicode
// characters (a surrogate pair is one character for '?' and '.'). Without "match case" characters are
// compared after a simple one-to-one case fold: ASCII, Latin-1, Latin Extended-A and Extended Additional,
// fullwidth Latin, basic Greek, Cyrillic and Armenian. Not folded: Latin Extended-B and other scripts,
// characters outside the Basic Multilingual Plane, and anything that folds to more than one character
// (so "ß" does not match "ss", and the Turkish dotted and dotless i match only themselves).
//
// Wildcards. The pattern is split at ';'; each part loses its leading spaces (trailing ones are kept)
// and empty parts are ignored. '*' matches any run of characters (also none) and '?' exactly one; there
// is no escape. Matching takes at most (name length + 1) x (mask length + 1) steps: no pattern, however
// many stars it has, makes it backtrack exponentially.
//
// Regular expressions. Boost.Regex in Perl syntax; a name passes only when the whole of it matches. A
// pattern is limited to kMaxRegexLength UTF-16 units (Boost.Regex allows a match about
// length^2 x name-length steps before it gives up, so the limit bounds the time one name can take). When
// Boost.Regex gives up on a name (too complex, out of its stack) the name does not pass; the first such
// failure is logged once per compiled mask (see report_errors), and after kMaxRegexFailures failures the
// expression is no longer tried: every further name fails at once.
//
// Times. FileEntry times are FILETIME values (UTC). The mask's two dates are POSIX seconds (UTC); a range
// "between date 1 and date 2" takes both whole seconds in (date 1 after date 2 is read as the same range
// swapped). "In the last N months / days" counts back from the moment of compiling in local calendar
// time (a day of month that the earlier month lacks becomes its last day). An entry whose chosen time is
// not valid (its FileEntry flag clear) fails the date test.
//
// Thread rules. A CompiledFileMask is immutable once built (its failure counters are atomic) and may be
// shared by any number of threads. apply_file_mask and each step of search_file_tree run under the
// process-wide FileTree lock; they post log records and call the Progress only after releasing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recovery/file_tree.h"
#include "recovery/progress.h"

namespace quorvan {

// ---- the mask record ----

// Bits of `FileMask::options`.
namespace mask_option {
inline constexpr uint32_t kExisting = 0x1;          // "&Existing files": take entries with FileEntry flag 0x1
inline constexpr uint32_t kDeleted = 0x2;           // "&Deleted files": take entries without it
inline constexpr uint32_t kShowEmptyFolders = 0x4;  // "Show empty folders" (File Mask dialog only)
inline constexpr uint32_t kMatchId = 0x8;           // Find's "File Id:"
inline constexpr uint32_t kSizeFrom = 0x10;         // "Size from:"
inline constexpr uint32_t kSizeUpTo = 0x20;         // "up to:"
inline constexpr uint32_t kDate = 0x40;             // "Date"
inline constexpr uint32_t kRegex = 0x80;            // "&Regular expression "
inline constexpr uint32_t kMatchCase = 0x100;       // "&Match case"
inline constexpr uint32_t kTimeMask = 0xF000;       // which time the date test reads
inline constexpr uint32_t kTimeModified = 0x1000;   // "files Modified" (also for any other value)
inline constexpr uint32_t kTimeCreated = 0x2000;    // "files Created"
inline constexpr uint32_t kTimeAccessed = 0x3000;   // "files Last Accessed"
inline constexpr uint32_t kRangeMask = 0xF0000;     // the date range
inline constexpr uint32_t kLastMonths = 0x10000;    // in the last N months
inline constexpr uint32_t kLastDays = 0x20000;      // in the last N days
inline constexpr uint32_t kBetween = 0x30000;       // between date 1 and date 2
inline constexpr uint32_t kAdvanced = 0x10000000;   // size, date and id are in force
}  // namespace mask_option

struct FileMask {
  static constexpr uint64_t kDefaultSizeUpTo = 0xA00000;  // 10485760 bytes
  static constexpr uint32_t kMaxEntryId = 0xFFFFFFF0;
  static constexpr uint32_t kMinCount = 1;  // months and days take 1..999; compiling clamps to it
  static constexpr uint32_t kMaxCount = 999;

  uint32_t options = mask_option::kExisting | mask_option::kDeleted | mask_option::kTimeModified;
  std::u16string pattern;  // wildcard masks separated by ';', or one regular expression
  int64_t date1 = 0;       // POSIX seconds, UTC
  int64_t date2 = 0;
  uint32_t months = 1;
  uint32_t days = 1;
  uint64_t size_from = 0;
  uint64_t size_up_to = kDefaultSizeUpTo;
  uint32_t entry_id = 0;
};

// The dialogs' refusals (texts of the system, shown with an exclamation icon).
inline constexpr std::string_view kRegexErrorText = "Error in regular expression";
inline constexpr std::string_view kNoStateText =
    "One or both button \"Deleted files\" and \"Existing files\" must be checked";
// The size check has no text of its own in the dialog; front ends that report it use this one.
inline constexpr std::string_view kSizeOrderText = "The size \"up to:\" must not be below \"Size from:\"";

// The dialogs' checks on OK, in their order: a regular expression that does not compile (with
// kRegexErrorText), neither state button on (kNoStateText), an upper size bound below the lower one
// (kSizeOrderText; only when both bounds and the advanced options are in force). Empty when the mask
// may be used.
std::string check_file_mask(const FileMask& mask);

// ---- the compiled form ----

// The tests of a compiled mask, in the order they run.
enum class MaskTest : uint8_t {
  EntryId,         // the entry id equals the mask's id
  Existing,        // FileEntry flag 0x1 set
  Deleted,         // FileEntry flag 0x1 clear
  Size,            // size within [from, to]
  Date,            // the chosen time within the range
  Regex,           // the whole display name matches the regular expression
  Wildcards,       // the display name matches one of the wildcard masks
  NotEmptyFolder,  // a folder has children in its display lists (files always pass)
};

class CompiledFileMask {
 public:
  // Longest regular expression accepted, in UTF-16 units.
  static constexpr size_t kMaxRegexLength = 256;
  // Names Boost.Regex may give up on before the expression is no longer tried.
  static constexpr uint32_t kMaxRegexFailures = 4;

  ~CompiledFileMask();
  CompiledFileMask(const CompiledFileMask&) = delete;
  CompiledFileMask& operator=(const CompiledFileMask&) = delete;

  const FileMask& source() const { return source_; }
  const std::vector<MaskTest>& tests() const { return tests_; }
  // No test: every node passes (applying such a mask removes the filter).
  bool empty() const { return tests_.empty(); }

  // Whether a node passes every test. The node's display lists are what NotEmptyFolder looks at.
  bool passes(const NodeSnapshot& node, const FolderChildren* children) const;
  bool passes(const FileTreeNode& node) const { return passes(node, node.children.get()); }
  // The pattern test alone on a display name (true when the mask has no pattern).
  bool name_matches(std::u16string_view display_name) const;

  // The bounds in force (for front ends and tests): sizes in bytes, times in FILETIME ticks, both ends
  // included.
  uint64_t size_min() const { return size_min_; }
  uint64_t size_max() const { return size_max_; }
  uint64_t time_min() const { return time_min_; }
  uint64_t time_max() const { return time_max_; }

  // Names on which Boost.Regex gave up so far.
  uint32_t regex_failures() const { return regex_failures_.load(std::memory_order_relaxed); }
  // Posts the Error record about names the expression could not be matched against, once per mask.
  // Call it without holding the FileTree lock (apply_file_mask and search_file_tree do so themselves).
  void report_errors() const;

 private:
  friend struct FileMaskCompiler;
  struct Regex;
  CompiledFileMask();

  // Names are matched as UTF-32 text in wchar_t (32 bits on Linux), the character type Boost.Regex
  // supports besides char.
  bool match_wildcards(const std::wstring& name) const;
  bool match_regex(const std::wstring& name) const;

  FileMask source_;
  std::vector<MaskTest> tests_;
  uint64_t size_min_ = 0;
  uint64_t size_max_ = UINT64_MAX;
  uint64_t time_min_ = 0;
  uint64_t time_max_ = UINT64_MAX;
  uint32_t time_flag_ = 0;  // the FileEntry flag that makes the chosen time valid
  int time_field_ = 0;      // 0 modification, 1 creation, 2 access
  bool fold_case_ = true;
  std::vector<std::wstring> wildcards_;  // folded when fold_case_, runs of '*' collapsed
  std::unique_ptr<Regex> regex_;

  mutable std::atomic<uint32_t> regex_failures_{0};
  mutable std::atomic<bool> failure_reported_{false};
  mutable std::mutex failure_mutex_;
  mutable std::string failure_detail_;  // the first failure: name and Boost.Regex's reason
};

// The outcome of compile_file_mask: a mask, or the error text and Boost.Regex's reason.
struct MaskCompileResult {
  std::shared_ptr<const CompiledFileMask> mask;
  std::string error;   // kRegexErrorText on failure
  std::string detail;  // why (for logs and tests)
  bool ok() const { return mask != nullptr; }
};

// Compiles a mask. `now` (POSIX seconds) is the moment the "in the last" ranges count back from; by
// default the current time. Fails only for a regular expression that is empty, too long or rejected.
MaskCompileResult compile_file_mask(const FileMask& mask, std::optional<int64_t> now = std::nullopt);

// ---- filtering a tree ----

// Filters the tree with the mask and keeps the mask in the tree (FileTree::mask, filtered_totals).
// With tests: every folder's display lists are rebuilt from its add-order lists keeping the files that
// pass and the child folders that pass or hold something kept; a folder is kept when something below it
// is kept or it passes itself; a cross-linked folder that does not hold its group's children is kept
// exactly when its holder is. Every node gets display_flag::kMaskPass or kMaskFail, a marked node that is
// not kept is unmarked, and the kept nodes make the filtered totals. Display lists come back in the
// order added (the sort key is cleared, so the next Sort sorts again) and mark states follow the kept
// children.
// Without tests (or a null mask): the filter is removed: display lists are copied back from the
// add-order lists, sort keys cleared, mark states recomputed, pass marks cleared, and the filtered
// totals are the totals again.
void apply_file_mask(FileTree& tree, std::shared_ptr<const CompiledFileMask> mask);
// Compiles and applies; on a compile failure the tree is left as it was and the result says why.
MaskCompileResult apply_file_mask(FileTree& tree, const FileMask& mask, std::optional<int64_t> now = std::nullopt);

// ---- Find ----

inline constexpr std::string_view kSearchingText = "Searching :";
inline constexpr std::string_view kSearchFinishedText = "Search among files was finished";

enum class SearchDirection : uint8_t { Down, Up };  // Find Next (F3) / Find Previous (F4)
enum class SearchLookAt : uint8_t { Files, Folders };

struct SearchRequest {
  SearchDirection direction = SearchDirection::Down;
  SearchLookAt look_at = SearchLookAt::Files;
  uint32_t folder_id = tree_id::kTop;     // the current folder of the folder tree (kTop: none selected)
  std::optional<uint32_t> selected_file;  // the file selected in the current folder's list, if any
};

enum class SearchOutcome : uint8_t {
  Found,     // folder_id (and with found_file, file_id) name the node to show
  Finished,  // the walk ended without a find: show kSearchFinishedText
  Stopped,   // a stop request ended the search
};

struct SearchResult {
  SearchOutcome outcome = SearchOutcome::Finished;
  bool found_file = false;
  uint32_t folder_id = tree_id::kNone;  // the found folder, or the folder of the found file
  uint32_t file_id = tree_id::kNone;
};

// Find Next / Find Previous with `mask` (the Find mask, not the tree's file mask) over the tree's display
// lists. Looking at files, the current folder's files after (Down) or before (Up) the selected one come
// first. Then folders are visited from the current folder in tree order: Down in depth-first pre-order
// (first child folder, else next sibling, else the next sibling of the nearest ancestor that has one),
// Up in the exact reverse (the previous sibling's last descendant, else the parent). The walk ends at the
// top node; it does not wrap around past it, but from the top node itself (nothing selected) it covers
// the whole tree in either direction. At each folder the stop token is polled, the folder itself
// (looking at folders) or its files in the direction (looking at files) are tested, and the progress
// ("Searching :", 300 steps) moves to 300 x folders visited / (files + folders of the tree).
// Front ends offer Find only while no worker runs and the Find mask is not empty().
SearchResult search_file_tree(FileTree& tree, const CompiledFileMask& mask, const SearchRequest& request,
                              Progress& progress, const StopToken& stop);

}  // namespace quorvan
