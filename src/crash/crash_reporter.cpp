/*
 * Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that turn a crash into a text
 * report, print it to standard error, save it to a file under the user's state folder and end the
 * process with the same signal. arm does the allocating and file work ahead of time: it maps the
 * report buffer, fills the identity strings, opens the probe pipe, and finds the report path and
 * the arming thread's stack, so the handler mostly formats into fixed memory. build chains the
 * sections through one Appender, and the first section that runs out of room ends the report.
 * g_state lets only the first handler entry build.
 */
#include "crash/crash_reporter.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "core/version.h"

// Texts are cut to their fixed-size fields and scratch strings on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace quorvan::crash {

namespace {

// ---- the memory taken when armed ----

constexpr size_t kBufferSize = 0x20200;
// The report takes the first 0x10000 bytes of the buffer and the module list or heap table the
// next 0x10000. Offsets 0x20000 and kSubjectOffset hold two 256-byte strings that end at
// kBufferSize.
constexpr size_t kReportSize = 0x10000;
constexpr size_t kScratchOffset = 0x10000;
constexpr size_t kScratchSize = 0x10000;
constexpr size_t kModuleNameSize = 260;
// 244 records of 268 bytes take 65392 bytes, which fits the 65536-byte scratch area.
constexpr size_t kMaxModules = 244;
constexpr size_t kSubjectOffset = 0x20100;
// The handler runs on this separate stack, so it can still run after a stack overflow has used up
// the thread's own stack.
constexpr size_t kAltStackSize = 64 * 1024;
// At most 1024 bytes of stack are dumped, from RSP toward the stack base; when RSP is outside the
// known stack, 128 bytes are dumped.
constexpr size_t kStackDumpMax = 1024;
constexpr size_t kStackDumpUnknown = 128;
// Past the report buffer proper: the copy of the dumped stack, kept for the heap section while the
// scratch area holds the module list.
constexpr size_t kStackCopyOffset = kBufferSize;
// 0x20200 + 1024 = 0x20600 bytes in all; the handler zeroes the whole mapping before it builds.
constexpr size_t kAllocation = kBufferSize + kStackDumpMax;

// Filled by arm before any signal, so the handler reads ready-made text instead of calling uname
// or reading /proc; each field is cut to 127 characters.
struct Identity {
  char support[128];
  char product[128];
  char version[128];
  char os[128];
  char system[128];
};
static_assert(sizeof(Identity) == 640);

// Packed so that each record is exactly 8 + 4 + 256 = 268 bytes.
struct __attribute__((packed)) ModuleRecord {
  uint64_t base;
  uint32_t size;
  char name[kModuleNameSize - 4];
};
static_assert(sizeof(ModuleRecord) == 268);
static_assert(kMaxModules * sizeof(ModuleRecord) <= kScratchSize);

struct State {
  Identity identity{};
  char* buffer = nullptr;  // kBufferSize bytes, never moved
  void* alt_stack = nullptr;
  int pipe_fds[2] = {-1, -1};  // copies memory that may not be readable (a write of it fails with EFAULT)
  char report_dir[1024] = {};  // the folder of the report file
  char report_file[1152] = {};
  char exe_path[kModuleNameSize] = {};
  pthread_t main_thread{};
  uint64_t main_stack_base = 0;   // the highest address of the arming thread's stack
  uint64_t main_stack_limit = 0;  // its lowest
  bool installed = false;
};

State g;
std::atomic<int> g_state{0};  // 0 idle, 1 building, 2 built, 3 mail being composed

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// ---- bounded appends ----

class Appender {
 public:
  // Once a piece does not fit, ok_ stays false and every later add or dump returns false, so the
  // report ends at the last piece that fitted whole.
  Appender(char* out, size_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_ > 0) out_[0] = 0;
  }
  bool ok() const { return ok_; }
  size_t length() const { return length_; }

  __attribute__((format(printf, 2, 3))) bool add(const char* fmt, ...) {
    if (!ok_) return false;
    va_list ap;
    va_start(ap, fmt);
    const size_t left = capacity_ - length_;
    // vsnprintf returns the full length it wanted, so a result equal to or above the room left
    // means the piece was cut.
    const int n = std::vsnprintf(out_ + length_, left, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= left) {
      out_[length_] = 0;  // what was written before stays; the cut piece does not
      ok_ = false;
      return false;
    }
    length_ += static_cast<size_t>(n);
    return true;
  }
  bool dump(const unsigned char* bytes, size_t count, uint64_t address, int indent) {
    if (!ok_) return false;
    // An empty dump must return here, because hex_dump also returns 0 for zero bytes and that
    // would read as running out of room.
    if (count == 0) return true;
    const size_t n = hex_dump(out_ + length_, capacity_ - length_, bytes, count, address, indent);
    if (n == 0) {
      ok_ = false;
      return false;
    }
    length_ += n;
    return true;
  }

 private:
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
  bool ok_ = true;
};

// Copies up to `count` bytes at `address` that can be read, through the pipe (a write from unreadable
// memory fails with EFAULT instead of faulting). Returns the bytes copied (from the start).
size_t safe_copy(unsigned char* out, uint64_t address, size_t count) {
  // If pipe creation failed in arm, or the address is null, nothing is copied and the dump that
  // follows is empty.
  if (g.pipe_fds[0] < 0 || address == 0) return 0;
  size_t done = 0;
  while (done < count) {
    // Never cross a page within one write: a page that cannot be read ends the copy there.
    const uint64_t a = address + done;
    // Bytes left up to the next 4 KiB boundary: for a = 0x1FF0 this is 16, so the next write
    // starts at 0x2000.
    const size_t to_page = static_cast<size_t>(4096 - (a & 4095));
    const size_t n = std::min(count - done, to_page);
    // The system calls themselves: a sanitizer's wrapper of write() would check (and refuse) the very
    // bytes being probed, redzones of the stack among them.
    const auto w = static_cast<ssize_t>(::syscall(SYS_write, g.pipe_fds[1], reinterpret_cast<const void*>(a), n));
    if (w <= 0) break;
    const auto r = static_cast<ssize_t>(::syscall(SYS_read, g.pipe_fds[0], out + done, static_cast<size_t>(w)));
    // Each chunk is read back at once, so the non-blocking pipe never holds more than one page; a
    // short read ends the copy.
    if (r != w) break;
    done += static_cast<size_t>(w);
    // A short write means the rest of this page could not be read.
    if (static_cast<size_t>(w) < n) break;
  }
  return done;
}

// ---- identity ----

void copy_field(char (&field)[128], const char* text) {
  std::snprintf(field, sizeof field, "%s", text);
}

// The value after "key\t: " of the first /proc/cpuinfo line that starts with `key`.
std::string cpuinfo(const char* key) {
  // Reached only through fill_identity from arm, never inside the handler, since it allocates and
  // opens a file. For a line such as "cpu MHz\t: 2400.000" it returns "2400.000".
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  const size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

// Runs on every arm(true) call. With major 2, minor 5 and build 7 the version reads "v2.5 Build
// 7"; major and minor are cut to 16 bits.
void fill_identity(int major, int minor, int build) {
  copy_field(g.identity.support, "support@norvane.com");
  copy_field(g.identity.product, kProductName);
  std::snprintf(g.identity.version, sizeof g.identity.version, "v%d.%d Build %d", static_cast<uint16_t>(major),
                static_cast<uint16_t>(minor), build);
  struct utsname u {};
  if (::uname(&u) == 0)
    std::snprintf(g.identity.os, sizeof g.identity.os, "%s %s %s", u.sysname, u.release, u.version);
  else
    copy_field(g.identity.os, "Linux");

  // The CPU name falls back to vendor_id and then to "x86", and atoi keeps only the integer part
  // of the MHz value.
  std::string system;
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  if (cpus > 0) system += std::to_string(cpus) + " x ";
  std::string name = cpuinfo("model name");
  if (name.empty()) name = cpuinfo("vendor_id");
  if (name.empty()) name = "x86";
  system += name;
  const std::string mhz = cpuinfo("cpu MHz");
  if (!mhz.empty()) system += ", " + std::to_string(std::atoi(mhz.c_str())) + " MHz";
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    const uint64_t bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
    char ram[64];
    // The RAM is written as a count of KB in two groups of thousands: 8 GiB is 8388608 KB, printed
    // as "8388 608 KB RAM".
    std::snprintf(ram, sizeof ram, ", %d %d KB RAM", static_cast<int>(bytes / 1024000),
                  static_cast<int>(bytes / 1024 % 1000));
    system += ram;
  }
  copy_field(g.identity.system, system.c_str());
}

// The folder is $XDG_STATE_HOME/quorvan when that variable holds an absolute path, else
// $HOME/.local/state/quorvan, with /tmp in place of a missing or relative HOME. The file name
// carries the arming process's id, as in crash-4242.txt.
void find_report_path() {
  std::string dir;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    dir = std::string(state) + "/quorvan";
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home != nullptr && home[0] == '/' ? home : "/tmp") + "/.local/state/quorvan";
  }
  std::snprintf(g.report_dir, sizeof g.report_dir, "%s", dir.c_str());
  std::snprintf(g.report_file, sizeof g.report_file, "%s/crash-%ld.txt", g.report_dir, static_cast<long>(::getpid()));
}

// The calling thread becomes the one whose stack is known. If its attributes cannot be read, the
// bounds stay 0 and on_main_thread is false on every thread.
void find_stack_bounds() {
  g.main_thread = ::pthread_self();
  pthread_attr_t attr;
  if (::pthread_getattr_np(g.main_thread, &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (::pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    g.main_stack_limit = reinterpret_cast<uint64_t>(addr);
    g.main_stack_base = g.main_stack_limit + size;
  }
  ::pthread_attr_destroy(&attr);
}

// ---- the sections ----

struct Registers {
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0, rip = 0, eflags = 0;
  uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  uint32_t cs = 0, ss = 0, ds = 0, es = 0, fs = 0, gs = 0;
  bool write = false;  // the page-fault error code says the access was a write
};

// Copies the registers saved in the ucontext the kernel passed to the handler; on other targets,
// or with no context, every field stays 0.
Registers registers_of(const void* context) {
  Registers r;
#if defined(__x86_64__)
  if (context == nullptr) return r;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const greg_t* gr = uc->uc_mcontext.gregs;
  r.rax = static_cast<uint64_t>(gr[REG_RAX]);
  r.rbx = static_cast<uint64_t>(gr[REG_RBX]);
  r.rcx = static_cast<uint64_t>(gr[REG_RCX]);
  r.rdx = static_cast<uint64_t>(gr[REG_RDX]);
  r.rsi = static_cast<uint64_t>(gr[REG_RSI]);
  r.rdi = static_cast<uint64_t>(gr[REG_RDI]);
  r.rbp = static_cast<uint64_t>(gr[REG_RBP]);
  r.rsp = static_cast<uint64_t>(gr[REG_RSP]);
  r.rip = static_cast<uint64_t>(gr[REG_RIP]);
  r.eflags = static_cast<uint64_t>(gr[REG_EFL]);
  r.r8 = static_cast<uint64_t>(gr[REG_R8]);
  r.r9 = static_cast<uint64_t>(gr[REG_R9]);
  r.r10 = static_cast<uint64_t>(gr[REG_R10]);
  r.r11 = static_cast<uint64_t>(gr[REG_R11]);
  r.r12 = static_cast<uint64_t>(gr[REG_R12]);
  r.r13 = static_cast<uint64_t>(gr[REG_R13]);
  r.r14 = static_cast<uint64_t>(gr[REG_R14]);
  r.r15 = static_cast<uint64_t>(gr[REG_R15]);
  // cs, gs, fs and (on current kernels) ss packed in one word; ds and es are not saved on x86-64.
  const auto segs = static_cast<uint64_t>(gr[REG_CSGSFS]);
  r.cs = static_cast<uint32_t>(segs & 0xFFFF);
  r.gs = static_cast<uint32_t>((segs >> 16) & 0xFFFF);
  r.fs = static_cast<uint32_t>((segs >> 32) & 0xFFFF);
  r.ss = static_cast<uint32_t>((segs >> 48) & 0xFFFF);
  // Bit 1 of the saved page-fault error code is set for a write access.
  r.write = (static_cast<uint64_t>(gr[REG_ERR]) & 2) != 0;
#else
  (void)context;
#endif
  return r;
}

// Only the arming thread has a recorded stack range, so overflow detection and the sized stack
// dump apply to it alone.
bool on_main_thread() { return g.main_stack_base != 0 && ::pthread_equal(::pthread_self(), g.main_thread) != 0; }

bool environment_section(Appender& a) {
  return a.add("[Environment information]\r\n") &&
         a.add(" Application: %s %s\r\n", g.identity.product, g.identity.version) &&
         a.add(" System:      %s\r\n", g.identity.system) && a.add(" OS:          %s\r\n", g.identity.os);
}

// A SIGSEGV on the arming thread counts as a stack overflow when its address lies from 64 KiB
// below the stack's lowest address up to one page above it. With a limit of 0x7FFD0000, 0x7FFCFFF8
// qualifies and 0x7FFD1000 does not.
bool exception_section(Appender& a, int signo, const siginfo_t* info, const Registers& r) {
  const auto fault = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  const bool overflow = signo == SIGSEGV && on_main_thread() && fault + 65536 >= g.main_stack_limit &&
                        fault < g.main_stack_limit + 4096;
  const uint32_t c = exception_code(signo, info != nullptr ? info->si_code : 0, overflow);
  if (!a.add("[Exception information]\r\n") || !a.add(" Exception Code:      0x%.8x", c)) return false;
  // No parenthesis is written for a code that exception_name has no text for.
  if (const char* name = exception_name(c); name != nullptr && !a.add(" (%s)", name)) return false;
  if (!a.add("\r\n") || !a.add(" Exception Address:   0x%.8llx\r\n", static_cast<unsigned long long>(r.rip)))
    return false;
  // Only an access violation with signal info gets the operation line, taken from the error-code
  // bit kept in Registers.
  if (c == code::kAccessViolation && info != nullptr)
    return a.add(" Exception Operation: %s address 0x%.8llx\r\n", r.write ? "Write to" : "Read from",
                 static_cast<unsigned long long>(fault));
  return true;
}

// Fills `scratch` twice: first with the bytes around RIP, which are dumped at once, then with the
// stack copy, which stays there for heap_section. stack_size comes back as the number of stack
// bytes actually copied.
bool context_section(Appender& a, const Registers& r, unsigned char* scratch, size_t& stack_size) {
  stack_size = kStackDumpUnknown;
  if (!a.add("[Thread context information]\r\n")) return false;
  if (on_main_thread() && r.rsp >= g.main_stack_limit && r.rsp < g.main_stack_base) {
    // On the arming thread the dump runs from RSP to the stack base, capped at 1024 bytes.
    stack_size = static_cast<size_t>(std::min<uint64_t>(g.main_stack_base - r.rsp, kStackDumpMax));
    if (!a.add(" Stack Base=%.8llx  Stack Limit=%.8llx\r\n", static_cast<unsigned long long>(g.main_stack_base),
               static_cast<unsigned long long>(g.main_stack_limit)))
      return false;
  }
  using ull = unsigned long long;
  if (!a.add(" [Registers]\r\n") ||
      !a.add("  RAX=%.16llx RBX=%.16llx RCX=%.16llx RDX=%.16llx RSI=%.16llx RDI=%.16llx\r\n", ull(r.rax),
             ull(r.rbx), ull(r.rcx), ull(r.rdx), ull(r.rsi), ull(r.rdi)) ||
      !a.add("  R8=%.16llx  R9=%.16llx  R10=%.16llx R11=%.16llx R12=%.16llx R13=%.16llx\r\n", ull(r.r8), ull(r.r9),
             ull(r.r10), ull(r.r11), ull(r.r12), ull(r.r13)) ||
      !a.add("  R14=%.16llx R15=%.16llx\r\n", ull(r.r14), ull(r.r15)) ||
      !a.add("  RIP=%.16llx RSP=%.16llx RBP=%.16llx EFlags=%.8llx\r\n", ull(r.rip), ull(r.rsp), ull(r.rbp),
             ull(r.eflags)) ||
      !a.add("  CS=%.8x  SS=%.8x  DS=%.8x  ES=%.8x  FS=%.8x  GS=%.8x\r\n", r.cs, r.ss, r.ds, r.es, r.fs, r.gs))
    return false;
  if (!a.add(" [Bytes at CS:RIP]\r\n")) return false;
  // 32 bytes before RIP and 32 from it; close to address 0 the start is clamped so that it does
  // not wrap.
  const uint64_t code_start = r.rip >= 32 ? r.rip - 32 : 0;
  if (!a.dump(scratch, safe_copy(scratch, code_start, 64), code_start, 2)) return false;
  if (!a.add(" [Bytes at SS:RSP]\r\n")) return false;
  stack_size = safe_copy(scratch, r.rsp, stack_size);
  return a.dump(scratch, stack_size, r.rsp, 2);
}

struct ModuleList {
  ModuleRecord* records;
  size_t count;
};

// Called by dl_iterate_phdr once per loaded object; returning 1 stops the walk once 244 records
// are stored. The extent runs from the lowest to the highest PT_LOAD segment, shifted by the load
// bias, and objects without such segments are skipped.
int add_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* list = static_cast<ModuleList*>(data);
  if (list->count >= kMaxModules) return 1;
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    low = std::min<uint64_t>(low, ph.p_vaddr);
    high = std::max<uint64_t>(high, ph.p_vaddr + ph.p_memsz);
  }
  if (high <= low) return 0;
  ModuleRecord& m = list->records[list->count++];
  m.base = info->dlpi_addr + low;
  // An extent above 4 GiB is clamped to fit the 32-bit size.
  m.size = static_cast<uint32_t>(std::min<uint64_t>(high - low, UINT32_MAX));
  // The main program is reported with an empty name, so the executable path read by arm stands in
  // for it.
  const char* name = info->dlpi_name != nullptr && info->dlpi_name[0] != 0 ? info->dlpi_name : g.exe_path;
  std::snprintf(m.name, sizeof m.name, "%s", name);
  return 0;
}

bool modules_section(Appender& a, unsigned char* scratch) {
  // The records live in the scratch area, so the report spends room only on the lines written.
  ModuleList list{reinterpret_cast<ModuleRecord*>(scratch), 0};
  ::dl_iterate_phdr(add_module, &list);
  if (list.count == 0) return true;  // left out
  if (!a.add("[Loaded modules]\r\n")) return false;
  for (size_t i = 0; i < list.count; ++i) {
    const ModuleRecord& m = list.records[i];
    // The end address is inclusive: base + size - 1.
    if (!a.add("  %.8llx - %.8llx %s\r\n", static_cast<unsigned long long>(m.base),
               static_cast<unsigned long long>(m.base + m.size - 1), m.name))
      return false;
  }
  return true;
}

// The heap mappings of the process ("[heap]" in /proc/self/maps), as (start, size) pairs.
size_t heap_blocks(uint64_t* pairs, size_t max_pairs) {
  // Reads with open and read into stack buffers, so nothing is allocated while the handler runs.
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  char line[512];
  size_t len = 0, count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // Lines are assembled across read chunks; characters past 511 are dropped, which still
        // leaves the leading "start-end" range to parse.
        if (len < sizeof line - 1) line[len++] = buf[i];
        continue;
      }
      line[len] = 0;
      len = 0;
      if (std::strstr(line, "[heap]") == nullptr || count >= max_pairs) continue;
      char* end = nullptr;
      const unsigned long long lo = std::strtoull(line, &end, 16);
      if (end == nullptr || *end != '-') continue;
      const unsigned long long hi = std::strtoull(end + 1, nullptr, 16);
      if (hi > lo) {
        pairs[2 * count] = lo;
        pairs[2 * count + 1] = hi - lo;
        ++count;
      }
    }
  }
  ::close(fd);
  return count;
}

// Scans the stack copy in 4-byte steps for values that point into a heap mapping and dumps up to
// 64 bytes at each, never past the mapping's end. For a block at 0x5000 of 0x21000 bytes, the word
// 0x25FF0 gets 0x26000 - 0x25FF0 = 16 bytes. The table overwrites the module records in scratch,
// so this has to run after modules_section.
bool heap_section(Appender& a, const unsigned char* stack, size_t stack_size, unsigned char* scratch) {
  auto* pairs = reinterpret_cast<uint64_t*>(scratch);
  size_t count = heap_blocks(pairs, 64);
  bool header = false;
  unsigned char bytes[64];
  for (size_t off = 0; off + 4 < stack_size && count > 0; off += 4) {
    uint32_t word32;
    std::memcpy(&word32, stack + off, 4);
    uint64_t word = word32;
    // Where fewer than 8 bytes remain, the word is the zero-extended 32-bit value.
    if (off + 8 <= stack_size) std::memcpy(&word, stack + off, 8);  // pointers are 8 bytes here
    for (size_t i = 0; i < count; ++i) {
      const uint64_t start = pairs[2 * i], size = pairs[2 * i + 1];
      if (word < start || word - start >= size) continue;
      if (!header && !a.add("[Heap references]\r\n")) return false;
      header = true;
      const size_t n = safe_copy(bytes, word, static_cast<size_t>(std::min<uint64_t>(start + size - word, 64)));
      if (!a.add("  [RSP+%.8zx]\r\n", off) || !a.dump(bytes, n, word, 4)) return false;
      // Each block once.
      pairs[2 * i] = pairs[2 * (count - 1)];
      pairs[2 * i + 1] = pairs[2 * (count - 1) + 1];
      // Removal swaps in the last pair, so the order changes, and the scan stops once every block
      // has been reported.
      --count;
      break;
    }
  }
  return true;
}

// Sections run in order, and && stops at the first that returns false, which happens only when the
// report is full. The heap section's result is ignored because nothing follows it.
size_t build(char* out, size_t capacity, unsigned char* scratch, unsigned char* stack, int signo,
             const siginfo_t* info, const void* context) {
  Appender a(out, capacity);
  const Registers r = registers_of(context);
  size_t stack_size = 0;
  // The stack copy serves as context_section's scratch; the scratch area goes to the module and
  // heap sections.
  if (environment_section(a) && exception_section(a, signo, info, r) && context_section(a, r, stack, stack_size) &&
      modules_section(a, scratch))
    heap_section(a, stack, stack_size, scratch);
  return a.length();
}

// ---- showing, saving and mailing ----

void write_all(int fd, const char* text, size_t n) {
  // Retries a write interrupted by a signal; any other error, or a write of nothing, gives up
  // without notice.
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// Makes the report folder (and its parents) and writes the report there.
bool save_report(const char* text, size_t n) {
  char path[sizeof g.report_dir];
  std::memcpy(path, g.report_dir, sizeof path);
  // Creates each ancestor folder by ending the copied path at every '/' in turn. mkdir errors are
  // ignored, so folders that already exist do no harm. A failed write still returns true; only a
  // failed open returns false.
  for (char* p = path + 1; *p != 0; ++p) {
    if (*p != '/') continue;
    *p = 0;
    ::mkdir(path, 0700);
    *p = '/';
  }
  ::mkdir(path, 0700);
  const int fd = ::open(g.report_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  write_all(fd, text, n);
  ::close(fd);
  return true;
}

void show_report(const char* text, size_t n) {
  // The message goes into the reserved string at offset 0x20000 of the mapped buffer rather than a
  // stack array.
  char* line = g.buffer + kSubjectOffset - 0x100;  // the first 256-byte scratch string
  std::snprintf(line, 256, "%s has encountered a problem and needs to close.\n", g.identity.product);
  write_text(STDERR_FILENO, line);
  write_all(STDERR_FILENO, text, n);
  if (save_report(text, n)) {
    write_text(STDERR_FILENO, "The report was saved to ");
    write_text(STDERR_FILENO, g.report_file);
    write_text(STDERR_FILENO, "\n");
  }
  std::snprintf(line, 256, "Please send it to %s.\n", g.identity.support);
  write_text(STDERR_FILENO, line);
}

// Hands the report to the mail client: xdg-email in a child that is not waited for.
void start_mail() {
  // When a mail is already being composed (state 3), the user gets the fallback message instead of
  // a second mail client.
  if (g_state.load() > 2) {
    char* line = g.buffer + kSubjectOffset - 0x100;
    std::snprintf(line, 256, "Can't create e-mail report automatically.\nPlease copy contents of the report and send it to %s.\n",
                  g.identity.support);
    write_text(STDERR_FILENO, line);
    return;
  }
  // State 3 lasts until the child has been forked; the parent then returns to state 2 without
  // waiting for the child.
  g_state.store(3);
  char* subject = g.buffer + kSubjectOffset;
  std::snprintf(subject, 256, "%s %s crash report", g.identity.product, g.identity.version);
  const pid_t pid = ::fork();
  // The child passes the buffer itself as the body, since the NUL-terminated report starts it. If
  // execvp returns, the client did not start, so the child prints the fallback and exits with 127.
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("xdg-email"), const_cast<char*>("--subject"), subject,
                          const_cast<char*>("--body"),    g.buffer,                      g.identity.support, nullptr};
    ::execvp("xdg-email", argv);
    char* line = g.buffer + kSubjectOffset - 0x100;
    std::snprintf(line, 256, "Can't create e-mail report automatically.\nPlease copy contents of the report and send it to %s.\n",
                  g.identity.support);
    write_text(STDERR_FILENO, line);
    ::_exit(127);
  }
  g_state.store(2);
}

// Ends the process with the signal: the default action, raised again, so the exit status says so.
[[noreturn]] void end_with(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  // The signal stays blocked while its own handler runs, so it is unblocked here; otherwise raise
  // would leave it pending.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);  // a signal that the default action did not end with (cannot happen for these)
}

void handler(int signo, siginfo_t* info, void* context) {
  // errno is restored at the end, because the calls made in between may change it.
  const int saved_errno = errno;
  // When not armed, or after arm(false), there is no report and the default action runs at once.
  if (g.buffer == nullptr) end_with(signo);
  int expected = 0;
  // Only the entry that moves the state from 0 to 1 builds. It zeroes the whole mapping first, so
  // the report is NUL-terminated wherever the Appender stopped and no earlier text remains.
  if (g_state.compare_exchange_strong(expected, 1)) {
    std::memset(g.buffer, 0, kAllocation);
    build(g.buffer, kReportSize, reinterpret_cast<unsigned char*>(g.buffer + kScratchOffset),
          reinterpret_cast<unsigned char*>(g.buffer + kStackCopyOffset), signo, info, context);
  }
  // An entry that finds the report not yet shown marks it shown and prints it. An entry in state 2
  // starts the mail client instead, and one in state 3 does neither.
  if (g_state.load() < 2) {
    g_state.store(2);
    const size_t n = std::strlen(g.buffer);
    if (n > 0) show_report(g.buffer, n);
  } else if (g_state.load() < 3) {
    start_mail();
  }
  errno = saved_errno;
  end_with(signo);
}

}  // namespace

// Returns nullptr for any code not listed here.
const char* exception_name(uint32_t c) {
  switch (c) {
    case 0xC0000005: return "Access violation";
    case 0xC00000FD: return "Stack overflow";
    case 0xC000001D: return "Illegal instruction";
    case 0xC0000096: return "Privileged instruction";
    case 0x80000002: return "Datatype misalignment";
    case 0xC0000006: return "In page IO error";
    case 0x80000004: return "Single step exception";
    case 0x80000003: return "Hardcoded breakpoint";
    case 0xC000008C: return "Array bounds exceeded";
    case 0xC0000026: return "Invalid disposition";
    case 0xC0000025: return "Noncontinuable exception";
    case 0xC0000094: return "Integer divide by zero";
    case 0xC0000095: return "Integer overflow";
    case 0xC000008D: return "Floating-point denormal operand";
    case 0xC000008E: return "Floating-point divide by zero";
    case 0xC000008F: return "Floating-point inexact result";
    case 0xC0000090: return "Floating-point invalid operation";
    case 0xC0000092: return "Floating-point stack check";
    case 0xC0000091: return "Floating-point overflow";
    case 0xC0000093: return "Floating-point underflow";
    default: return nullptr;
  }
}

// SIGSEGV follows the caller's overflow verdict, SIGBUS the alignment cause, SIGILL the privilege
// cause, and SIGFPE its exact cause, where an unlisted si_code counts as an invalid floating-point
// operation. Any other signal gives code::kAbort.
uint32_t exception_code(int signo, int si_code, bool stack_overflow) {
  switch (signo) {
    case SIGSEGV: return stack_overflow ? code::kStackOverflow : code::kAccessViolation;
    case SIGBUS: return si_code == BUS_ADRALN ? code::kDatatypeMisalignment : code::kInPageError;
    case SIGILL:
      return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? code::kPrivilegedInstruction
                                                           : code::kIllegalInstruction;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return code::kIntegerDivideByZero;
        case FPE_INTOVF: return code::kIntegerOverflow;
        case FPE_FLTDIV: return code::kFloatDivideByZero;
        case FPE_FLTOVF: return code::kFloatOverflow;
        case FPE_FLTUND: return code::kFloatUnderflow;
        case FPE_FLTRES: return code::kFloatInexactResult;
        case FPE_FLTSUB: return code::kArrayBoundsExceeded;
        default: return code::kFloatInvalidOperation;
      }
    case SIGTRAP: return si_code == TRAP_TRACE ? code::kSingleStep : code::kBreakpoint;
    default: return code::kAbort;
  }
}

// Writes one line per 16 bytes: the indent, the address, 16 hex pairs each followed by a blank,
// the bytes as characters, then CR LF, with a short last line padded by blanks. Returns the
// characters written without the NUL, or 0 when the whole dump does not fit.
size_t hex_dump(char* out, size_t capacity, const unsigned char* bytes, size_t count, uint64_t address,
                int indent) {
  const size_t lines = (count + 15) / 16;
  // "%.8X": at least eight digits, more for addresses above 4 GiB.
  int digits = 8;
  // The width comes from the last line's address, the widest one, so line_size bounds every line.
  const uint64_t last = lines == 0 ? address : address + (lines - 1) * 16;
  while (digits < 16 && (last >> (4 * digits)) != 0) ++digits;
  const auto pad = static_cast<size_t>(std::max(indent, 0));
  const size_t line_size = pad + static_cast<size_t>(digits) + 1 + 16 * 3 + 16 + 2;
  // For 64 bytes, indent 2 and 8 address digits, there are 4 lines of 2 + 8 + 1 + 48 + 16 + 2 = 77
  // characters, which need 309 bytes including the NUL.
  if (capacity == 0 || lines > (capacity - 1) / line_size) return 0;
  size_t n = 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t l = 0; l < lines; ++l) {
    std::memset(out + n, ' ', pad);
    n += pad;
    const uint64_t at = address + l * 16;
    // Each line still prints its own address width, at least 8 digits.
    int line_digits = 8;
    while (line_digits < 16 && (at >> (4 * line_digits)) != 0) ++line_digits;
    for (int shift = 4 * (line_digits - 1); shift >= 0; shift -= 4) out[n++] = kHex[(at >> shift) & 0xF];
    out[n++] = ' ';
    for (size_t i = 0; i < 16; ++i) {
      const size_t k = l * 16 + i;
      if (k < count) {
        out[n++] = kHex[bytes[k] >> 4];
        out[n++] = kHex[bytes[k] & 0xF];
      } else {
        out[n++] = ' ';
        out[n++] = ' ';
      }
      out[n++] = ' ';
    }
    for (size_t i = 0; i < 16; ++i) {
      const size_t k = l * 16 + i;
      // Bytes below 33 or above 122 show as '?', so a blank and every character from '{' on do
      // too.
      out[n++] = k >= count ? ' ' : (bytes[k] < 33 || bytes[k] > 122) ? '?' : static_cast<char>(bytes[k]);
    }
    out[n++] = '\r';
    out[n++] = '\n';
  }
  out[n] = 0;
  return n;
}

// Writes into the caller's buffer, using scratch and stack copies in function statics that every
// call shares. Without arm the pipe is missing, so the code and stack dumps come out empty.
size_t build_report(char* out, size_t capacity, int signo, const void* siginfo, const void* context) {
  static unsigned char scratch[kScratchSize];
  static unsigned char stack[kStackDumpMax];
  return build(out, capacity, scratch, stack, signo, static_cast<const siginfo_t*>(siginfo), context);
}

// Empty until arm has enabled reporting once.
std::string report_path() { return g.report_file; }

// arm(false) unmaps the buffer but leaves the handlers in place, and they then end the process
// with no report. arm(true) refreshes the identity every time, maps the buffer once and does the
// rest once, so the stack bounds belong to the thread that first armed. It fails only when the
// buffer cannot be mapped.
bool arm(bool enable, int major, int minor, int build_number) {
  if (!enable) {
    if (g.buffer != nullptr) ::munmap(g.buffer, kAllocation);
    g.buffer = nullptr;
    return true;
  }
  fill_identity(major, minor, build_number);
  if (g.buffer == nullptr) {
    void* p = ::mmap(nullptr, kAllocation, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    g.buffer = static_cast<char*>(p);
  }
  g.buffer[0] = 0;
  if (g.installed) return true;

  g.alt_stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (g.alt_stack == MAP_FAILED) g.alt_stack = nullptr;
  // sigaltstack covers only the calling thread, so SA_ONSTACK moves the handler off the faulting
  // stack only on this thread.
  if (g.alt_stack != nullptr) {
    stack_t ss{};
    ss.ss_sp = g.alt_stack;
    ss.ss_size = kAltStackSize;
    ::sigaltstack(&ss, nullptr);
  }
  // Non-blocking, so a probe write returns instead of waiting; if the pipe cannot be made,
  // safe_copy copies nothing.
  if (::pipe2(g.pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) g.pipe_fds[0] = g.pipe_fds[1] = -1;
  const ssize_t n = ::readlink("/proc/self/exe", g.exe_path, sizeof g.exe_path - 1);
  // readlink adds no terminator; a failed call leaves the path empty.
  g.exe_path[n > 0 ? n : 0] = 0;
  find_report_path();
  find_stack_bounds();

  struct sigaction sa {};
  sa.sa_sigaction = handler;
  // SA_SIGINFO gives the handler the fault address and the register context.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
  g.installed = true;
  return true;
}

}  // namespace quorvan::crash
