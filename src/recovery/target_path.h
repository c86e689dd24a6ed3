// `TargetPath`: the path a recovered file or folder is written to, made of a folder the user chose and
// names read from a disk.
//
// The folder given at construction is taken as it is: it is the user's own choice (the output folder,
// or a full path the user typed in a conflict dialog). Everything appended to it comes from a disk and
// is made safe, so that no recovered path leaves the folder:
//
// - `append_name` adds one path element. The control characters (0 to 31, DEL 127 and 128 to 159),
//   U+FFFE, U+FFFF, '"', '<', '>', '|' and '/' become '$'; a name that is "." becomes "$", ".." becomes "$$", and an empty name "$". The name is then
//   encoded for the target (UTF-8, or the ANSI code page of the settings when that is not 65001, where
//   a character with no form becomes '$' too). A name longer than 255 bytes is shortened: the part
//   before its extension is cut at a character boundary and the extension kept.
// - `append_suffix` adds text to the last element (".$sec", ".$data.<stream>", ".Id_1234", "99"),
//   with the same character replacement. When the element grows beyond 255 bytes, the suffixes are
//   kept (cut to 254 bytes in all first) and the name they were appended to is shortened as above.
// - `pop(n)` takes the last n appended texts off again, restoring what a shortening changed.
//
// Every change is remembered: `changed()` tells whether any character was replaced or any element
// shortened; `last_shortened()` gives the original text of the last element when shortening changed
// it, so that whoever creates that element can log the change once.
//
// A whole path longer than 4095 bytes cannot be created; `too_long()` says so and the restorer refuses
// such paths.
//
// Plain value; no locks. Copy it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

class TargetPath {
 public:
  static constexpr size_t kMaxNameBytes = 255;
  static constexpr size_t kMaxPathBytes = 4095;
  static constexpr char kReplacement = '$';

  TargetPath() = default;
  // The folder (or full path) the appended names go under, kept as given except that trailing '/'
  // characters are dropped (the root "/" stays "/").
  explicit TargetPath(std::string folder);

  // Appends one path element read from a disk (see the header comment).
  void append_name(std::u16string_view name);
  // Appends text to the last element (see the header comment).
  void append_suffix(std::string_view text);
  // Takes the last `count` appended texts off (all of them when there are fewer).
  void pop(size_t count = 1);
  // The number of texts appended and not popped.
  size_t depth() const { return stack_.size(); }

  const std::string& str() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  // The path without its last element ("/" for an element right under the root).
  std::string parent() const;
  // The last element.
  std::string_view last_element() const;

  bool changed() const { return changed_; }
  bool too_long() const { return path_.size() > kMaxPathBytes; }
  // The original text of the last element when shortening changed it (nullopt otherwise).
  std::optional<std::string> last_shortened() const;

  // The safe form of one name, as `append_name` appends it. `changed` (optional) is set when any
  // character was replaced; `original` receives the encoded name before shortening.
  static std::string safe_name(std::u16string_view name, bool* changed = nullptr, std::string* original = nullptr);
  // Replaces the characters that may not appear in a target name by '$' in text that is already
  // encoded (suffixes). Returns true when something was replaced.
  static bool replace_unsafe(std::string& text);
  // Shortens an encoded name to at most `limit` bytes, keeping its extension when that is short enough
  // and never cutting inside a UTF-8 character. Names within the limit are returned unchanged.
  static std::string shorten(std::string_view name, size_t limit);

 private:
  struct Step {
    size_t restore_length = 0;  // the path's length to go back to
    std::string restore_tail;   // text to put back after it (an element a suffix shortened)
    std::optional<std::string> shortened_from;  // original text of the element this step left last
    size_t name_end = 0;  // where the name part of the last element ends (suffixes follow it)
  };

  // Start of the last element in path_.
  size_t last_element_start() const;
  // Where the name part of the last element ends.
  size_t name_end() const { return stack_.empty() ? base_length_ : stack_.back().name_end; }

  std::string path_;
  std::vector<Step> stack_;
  size_t base_length_ = 0;
  bool changed_ = false;
};

}  // namespace quorvan
