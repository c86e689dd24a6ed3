// quorvan-cli image SOURCE FILE [--map MAP] [--no-map] [--force] [--yes]: copies every byte of a drive into
// a plain image file, in 1 MiB blocks. Bytes the drive cannot deliver are zeros in the image (each run
// of them is logged once); the map of what was read, what could not be and what was not tried is
// written beside the image (FILE.map) in the GNU ddrescue mapfile format. All-zero parts of the drive
// and the holes of a sparse source file become holes of the image.
//
// Exit status: 0 when the image is complete and every byte was read, 1 when bytes could not be read,
// the copy failed or was declined (too little space, an existing file kept), 2 on bad usage, 3 when the
// source cannot be opened, 130 when Ctrl-C stopped the copy (the partial file stays).
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "recovery/image_writer.h"
#include "storage/drive.h"
#include "storage/drive_tree.h"

namespace quorvan::cli {
namespace {

struct ImageCommandOptions {
  std::string source;
  std::string file;
  std::string map;
  bool no_map = false;
  bool force = false;
  bool yes = false;
};

int run_image(const ImageCommandOptions& o) {
  if (o.file.empty()) {
    std::fprintf(stderr, "quorvan-cli image: FILE needs a name\n");
    return kExitUsage;
  }
  std::string error;
  const int32_t index = Session::instance().resolve(o.source, error);
  if (index < 0) {
    std::fprintf(stderr, "quorvan-cli: %s\n", error.c_str());
    return kExitCannotOpen;
  }
  Ref<Drive> drive = Session::instance().drives().tree()->get(index);
  if (!drive) {
    std::fprintf(stderr, "quorvan-cli: no drive %s\n", o.source.c_str());
    return kExitCannotOpen;
  }
  if (image_size_of(*drive) == 0) {
    std::fprintf(stderr, "quorvan-cli image: %s is empty; no image made\n", o.source.c_str());
    return kExitSomeFailed;
  }

  StopToken stop;
  InterruptGuard interrupt(stop);
  AnswerPolicy policy;
  policy.yes = o.yes;
  policy.replace = o.force;
  TerminalPrompter prompter(policy, stop);
  TerminalProgress progress;
  ImageOptions options;
  if (!o.no_map) options.map_path = o.map.empty() ? o.file + ".map" : o.map;

  const ImageResult r = create_image(*drive, o.file, progress, prompter, stop, options);
  switch (r.end) {
    case ImageEnd::Completed:
      return r.map.unread().empty() ? kExitOk : kExitSomeFailed;
    case ImageEnd::Stopped:
      return InterruptGuard::interrupted() ? kExitInterrupted : kExitSomeFailed;
    case ImageEnd::Declined:
      std::fprintf(stderr, "quorvan-cli image: no image made (%s)\n",
                   prompter.interactive() ? "declined" : "too little space or FILE exists; --force replaces it");
      return kExitSomeFailed;
    case ImageEnd::NoReader:
      return kExitCannotOpen;
    default:
      return kExitSomeFailed;
  }
}

Command image_command(CLI::App& parent) {
  auto* app = parent.add_subcommand(
      "image",
      "Copy every byte of a drive into an image file (1 MiB blocks). Unreadable sectors become zeros and are "
      "listed in a map beside the image (GNU ddrescue mapfile format, FILE.map). Too little free space is asked "
      "on a terminal (and ends the copy without one); an existing FILE is replaced only when confirmed or with "
      "--force. Ctrl-C stops the copy and keeps the partial file (exit status 130).");
  auto o = std::make_shared<ImageCommandOptions>();
  app->add_option("SOURCE", o->source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  app->add_option("FILE", o->file, "The image file to write")->required();
  app->add_option("--map", o->map, "Where the map of unread ranges goes (default FILE.map)");
  app->add_flag("--no-map", o->no_map, "Write no map");
  app->add_flag("-f,--force", o->force, "Replace FILE when it exists");
  app->add_flag("-y,--yes", o->yes, "Ask nothing: answer as without a terminal");
  return {app, [o]() { return run_image(*o); }};
}

}  // namespace

std::vector<CommandFactory> image_commands() { return {image_command}; }

}  // namespace quorvan::cli
