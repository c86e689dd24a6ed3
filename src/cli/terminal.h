// The terminal side of long commands: the progress bar on stderr, the questions the engine asks (asked on
// /dev/tty, or answered from the command's options when nobody can be asked) and Ctrl-C.
//
//   StatusLine         the last line of stderr while a progress bar shows; log rows are written above it.
//   TerminalProgress   a Progress drawn on the status line when stderr is a terminal, silent otherwise.
//   TerminalPrompter   a Prompter: on a terminal it asks; without one (or with --yes) it answers as the
//                      options say: conflicts rename, broken names are renamed with the replacement
//                      character, too little free space aborts, the Stop dialog aborts, an existing
//                      image file is kept (unless the policy says replace).
//   InterruptGuard     while it lives, the first SIGINT requests a stop through a StopToken (the run ends
//                      like the Stop command); a second one ends the process at once.
//
// Thread rules. StatusLine is process-wide and locked: progress may come from a worker thread while the
// log view writes rows from another. A Prompter is called from the worker thread, one question at a time;
// while it asks, the status line is hidden and not redrawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "recovery/progress.h"

namespace quorvan::cli {

// True when both stdin and stderr are terminals: only then are questions asked.
bool interactive_terminal();

class StatusLine {
 public:
  static StatusLine& instance();

  // Whether a status line can be drawn at all (stderr is a terminal).
  bool enabled() const { return enabled_; }

  // Makes `text` the status line (cut to the terminal's width) and draws it now when `draw` is set;
  // otherwise it shows the next time the line is drawn (after a log row).
  void show(std::string_view text, bool draw = true);
  // Erases the status line.
  void clear();
  // Writes `text` (whole lines) to stderr above the status line, which is redrawn below it.
  void write(std::string_view text);
  // While suspended (nested), nothing is drawn and the line stays erased: a question is being asked.
  void suspend();
  void resume();

 private:
  StatusLine();
  void erase_locked();
  void draw_locked();

  std::mutex mutex_;
  bool enabled_ = false;
  bool visible_ = false;
  int suspended_ = 0;
  std::string text_;
};

// The columns of the terminal stderr is on (80 when it cannot be told).
unsigned terminal_columns();

// Cuts UTF-8 text to at most `columns` characters, keeping its end and putting "..." before it when it
// was cut. Control characters become blanks.
std::string fit_to_columns(std::string_view text, unsigned columns);

class TerminalProgress final : public Progress {
 public:
  using Progress::position;
  using Progress::start;

  TerminalProgress() = default;
  ~TerminalProgress() override;

  void start(uint32_t steps, std::string_view text) override;
  void position(uint32_t pos) override;
  void position(uint32_t pos, std::string_view text) override;
  void end() override;

 private:
  void draw(bool force);

  std::mutex mutex_;
  bool active_ = false;
  uint32_t steps_ = kDefaultSteps;
  uint32_t pos_ = 0;
  std::string text_;
  std::chrono::steady_clock::time_point last_draw_{};
};

// What a command's options say about the questions.
enum class ConflictPolicy : uint8_t { Ask, Overwrite, Rename, Skip };
enum class BrokenNamePolicy : uint8_t { Ask, Rename, Skip };

struct AnswerPolicy {
  ConflictPolicy conflict = ConflictPolicy::Ask;
  BrokenNamePolicy broken_names = BrokenNamePolicy::Ask;
  char16_t replacement = u'$';
  // --yes: ask nothing, and go on when the target lies on the source's disk.
  bool yes = false;
  // --force: an existing file is replaced without asking (else asked; without a terminal, kept).
  bool replace = false;
};

class TerminalPrompter final : public Prompter {
 public:
  // `stop`: a stop request ends a question being asked (with the answer that does least) and makes the
  // Stop dialog abort without asking.
  TerminalPrompter(AnswerPolicy policy, StopToken stop);
  ~TerminalPrompter() override;
  TerminalPrompter(const TerminalPrompter&) = delete;
  TerminalPrompter& operator=(const TerminalPrompter&) = delete;

  // Whether questions go to the terminal.
  bool interactive() const { return tty_ >= 0; }

  bool confirm_stop() override { return true; }
  ConflictAnswer name_conflict(const ConflictQuestion& q) override;
  BrokenNameAnswer broken_name(const BrokenNameQuestion& q) override;
  bool proceed_with_low_space(const FreeSpaceQuestion& q) override;
  bool proceed_on_same_disk(std::string_view text) override;
  bool replace_existing_file(const std::string& path) override;
  StopDialogAnswer stop_dialog(const StopDialogQuestion& q) override;

 private:
  // Writes `question` to the terminal and reads one line; false at the end of input or on a stop request.
  bool ask(std::string_view question, std::string& line);
  // Asks until the answer is one of `letters` (case-insensitive; an empty line takes `fallback` when it
  // is not 0). Returns the letter in lower case, or 0 when no answer came.
  char choose(std::string_view question, std::string_view letters, char fallback);

  AnswerPolicy policy_;
  StopToken stop_;
  int tty_ = -1;
};

class InterruptGuard {
 public:
  explicit InterruptGuard(StopToken stop);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // A SIGINT arrived while the guard lived.
  static bool interrupted();
};

}  // namespace quorvan::cli
