// The command-line front end: shared state of one run and the hooks through which each command adds itself.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log_view.h"

namespace quorvan::cli {

// Exit statuses of quorvan-cli.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCannotOpen = 3;
inline constexpr int kExitNothingToDo = 4;
inline constexpr int kExitInterrupted = 130;

// Prints records on stderr as "Severity [Type] text"; quiet drops Information and Success.
class StderrLogView : public LogView {
 public:
  explicit StderrLogView(bool quiet) : quiet_(quiet) {}

 protected:
  void show_row(Severity severity, std::string_view type, std::string_view text) override;
  void show_message(uint32_t id) override;

 private:
  bool quiet_;
};

struct GlobalOptions {
  bool debug = false, safe = false, reset = false, all_drives = false, no_scsi_ext = false, no_ide_ext = false;
  bool flush = false, quiet = false, version = false;
  std::string mem;
  std::string log;

  // The same options in the start-up syntax, so both front ends go through one option parser.
  std::vector<std::string> startup_args() const;
};

// A command registers its subcommand and returns the action to run when it was chosen.
using CommandAction = std::function<int()>;
struct Command {
  CLI::App* app;
  CommandAction run;
};
using CommandFactory = std::function<Command(CLI::App& parent)>;

// Every command of the CLI, in the order `--help` lists them.
std::vector<CommandFactory> all_commands();

int run(int argc, char** argv);

// Names come from disks: a backslash and control characters are written as escapes ("\\", "\x1b") so that
// an entry stays on one line and cannot drive the terminal.
std::string escape_for_line(std::string_view utf8);

}  // namespace quorvan::cli
