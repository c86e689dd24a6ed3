// The map of an image copy: which bytes of the source were read, which could not be, and which were not
// tried, in the mapfile format of GNU ddrescue so that ddrescuelog and similar tools read it.
//
// The text format:
//   # comment lines (anywhere)
//   0x00000000     +               1          current position, current status, [current pass]
//   0x00000000  0x00100000  +                  blocks: position, size, status
// Numbers are C integers (0x hex, a leading 0 octal, else decimal). Blocks follow each other without gaps
// from the first block's position on, with positive sizes. Block statuses: '?' not tried, '*' not trimmed,
// '/' not scraped, '-' bad sector, '+' finished (read). Current statuses add 'F' (filling) and
// 'G' (generating).
//
// `parse` takes text from anywhere (a user's file): every number is checked for overflow, every block
// against the one before it, and the number of blocks is bounded by the text's length. Errors name the
// line.
//
// Thread rules: a value type; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

namespace rescue_status {
inline constexpr char kNonTried = '?';
inline constexpr char kNonTrimmed = '*';
inline constexpr char kNonScraped = '/';
inline constexpr char kBadSector = '-';
inline constexpr char kFinished = '+';
}  // namespace rescue_status

struct RescueBlock {
  int64_t position = 0;
  int64_t size = 0;
  char status = rescue_status::kNonTried;

  int64_t end() const { return position + size; }
  friend bool operator==(const RescueBlock&, const RescueBlock&) = default;
};

class RescueMap {
 public:
  // Adds [position, position + size) with `status` after the last block (position must be its end;
  // 0 for the first block). Joins the last block when the status is the same. False when it does not
  // follow on or the size is not positive.
  bool append(int64_t position, int64_t size, char status);

  const std::vector<RescueBlock>& blocks() const { return blocks_; }
  // The blocks that were not read ('+' excluded), in order.
  std::vector<RescueBlock> unread() const;
  // True when [position, position + size) shares a byte with a block that was not read, or reaches
  // beyond the blocks (bytes the map does not know of count as not read).
  bool touches_unread(int64_t position, int64_t size) const;
  // The position just past the last block (0 when empty).
  int64_t end() const { return blocks_.empty() ? 0 : blocks_.back().end(); }

  int64_t current_position = 0;
  char current_status = rescue_status::kFinished;
  int current_pass = 1;

  // The text, with `comment` (lines without their "# ") at its head.
  std::string to_text(std::string_view comment) const;
  // Writes the text to `path` (replacing it). False with `error` set on failure.
  bool write(const std::string& path, std::string_view comment, std::string& error) const;

  static std::optional<RescueMap> parse(std::string_view text, std::string& error);
  // Reads and parses the file (at most 256 MiB).
  static std::optional<RescueMap> load(const std::string& path, std::string& error);

 private:
  std::vector<RescueBlock> blocks_;
};

}  // namespace quorvan
