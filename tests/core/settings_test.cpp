/*
 * Tests the process-wide settings and run-mode flags: the built-in defaults, the two command-line
 * passes, the two .toml settings layers kept by SettingsStore, and the startup sequence that joins
 * them. The fixture copies the global settings and flags, then clears them before each test and
 * puts them back afterwards, so one test's changes never reach another. Startup is watched through
 * a front end that records each callback it gets. The record shows that stored values are loaded
 * first and that command-line options are applied over them before the first document opens.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::TempDir;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // settings() is assigned to, so it returns the shared object itself; the copy has to be taken
    // before the reset below overwrites it.
    saved_ = settings();
    saved_flags_ = run_mode_flags();
    settings() = Settings{};
    set_run_mode_flags(0);
  }
  void TearDown() override {
    settings() = saved_;
    set_run_mode_flags(saved_flags_);
  }
  // Hold whatever the test runner had before each test, for TearDown to restore.
  Settings saved_;
  uint32_t saved_flags_ = 0;
};

TEST_F(SettingsTest, DefaultsMatchTheDocumentedTable) {
  const Settings s;
  EXPECT_EQ(s.product_code_high, 0);
  EXPECT_EQ(s.product_code_low, 16);
  EXPECT_EQ(s.win9x_ios, 1);
  EXPECT_EQ(s.win9x_i13, 1);
  EXPECT_EQ(s.win9x_old_api, 1);
  EXPECT_EQ(s.win9x_ext_api, 1);
  EXPECT_EQ(s.max_basic_partitions, 256);
  EXPECT_EQ(s.fat_skip_dotted_names, 1);
  EXPECT_EQ(s.memory_limit, 0);
  EXPECT_EQ(s.ansi_codepage, 65001);
  EXPECT_EQ(s.oem_codepage, 437);
  EXPECT_TRUE(s.log_file.empty());
}

// Accepted forms are one leading '-' or '/' or no prefix, compared without regard to case; a
// doubled prefix or any extra character sets no flag, so "--debug" and "debugx" give 0.
TEST_F(SettingsTest, FirstPassTakesOnePrefixAndIgnoresCase) {
  struct Case {
    const char* arg;
    uint32_t flags;
  } cases[] = {{"-DEBUG", kRunModeDebug}, {"/debug", kRunModeDebug}, {"debug", kRunModeDebug},
               {"--debug", 0},            {"debugx", 0},             {"-Safe", kRunModeSafe},
               {"safe_", 0},              {"//safe", 0}};
  for (const auto& c : cases) {
    // Cleared each round so that a case expecting 0 is not credited with the bit set by the case
    // before it.
    set_run_mode_flags(0);
    std::vector<std::string> args{c.arg};
    apply_options_first_pass(args);
    EXPECT_EQ(run_mode_flags(), c.flags) << c.arg;
  }
}

TEST_F(SettingsTest, SecondPassFlags) {
  // "unknown" is skipped without error, and "debug" is not a second-pass option, so neither
  // changes any checked value.
  std::vector<std::string> args{"reset", "/NO_IOS", "-no_int13", "no_scsi_ext", "no_ide_ext", "ALL_DRIVES", "flush",
                                "debug", "unknown"};
  Settings s;
  apply_options_second_pass(args, s);
  EXPECT_EQ(s.reset, 1);
  EXPECT_EQ(s.win9x_ios, 0);
  EXPECT_EQ(s.win9x_i13, 0);
  EXPECT_EQ(s.no_scsi_ext, 1);
  EXPECT_EQ(s.no_ide_ext, 1);
  EXPECT_EQ(s.all_drives, 1);
  EXPECT_EQ(s.flush, 1);
  EXPECT_EQ(run_mode_flags(), 0u);  // the second pass leaves the run-mode bits alone
}

TEST_F(SettingsTest, MemValuesAndConsumption) {
  struct Case {
    std::vector<std::string> args;
    int32_t memory_limit;
    int32_t reset;  // tells whether the argument after the value was still looked at as an option
  } cases[] = {
      {{"mem", "64"}, 64, 0},
      {{"mem", " -5 "}, -5, 0},
      {{"mem", "+7"}, 7, 0},
      {{"mem", "12x"}, 0, 0},
      {{"mem", "reset"}, 0, 1},      // not a number: not consumed, so examined as an option
      {{"mem", "12", "reset"}, 12, 1},
      {{"mem"}, 33, 0},              // last argument: nothing changes
      {{"mem", "1", "mem", "2"}, 2, 0},
      {{"mem", ""}, 0, 0},
      {{"mem", "-"}, 0, 0},
      {{"mem", "4294967297"}, 1, 0},  // 32-bit wrapping arithmetic
  };
  for (const auto& c : cases) {
    Settings s;
    // Preset to 33 so each case shows whether "mem" touched the limit: only a trailing "mem" keeps
    // 33, while every malformed value ("12x", "", "-", "reset") sets 0.
    s.memory_limit = 33;
    apply_options_second_pass(c.args, s);
    EXPECT_EQ(s.memory_limit, c.memory_limit) << c.args.size() << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(s.reset, c.reset);
  }
}

TEST_F(SettingsTest, LogOption) {
  TempDir dir;
  Settings s;
  const std::string good = (dir / "q.log").string();
  std::vector<std::string> args{"log", good};
  apply_options_second_pass(args, s);
  EXPECT_EQ(s.log_file, good);
  EXPECT_TRUE(std::filesystem::exists(good));  // created, then closed again

  // A folder that does not exist: logging stays off, and the path is not consumed.
  std::vector<std::string> missing{"log", (dir / "no/such/folder/q.log").string()};
  // s still holds the good path from the call above, so the empty result shows that a failed open
  // clears an earlier log file rather than keeping it.
  apply_options_second_pass(missing, s);
  EXPECT_TRUE(s.log_file.empty());

  // "log" as the last argument changes nothing.
  s.log_file = "kept";
  std::vector<std::string> last{"log"};
  apply_options_second_pass(last, s);
  EXPECT_EQ(s.log_file, "kept");
}

// Each folder name adds 201 characters, so the loop stops once the path passes 1100 characters,
// which is past the limit. All of them are ASCII, so each byte is one UTF-16 unit and the byte
// substring below is exactly the expected cut.
TEST_F(SettingsTest, LogPathIsCutTo1023Units) {
  TempDir dir;
  // A long path made of nested folders with long names (each name within the file system's 255 bytes).
  std::filesystem::path p = dir.path();
  while (p.string().size() < 1100) p /= std::string(200, 'd');
  // The folders must exist; otherwise the open fails and log_file ends up empty, as shown in
  // LogOption.
  std::filesystem::create_directories(p);
  const std::string file = (p / "x.log").string();
  Settings s;
  std::vector<std::string> args{"log", file};
  apply_options_second_pass(args, s);
  ASSERT_EQ(s.log_file.size(), kMaxLogPathUnits);
  EXPECT_EQ(s.log_file, file.substr(0, kMaxLogPathUnits));
}

TEST_F(SettingsTest, StoreTakesProductBeforeDefaultAndIgnoresOtherTypes) {
  TempDir dir;
  SettingsStore store(dir.path());
  EXPECT_EQ(store.product_path().filename(), "00000010.toml");
  Settings s;
  // With neither file present, load reports false and leaves every field at its built-in value.
  EXPECT_FALSE(store.load(s));  // no layer at all: defaults stay, result false
  EXPECT_EQ(s.max_basic_partitions, 256);

  // The product layer below gives fat_skip_dotted_names and memory_limit values of the wrong type.
  // The expected 0 and 9 show that such a key falls back to the default layer, not to the built-in
  // default.
  testing::write_file(store.default_path(),
                      "max_basic_partitions = 100\nfat_skip_dotted_names = 0\nmemory_limit = 9\n"
                      "win9x_i13 = 0\noem_codepage = 850\n");
  testing::write_file(store.product_path(),
                      "max_basic_partitions = 200\nfat_skip_dotted_names = \"1\"\nmemory_limit = 1.5\n"
                      "win9x_ios = 4294967295\nwin9x_ext_api = 4294967296\n");
  ASSERT_TRUE(store.load(s));
  EXPECT_EQ(s.max_basic_partitions, 200);  // product layer wins
  EXPECT_EQ(s.fat_skip_dotted_names, 0);   // a string in the product layer does not count
  EXPECT_EQ(s.memory_limit, 9);            // nor does a float
  EXPECT_EQ(s.win9x_i13, 0);               // only in the default layer
  EXPECT_EQ(s.win9x_ios, -1);              // an unsigned 32-bit value is a DWORD
  EXPECT_EQ(s.win9x_ext_api, 1);           // too large for 32 bits: ignored
  EXPECT_EQ(s.oem_codepage, 850);
}

TEST_F(SettingsTest, StoreSaveRoundTripsAndKeepsForeignKeys) {
  TempDir dir;
  SettingsStore store(dir.path() / "sub");
  Settings s;
  s.max_basic_partitions = 12;
  s.memory_limit = -3;
  s.ansi_codepage = 1252;
  ASSERT_TRUE(store.save(s));
  Settings back;
  ASSERT_TRUE(store.load(back));
  EXPECT_EQ(back.max_basic_partitions, 12);
  EXPECT_EQ(back.memory_limit, -3);
  EXPECT_EQ(back.ansi_codepage, 1252);

  // Appends a key that Settings does not know; after the second save it is still in the file, so
  // save keeps existing entries it does not own.
  testing::write_file(store.product_path(), testing::read_file(store.product_path()) + "mine = \"x\"\n");
  ASSERT_TRUE(store.save(s));
  EXPECT_NE(testing::read_file(store.product_path()).find("mine"), std::string::npos);
}

TEST_F(SettingsTest, SaveFailsWhenTheProductLayerCannotBeWritten) {
  TempDir dir;
  SettingsStore store(dir.path());
  // A directory at the product file's path makes writing that layer fail.
  std::filesystem::create_directories(store.product_path());  // a folder where the file should be
  EXPECT_FALSE(store.save(Settings{}));
  // Even though save reports failure, the default layer is still there as a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(store.default_path()));
}

// Records each callback in steps; open_first_document also captures the partition count, memory
// limit and run-mode flags as they are at that moment, and go_on is the answer given to the access
// question.
class RecordingFrontEnd : public StartupFrontEnd {
 public:
  bool continue_without_disk_access() override {
    steps.push_back("access");
    return go_on;
  }
  void open_first_document() override {
    steps.push_back("document:" + std::to_string(settings().max_basic_partitions) + ":" +
                    std::to_string(settings().memory_limit) + ":" + std::to_string(run_mode_flags()));
  }
  void start() override { steps.push_back("start"); }
  std::vector<std::string> steps;
  bool go_on = true;
};

TEST_F(SettingsTest, StartupOrderLetsOptionsOverrideStoredValues) {
  TempDir dir;
  SettingsStore store(dir.path());
  testing::write_file(store.default_path(), "max_basic_partitions = 5\nmemory_limit = 9\n");
  RecordingFrontEnd fe;
  std::vector<std::string> args{"-debug", "mem", "64"};
  ASSERT_TRUE(run_startup(args, fe, store));
  // The "access" step appears only when the process may not read disks, so the checks count from
  // the end instead.
  ASSERT_FALSE(fe.steps.empty());
  EXPECT_EQ(fe.steps.back(), "start");
  // 5 comes from the default layer, 64 from the "mem" option overriding the stored 9, and 1 is the
  // flags value after "-debug".
  EXPECT_EQ(fe.steps[fe.steps.size() - 2], "document:5:64:1");
  EXPECT_TRUE(std::filesystem::exists(startup_lock_path()));
}

TEST_F(SettingsTest, StartupEndsWhenTheFrontEndDeclinesWithoutAccess) {
  if (has_disk_access()) GTEST_SKIP() << "this process may read block devices; the refusal path needs an unprivileged user";
  RecordingFrontEnd fe;
  fe.go_on = false;
  TempDir dir;
  // False, and "access" as the only step, show that startup stops at the refusal, before any
  // document is opened or start is called.
  EXPECT_FALSE(run_startup({}, fe, SettingsStore(dir.path())));
  EXPECT_EQ(fe.steps, std::vector<std::string>{"access"});
}

}  // namespace
}  // namespace quorvan
