// The crash reporter: when the process receives a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT), it writes a plain-text report of the failure, shows it (the CLI: on stderr), saves it under
// $XDG_STATE_HOME/quorvan/ (default ~/.local/state/quorvan/) and ends the process with the signal, so
// that the exit status tells of the failure.
//
// The report has five sections, each line ending in "\r\n":
//   [Environment information]   application and version, processors and memory, operating system
//   [Exception information]     the exception code the signal maps to (with its name from the table),
//                               the instruction address, and for an access violation whether it was a
//                               read or a write and of which address
//   [Thread context information] stack bounds when known, the x86-64 registers, hex dumps of the bytes
//                               around the instruction pointer and of the stack
//   [Loaded modules]            one line per module (dl_iterate_phdr): first and last address and path
//   [Heap references]           stack words that point into the heap mapping, each with a dump
// Each append is bounded by what is left of the 64 KiB report; the first append that does not fit ends
// the report there.
//
// It must work in a process that is already damaged: all its memory (the report buffer, an alternate
// signal stack, a pipe used to copy memory that may not be readable) is taken when it is armed; the
// handler formats into that buffer with bounded calls, allocates nothing and takes no lock of its own.
// A second fault while the report is being built goes on to show what was built; a second fault after
// it was shown hands the report to the mail client (xdg-email, started and not waited for).
//
// Thread rules: `arm` is called once at start-up on the main thread before other threads exist. The
// handler runs on the faulting thread; the state word is the only coordination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvan::crash {

// Arms the reporter (enable) with the version numbers ("v%d.%d Build %d"): fills the identity record,
// allocates the report buffer and the signal stack, and installs the handlers (once per process).
// With enable clear the buffer is released; the handlers stay and then only end the process with the
// signal. False when the memory cannot be had (the reporter stays unarmed).
bool arm(bool enable, int major, int minor, int build);

// The file the report is saved to by this process (empty before arming).
std::string report_path();

// ---- pieces of the report, exposed for tests ----

// Exception codes.
namespace code {
inline constexpr uint32_t kAccessViolation = 0xC0000005;
inline constexpr uint32_t kStackOverflow = 0xC00000FD;
inline constexpr uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
inline constexpr uint32_t kDatatypeMisalignment = 0x80000002;
inline constexpr uint32_t kInPageError = 0xC0000006;
inline constexpr uint32_t kSingleStep = 0x80000004;
inline constexpr uint32_t kBreakpoint = 0x80000003;
inline constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
inline constexpr uint32_t kIntegerOverflow = 0xC0000095;
inline constexpr uint32_t kFloatDivideByZero = 0xC000008E;
inline constexpr uint32_t kFloatInexactResult = 0xC000008F;
inline constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
inline constexpr uint32_t kFloatOverflow = 0xC0000091;
inline constexpr uint32_t kFloatUnderflow = 0xC0000093;
// An abort: the fatal application exit, which the table does not name.
inline constexpr uint32_t kAbort = 0x40000015;
}  // namespace code

// The name of an exception code, or null when the table has none.
const char* exception_name(uint32_t code);

// The exception code of a signal (`si_code` from its siginfo). `stack_overflow`: a SIGSEGV whose address
// lies at the edge of the faulting thread's stack.
uint32_t exception_code(int signo, int si_code, bool stack_overflow);

// Appends a hex dump of `count` bytes to `out` (at most `capacity` bytes including a terminating zero)
// as ceil(count / 16) lines: `indent` spaces, "%.8X " with the address of the line's first byte,
// sixteen "%.2X " (three spaces past the end), sixteen characters (bytes below 33 or above 122 as "?",
// a space past the end) and "\r\n"; addresses above 4 GiB take as many digits as they need. Returns the
// length written: 0 for no bytes, and 0 when the dump did not fit (nothing is written then).
size_t hex_dump(char* out, size_t capacity, const unsigned char* bytes, size_t count, uint64_t address,
                int indent);

// Builds a report for a signal as the handler does, into `out` (for tests; the handler uses its
// preallocated buffer). `context` is the ucontext_t of the signal, or null.
size_t build_report(char* out, size_t capacity, int signo, const void* siginfo, const void* context);

}  // namespace quorvan::crash
