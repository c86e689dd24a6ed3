#include "cli/cli.h"

int main(int argc, char** argv) { return quorvan::cli::run(argc, argv); }
