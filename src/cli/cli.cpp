/*
 * Sets up the command line: global flags and every command go into the parser, the parsed
 * command's action is picked, the log file is checked, and then the startup flags and a CliStartup
 * go to run_startup. CliStartup's hooks attach a stderr log view, print the version or run the
 * action, and keep the exit status that run() returns. StderrLogView writes each record above the
 * progress line, with control characters escaped.
 */
#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/session.h"
#include "cli/terminal.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/version.h"

namespace quorvan::cli {
namespace {

// The front end that run_startup drives: status stays kExitOk unless start() stores the action's
// result.
class CliStartup : public StartupFrontEnd {
 public:
  CliStartup(const GlobalOptions& options, const CommandAction& action) : options_(options), action_(action) {}

  // Returning true lets the run go on after the warning, with no prompt.
  bool continue_without_disk_access() override {
    std::fprintf(stderr, "Warning: %s\n", std::string(message(msg::m40515)).c_str());
    return true;
  }
  void open_first_document() override {
    // The log file's header carries the drive dump: the drives are listed before the file is opened.
    if (!options_.log.empty() && !options_.version) Session::instance().drives();
    view_ = std::make_unique<StderrLogView>(options_.quiet);
    view_->attach();
  }
  void start() override {
    if (options_.version) {
      std::printf("%s v%d.%d Build %d\n", kProductName, kVersionMajor, kVersionMinor, kVersionBuild);
      status = kExitOk;
    } else if (action_) {
      status = action_();
    }
  }

  int status = kExitOk;

 private:
  // Both are held by reference, so the options and the action must outlive this object; in run()
  // they are locals declared before front_end.
  const GlobalOptions& options_;
  const CommandAction& action_;
  std::unique_ptr<StderrLogView> view_;
};

}  // namespace

void StderrLogView::show_row(Severity severity, std::string_view type, std::string_view text) {
  // Quiet mode drops only Information and Success; warnings and errors still print.
  if (quiet_ && (severity == Severity::Information || severity == Severity::Success)) return;
  std::string line(severity_text(severity));
  if (!type.empty()) line.append(" [").append(type).append("]");
  line.append(" ");
  // Records carry names read from disks: control characters other than line breaks and tabs are written
  // as escapes, so that no name can drive the terminal.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // For example, ESC (0x1B) becomes the text \x1b and DEL becomes \x7f, while bytes from 0x80 up
    // pass unchanged, so UTF-8 names stay readable.
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F)
      line += sformat("\\x%02x", u);
    else
      line += c;
  }
  line.append("\n");
  // Above the progress bar, when one shows.
  StatusLine::instance().write(line);
}

void StderrLogView::show_message(uint32_t id) {
  StatusLine::instance().write("Error: " + std::string(message(id)) + "\n");
}

// Unlike show_row, this also escapes line breaks and tabs and doubles backslashes, so the result
// is one line and a literal backslash can't pass for an escape: a newline becomes \x0a and a
// backslash becomes two.
std::string escape_for_line(std::string_view utf8) {
  std::string s;
  s.reserve(utf8.size());
  for (char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\')
      s += "\\\\";
    else if (u < 0x20 || u == 0x7F)
      s += sformat("\\x%02x", u);
    else
      s += c;
  }
  return s;
}

// Each set flag becomes one word, and mem and log add their name and then their value, so --safe
// --log out.txt gives {"safe", "log", "out.txt"}; quiet and version are not passed on.
std::vector<std::string> GlobalOptions::startup_args() const {
  std::vector<std::string> a;
  auto flag = [&](bool on, const char* name) {
    if (on) a.emplace_back(name);
  };
  flag(debug, "debug");
  flag(safe, "safe");
  flag(reset, "reset");
  flag(all_drives, "all_drives");
  flag(no_scsi_ext, "no_scsi_ext");
  flag(no_ide_ext, "no_ide_ext");
  flag(flush, "flush");
  if (!mem.empty()) a.insert(a.end(), {"mem", mem});
  if (!log.empty()) a.insert(a.end(), {"log", log});
  return a;
}

int run(int argc, char** argv) {
  CLI::App app{"Quorvan: recovers files from damaged disks and disk images without writing to them.",
               "quorvan-cli"};
  app.set_help_all_flag("--help-all", "Show help for every command");
  app.footer(
      "Exit status: 0 success (recover: every file taken was recovered); 1 some files failed, are incomplete or "
      "were skipped; 2 bad usage; 3 the source or its file system cannot be opened; 4 nothing to do (the mask "
      "matched nothing, or the volume yields no file); 130 interrupted.");
  GlobalOptions options;
  app.add_flag("--version", options.version, "Print the version and exit");
  app.add_flag("--debug", options.debug, "Debug mode: debug records and traces are shown");
  app.add_flag("--safe", options.safe, "Safe mode: drives are not opened automatically");
  app.add_flag("--reset", options.reset, "Allow device and bus resets between read attempts");
  app.add_flag("--all-drives", options.all_drives, "Also list drives that are normally skipped");
  app.add_flag("--no-scsi-ext", options.no_scsi_ext, "Do not use SCSI pass-through commands");
  app.add_flag("--no-ide-ext", options.no_ide_ext, "Do not use the IDE identification command");
  app.add_flag("--flush", options.flush, "Flush the log file after every record");
  app.add_option("--mem", options.mem, "Memory limit (stored only)");
  app.add_option("--log", options.log, "Append the event log to this file");
  app.add_flag("-q,--quiet", options.quiet, "Do not print Information and Success records");

  std::vector<Command> commands;
  // Each factory registers its subcommand on app and returns the Command that holds it and its run
  // action.
  for (const auto& factory : all_commands()) commands.push_back(factory(app));
  add_source_selection(app);
  // Global options are taken after the command too ("ls IMAGE -q").
  for (CLI::App* sub : app.get_subcommands({})) sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help requests return app.exit's own code; every other parse error is printed by app.exit but
    // returns kExitUsage.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  CommandAction action;
  // If more than one subcommand parsed, the one latest in the list wins.
  for (const auto& c : commands)
    if (c.app->parsed()) action = c.run;
  // --version alone needs no command.
  if (!action && !options.version) {
    std::cout << app.help();
    return kExitUsage;
  }

  // A log file asked for and not writable is a usage error, not a run without its log.
  if (!options.log.empty()) {
    // Mode "a" creates a missing file and keeps an existing file's content; the handle is closed
    // right away.
    std::FILE* log = std::fopen(options.log.c_str(), "a");
    if (log == nullptr) {
      std::fprintf(stderr, "quorvan-cli: the log file %s cannot be opened: %s\n", options.log.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    std::fclose(log);
  }

  const std::vector<std::string> args = options.startup_args();
  CliStartup front_end(options, action);
  // A failed startup gives kExitUsage; otherwise the status that start() left, or kExitOk if it
  // never ran.
  if (!run_startup(args, front_end)) return kExitUsage;
  return front_end.status;
}

}  // namespace quorvan::cli
