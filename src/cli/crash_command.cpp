// quorvan-cli --debug crash segv|fpe|abort: faults on purpose, to see the crash report (hidden; debug
// mode only). segv writes to an invalid address, fpe divides an integer by zero, abort aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "core/settings.h"

namespace quorvan::cli {
namespace {

// Volatile, so that the compiler emits the faulting instructions as written.
volatile uintptr_t g_invalid_address = 0x10;
volatile int g_zero = 0;
volatile int g_dividend = 1000;  // not 1: the compiler turns 1 / x into comparisons
volatile int g_sink = 0;

int run_crash(const std::string& kind) {
  if (!debug_mode()) {
    std::fprintf(stderr, "quorvan-cli crash: only in debug mode (--debug)\n");
    return kExitUsage;
  }
  std::fflush(stdout);
  if (kind == "segv") *reinterpret_cast<volatile int*>(g_invalid_address) = 42;
  if (kind == "fpe") {
#if defined(__x86_64__)
    // The divide instruction itself, so that no sanitizer stops the undefined division before it runs.
    int quotient = g_dividend;
    const int divisor = g_zero;
    asm volatile("xorl %%edx, %%edx\n\tidivl %1" : "+a"(quotient) : "r"(divisor) : "edx", "cc");
    g_sink = quotient;
#else
    g_sink = g_dividend / g_zero;
#endif
  }
  if (kind == "abort") std::abort();
  return kExitSomeFailed;  // the fault did not happen
}

Command crash_command(CLI::App& parent) {
  auto* app = parent.add_subcommand("crash", "Fault on purpose to show the crash report (debug mode)");
  app->group("");  // hidden from --help
  auto kind = std::make_shared<std::string>();
  app->add_option("KIND", *kind, "segv, fpe or abort")->required()->check(CLI::IsMember({"segv", "fpe", "abort"}));
  return {app, [kind]() { return run_crash(*kind); }};
}

}  // namespace

std::vector<CommandFactory> crash_commands() { return {crash_command}; }

}  // namespace quorvan::cli
