#include "recovery/file_mask.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <locale>
#include <unordered_map>

#include <boost/regex.hpp>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/text.h"

namespace quorvan {

static_assert(sizeof(wchar_t) == 4, "names are matched as UTF-32 in wchar_t");

namespace {

using namespace display_flag;

// The ctype facet the regular expressions are compiled with: Boost.Regex folds case through the
// facet's tolower, so case-insensitive expressions use the same fold as the wildcards.
class FoldingCtype final : public std::ctype<wchar_t> {
 protected:
  wchar_t do_tolower(wchar_t c) const override { return static_cast<wchar_t>(fold_case(static_cast<char32_t>(c))); }
  const wchar_t* do_tolower(wchar_t* begin, const wchar_t* end) const override {
    for (; begin < end; ++begin) *begin = do_tolower(*begin);
    return end;
  }
};

const std::locale& folding_locale() {
  static const std::locale locale(std::locale::classic(), new FoldingCtype);
  return locale;
}

// ---- names as UTF-32 ----

// Appends UTF-16 text as UTF-32; a lone surrogate stays one character of its own.
template <typename UnitAt>
void decode_utf16(size_t n, UnitAt unit_at, std::wstring& out) {
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char32_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char32_t v = unit_at(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
}

void decode_text(std::u16string_view text, std::wstring& out) {
  decode_utf16(
      text.size(), [text](size_t i) { return static_cast<char32_t>(text[i]); }, out);
}

void decode_display_name(const NodeSnapshot& node, std::wstring& out) {
  decode_utf16(
      node.name.size(), [&node](size_t i) { return static_cast<char32_t>(node.display_char(i)); }, out);
}

// For log texts.
std::string to_utf8_text(const std::wstring& text) {
  std::u16string u16;
  for (wchar_t w : text) {
    const char32_t c = static_cast<char32_t>(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      u16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      u16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      u16.push_back(static_cast<char16_t>(c));
    }
  }
  return to_utf8(u16);
}

// '*' any run (also none), '?' one character, anything else itself (`name` already folded as the mask
// is). The classic two-pointer walk: on a mismatch only the last star is retried one character later,
// which is enough for these patterns and takes at most (|name| + 1) x (|mask| + 1) steps.
bool wildcard_match(std::wstring_view mask, std::wstring_view name) {
  size_t m = 0;
  size_t n = 0;
  size_t star = std::wstring_view::npos;
  size_t resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == L'*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == L'?' || mask[m] == name[n])) {
      ++m;
      ++n;
    } else if (star != std::wstring_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == L'*') ++m;
  return m == mask.size();
}

// ---- times ----

constexpr int64_t kUnixEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
constexpr uint64_t kTicksPerSecond = 10'000'000;

// The FILETIME tick of the start of a POSIX second, clamped to the representable range.
uint64_t ticks_of(int64_t seconds) {
  if (seconds < -kUnixEpochSeconds) return 0;
  const uint64_t s = static_cast<uint64_t>(seconds) + static_cast<uint64_t>(kUnixEpochSeconds);
  if (s > UINT64_MAX / kTicksPerSecond) return UINT64_MAX;
  return s * kTicksPerSecond;
}

// The last tick of a POSIX second.
uint64_t last_tick_of(int64_t seconds) {
  const uint64_t t = ticks_of(seconds);
  return t > UINT64_MAX - (kTicksPerSecond - 1) ? UINT64_MAX : t + (kTicksPerSecond - 1);
}

int days_in_month(int year, int month0) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month0 != 1) return kDays[month0];
  const long y = 1900L + year;
  return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
}

// `now` moved back by N months or N days on the local calendar; none when the C library cannot say.
std::optional<int64_t> local_time_back(int64_t now, uint32_t months, uint32_t days) {
  const time_t t = static_cast<time_t>(now);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  if (months != 0) {
    const long total = static_cast<long>(tm.tm_year) * 12 + tm.tm_mon - static_cast<long>(months);
    long year = total / 12;
    long month = total % 12;
    if (month < 0) {
      month += 12;
      --year;
    }
    tm.tm_year = static_cast<int>(year);
    tm.tm_mon = static_cast<int>(month);
    tm.tm_mday = std::min(tm.tm_mday, days_in_month(tm.tm_year, tm.tm_mon));
  }
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  errno = 0;
  const time_t back = mktime(&tm);
  if (back == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(back);
}

}  // namespace


// ---- CompiledFileMask ----

struct CompiledFileMask::Regex {
  boost::wregex expression;
  std::string text;  // the pattern, UTF-8, for the log
};

CompiledFileMask::CompiledFileMask() = default;
CompiledFileMask::~CompiledFileMask() = default;

bool CompiledFileMask::match_wildcards(const std::wstring& name) const {
  for (const std::wstring& mask : wildcards_)
    if (wildcard_match(mask, name)) return true;
  return false;
}

bool CompiledFileMask::match_regex(const std::wstring& name) const {
  if (regex_failures_.load(std::memory_order_relaxed) >= kMaxRegexFailures) return false;
  try {
    return boost::regex_match(name.begin(), name.end(), regex_->expression);
  } catch (const std::exception& e) {
    // Boost.Regex gave up (too complex, out of its stack) or memory ran out: the name does not pass.
    if (regex_failures_.fetch_add(1, std::memory_order_relaxed) == 0) {
      std::lock_guard lock(failure_mutex_);
      failure_detail_ = sformat("\"%s\": %s", to_utf8_text(name).c_str(), e.what());
    }
    return false;
  }
}

bool CompiledFileMask::name_matches(std::u16string_view display_name) const {
  if (!regex_ && wildcards_.empty()) return true;
  thread_local std::wstring name;
  decode_text(display_name, name);
  if (regex_) return match_regex(name);
  if (fold_case_)
    for (wchar_t& c : name) c = static_cast<wchar_t>(fold_case(static_cast<char32_t>(c)));
  return match_wildcards(name);
}

bool CompiledFileMask::passes(const NodeSnapshot& node, const FolderChildren* children) const {
  const FileEntry& e = node.entry;
  for (MaskTest test : tests_) {
    switch (test) {
      case MaskTest::EntryId:
        if (e.id != source_.entry_id) return false;
        break;
      case MaskTest::Existing:
        if (!e.exists()) return false;
        break;
      case MaskTest::Deleted:
        if (e.exists()) return false;
        break;
      case MaskTest::Size:
        if (e.size < size_min_ || e.size > size_max_) return false;
        break;
      case MaskTest::Date: {
        if ((e.flags & time_flag_) == 0) return false;
        const uint64_t t = time_field_ == 1 ? e.creation_time : time_field_ == 2 ? e.access_time : e.modification_time;
        if (t < time_min_ || t > time_max_) return false;
        break;
      }
      case MaskTest::Regex:
      case MaskTest::Wildcards: {
        thread_local std::wstring name;
        decode_display_name(node, name);
        if (test == MaskTest::Regex) {
          if (!match_regex(name)) return false;
        } else {
          if (fold_case_)
            for (wchar_t& c : name) c = static_cast<wchar_t>(fold_case(static_cast<char32_t>(c)));
          if (!match_wildcards(name)) return false;
        }
        break;
      }
      case MaskTest::NotEmptyFolder:
        if (e.is_folder() && (children == nullptr || children->child_count() == 0)) return false;
        break;
    }
  }
  return true;
}

void CompiledFileMask::report_errors() const {
  const uint32_t failures = regex_failures_.load(std::memory_order_relaxed);
  if (failures == 0 || !regex_ || failure_reported_.exchange(true)) return;
  std::string detail;
  {
    std::lock_guard lock(failure_mutex_);
    detail = failure_detail_;
  }
  log_event(logflag::kError,
            "The regular expression \"%s\" could not be matched against the name %s. Names it cannot be matched "
            "against are treated as not matching%s",
            regex_->text.c_str(), detail.c_str(),
            failures >= kMaxRegexFailures ? "; after repeated failures the expression is no longer tried." : ".");
}

// ---- compiling ----

struct FileMaskCompiler {
  static MaskCompileResult compile(const FileMask& mask, std::optional<int64_t> now_opt) {
    using namespace mask_option;
    std::shared_ptr<CompiledFileMask> c(new CompiledFileMask);
    c->source_ = mask;
    const uint32_t o = mask.options;
    const bool advanced = (o & kAdvanced) != 0;
    c->fold_case_ = (o & kMatchCase) == 0;

    if (advanced && (o & kMatchId) != 0) c->tests_.push_back(MaskTest::EntryId);

    const uint32_t state = o & (kExisting | kDeleted);
    if (state == kExisting) c->tests_.push_back(MaskTest::Existing);
    if (state == kDeleted) c->tests_.push_back(MaskTest::Deleted);

    if (advanced) {
      if ((o & (kSizeFrom | kSizeUpTo)) != 0) {
        c->size_min_ = (o & kSizeFrom) != 0 ? mask.size_from : 0;
        c->size_max_ = (o & kSizeUpTo) != 0 ? mask.size_up_to : static_cast<uint64_t>(INT64_MAX);
        c->tests_.push_back(MaskTest::Size);
      }
      if ((o & kDate) != 0 && compile_date(*c, mask, now_opt)) c->tests_.push_back(MaskTest::Date);
    }

    MaskCompileResult result;
    if ((o & kRegex) != 0) {
      if (!compile_regex(*c, mask, result)) return result;
      c->tests_.push_back(MaskTest::Regex);
    } else if (!mask.pattern.empty()) {
      compile_wildcards(*c, mask.pattern);
      // A pattern made only of blanks and ';' holds no mask: it selects by nothing.
      if (!c->wildcards_.empty()) c->tests_.push_back(MaskTest::Wildcards);
    }

    if (advanced && (o & kShowEmptyFolders) == 0) c->tests_.push_back(MaskTest::NotEmptyFolder);
    result.mask = std::move(c);
    return result;
  }

  static bool compile_date(CompiledFileMask& c, const FileMask& mask, std::optional<int64_t> now_opt) {
    using namespace mask_option;
    const int64_t now = now_opt ? *now_opt : static_cast<int64_t>(std::time(nullptr));
    switch (mask.options & kTimeMask) {
      case kTimeCreated:
        c.time_field_ = 1;
        c.time_flag_ = entry_flag::kCreationTimeValid;
        break;
      case kTimeAccessed:
        c.time_field_ = 2;
        c.time_flag_ = entry_flag::kAccessTimeValid;
        break;
      default:
        c.time_field_ = 0;
        c.time_flag_ = entry_flag::kModificationTimeValid;
        break;
    }
    const auto clamp_count = [](uint32_t n) { return std::clamp(n, FileMask::kMinCount, FileMask::kMaxCount); };
    switch (mask.options & kRangeMask) {
      case kLastMonths:
      case kLastDays: {
        const bool by_months = (mask.options & kRangeMask) == kLastMonths;
        const uint32_t n = clamp_count(by_months ? mask.months : mask.days);
        std::optional<int64_t> from = local_time_back(now, by_months ? n : 0, by_months ? 0 : n);
        // Without a local calendar, count 31-day months and 24-hour days.
        if (!from) from = now - static_cast<int64_t>(n) * (by_months ? 31 : 1) * 86'400;
        c.time_min_ = ticks_of(*from);
        c.time_max_ = last_tick_of(now);
        return true;
      }
      case kBetween: {
        const int64_t a = std::min(mask.date1, mask.date2);
        const int64_t b = std::max(mask.date1, mask.date2);
        c.time_min_ = ticks_of(a);
        c.time_max_ = last_tick_of(b);
        return true;
      }
      default:
        return false;  // no range chosen: no date test
    }
  }

  static bool compile_regex(CompiledFileMask& c, const FileMask& mask, MaskCompileResult& result) {
    result.error = std::string(kRegexErrorText);
    if (mask.pattern.empty()) {
      result.detail = "the regular expression is empty";
      return false;
    }
    if (mask.pattern.size() > CompiledFileMask::kMaxRegexLength) {
      result.detail =
          sformat("the regular expression is longer than %zu characters", CompiledFileMask::kMaxRegexLength);
      return false;
    }
    auto regex = std::make_unique<CompiledFileMask::Regex>();
    regex->text = to_utf8(mask.pattern);
    std::wstring text;
    decode_text(mask.pattern, text);
    try {
      regex->expression.imbue(folding_locale());
      boost::regex_constants::syntax_option_type flags = boost::regex::perl;
      if (c.fold_case_) flags = flags | boost::regex::icase;
      regex->expression.assign(text, flags);
    } catch (const std::exception& e) {
      result.detail = e.what();
      return false;
    }
    c.regex_ = std::move(regex);
    result.error.clear();
    return true;
  }

  static void compile_wildcards(CompiledFileMask& c, std::u16string_view pattern) {
    std::wstring one;
    size_t start = 0;
    while (start <= pattern.size()) {
      size_t end = pattern.find(u';', start);
      if (end == std::u16string_view::npos) end = pattern.size();
      std::u16string_view part = pattern.substr(start, end - start);
      const size_t first = part.find_first_not_of(u' ');
      part = first == std::u16string_view::npos ? std::u16string_view() : part.substr(first);
      start = end + 1;
      if (part.empty()) continue;
      decode_text(part, one);
      std::wstring mask;
      mask.reserve(one.size());
      for (wchar_t ch : one) {
        if (ch == L'*' && !mask.empty() && mask.back() == L'*') continue;  // "**" is "*"
        mask.push_back(c.fold_case_ ? static_cast<wchar_t>(fold_case(static_cast<char32_t>(ch))) : ch);
      }
      c.wildcards_.push_back(std::move(mask));
    }
  }
};

MaskCompileResult compile_file_mask(const FileMask& mask, std::optional<int64_t> now) {
  return FileMaskCompiler::compile(mask, now);
}

std::string check_file_mask(const FileMask& mask) {
  using namespace mask_option;
  if ((mask.options & kRegex) != 0) {
    FileMask regex_only;
    regex_only.options = kExisting | kDeleted | kRegex | (mask.options & kMatchCase);
    regex_only.pattern = mask.pattern;
    if (const MaskCompileResult r = compile_file_mask(regex_only); !r.ok()) return r.error;
  }
  if ((mask.options & (kExisting | kDeleted)) == 0) return std::string(kNoStateText);
  if ((mask.options & kAdvanced) != 0 && (mask.options & kSizeFrom) != 0 && (mask.options & kSizeUpTo) != 0 &&
      mask.size_up_to < mask.size_from)
    return std::string(kSizeOrderText);
  return {};
}

// ---- applying to a tree ----

namespace {

void count_in(TreeTotals& t, const FileEntry& e) {
  if (!e.is_folder()) {
    if (t.files != UINT32_MAX) ++t.files;
  } else if (e.id < tree_id::kFirstUncounted) {
    if (t.folders != UINT32_MAX) ++t.folders;
  }
  t.size = e.size > UINT64_MAX - t.size ? UINT64_MAX : t.size + e.size;
}

// One pass over every folder reachable from the top node, children before parents (a cross-linked
// folder also after its group's holder), each folder once. Iterative, so deep trees cannot exhaust the
// stack; a folder met again while it is still open (a loop in damaged parent links) counts as not kept.
class MaskPass {
 public:
  MaskPass(FileTree& tree, const CompiledFileMask* mask) : tree_(tree), mask_(mask) {}

  TreeTotals run() {
    state_.reserve(tree_.folder_node_count() + 1);
    std::vector<uint32_t> stack{tree_id::kTop};
    while (!stack.empty()) {
      const uint32_t id = stack.back();
      FileTreeNode* folder = tree_.mutable_folder(id);
      auto it = state_.find(id);
      if (folder == nullptr || (it != state_.end() && it->second == kDone)) {
        if (it == state_.end()) state_.emplace(id, kDone);
        stack.pop_back();
        continue;
      }
      if (it == state_.end()) {
        state_.emplace(id, kOpen);
        // What this folder's verdict depends on goes above it on the stack and is finished first.
        if (const uint32_t holder = other_holder(id); holder != id && !state_.contains(holder)) stack.push_back(holder);
        if (folder->children) {
          const auto& sub = folder->children->folders_added;
          for (auto s = sub.rbegin(); s != sub.rend(); ++s)
            if (!state_.contains(*s)) stack.push_back(*s);
        }
        continue;
      }
      stack.pop_back();
      finish(*folder);
      state_[id] = kDone;
    }
    return filtered_;
  }

 private:
  enum : uint8_t { kOpen = 1, kDone = 2 };

  // The member of the folder's cross-link group that holds the children, or the folder itself.
  uint32_t other_holder(uint32_t id) const {
    const CrossLinkGroup* group = tree_.cross_link_group(id);
    if (group == nullptr || group->holder == id || tree_.find_folder(group->holder) == nullptr) return id;
    return group->holder;
  }

  bool done(uint32_t id) const {
    auto it = state_.find(id);
    return it != state_.end() && it->second == kDone;
  }

  static void set_pass(FileTreeNode& node, bool pass, bool filtering) {
    node.display_flags &= ~kMaskBits;
    if (filtering) node.display_flags |= pass ? kMaskPass : kMaskFail;
  }

  void finish(FileTreeNode& folder) {
    const bool filtering = mask_ != nullptr;
    const bool is_top = folder.is_top();
    FolderChildren* c = folder.children.get();
    std::vector<uint32_t> files;
    std::vector<uint32_t> folders;
    if (c != nullptr) {
      // Files first, before the lists change: unmarking one tells this folder through its counts.
      files.reserve(c->files_added.size());
      for (uint32_t id : c->files_added) {
        FileTreeNode* file = tree_.mutable_file(id);
        if (file == nullptr) continue;
        const bool pass = !filtering || mask_->passes(*file);
        set_pass(*file, pass, filtering);
        if (pass) {
          files.push_back(id);
          count_in(filtered_, file->entry);
        } else if (file->mark_state() != MarkState::Unmarked) {
          tree_.unmark(id, false);
        }
      }
      folders.reserve(c->folders_added.size());
      for (uint32_t id : c->folders_added) {
        const FileTreeNode* sub = tree_.find_folder(id);
        if (sub == nullptr || sub == &folder || !done(id)) continue;
        if (!filtering || (sub->display_flags & kMaskPass) != 0) folders.push_back(id);
      }
      c->files_display = std::move(files);
      c->folders_display = std::move(folders);
      for (size_t i = 0; i < c->folders_display.size(); ++i)
        if (FileTreeNode* sub = tree_.mutable_folder(c->folders_display[i]); sub != nullptr && sub->children)
          sub->children->index_in_parent = static_cast<uint32_t>(i);
    }
    // The lists are back in the order added: the next Sort must sort again.
    folder.display_flags &= ~(kSortKeyMask | kDescending | kFoldersByName);
    folder.display_flags |= kFolderIndexKnown;
    if (is_top) return;  // the top node is always shown, takes no part in marking and is not counted

    recount_marks(folder);

    bool kept = true;
    if (filtering) {
      const uint32_t holder = other_holder(folder.id());
      const FileTreeNode* h = holder != folder.id() && done(holder) ? tree_.find_folder(holder) : nullptr;
      if (h != nullptr)
        kept = (h->display_flags & kMaskPass) != 0;  // judged by the member that holds the children
      else
        kept = (c != nullptr && c->child_count() != 0) || mask_->passes(folder);
      if (!kept && folder.mark_state() != MarkState::Unmarked) tree_.unmark(folder.id(), true);
    }
    set_pass(folder, kept, filtering);
    if (filtering && kept) count_in(filtered_, folder.entry);
  }

  // The counts of marked and partly marked children follow the children now shown, and the state follows
  // the counts. Leaving the unmarked state is impossible here (a marked child was already counted); going
  // to it goes through Unmark so that the marked totals and the parent hear of it.
  void recount_marks(FileTreeNode& folder) {
    FolderChildren* c = folder.children.get();
    if (c == nullptr) return;
    uint32_t marked = 0;
    uint32_t partly = 0;
    auto tally = [&](const FileTreeNode* n) {
      if (n == nullptr) return;
      const MarkState s = n->mark_state();
      if (s == MarkState::Marked) ++marked;
      if (s == MarkState::PartlyMarked) ++partly;
    };
    for (uint32_t id : c->files_display) tally(tree_.find_file(id));
    for (uint32_t id : c->folders_display) tally(tree_.find_folder(id));
    const MarkState was = folder.mark_state();
    c->marked = marked;
    c->partly_marked = partly;
    if (marked == 0 && partly == 0) {
      // A marked folder with nothing shown keeps its mark, as a marked empty folder does.
      if (was == MarkState::Unmarked || (was == MarkState::Marked && c->child_count() == 0)) return;
      tree_.unmark(folder.id(), true);
      return;
    }
    // With marked children the folder cannot have been unmarked in a consistent tree; should it have
    // been, it takes its state from the counts (the marked totals then miss it, which only the totals
    // show).
    tree_.recompute_mark_state(folder);
  }

  FileTree& tree_;
  const CompiledFileMask* mask_;
  std::unordered_map<uint32_t, uint8_t> state_;
  TreeTotals filtered_;
};

}  // namespace

void apply_file_mask(FileTree& tree, std::shared_ptr<const CompiledFileMask> mask) {
  if (mask != nullptr && mask->empty()) mask.reset();
  {
    FileTreeLock lock;
    MaskPass pass(tree, mask.get());
    const TreeTotals filtered = pass.run();
    tree.set_mask(mask, mask ? filtered : tree.totals());
  }
  if (mask) mask->report_errors();
}

MaskCompileResult apply_file_mask(FileTree& tree, const FileMask& mask, std::optional<int64_t> now) {
  MaskCompileResult r = compile_file_mask(mask, now);
  if (r.ok()) apply_file_mask(tree, r.mask);
  return r;
}

// ---- Find ----

namespace {

// Navigation over the display lists; the caller holds the tree lock. Every walk is capped by the number
// of folders, so damaged links cannot loop.
class TreeWalk {
 public:
  explicit TreeWalk(const FileTree& tree) : tree_(tree), limit_(tree.folder_node_count() + 2) {}

  // The next folder after `id` in pre-order, or none at the end (back at the top).
  std::optional<uint32_t> next(uint32_t id) const {
    const FileTreeNode* n = tree_.find_folder(id);
    if (n == nullptr) return std::nullopt;
    if (n->children && !n->children->folders_display.empty()) return n->children->folders_display.front();
    for (size_t steps = 0; steps < limit_ && !n->is_top(); ++steps) {
      const FileTreeNode* parent = tree_.find_folder(n->parent_id());
      if (parent == nullptr || parent == n || !parent->children) return std::nullopt;
      const auto& list = parent->children->folders_display;
      const size_t at = index_in(*parent, *n);
      if (at != kAbsent && at + 1 < list.size()) return list[at + 1];
      n = parent;
    }
    return std::nullopt;
  }

  // The folder before `id` in pre-order, or none when the walk is back at the top. From the top node
  // itself: the last folder of the tree.
  std::optional<uint32_t> previous(uint32_t id) const {
    const FileTreeNode* n = tree_.find_folder(id);
    if (n == nullptr) return std::nullopt;
    if (n->is_top()) {
      if (!n->children || n->children->folders_display.empty()) return std::nullopt;
      return last_descendant(n->children->folders_display.back());
    }
    const FileTreeNode* parent = tree_.find_folder(n->parent_id());
    if (parent == nullptr || parent == n || !parent->children) return std::nullopt;
    const size_t at = index_in(*parent, *n);
    if (at != kAbsent && at > 0) return last_descendant(parent->children->folders_display[at - 1]);
    if (parent->is_top()) return std::nullopt;
    return parent->id();
  }

 private:
  static constexpr size_t kAbsent = static_cast<size_t>(-1);

  // Where the child stands in the parent's folder display list (its remembered index when still right).
  static size_t index_in(const FileTreeNode& parent, const FileTreeNode& child) {
    const auto& list = parent.children->folders_display;
    if (child.children) {
      const size_t i = child.children->index_in_parent;
      if (i < list.size() && list[i] == child.id()) return i;
    }
    const auto it = std::find(list.begin(), list.end(), child.id());
    return it == list.end() ? kAbsent : static_cast<size_t>(it - list.begin());
  }

  uint32_t last_descendant(uint32_t id) const {
    for (size_t steps = 0; steps < limit_; ++steps) {
      const FileTreeNode* n = tree_.find_folder(id);
      if (n == nullptr || !n->children || n->children->folders_display.empty()) break;
      const uint32_t last = n->children->folders_display.back();
      if (last == id) break;
      id = last;
    }
    return id;
  }

  const FileTree& tree_;
  size_t limit_;
};

// The first file of the folder's display list that passes, searching from `from` (exclusive) in the
// direction; from none: from the first (Down) or last (Up) file.
std::optional<uint32_t> find_file_in(const FileTree& tree, const FileTreeNode& folder, const CompiledFileMask& mask,
                                     SearchDirection direction, std::optional<uint32_t> from) {
  if (!folder.children) return std::nullopt;
  const auto& list = folder.children->files_display;
  const bool down = direction == SearchDirection::Down;
  size_t i = down ? 0 : list.size();  // Up: one past the next candidate
  if (from) {
    const auto it = std::find(list.begin(), list.end(), *from);
    if (it != list.end()) i = static_cast<size_t>(it - list.begin()) + (down ? 1 : 0);
  }
  if (down) {
    for (; i < list.size(); ++i)
      if (const FileTreeNode* f = tree.find_file(list[i]); f != nullptr && mask.passes(*f)) return list[i];
  } else {
    for (; i > 0; --i)
      if (const FileTreeNode* f = tree.find_file(list[i - 1]); f != nullptr && mask.passes(*f)) return list[i - 1];
  }
  return std::nullopt;
}

}  // namespace

SearchResult search_file_tree(FileTree& tree, const CompiledFileMask& mask, const SearchRequest& request,
                              Progress& progress, const StopToken& stop) {
  progress.start(Progress::kDefaultSteps, kSearchingText);
  SearchResult result;
  const bool files = request.look_at == SearchLookAt::Files;
  uint32_t current = request.folder_id;
  uint64_t total = 1;
  {
    FileTreeLock lock;
    const TreeTotals t = tree.totals();
    total = std::max<uint64_t>(1, static_cast<uint64_t>(t.files) + t.folders);
    const FileTreeNode* folder = tree.find_folder(current);
    if (folder == nullptr) {
      current = tree_id::kTop;
      folder = &tree.top();
    }
    if (files) {
      if (auto f = find_file_in(tree, *folder, mask, request.direction, request.selected_file)) {
        result = {SearchOutcome::Found, true, current, *f};
      }
    }
  }

  uint64_t visited = 0;
  uint32_t shown = 0;
  const size_t limit = tree.folder_node_count() + 2;
  while (result.outcome != SearchOutcome::Found) {
    if (stop.stop_requested()) {
      result.outcome = SearchOutcome::Stopped;
      break;
    }
    {
      FileTreeLock lock;
      const TreeWalk walk(tree);
      const std::optional<uint32_t> next =
          request.direction == SearchDirection::Down ? walk.next(current) : walk.previous(current);
      if (!next || visited >= limit) {
        result.outcome = SearchOutcome::Finished;
        break;
      }
      current = *next;
      ++visited;
      const FileTreeNode* folder = tree.find_folder(current);
      if (folder != nullptr) {
        if (!files) {
          if (mask.passes(*folder)) result = {SearchOutcome::Found, false, current, tree_id::kNone};
        } else if (auto f = find_file_in(tree, *folder, mask, request.direction, std::nullopt)) {
          result = {SearchOutcome::Found, true, current, *f};
        }
      }
    }
    const uint32_t pos =
        static_cast<uint32_t>(std::min<uint64_t>(Progress::kDefaultSteps, visited * Progress::kDefaultSteps / total));
    if (pos != shown) {
      shown = pos;
      progress.position(pos);
    }
  }
  progress.end();
  mask.report_errors();
  return result;
}

}  // namespace quorvan
