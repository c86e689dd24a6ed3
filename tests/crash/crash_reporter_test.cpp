#include "crash/crash_reporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

std::string dump(const std::string& bytes, uint64_t address, int indent) {
  char out[4096];
  const size_t n = crash::hex_dump(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), address, indent);
  return std::string(out, n);
}

TEST(CrashReportTest, HexDumpLines) {
  // Five bytes: one line, eleven blank columns, eleven blanks after the five characters.
  EXPECT_EQ(dump("AB\x01{z", 0x1000, 2), "  00001000 41 42 01 7B 7A " + std::string(11 * 3, ' ') + "AB??z" +
                                             std::string(11, ' ') + "\r\n");
  // "!" to "z" stand for themselves; a space, "{" and bytes above "z" do not.
  const std::string all = std::string("! z{") + "\x7f\x80\xff" + "0";
  const std::string line = dump(all, 0, 0);
  EXPECT_EQ(line.substr(9 + 48, 16), "!?z????0        ");
  // Two lines for seventeen bytes, the second at the next address; wide addresses keep every digit.
  const std::string two = dump(std::string(17, 'x'), 0x7ffd2002cff8, 4);
  EXPECT_EQ(two.substr(0, 17), "    7FFD2002CFF8 ");
  EXPECT_NE(two.find("\r\n    7FFD2002D008 78 "), std::string::npos);
  // Nothing at all when the whole dump does not fit.
  char small[40];
  EXPECT_EQ(crash::hex_dump(small, sizeof small, reinterpret_cast<const unsigned char*>("abc"), 3, 0, 0), 0u);
}

TEST(CrashReportTest, SignalsMapToExceptionCodes) {
  struct Case {
    int signo, si_code;
    bool overflow;
    uint32_t code;
    const char* name;
  };
  for (const Case& c : {
           Case{SIGSEGV, SEGV_MAPERR, false, 0xC0000005, "Access violation"},
           Case{SIGSEGV, SEGV_MAPERR, true, 0xC00000FD, "Stack overflow"},
           Case{SIGBUS, BUS_ADRALN, false, 0x80000002, "Datatype misalignment"},
           Case{SIGBUS, BUS_ADRERR, false, 0xC0000006, "In page IO error"},
           Case{SIGILL, ILL_ILLOPC, false, 0xC000001D, "Illegal instruction"},
           Case{SIGILL, ILL_PRVOPC, false, 0xC0000096, "Privileged instruction"},
           Case{SIGFPE, FPE_INTDIV, false, 0xC0000094, "Integer divide by zero"},
           Case{SIGFPE, FPE_INTOVF, false, 0xC0000095, "Integer overflow"},
           Case{SIGFPE, FPE_FLTDIV, false, 0xC000008E, "Floating-point divide by zero"},
           Case{SIGFPE, FPE_FLTINV, false, 0xC0000090, "Floating-point invalid operation"},
           Case{SIGABRT, 0, false, 0x40000015, nullptr},
       }) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(crash::exception_code(c.signo, c.si_code, c.overflow), c.code);
    const char* name = crash::exception_name(c.code);
    if (c.name == nullptr)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, c.name);
  }
}

TEST(CrashReportTest, ReportSectionsAndTheirBound) {
  siginfo_t info{};
  info.si_signo = SIGABRT;
  ucontext_t uc{};
  static char buffer[65536];
  const size_t n = crash::build_report(buffer, sizeof buffer, SIGABRT, &info, &uc);
  const std::string report(buffer, n);
  EXPECT_EQ(report.rfind("[Environment information]\r\n Application: ", 0), 0u) << report;
  // A code the table does not name shows only its number; no operation line but for access violations.
  EXPECT_NE(report.find("[Exception information]\r\n Exception Code:      0x40000015\r\n Exception Address:   "
                        "0x00000000\r\n[Thread context information]\r\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(" [Registers]\r\n  RAX=0000000000000000 "), std::string::npos);
  EXPECT_NE(report.find("[Loaded modules]\r\n"), std::string::npos);

  // A report cut short keeps whole lines only, up to the first append that did not fit.
  char small[300];
  const size_t m = crash::build_report(small, sizeof small, SIGABRT, &info, &uc);
  ASSERT_GT(m, 0u);
  ASSERT_LT(m, sizeof small);
  EXPECT_EQ(std::string(small, m), report.substr(0, m));
  EXPECT_EQ(std::string(small, m).substr(m - 2), "\r\n");
}

struct FaultCase {
  const char* kind;
  int status;  // 128 + the signal
  const char* exception;
};

class CrashProcessTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CrashProcessTest, AFaultLeavesAReportAndAFailureStatus) {
  const FaultCase& c = GetParam();
  testing::TempDir dir;
  const auto r = testing::run_command("XDG_STATE_HOME='" + dir.path().string() + "' " +
                                      testing::cli(std::string("--debug crash ") + c.kind) + " 2>&1; echo \"status=$?\"");
  // A sanitizer that catches the fault first reports it itself (and may end the process its own way).
  if (r.out.find("Sanitizer") != std::string::npos)
    GTEST_SKIP() << "a sanitizer handles this signal itself (its handler is the process's)";
  EXPECT_NE(r.out.find("status=" + std::to_string(c.status)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.exception), std::string::npos) << r.out;
  // The registers, the dumps and the modules, in their line formats.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  RIP=[0-9a-f]{16} RSP=[0-9a-f]{16} RBP=[0-9a-f]{16} EFlags=[0-9a-f]{8}\r\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" \\[Bytes at CS:RIP\\]\r\n  [0-9A-F]{8,16} ([0-9A-F]{2} ){16}.{16}\r\n")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" \\[Bytes at SS:RSP\\]\r\n  [0-9A-F]{8,16} ([0-9A-F]{2} ){16}")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[Loaded modules\\]\r\n  [0-9a-f]{8,16} - [0-9a-f]{8,16} \\S*quorvan-cli\r\n")))
      << r.out;
  // The same report is saved under the state folder.
  const auto folder = dir.path() / "quorvan";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  auto it = std::filesystem::directory_iterator(folder);
  ASSERT_NE(it, std::filesystem::directory_iterator());
  const std::string saved = testing::read_file(it->path());
  EXPECT_EQ(saved.rfind("[Environment information]\r\n", 0), 0u);
  EXPECT_NE(r.out.find(saved), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashProcessTest,
                         ::testing::Values(FaultCase{"segv", 128 + SIGSEGV,
                                                     " Exception Code:      0xc0000005 (Access violation)\r\n"
                                                     " Exception Address:   0x"},
                                           FaultCase{"fpe", 128 + SIGFPE, "0xc0000094 (Integer divide by zero)\r\n"},
                                           FaultCase{"abort", 128 + SIGABRT, " Exception Code:      0x40000015\r\n"}),
                         [](const auto& param_info) { return std::string(param_info.param.kind); });

TEST(CrashProcessTest, AWriteToAnInvalidAddressNamesTheAddress) {
  testing::TempDir dir;
  const auto r = testing::run_command("XDG_STATE_HOME='" + dir.path().string() + "' " +
                                      testing::cli("--debug crash segv") + " 2>&1");
  if (r.out.find("Sanitizer") != std::string::npos) GTEST_SKIP() << "a sanitizer handles SIGSEGV itself";
  EXPECT_NE(r.out.find(" Exception Operation: Write to address 0x00000010\r\n"), std::string::npos) << r.out;
  // Without debug mode the command refuses.
  EXPECT_EQ(testing::run_command(testing::cli("crash segv") + " 2>&1").status, 2);
}

}  // namespace
}  // namespace quorvan
