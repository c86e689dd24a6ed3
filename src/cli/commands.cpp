#include "cli/cli.h"

namespace quorvan::cli {

std::vector<CommandFactory> all_commands() {
  return {};
}

}  // namespace quorvan::cli
