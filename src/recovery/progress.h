// How long engine operations (file enumeration, recovery, search, image creation) talk to whatever front
// end runs them, without knowing it:
//
//   Progress   a progress display: start with a step range and a text, move the position, end.
//   Prompter   the questions an operation asks the user, each a virtual method returning a typed answer.
//              The base class gives the non-interactive answers (see each method), so a front end or a
//              test overrides only what it asks itself.
//   StopToken  a shareable stop flag that the front end sets and the worker polls between units of work.
//
// Texts handed to a front end are UTF-8. Paths are UTF-8 Linux paths.
//
// Thread rules.
// - An operation calls its Progress and Prompter from its own worker thread, one call at a time. An
//   implementation that touches a user interface marshals the call to its UI thread itself; a Prompter
//   call blocks the worker until the answer is there (a modal question). Neither is called while the
//   engine holds the file-tree lock (recovery/file_tree.h), so an implementation may read the tree.
// - A StopToken may be copied to and used from any thread; all copies share one flag. request_stop()
//   is final for that flag (use a fresh token for the next run).
//
// Lifetime rules. The operation does not own its Progress or Prompter: the caller keeps them alive until
// the operation has ended (for a worker thread: until it has been joined).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvan {

// ---- Progress ----

class Progress {
 public:
  // The usual step range of a long operation.
  static constexpr uint32_t kDefaultSteps = 300;

  virtual ~Progress() = default;

  // Shows the display with positions 0..steps and `text` ("Recovering :", "0 Files Found").
  virtual void start(uint32_t steps, std::string_view text) = 0;
  void start(std::string_view text) { start(kDefaultSteps, text); }
  // Moves to `pos` (0..steps). Operations call it only when the position changes.
  virtual void position(uint32_t pos) = 0;
  // Moves to `pos` and replaces the text ("%lu entries found"). By default: position(pos) only.
  virtual void position(uint32_t pos, std::string_view text) {
    (void)text;
    position(pos);
  }
  // Hides the display. Every start() is matched by one end(), also when the operation failed.
  virtual void end() = 0;
};

// A Progress that shows nothing.
class NullProgress final : public Progress {
 public:
  using Progress::position;
  using Progress::start;
  void start(uint32_t, std::string_view) override {}
  void position(uint32_t) override {}
  void end() override {}
};

// ---- Prompter ----

// "File already exists": the path that exists and the proposed new name.
struct ConflictQuestion {
  std::string path;       // "&File Name:" the full target path that exists
  std::string candidate;  // "&New Name:" the rename candidate (path + ".Id_%lu")
};

enum class ConflictChoice : uint8_t { None, Overwrite, OverwriteAll, Rename, RenameAll, Skip, SkipAll };

struct ConflictAnswer {
  ConflictChoice choice = ConflictChoice::Skip;  // closing the dialog counts as Skip
  std::string new_name;                          // with Rename / RenameAll: the (edited) new full path
};

// "Broken File Name": a name with lost characters (shown with the replacement character).
struct BrokenNameQuestion {
  std::u16string name;                   // the name, its lost characters already replaced
  char16_t replacement = u'$';           // "Change &all invalid symbol to:"
  bool edit_broken_symbols_only = true;  // "Edit broken symbols only"
  bool change_all_invalid = true;        // "Change &all invalid symbol to:" check box
};

enum class BrokenNameChoice : uint8_t { Rename, RenameAll, Skip, SkipAll };

struct BrokenNameAnswer {
  BrokenNameChoice choice = BrokenNameChoice::Skip;
  std::u16string new_name;  // with Rename / RenameAll
  // The dialog's settings, remembered by the caller for the next question.
  char16_t replacement = u'$';
  bool edit_broken_symbols_only = true;
  bool change_all_invalid = true;
};

// The insufficient-disk-space question for one file.
struct FreeSpaceQuestion {
  std::string path;  // the file being recovered
  uint64_t file_size = 0;
  uint64_t free_space = 0;
  std::string text;  // the full question text, formatted by the caller
};

// The recovery "Stop" dialog shown when a file hits a full disk or a stop request.
struct StopDialogQuestion {
  std::string message;        // the exception's message ("There is not enough space on the disk.")
  std::string output_folder;  // "&Output folder:" the current target folder
  std::string file_path;      // "File &Name:"
  uint64_t file_size = 0;     // "File &Size:"
};

enum class StopDialogChoice : uint8_t { Retry, SkipFile, Abort };

struct StopDialogAnswer {
  StopDialogChoice choice = StopDialogChoice::Abort;
  std::string output_folder;  // with Retry: the (edited) output folder
};

class Prompter {
 public:
  virtual ~Prompter() = default;

  // "Stop current operation?" (Yes/No), asked before a Stop command takes effect. Default: yes.
  virtual bool confirm_stop() { return true; }

  // "File already exists". Default: Rename with the candidate.
  virtual ConflictAnswer name_conflict(const ConflictQuestion& q) { return {ConflictChoice::Rename, q.candidate}; }

  // "Broken File Name". Default: Rename with the name as shown (lost characters replaced).
  virtual BrokenNameAnswer broken_name(const BrokenNameQuestion& q) {
    return {BrokenNameChoice::Rename, q.name, q.replacement, q.edit_broken_symbols_only, q.change_all_invalid};
  }

  // The insufficient-disk-space question (OK/Cancel, Cancel the default): true = proceed anyway.
  // Default: false (abort).
  virtual bool proceed_with_low_space(const FreeSpaceQuestion& q) {
    (void)q;
    return false;
  }

  // An image file to be created exists already: true = replace it (it is deleted, then made anew).
  // Default: true (a save dialog has asked before the job started).
  virtual bool replace_existing_file(const std::string& path) {
    (void)path;
    return true;
  }

  // The same-disk warning before a recovery starts (OK/Cancel, Cancel the default): true = proceed.
  // `text` is the full warning. Default: true (the caller has already logged the warning).
  virtual bool proceed_on_same_disk(std::string_view text) {
    (void)text;
    return true;
  }

  // The recovery "Stop" dialog: Retry, Skip File or Abort Recovering. Default: Abort.
  virtual StopDialogAnswer stop_dialog(const StopDialogQuestion& q) {
    return {StopDialogChoice::Abort, q.output_folder};
  }
};

// ---- StopToken ----

// A stop flag shared by all copies of the token. Cheap to copy; safe on any thread.
class StopToken {
 public:
  StopToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void request_stop() const { flag_->store(true, std::memory_order_release); }
  bool stop_requested() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace quorvan
