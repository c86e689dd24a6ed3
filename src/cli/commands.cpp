/*
 * Gathers the factories of every command group into the one list the CLI registers, and so fixes
 * the order in which `--help` lists them. Each group function is declared here and supplies its
 * own file's commands. File system detection is hooked onto drive attachment first, so drives are
 * probed as soon as they appear.
 */
#include "cli/cli.h"

#include "fs/file_system.h"

namespace quorvan::cli {

// Each returns its group's factories in the order that group wants them listed.
std::vector<CommandFactory> drive_commands();
std::vector<CommandFactory> fs_commands();
std::vector<CommandFactory> files_commands();
std::vector<CommandFactory> recover_commands();
std::vector<CommandFactory> partition_commands();
std::vector<CommandFactory> image_commands();
std::vector<CommandFactory> crash_commands();

std::vector<CommandFactory> all_commands() {
  // Drives detect their file system as soon as they can be read, before any command lists them.
  install_detection_on_attach();
  // The append order below is the listing order: drives, partitions, file systems, files,
  // recovery, images, then the hidden crash command.
  std::vector<CommandFactory> all;
  for (auto& c : drive_commands()) all.push_back(std::move(c));
  for (auto& c : partition_commands()) all.push_back(std::move(c));
  for (auto& c : fs_commands()) all.push_back(std::move(c));
  for (auto& c : files_commands()) all.push_back(std::move(c));
  for (auto& c : recover_commands()) all.push_back(std::move(c));
  for (auto& c : image_commands()) all.push_back(std::move(c));
  for (auto& c : crash_commands()) all.push_back(std::move(c));
  return all;
}

}  // namespace quorvan::cli
