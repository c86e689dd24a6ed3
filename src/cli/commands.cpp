#include "cli/cli.h"

namespace quorvan::cli {

std::vector<CommandFactory> drive_commands();

std::vector<CommandFactory> all_commands() {
  std::vector<CommandFactory> all;
  for (auto& c : drive_commands()) all.push_back(std::move(c));
  return all;
}

}  // namespace quorvan::cli
