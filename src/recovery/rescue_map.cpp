#include "recovery/rescue_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/fd_write.h"
#include "core/messages.h"

namespace quorvan {

namespace {

constexpr int64_t kMaxFileSize = int64_t{256} << 20;

bool is_block_status(char c) {
  return c == rescue_status::kNonTried || c == rescue_status::kNonTrimmed || c == rescue_status::kNonScraped ||
         c == rescue_status::kBadSector || c == rescue_status::kFinished;
}

bool is_current_status(char c) { return is_block_status(c) || c == 'F' || c == 'G'; }

// A C integer: 0x/0X hex, a leading 0 octal, else decimal; an optional sign. Nothing may follow.
std::optional<int64_t> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / base) return std::nullopt;
    v = v * base + d;
  }
  const auto r = static_cast<int64_t>(v);
  return negative ? -r : r;
}

// The blank-separated words of a line, at most `max` (more: an empty result).
std::vector<std::string_view> words(std::string_view line, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (out.size() == max) return {};
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool RescueMap::append(int64_t position, int64_t size, char status) {
  if (size <= 0 || position != end() || size > std::numeric_limits<int64_t>::max() - position) return false;
  if (!blocks_.empty() && blocks_.back().status == status)
    blocks_.back().size += size;
  else
    blocks_.push_back(RescueBlock{position, size, status});
  return true;
}

std::vector<RescueBlock> RescueMap::unread() const {
  std::vector<RescueBlock> out;
  for (const RescueBlock& b : blocks_)
    if (b.status != rescue_status::kFinished) out.push_back(b);
  return out;
}

bool RescueMap::touches_unread(int64_t position, int64_t size) const {
  if (size <= 0) return false;
  const int64_t last = size > std::numeric_limits<int64_t>::max() - position ? std::numeric_limits<int64_t>::max()
                                                                              : position + size;
  if (blocks_.empty() || position < blocks_.front().position || last > end()) return true;
  // The first block that ends after `position`.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), position,
                             [](int64_t p, const RescueBlock& b) { return p < b.end(); });
  for (; it != blocks_.end() && it->position < last; ++it)
    if (it->status != rescue_status::kFinished) return true;
  return false;
}

std::string RescueMap::to_text(std::string_view comment) const {
  std::string out;
  size_t start = 0;
  while (start < comment.size()) {
    size_t nl = comment.find('\n', start);
    if (nl == std::string_view::npos) nl = comment.size();
    out += "# ";
    out += comment.substr(start, nl - start);
    out += '\n';
    start = nl + 1;
  }
  out += "# current_pos  current_status  current_pass\n";
  out += sformat("0x%08llX     %c               %d\n", static_cast<unsigned long long>(current_position),
                 current_status, current_pass);
  out += "#      pos        size  status\n";
  for (const RescueBlock& b : blocks_)
    out += sformat("0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(b.position),
                   static_cast<unsigned long long>(b.size), b.status);
  return out;
}

bool RescueMap::write(const std::string& path, std::string_view comment, std::string& error) const {
  const std::string text = to_text(comment);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const int err = write_fully(fd, text);
  const int close_err = ::close(fd) != 0 ? errno : 0;
  if (err != 0 || close_err != 0) {
    error = path + ": " + std::strerror(err != 0 ? err : close_err);
    return false;
  }
  return true;
}

std::optional<RescueMap> RescueMap::parse(std::string_view text, std::string& error) {
  RescueMap map;
  bool have_current = false;
  size_t line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    ++line_no;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::vector<std::string_view> w = words(line, 3);
    if (w.empty()) {
      error = sformat("line %zu: too many fields", line_no);
      return std::nullopt;
    }
    auto fail = [&](const char* why) {
      error = sformat("line %zu: %s", line_no, why);
      return std::nullopt;
    };
    if (!have_current) {
      if (w.size() < 2) return fail("the current position and status are missing");
      const auto pos = parse_integer(w[0]);
      if (!pos || *pos < 0) return fail("bad current position");
      if (w[1].size() != 1 || !is_current_status(w[1][0])) return fail("bad current status");
      map.current_position = *pos;
      map.current_status = w[1][0];
      if (w.size() == 3) {
        const auto pass = parse_integer(w[2]);
        if (!pass || *pass < 1 || *pass > 5) return fail("bad current pass");
        map.current_pass = static_cast<int>(*pass);
      }
      have_current = true;
      continue;
    }
    if (w.size() != 3) return fail("a block needs a position, a size and a status");
    const auto pos = parse_integer(w[0]);
    const auto size = parse_integer(w[1]);
    if (!pos || *pos < 0) return fail("bad block position");
    if (!size || *size <= 0 || *size > std::numeric_limits<int64_t>::max() - *pos) return fail("bad block size");
    if (w[2].size() != 1 || !is_block_status(w[2][0])) return fail("bad block status");
    if (!map.blocks_.empty() && *pos != map.end()) return fail("the block does not follow the one before it");
    map.blocks_.push_back(RescueBlock{*pos, *size, w[2][0]});
  }
  if (!have_current) {
    error = "no current position line";
    return std::nullopt;
  }
  return map;
}

std::optional<RescueMap> RescueMap::load(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (static_cast<int64_t>(text.size()) + n > kMaxFileSize) {
      error = path + ": too large for a map";
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto map = parse(text, error);
  if (!map) error = path + ": " + error;
  return map;
}

}  // namespace quorvan
