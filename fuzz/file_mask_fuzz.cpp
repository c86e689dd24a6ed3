// Arbitrary mask text (wildcard lists and regular expressions, with and without match case) compiled and
// matched against a few names, checked against a plain dynamic-programming matcher, then applied to a
// small tree and searched.
//
// Input: byte 0 chooses the options (bit 0 regular expression, bit 1 match case, bit 2 the rest is raw
// UTF-16 rather than UTF-8, bit 3 advanced options with size and date tests); the rest is the pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"
#include "recovery/file_mask.h"
#include "recovery/file_tree.h"
#include "recovery/progress.h"

namespace {

using namespace quorvan;

bool has_surrogates(std::u16string_view s) {
  for (char16_t c : s)
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  return false;
}

// '*' and '?' by dynamic programming over UTF-16 units (only used on text without surrogates).
bool reference_match(std::u16string_view mask, std::u16string_view name, bool fold) {
  auto eq = [fold](char16_t a, char16_t b) { return fold ? fold_case(a) == fold_case(b) : a == b; };
  std::vector<std::vector<bool>> dp(mask.size() + 1, std::vector<bool>(name.size() + 1, false));
  dp[0][0] = true;
  for (size_t i = 1; i <= mask.size(); ++i) {
    for (size_t j = 0; j <= name.size(); ++j) {
      if (mask[i - 1] == u'*')
        dp[i][j] = dp[i - 1][j] || (j > 0 && dp[i][j - 1]);
      else if (j > 0)
        dp[i][j] = dp[i - 1][j - 1] && (mask[i - 1] == u'?' || eq(mask[i - 1], name[j - 1]));
    }
  }
  return dp[mask.size()][name.size()];
}

// The wildcard list rule: split at ';', drop leading spaces, ignore empty parts, match any.
bool reference_list(std::u16string_view pattern, std::u16string_view name, bool fold, bool& any_mask) {
  any_mask = false;
  bool hit = false;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find(u';', start);
    if (end == std::u16string_view::npos) end = pattern.size();
    std::u16string_view part = pattern.substr(start, end - start);
    start = end + 1;
    while (!part.empty() && part.front() == u' ') part.remove_prefix(1);
    if (part.empty()) continue;
    any_mask = true;
    hit = hit || reference_match(part, name, fold);
  }
  return hit;
}

const std::byte kDataId[8]{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;

  FileMask mask;
  mask.options = mask_option::kExisting | mask_option::kDeleted;
  if ((selector & 1) != 0) mask.options |= mask_option::kRegex;
  if ((selector & 2) != 0) mask.options |= mask_option::kMatchCase;
  if ((selector & 8) != 0) {
    mask.options |= mask_option::kAdvanced | mask_option::kSizeFrom | mask_option::kDate | mask_option::kLastDays;
    mask.size_from = selector;
    mask.days = selector * 7u;
  }
  if ((selector & 4) != 0) {
    for (size_t i = 0; i + 1 < rest_size; i += 2)
      mask.pattern.push_back(static_cast<char16_t>(rest[i] | (rest[i + 1] << 8)));
  } else {
    mask.pattern = to_utf16(std::string_view(reinterpret_cast<const char*>(rest), rest_size));
  }

  const MaskCompileResult r = compile_file_mask(mask, 1'700'000'000);
  if (!r.ok()) {
    if ((mask.options & mask_option::kRegex) == 0) __builtin_trap();  // only expressions can fail
    return 0;
  }
  const CompiledFileMask& m = *r.mask;

  // Names kept short: a regular expression may take about length^2 x name-length steps.
  std::vector<std::u16string> names = {
      u"", u"a", u"readme.txt", u"REPORT.DOC", u"Łódź ΣΟΦΙΑ.jpg", u"$bc.tmp", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab"};
  names.push_back(mask.pattern.substr(0, 32));
  for (const std::u16string& name : names) {
    const bool got = m.name_matches(name);
    if ((mask.options & mask_option::kRegex) != 0) continue;
    if (has_surrogates(mask.pattern) || has_surrogates(name)) continue;
    bool any_mask = false;
    const bool fold = (mask.options & mask_option::kMatchCase) == 0;
    const bool want = reference_list(mask.pattern, name, fold, any_mask);
    if (any_mask && got != want) __builtin_trap();
    if (!any_mask && !got) __builtin_trap();  // no mask at all selects by nothing
  }

  // A small tree through the filter and Find.
  FileTree tree;
  tree.attach(2);
  auto add = [&](uint32_t id, uint32_t parent, bool folder, std::u16string_view name, uint64_t bytes) {
    FileEntry e;
    e.flags = entry_flag::kNameValid | entry_flag::kModificationTimeValid | (folder ? entry_flag::kFolder : 0) |
              ((id & 1) != 0 ? entry_flag::kExists : 0);
    e.id = id;
    e.parent_id = parent;
    e.size = bytes;
    e.modification_time = static_cast<uint64_t>(id) * 1'000'000'000'000ull;
    tree.add_entry(e, name, kDataId, 0);
  };
  add(2, 2, true, u"ROOT", 0);
  add(10, 2, true, names[3], 0);
  add(11, 10, false, names[2], 300);
  add(12, 10, true, names[7], 0);
  add(13, 12, false, names[6], 50);
  add(14, 2, false, names[4], 1000);
  tree.mark(2, true);
  apply_file_mask(tree, r.mask);
  const TreeTotals all = tree.totals();
  const TreeTotals kept = tree.filtered_totals();
  if (kept.files > all.files || kept.folders > all.folders || kept.size > all.size) __builtin_trap();
  const TreeTotals marked = tree.marked_totals();
  if (marked.files > kept.files || marked.folders > kept.folders) __builtin_trap();

  NullProgress progress;
  for (SearchDirection d : {SearchDirection::Down, SearchDirection::Up})
    for (SearchLookAt l : {SearchLookAt::Files, SearchLookAt::Folders})
      search_file_tree(tree, m, {d, l, tree_id::kTop, std::nullopt}, progress, StopToken());
  apply_file_mask(tree, nullptr);
  if (!(tree.filtered_totals() == all)) __builtin_trap();
  return 0;
}
