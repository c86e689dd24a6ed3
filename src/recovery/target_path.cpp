#include "recovery/target_path.h"

#include <algorithm>
#include <utility>

#include "core/settings.h"
#include "core/text.h"

namespace quorvan {

namespace {

constexpr uint32_t kUtf8CodePage = 65001;

// Control characters (C0, DEL and C1), the two non-characters and the characters a target name cannot
// hold.
bool unsafe_unit(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF || c == u'"' || c == u'<' ||
         c == u'>' || c == u'|' || c == u'/';
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The name in the ANSI code page of the settings; a character the code page cannot hold becomes '$'.
std::string encode_for_target(std::u16string_view name, bool& changed) {
  const auto codepage = static_cast<uint32_t>(settings().ansi_codepage);
  if (codepage == kUtf8CodePage || codepage == 0) return to_utf8(name);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const std::string one = encode_codepage(name.substr(i, 1), codepage);
    if (one.empty() || one == "?") {
      out.push_back(TargetPath::kReplacement);
      changed = true;
    } else {
      out += one;
    }
  }
  return out;
}

}  // namespace

TargetPath::TargetPath(std::string folder) : path_(std::move(folder)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  base_length_ = path_.size();
}

bool TargetPath::replace_unsafe(std::string& text) {
  bool replaced = false;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    const char c = text[i];
    // C1 controls are 0xC2 0x80..0x9F in UTF-8.
    const bool c1 = u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (u < 0x20 || u == 0x7F || c1 || c == '"' || c == '<' || c == '>' || c == '|' || c == '/') {
      out.push_back(kReplacement);
      replaced = true;
      if (c1) ++i;
      continue;
    }
    out.push_back(c);
  }
  text = std::move(out);
  return replaced;
}

std::string TargetPath::shorten(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  std::string_view ext;
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= limit / 2) ext = name.substr(dot);
  const std::string_view head = ext.empty() ? name : name.substr(0, dot);
  size_t keep = std::min(head.size(), limit - ext.size());
  // Never cut inside a UTF-8 sequence: back up to the start of the character at the cut.
  while (keep > 0 && keep < head.size() && is_continuation(head[keep])) --keep;
  std::string out(head.substr(0, keep));
  out += ext;
  if (out.empty() || out == "." || out == "..") {
    // Only a tiny limit gets here; never hand out a name that means this folder or its parent.
    out.assign(std::min<size_t>(std::max<size_t>(out.size(), 1), std::max<size_t>(limit, 1)), kReplacement);
  }
  return out;
}

std::string TargetPath::safe_name(std::u16string_view name, bool* changed, std::string* original) {
  bool replaced = false;
  std::u16string clean(name);
  for (char16_t& c : clean) {
    if (unsafe_unit(c)) {
      c = static_cast<char16_t>(kReplacement);
      replaced = true;
    }
  }
  // assign(count, char): g++ 12 at -O3 warns falsely (-Wrestrict) on assigning these short literals.
  std::string out;
  if (clean.empty() || clean == u".") {
    out.assign(1, '$');
    replaced = true;
  } else if (clean == u"..") {
    out.assign(2, '$');
    replaced = true;
  } else {
    out = encode_for_target(clean, replaced);
  }
  if (original != nullptr) *original = out;
  if (changed != nullptr) *changed = replaced;
  if (out.size() > kMaxNameBytes) out = shorten(out, kMaxNameBytes);
  return out;
}

size_t TargetPath::last_element_start() const {
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string_view TargetPath::last_element() const {
  return std::string_view(path_).substr(last_element_start());
}

std::string TargetPath::parent() const {
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path_.substr(0, slash);
}

void TargetPath::append_name(std::u16string_view name) {
  Step step;
  step.restore_length = path_.size();
  bool replaced = false;
  std::string original;
  const std::string safe = safe_name(name, &replaced, &original);
  if (replaced) changed_ = true;
  if (safe != original) {
    changed_ = true;
    step.shortened_from = std::move(original);
  }
  if (!path_.empty() && path_.back() != '/') path_.push_back('/');
  path_ += safe;
  step.name_end = path_.size();
  stack_.push_back(std::move(step));
}

void TargetPath::append_suffix(std::string_view text) {
  Step step;
  step.restore_length = path_.size();
  step.name_end = name_end();
  std::string suffix(text);
  if (replace_unsafe(suffix)) changed_ = true;

  const std::optional<std::string> before = last_shortened();
  const size_t start = last_element_start();
  const size_t name_stop = std::max(start, step.name_end);
  if (path_.size() - start + suffix.size() > kMaxNameBytes) {
    // Keep the suffixes (all of them, cut to leave room for one byte of name) and shorten the name.
    const std::string element = path_.substr(start);
    std::string tail = path_.substr(name_stop) + suffix;
    if (tail.size() > kMaxNameBytes - 1) tail = shorten(tail, kMaxNameBytes - 1);
    const std::string name = shorten(std::string_view(path_).substr(start, name_stop - start), kMaxNameBytes - tail.size());
    step.restore_length = start;
    step.restore_tail = element;
    step.shortened_from = (before ? *before : element) + suffix;
    path_.resize(start);
    path_ += name;
    step.name_end = path_.size();
    path_ += tail;
    changed_ = true;
  } else {
    if (before) step.shortened_from = *before + suffix;
    path_ += suffix;
  }
  stack_.push_back(std::move(step));
}

void TargetPath::pop(size_t count) {
  while (count-- > 0 && !stack_.empty()) {
    Step& step = stack_.back();
    path_.resize(step.restore_length);
    path_ += step.restore_tail;
    stack_.pop_back();
  }
}

std::optional<std::string> TargetPath::last_shortened() const {
  if (stack_.empty()) return std::nullopt;
  return stack_.back().shortened_from;
}

}  // namespace quorvan
