#include "cli/cli.h"
#include "core/version.h"
#include "crash/crash_reporter.h"

int main(int argc, char** argv) {
  // First of all: a fault anywhere after this point leaves a report.
  quorvan::crash::arm(true, quorvan::kVersionMajor, quorvan::kVersionMinor, quorvan::kVersionBuild);
  return quorvan::cli::run(argc, argv);
}
