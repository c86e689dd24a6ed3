// quorvan-cli recover SOURCE --to DIR [PATH ...] [--all] [--on-the-fly] [mask options] [...]: recovers files
// and folders of a drive's file system into a folder on another disk.
//
// The kinds of run: the PATHs given are marked and recovered as a marked run (several paths share their
// common base folder, a single file lands under " Root"); --all recovers every node under the top (paths
// start with " Root"); --on-the-fly recovers each entry as the file system yields it, without reading the
// whole tree first.
//
// Every file the run takes has an outcome (recovered, incomplete, failed, skipped, renamed, linked): with
// --report FILE one JSON object per file and a summary object go there (JSON Lines), and the summary line
// "Recovered N of M files (K incomplete, F failed, S skipped), BYTES, into DIR" ends every run on stdout,
// also under -q. M counts the files the run was to take, also those a stop left out.
//
// Exit status: 0 when every file taken was recovered; 1 when some failed, are incomplete or were skipped
// (or a folder could not be made, or the run could not start or go on); 2 on bad usage; 3 when the source
// or its file system cannot be opened; 4 when there was nothing to recover (the mask matched nothing, the
// volume yields no file); 130 when Ctrl-C stopped the run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/file_access.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "core/messages.h"
#include "core/sha256.h"
#include "core/text.h"
#include "recovery/recovery_driver.h"

namespace quorvan::cli {
namespace {

struct RecoverOptions {
  std::string source;
  std::string to;
  std::vector<std::string> paths;
  bool all = false;
  bool on_the_fly = false;
  MaskOptions mask;
  bool flat = false;
  bool metafiles = false;
  bool no_streams = false;
  bool security = false;
  bool no_ea = false;
  bool condense = false;
  std::string conflict = "ask";
  std::string broken_names = "ask";
  std::string replace_char = "$";
  bool yes = false;
  std::string map;
  std::string report;
  bool no_partial = false;
};

// Tallies every file's outcome and writes it to the report file, when there is one.
class ReportSink : public RecoverySink {
 public:
  bool open(const std::string& path) {
    out_.open(path, std::ios::out | std::ios::trunc);
    return out_.is_open();
  }
  void file_done(const FileReport& r) override {
    ++selected;
    bytes += r.bytes_written;
    switch (r.outcome) {
      case FileOutcome::Incomplete: ++incomplete; break;
      case FileOutcome::Failed: ++failed; break;
      case FileOutcome::Skipped: ++skipped; break;
      default: ++recovered; break;
    }
    if (!out_.is_open()) return;
    nlohmann::json j;
    j["id"] = r.id;
    j["source"] = r.source_path;
    j["target"] = r.target_path.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.target_path);
    j["status"] = std::string(file_outcome_name(r.outcome));
    j["bytes_written"] = r.bytes_written;
    j["expected_size"] = r.expected_size;
    // What lies at the target now; a failed or skipped file has nothing of its own there.
    const bool written = r.outcome != FileOutcome::Failed && r.outcome != FileOutcome::Skipped &&
                         !(r.outcome == FileOutcome::Incomplete && r.bytes_written == 0);
    std::string digest;
    if (written && !r.target_path.empty()) digest = sha256_of_file(r.target_path);
    j["sha256"] = digest.empty() ? nlohmann::json(nullptr) : nlohmann::json(digest);
    j["message"] = r.message;
    write(j);
  }
  void summary(const std::string& line, const std::string& target, int exit) {
    if (!out_.is_open()) return;
    nlohmann::json j;
    j["summary"] = line;
    j["selected"] = selected;
    j["recovered"] = recovered;
    j["incomplete"] = incomplete;
    j["failed"] = failed;
    j["skipped"] = skipped;
    j["bytes_written"] = bytes;
    j["target"] = target;
    j["exit_status"] = exit;
    write(j);
  }
  bool good() const { return !out_.is_open() || out_.good(); }

  uint64_t selected = 0, recovered = 0, incomplete = 0, failed = 0, skipped = 0, bytes = 0;

 private:
  void write(const nlohmann::json& j) {
    // Names read from disks need not be UTF-8: bad bytes become U+FFFD instead of ending the report.
    out_ << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out_.flush();
  }
  std::ofstream out_;
};

ConflictPolicy conflict_policy(const std::string& s) {
  if (s == "overwrite") return ConflictPolicy::Overwrite;
  if (s == "rename") return ConflictPolicy::Rename;
  if (s == "skip") return ConflictPolicy::Skip;
  return ConflictPolicy::Ask;
}

BrokenNamePolicy broken_name_policy(const std::string& s) {
  if (s == "rename") return BrokenNamePolicy::Rename;
  if (s == "skip") return BrokenNamePolicy::Skip;
  return BrokenNamePolicy::Ask;
}

bool kept_by_mask(const FileTree& tree, const NodeRef& r) {
  FileTreeLock lock;
  const FileTreeNode* n = tree.find(r.id, r.folder);
  return n != nullptr && (n->is_top() || (n->display_flags & display_flag::kMaskPass) != 0);
}

int usage(const char* text) {
  std::fprintf(stderr, "quorvan-cli recover: %s\n", text);
  return kExitUsage;
}

int run_recover(const RecoverOptions& o) {
  // ---- everything that can be checked before the source is read ----
  const int kinds = (o.paths.empty() ? 0 : 1) + (o.all ? 1 : 0) + (o.on_the_fly ? 1 : 0);
  if (kinds != 1) return usage("give the PATHs to recover, or --all, or --on-the-fly (one of them)");
  if (o.on_the_fly && !o.map.empty()) return usage("--map needs the whole tree: not with --on-the-fly");
  const std::u16string replacement = to_utf16(o.replace_char);
  if (replacement.size() != 1 || replacement[0] < 0x20 || replacement[0] == u'/' || replacement[0] == 0x7F ||
      (replacement[0] >= 0xD800 && replacement[0] <= 0xDFFF))
    return usage("--replace-char takes one printable character other than '/'");
  std::shared_ptr<const CompiledFileMask> mask;
  if (o.mask.given()) {
    FileMask m;
    std::string error;
    if (!make_file_mask(o.mask, m, error)) return usage(error.c_str());
    MaskCompileResult r = compile_file_mask(m);
    if (!r.ok()) return usage((r.error + ": " + r.detail).c_str());
    mask = r.mask;
  }
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(o.to, ec);
  if (ec || o.to.empty()) return usage("--to needs a folder");

  int exit = kExitCannotOpen;
  const auto source = open_source(o.source, &exit);
  if (!source) return exit;

  StopToken stop;
  InterruptGuard interrupt(stop);
  AnswerPolicy policy;
  policy.conflict = conflict_policy(o.conflict);
  policy.broken_names = broken_name_policy(o.broken_names);
  policy.replacement = replacement[0];
  policy.yes = o.yes;
  TerminalPrompter prompter(policy, stop);
  TerminalProgress progress;

  // ---- the tree and the choice ----
  FileTree tree;
  RecoveryKind kind = RecoveryKind::All;
  if (o.on_the_fly) {
    kind = RecoveryKind::OnTheFly;
    if (mask) tree.set_mask(mask, TreeTotals{});
  } else {
    // A listing that stopped early is recovered as far as it goes (the reader said why on stderr).
    if (read_tree(tree, *source, stop) == ReadEnd::Stopped) return kExitInterrupted;
    if (!apply_unread_map(tree, *source, o.map)) return kExitUsage;
    if (mask) apply_file_mask(tree, mask);
    if (!o.paths.empty()) {
      kind = RecoveryKind::Marked;
      std::vector<NodeRef> chosen;
      for (const std::string& p : o.paths) {
        const std::vector<NodeRef> found = find_nodes(tree, p);
        if (found.empty()) {
          std::fprintf(stderr, "quorvan-cli recover: no file or folder %s\n", p.c_str());
          return kExitUsage;
        }
        // With a mask in force only what it keeps can be marked (and recovered).
        size_t kept = 0;
        for (const NodeRef& r : found) {
          if (mask && !kept_by_mask(tree, r)) continue;
          chosen.push_back(r);
          ++kept;
        }
        if (kept == 0) std::fprintf(stderr, "quorvan-cli recover: nothing of %s passes the mask\n", p.c_str());
      }
      if (chosen.empty()) {
        std::fprintf(stderr, "quorvan-cli recover: nothing to recover: the mask matched nothing\n");
        return kExitNothingToDo;
      }
      for (const NodeRef& r : chosen) tree.mark(r.id, r.folder);
    }
  }

  ReportSink report;
  if (!o.report.empty() && !report.open(o.report)) {
    std::fprintf(stderr, "quorvan-cli recover: the report file %s cannot be written: %s\n", o.report.c_str(),
                 std::strerror(errno));
    return kExitUsage;
  }

  // ---- the Recover dialog's OK ----
  RecoveryOptions options;
  options.restore_folder_structure = !o.flat;
  options.ignore_file_mask = mask == nullptr;
  options.replacement = policy.replacement;
  options.keep_incomplete = !o.no_partial;
  options.set_dialog_boxes(!o.no_streams, o.security, !o.no_ea, o.condense,
                           o.metafiles || recover_metafiles_preset(tree, kind, {}));
  switch (
      accept_output_folder(target.string(), options, prompter, &Session::instance().drives(), source->drive.get())) {
    case OutputFolderResult::Accepted:
      break;
    case OutputFolderResult::SameDiskCancelled:
      std::fprintf(stderr,
                   "quorvan-cli recover: %s lies on the disk being recovered; not recovering there (--yes "
                   "recovers there anyway)\n",
                   target.c_str());
      return kExitSomeFailed;
    case OutputFolderResult::NotValid:
    {
      const std::string cause = path_failure_cause(target.string());
      std::fprintf(stderr, "quorvan-cli recover: the folder %s cannot be made%s%s\n", target.c_str(),
                   cause.empty() ? "" : ": ", cause.c_str());
    }
      return kExitSomeFailed;
    default:  // ErrorPath: not an absolute path
      return usage("--to needs an absolute folder path");
  }

  // ---- the run ----
  RecoveryDriver driver(tree, source->fs, options, progress, prompter, stop);
  driver.set_drive_name(source->drive_name);
  driver.set_sink(&report);
  driver.run(kind);
  if (mask) mask->report_errors();

  const RecoveryCounts c = driver.counts();
  // Without the folder structure no folder is made, and none was asked for.
  const bool folders_failed = options.restore_folder_structure && c.folders_created < c.folders_tried;
  int status = kExitOk;
  if (InterruptGuard::interrupted())
    status = kExitInterrupted;
  else if (report.selected == 0 && driver.end() == RecoveryEnd::Completed)
    status = kExitNothingToDo;
  else if (driver.end() != RecoveryEnd::Completed || report.recovered < report.selected || folders_failed)
    status = kExitSomeFailed;

  const std::string line =
      sformat("Recovered %llu of %llu files (%llu incomplete, %llu failed, %llu skipped), %llu bytes, into %s",
              static_cast<unsigned long long>(report.recovered), static_cast<unsigned long long>(report.selected),
              static_cast<unsigned long long>(report.incomplete), static_cast<unsigned long long>(report.failed),
              static_cast<unsigned long long>(report.skipped), static_cast<unsigned long long>(report.bytes),
              driver.options().target_folder.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  report.summary(line, driver.options().target_folder, status);
  if (status == kExitNothingToDo)
    std::fprintf(stderr, "quorvan-cli recover: nothing to recover: %s\n",
                 mask ? "the mask matched no file" : "the volume yields no file");
  if (!report.good()) {
    std::fprintf(stderr, "quorvan-cli recover: the report file %s could not be written completely\n",
                 o.report.c_str());
    if (status == kExitOk) status = kExitSomeFailed;
  }
  return status;
}

Command recover_command(CLI::App& parent) {
  auto* app = parent.add_subcommand(
      "recover",
      "Recover files and folders of a drive's file system into a folder on another disk, with their folder "
      "structure and times. Questions (name conflicts, broken names, low disk space) are asked on the terminal; "
      "without one (or with --yes) conflicts are renamed, broken names take the replacement character and too "
      "little space ends the run. Ctrl-C stops the run (exit status 130).");
  auto o = std::make_shared<RecoverOptions>();
  app->add_option("SOURCE", o->source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  app->add_option("--to", o->to, "The folder to recover into (made when missing)")->required();
  app->add_option("PATH", o->paths,
                  "Files and folders to recover, as ls shows them (\" Root/DOCS\", \"/DOCS\") or #ID; they are "
                  "marked and recovered below their common folder");
  app->add_flag("--all", o->all, "Recover every file and folder (paths start with \" Root\")");
  app->add_flag("--on-the-fly", o->on_the_fly,
                "Recover each entry as the file system yields it, without reading the whole tree first");
  add_mask_options(*app, o->mask);
  add_map_option(*app, o->map);
  app->add_option("--report", o->report,
                  "Write what became of each file to FILE as JSON Lines: one object per file (id, source, target, "
                  "status: recovered, incomplete, failed, skipped, renamed or linked, bytes_written, "
                  "expected_size, sha256 of what was written, message), then a summary object");
  app->add_flag("--no-partial", o->no_partial,
                "Delete a file that could not be read completely instead of keeping the part that was read");
  app->add_flag("--flat", o->flat, "All files directly into the target folder, without the folder structure");
  app->add_flag("--metafiles", o->metafiles, "Also recover the file system's metafiles (always for PATHs)");
  app->add_flag("--no-streams", o->no_streams, "Do not recover alternative data streams");
  app->add_flag("--security", o->security, "Recover security descriptors");
  app->add_flag("--no-ea", o->no_ea, "Do not recover extended attributes");
  app->add_flag("--condense", o->condense, "Report only failures, not every file restored");
  app->add_option("--conflict", o->conflict,
                  "When a target file exists: ask (rename without a terminal), "
                  "overwrite, rename (name.Id_N) or skip")
      ->check(CLI::IsMember({"ask", "overwrite", "rename", "skip"}));
  app->add_option("--broken-names", o->broken_names,
                  "Names whose first character is lost: ask (rename without a terminal), rename or skip")
      ->check(CLI::IsMember({"ask", "rename", "skip"}));
  app->add_option("--replace-char", o->replace_char, "The character that stands for lost characters ($)");
  app->add_flag("-y,--yes", o->yes,
                "Ask nothing: answer as without a terminal, and recover even onto the source's own disk");
  return {app, [o]() { return run_recover(*o); }};
}

}  // namespace

std::vector<CommandFactory> recover_commands() { return {recover_command}; }

}  // namespace quorvan::cli
