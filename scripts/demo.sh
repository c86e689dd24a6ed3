#!/usr/bin/env bash
# The demonstration: for now the command-line front end introduces itself.
set -euo pipefail
build=${1:-build}
"$build/src/cli/quorvan-cli" --help
