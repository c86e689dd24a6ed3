/*
 * Handles the terminal side of a run: a single status line on stderr, questions asked on /dev/tty,
 * and Ctrl-C handling. TerminalProgress renders a bar and a path into StatusLine. StatusLine
 * erases itself before any other text is written and redraws afterwards, and it stays hidden while
 * TerminalPrompter waits for an answer. Without an interactive terminal each question takes a
 * fixed answer. A fixed policy for name conflicts or broken names answers without asking.
 * InterruptGuard turns the first SIGINT into a stop request on the run's StopToken and into a flag
 * read once the run ends.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/fd_write.h"
#include "core/messages.h"
#include "core/size.h"
#include "core/text.h"

namespace quorvan::cli {
namespace {

// A terminal that refuses output has nobody to tell.
void write_all(int fd, std::string_view text) { (void)write_fully(fd, text); }

// UTF-8 continuation bytes have the form 10xxxxxx. Counting only the other bytes counts code
// points, so "é" (C3 A9) counts as one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Text for a question: names come from disks, so control characters are shown as escapes (line breaks
// too, unless the text is a whole question that has its own).
std::string printable(std::string_view text, bool keep_line_breaks = false) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Example: a tab in a name is shown as "\x09". Bytes from 0x80 up pass through, so UTF-8 names
    // stay readable.
    if ((u < 0x20 && !(keep_line_breaks && c == '\n')) || u == 0x7F)
      s += sformat("\\x%02x", u);
    else
      s += c;
  }
  return s;
}

}  // namespace

// Questions need both stdin and stderr to be terminals, so a run with redirected input or output
// never waits for an answer.
bool interactive_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

unsigned terminal_columns() {
  winsize ws{};
  // Falls back to 80 columns when stderr is no terminal or reports a width of zero.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string fit_to_columns(std::string_view text, unsigned columns) {
  std::string clean;
  clean.reserve(text.size());
  // Control characters become spaces, so the text can never break the single status line.
  for (char c : text) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  size_t chars = 0;
  for (char c : clean)
    if (!is_continuation(c)) ++chars;
  if (chars <= columns) return clean;
  // The loop walks back over whole characters and stops on a lead byte, so no UTF-8 sequence is
  // cut. Example: 15 characters in 10 columns become "..." plus the last 7.
  if (columns <= 3) return std::string(columns, '.');
  // Keep the last columns - 3 characters.
  size_t keep = columns - 3;
  size_t start = clean.size();
  while (start > 0 && keep > 0) {
    --start;
    if (!is_continuation(clean[start])) --keep;
  }
  return "..." + clean.substr(start);
}

// ---- StatusLine ----

StatusLine& StatusLine::instance() {
  static StatusLine line;
  return line;
}

// When stderr is redirected, nothing is ever drawn, so a log file gets no carriage returns or
// escapes.
StatusLine::StatusLine() : enabled_(::isatty(STDERR_FILENO) == 1) {}

void StatusLine::erase_locked() {
  if (!visible_) return;
  write_all(STDERR_FILENO, "\r\033[K");
  visible_ = false;
}

void StatusLine::draw_locked() {
  // One column is left free so that the cursor never wraps onto a new line. Example: 80 columns
  // allow 79 characters.
  if (!enabled_ || suspended_ > 0 || text_.empty()) return;
  std::string out = "\r\033[K";
  out += fit_to_columns(text_, std::max(terminal_columns(), 2u) - 1);
  write_all(STDERR_FILENO, out);
  visible_ = true;
}

// With draw false the text is only stored, and the next redraw after a write or resume shows it.
void StatusLine::show(std::string_view text, bool draw) {
  std::lock_guard lock(mutex_);
  text_.assign(text);
  if (draw) draw_locked();
}

void StatusLine::clear() {
  std::lock_guard lock(mutex_);
  text_.clear();
  erase_locked();
}

void StatusLine::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Text already buffered by fprintf is flushed first, so that it lands before the erase rather
  // than after the redraw.
  std::fflush(stderr);
  erase_locked();
  write_all(STDERR_FILENO, text);
  draw_locked();
}

// Suspensions nest: the line stays hidden until every suspend has had its resume. An extra resume
// cannot push the count below zero.
void StatusLine::suspend() {
  std::lock_guard lock(mutex_);
  ++suspended_;
  erase_locked();
}

void StatusLine::resume() {
  std::lock_guard lock(mutex_);
  if (suspended_ > 0) --suspended_;
  draw_locked();
}

// ---- TerminalProgress ----

TerminalProgress::~TerminalProgress() {
  // Clears the line when end() was never called, for example when a run returns early.
  std::lock_guard lock(mutex_);
  if (active_) StatusLine::instance().clear();
}

void TerminalProgress::start(uint32_t steps, std::string_view text) {
  std::lock_guard lock(mutex_);
  active_ = true;
  // Zero steps become one, so the divisions in draw never divide by zero.
  steps_ = steps == 0 ? 1 : steps;
  pos_ = 0;
  text_.assign(text);
  draw(true);
}

void TerminalProgress::position(uint32_t pos) {
  std::lock_guard lock(mutex_);
  pos_ = std::min(pos, steps_);
  draw(false);
}

void TerminalProgress::position(uint32_t pos, std::string_view text) {
  std::lock_guard lock(mutex_);
  pos_ = std::min(pos, steps_);
  text_.assign(text);
  draw(false);
}

void TerminalProgress::end() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  active_ = false;
  StatusLine::instance().clear();
}

// Called with mutex_ held by every caller.
void TerminalProgress::draw(bool force) {
  StatusLine& line = StatusLine::instance();
  if (!active_ || !line.enabled()) return;
  // At most ten drawings a second: a terminal is slower than a recovery of many small files. The text
  // is kept all the same, so that a log row redraws the line as it stands.
  const auto now = std::chrono::steady_clock::now();
  const bool draw_now = force || now - last_draw_ >= std::chrono::milliseconds(100);
  if (draw_now) last_draw_ = now;
  constexpr unsigned kBarWidth = 20;
  // The 64-bit products avoid overflow for positions near 2^32. Example: position 3 of 8 steps
  // fills 3*20/8 = 7 cells and shows 300/8 = 37%.
  const unsigned filled = static_cast<unsigned>(uint64_t{pos_} * kBarWidth / steps_);
  std::string s = "[";
  s.append(filled, '#');
  s.append(kBarWidth - filled, '.');
  s += sformat("] %3u%%  ", static_cast<unsigned>(uint64_t{pos_} * 100 / steps_));
  // "Recovering :" + " \n" + the file's path: one line on the terminal.
  std::string text = text_;
  std::replace(text.begin(), text.end(), '\n', ' ');
  // The bar part "[" + 20 cells + "] " + "%3u%" + two spaces is 29 characters. A floor of 40
  // columns (39 usable) therefore leaves at least 10 for the text.
  const unsigned columns = std::max(terminal_columns(), 40u) - 1;
  s += fit_to_columns(text, columns - static_cast<unsigned>(s.size()));
  line.show(s, draw_now);
}

// ---- TerminalPrompter ----

TerminalPrompter::TerminalPrompter(AnswerPolicy policy, StopToken stop) : policy_(policy), stop_(std::move(stop)) {
  // O_NOCTTY keeps the terminal from becoming the process's controlling terminal. With --yes the
  // terminal is never opened, so ask() gets no answer.
  if (!policy_.yes && interactive_terminal()) tty_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
}

TerminalPrompter::~TerminalPrompter() {
  if (tty_ >= 0) ::close(tty_);
}

bool TerminalPrompter::ask(std::string_view question, std::string& line) {
  line.clear();
  if (tty_ < 0) return false;
  StatusLine::instance().suspend();
  write_all(tty_, question);
  bool got = false;
  std::string buffer;
  // Polling in 200 ms slices notices a stop request while nobody types. Reading one byte at a time
  // consumes nothing past the newline.
  while (!stop_.stop_requested()) {
    pollfd p{tty_, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(tty_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input: nobody answers
    if (c == '\n') {
      got = true;
      break;
    }
    buffer += c;
  }
  // Without a full line the cursor is moved to a new line, so that later output starts at column
  // 0.
  if (!got) write_all(tty_, "\n");
  StatusLine::instance().resume();
  if (!got) return false;
  while (!buffer.empty() && (buffer.back() == '\r' || buffer.back() == ' ')) buffer.pop_back();
  size_t first = 0;
  while (first < buffer.size() && buffer[first] == ' ') ++first;
  line = buffer.substr(first);
  return true;
}

char TerminalPrompter::choose(std::string_view question, std::string_view letters, char fallback) {
  std::string line;
  // After ten invalid answers, or when ask fails, 0 means no answer. An empty line takes the
  // fallback when there is one, and a single letter is matched case-insensitively.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!ask(question, line)) return 0;
    if (line.empty() && fallback != 0) return fallback;
    if (line.size() == 1) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
      if (letters.find(c) != std::string_view::npos) return c;
    }
  }
  return 0;
}

ConflictAnswer TerminalPrompter::name_conflict(const ConflictQuestion& q) {
  switch (policy_.conflict) {
    case ConflictPolicy::Overwrite:
      return {ConflictChoice::OverwriteAll, q.candidate};
    case ConflictPolicy::Skip:
      return {ConflictChoice::SkipAll, q.candidate};
    case ConflictPolicy::Rename:
      return {ConflictChoice::RenameAll, q.candidate};
    case ConflictPolicy::Ask:
      break;
  }
  // Ask without a terminal renames to the proposed candidate.
  if (!interactive()) return {ConflictChoice::Rename, q.candidate};
  const std::string question = sformat(
      "File already exists\n  File Name: %s\n  New Name:  %s\n"
      "[o]verwrite, o[v]erwrite all, [r]ename, r[e]name all, [s]kip, s[k]ip all? ",
      printable(q.path).c_str(), printable(q.candidate).c_str());
  const char c = choose(question, "ovresk", 0);
  // Starts as Skip, so that 's', or no answer at all, skips this file.
  ConflictAnswer a{ConflictChoice::Skip, q.candidate};
  switch (c) {
    case 'o':
      a.choice = ConflictChoice::Overwrite;
      break;
    case 'v':
      a.choice = ConflictChoice::OverwriteAll;
      break;
    case 'r':
    case 'e': {
      a.choice = c == 'r' ? ConflictChoice::Rename : ConflictChoice::RenameAll;
      std::string line;
      // An empty answer keeps the proposed name.
      if (ask(sformat("New Name [%s]: ", printable(q.candidate).c_str()), line) && !line.empty()) a.new_name = line;
      break;
    }
    case 'k':
      a.choice = ConflictChoice::SkipAll;
      break;
    default:  // 's', or no answer: closing the dialog counts as Skip
      break;
  }
  return a;
}

BrokenNameAnswer TerminalPrompter::broken_name(const BrokenNameQuestion& q) {
  const char16_t replacement = policy_.replacement;
  // The question shows the lost characters replaced already; any left as NUL take ours.
  std::u16string shown = q.name;
  for (char16_t& c : shown)
    if (c == 0) c = replacement;
  // This default, RenameAll with the lost characters replaced, serves both the Rename policy and
  // Ask without a terminal.
  BrokenNameAnswer a{BrokenNameChoice::RenameAll, shown, replacement, q.edit_broken_symbols_only, q.change_all_invalid};
  switch (policy_.broken_names) {
    case BrokenNamePolicy::Rename:
      return a;
    case BrokenNamePolicy::Skip:
      a.choice = BrokenNameChoice::SkipAll;
      return a;
    case BrokenNamePolicy::Ask:
      break;
  }
  if (!interactive()) return a;
  const std::string name = printable(to_utf8(shown));
  const char c =
      choose(sformat("Broken File Name: %s\n[r]ename, rename [a]ll, [s]kip, s[k]ip all? ", name.c_str()), "rask", 0);
  switch (c) {
    case 'r':
    case 'a': {
      a.choice = c == 'r' ? BrokenNameChoice::Rename : BrokenNameChoice::RenameAll;
      std::string line;
      if (ask(sformat("New Name [%s]: ", name.c_str()), line) && !line.empty()) a.new_name = to_utf16(line);
      break;
    }
    case 'k':
      a.choice = BrokenNameChoice::SkipAll;
      break;
    // Unlike the Skip policy, which answers SkipAll, 's' or no answer skips only this file.
    default:
      a.choice = BrokenNameChoice::Skip;
      break;
  }
  return a;
}

bool TerminalPrompter::proceed_with_low_space(const FreeSpaceQuestion& q) {
  if (!interactive()) return false;
  // The fallback 'c' makes a bare Enter cancel. The question keeps its own line breaks.
  return choose(printable(q.text, true) + "\n[o]k or [c]ancel (Cancel)? ", "oc", 'c') == 'o';
}

bool TerminalPrompter::proceed_on_same_disk(std::string_view text) {
  // --yes recovers onto the source's own disk without asking.
  if (policy_.yes) return true;
  if (!interactive()) return false;
  return choose(std::string(text) + "\n[o]k or [c]ancel (Cancel)? ", "oc", 'c') == 'o';
}

bool TerminalPrompter::replace_existing_file(const std::string& path) {
  // With replace set the answer is always yes. --yes or no terminal answers no.
  if (policy_.replace) return true;
  if (policy_.yes || !interactive()) return false;
  return choose(format_message(msg::m49709, printable(path).c_str()) + "\n[y]es or [n]o (No)? ", "yn", 'n') == 'y';
}

StopDialogAnswer TerminalPrompter::stop_dialog(const StopDialogQuestion& q) {
  // Abort is the answer when there is no terminal, after Ctrl-C, and when no valid letter is
  // given.
  StopDialogAnswer a{StopDialogChoice::Abort, q.output_folder};
  // After Ctrl-C the user has answered already.
  if (!interactive() || stop_.stop_requested()) return a;
  const std::string question = sformat(
      "Stop\n  %s\n  Output folder: %s\n  File Name: %s\n  File Size: %s\n"
      "[r]etry, s[k]ip file, [a]bort recovering? ",
      printable(q.message).c_str(), printable(q.output_folder).c_str(), printable(q.file_path).c_str(),
      format_size(static_cast<int64_t>(q.file_size)).c_str());
  switch (choose(question, "rka", 0)) {
    case 'r': {
      a.choice = StopDialogChoice::Retry;
      std::string line;
      // A retry may name another output folder; an empty answer keeps the current one.
      if (ask(sformat("Output folder [%s]: ", q.output_folder.c_str()), line) && !line.empty()) a.output_folder = line;
      break;
    }
    case 'k':
      a.choice = StopDialogChoice::SkipFile;
      break;
    default:
      break;
  }
  return a;
}

// ---- InterruptGuard ----

namespace {

// Set from the signal handler and never cleared, so it still reads true after the guard is gone.
std::atomic<bool> g_interrupted{false};
// The token the handler stops. Set before the handler is installed, cleared after it is removed.
StopToken* g_stop = nullptr;
struct sigaction g_previous {};

// The handler only stores the flag and requests the stop; all other work happens outside the
// signal.
extern "C" void on_interrupt(int) {
  g_interrupted.store(true);
  if (g_stop != nullptr) g_stop->request_stop();
}

}  // namespace

InterruptGuard::InterruptGuard(StopToken stop) {
  // The token is copied to the heap so that the handler can reach it through a plain pointer. It
  // is set before the handler is installed.
  g_stop = new StopToken(std::move(stop));
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  // No other signals are blocked while the handler runs.
  sigemptyset(&sa.sa_mask);
  // The first Ctrl-C stops the run; with the handler reset, a second one ends the process.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &sa, &g_previous);
}

// The previous handler is restored before the token is deleted, so a late SIGINT never reaches a
// freed token.
InterruptGuard::~InterruptGuard() {
  ::sigaction(SIGINT, &g_previous, nullptr);
  delete g_stop;
  g_stop = nullptr;
}

bool InterruptGuard::interrupted() { return g_interrupted.load(); }

}  // namespace quorvan::cli
