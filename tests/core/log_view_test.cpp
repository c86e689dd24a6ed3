/*
 * Tests LogView through TestView, which records rows, error boxes and message ids instead of
 * showing them. Only one view can be attached at a time. log_event and debug_trace pass records
 * through the filter to it, and it also writes them to the Continuous and Saved log file slots.
 * The fixture saves and restores the global settings and run-mode flags around each test, because
 * the view reads both. The tests cover the filter rule, the file header and line format, reopening
 * and appending, raw records that go to one slot only, write failures and the debug-mode gate.
 */
#include "core/log_view.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::TempDir;

// Overrides the three display hooks to store what would be shown, so tests can inspect rows, boxes
// and message ids.
class TestView : public LogView {
 public:
  struct Row {
    Severity severity;
    std::string type, text;
  };
  std::vector<Row> rows;
  std::vector<uint32_t> messages;
  std::vector<std::string> boxes;

 protected:
  void show_row(Severity s, std::string_view type, std::string_view text) override {
    rows.push_back({s, std::string(type), std::string(text)});
  }
  void show_error_box(std::string_view text) override { boxes.emplace_back(text); }
  void show_message(uint32_t id) override { messages.push_back(id); }
};

class LogViewTest : public ::testing::Test {
 protected:
  // Settings and run-mode flags are global. They are saved here and reset to defaults, with debug
  // mode off, so each test starts the same.
  void SetUp() override {
    saved_ = settings();
    flags_ = run_mode_flags();
    settings() = Settings{};
    set_run_mode_flags(0);
  }
  void TearDown() override {
    // The drive dump callback is static, so it is cleared before later tests can run it.
    LogView::set_drive_dump(nullptr);
    settings() = saved_;
    set_run_mode_flags(flags_);
  }
  Settings saved_;
  uint32_t flags_ = 0;
  TempDir dir_;
};

const std::string kStars91(91, '*');
// Separates sessions in a log file and precedes the column header. It is 91 stars with two blank
// lines on each side.
const std::string kSeparator = "\n\n" + kStars91 + "\n\n";

TEST_F(LogViewTest, FilterRule) {
  struct Case {
    uint32_t flags, mask;
    bool debug, shown;
  } cases[] = {
      {0x0, 0xFFFFFFFF, false, true},
      {0x102, 0xFFFFFFFF, false, false},  // Debug Mode type outside debug mode
      {0x102, 0xFFFFFFFF, true, true},
      {0x208, 0x30000208, false, true},
      {0x4002, 0x30000002 | 0x1000, false, false},  // a type missing from the mask
      {0x110, 0x3000FFFF & ~0x110u, true, false},   // the reset-trace bit
      {0x10000008, 0xFFFFFFFF, false, true},
      {0x40000008, 0xFFFFFFFF, false, false},       // a bit outside 0x30FFFFFF never passes
  };
  for (const auto& c : cases) {
    // The filter depends on debug mode, so each case sets the run-mode flags before testing.
    set_run_mode_flags(c.debug ? kRunModeDebug : 0);
    EXPECT_EQ(LogView::passes_filter(c.flags, c.mask), c.shown) << std::hex << c.flags << " " << c.mask;
  }
}

TEST_F(LogViewTest, AfterTheFilterDialogOnlyCheckedTypesAppear) {
  TestView view;
  ASSERT_TRUE(view.attach());
  // The dialog sets the checked bits and 0x30000000: here Error, Warning and the FAT type.
  view.set_filter(0x08 | 0x04 | 0x2000 | 0x30000000);
  set_run_mode_flags(kRunModeDebug);
  log_event(0x2008, "fat error");
  log_event(0x4004, "partition warning");
  log_event(0x110, "reset trace");
  log_event(0x102, "debug info");
  log_event(0x2002, "fat information");
  // Of the five records only the FAT error passes. 0x4000 is not in the mask, and neither is the
  // reset-trace bit or the Debug Mode type. 0x2002 has a severity outside the mask.
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_EQ(view.rows[0].text, "fat error");
  EXPECT_EQ(view.rows[0].type, "FAT");
}

TEST_F(LogViewTest, OnlyOneViewAtATime) {
  TestView a, b;
  EXPECT_TRUE(a.attach());
  // A second attach fails while the first view is attached. After detach, current() is null and b
  // can attach.
  EXPECT_FALSE(b.attach());
  EXPECT_EQ(LogView::current(), &a);
  a.detach();
  EXPECT_EQ(LogView::current(), nullptr);
  post_to_view(2, "nobody hears this");
  EXPECT_TRUE(b.attach());
}

TEST_F(LogViewTest, HeaderAndLineFormat) {
  const auto path = (dir_ / "q.log").string();
  // The callback logs a raw record to whichever slot is being headed. The test checks that it
  // lands right after the drives line.
  LogView::set_drive_dump([](LogSlot slot) {
    log_event(slot == LogSlot::Continuous ? 0x20000002 : 0x30000002, "\n\t\tDrive Id=%d\n", 0);
  });
  settings().log_file = path;
  TestView view;
  ASSERT_TRUE(view.attach());  // opens the continuous log file from the settings
  ASSERT_TRUE(view.log_file(LogSlot::Continuous).is_open());
  log_event(0x2004, "Lost cluster %u", 7u);
  view.detach();

  const std::string text = testing::read_file(path);
  ASSERT_EQ(text.rfind("Quorvan 1.0 Build 121027 log file. \n", 0), 0u) << "a new file starts with the product line";
  // 30 stars, the 20-character title and 41 stars make 91 characters, the same width as the
  // separator.
  const std::string drives = "\n\n" + std::string(30, '*') + " Drives Information " + std::string(41, '*') + "\n\n";
  const auto d = text.find(drives);
  ASSERT_NE(d, std::string::npos);
  const auto dump = text.find("\n\t\tDrive Id=0\n\n", d);
  ASSERT_EQ(dump, d + drives.size()) << "the drive dump follows the drives line";
  const std::string tail = kSeparator + "Severity\tType\tDate\tTime\tMessage\n";
  const auto h = text.find(tail, dump);
  ASSERT_NE(h, std::string::npos);
  const std::string line = text.substr(h + tail.size());
  // The date and time fields depend on the clock, so any text without tabs is accepted there.
  EXPECT_TRUE(std::regex_match(line, std::regex("Warning\tFAT\t[^\t\n]+\t[^\t\n]+\tLost cluster 7\n"))) << line;
}

TEST_F(LogViewTest, ReopeningTheSamePathAppendsAnotherHeaderAndAnotherPathClosesTheOld) {
  const auto first = (dir_ / "a.log").string(), second = (dir_ / "b.log").string();
  TestView view;
  ASSERT_TRUE(view.attach());
  ASSERT_TRUE(view.open_log_file(LogSlot::Continuous, first, false));
  log_event(2, "one");
  // Reopening the same path, even outside append mode, keeps the earlier lines and writes a
  // separator and a second header.
  ASSERT_TRUE(view.open_log_file(LogSlot::Continuous, first, false));  // same path: not truncated
  log_event(2, "two");
  std::string text = testing::read_file(first);
  EXPECT_NE(text.find("\tone\n"), std::string::npos);
  EXPECT_NE(text.find("\ttwo\n"), std::string::npos);
  EXPECT_NE(text.find("\tone\n" + kSeparator + "Quorvan 1.0 Build"), std::string::npos);
  size_t headers = 0;
  // Counts headers by their fixed ending, stepping one character past each match.
  for (size_t p = 0; (p = text.find(" log file. \n", p)) != std::string::npos; ++p) ++headers;
  EXPECT_EQ(headers, 2u);

  // Opening another path in the same slot closes the old file, so "three" goes only to the new
  // one.
  ASSERT_TRUE(view.open_log_file(LogSlot::Continuous, second, true));
  log_event(2, "three");
  EXPECT_EQ(testing::read_file(first).find("three"), std::string::npos);
  EXPECT_NE(testing::read_file(second).find("\tthree\n"), std::string::npos);

  // Not in append mode, a different path is truncated first.
  ASSERT_TRUE(view.open_log_file(LogSlot::Continuous, first, false));
  EXPECT_EQ(testing::read_file(first).find("\tone\n"), std::string::npos);
}

TEST_F(LogViewTest, AppendingToAFileThatHasTextStartsWithTheSeparator) {
  const auto path = dir_ / "old.log";
  testing::write_file(path, "earlier");
  TestView view;
  ASSERT_TRUE(view.attach());
  ASSERT_TRUE(view.open_log_file(LogSlot::Continuous, path.string(), true));
  // Existing text is kept, and the separator and header follow it directly.
  EXPECT_EQ(testing::read_file(path).rfind("earlier" + kSeparator + "Quorvan 1.0 Build 121027 log file. \n", 0), 0u);
}

TEST_F(LogViewTest, RawRecordsGoToTheirSlotOnly) {
  const auto cont = (dir_ / "c.log").string(), saved = (dir_ / "s.log").string();
  TestView view;
  ASSERT_TRUE(view.attach());
  ASSERT_TRUE(view.open_log_file(LogSlot::Continuous, cont, false));
  ASSERT_TRUE(view.open_log_file(LogSlot::Saved, saved, false));
  log_event(0x20000002, "to continuous");
  log_event(0x30000002, "to saved");
  // Raw records go only to their slot's file and never become view rows.
  EXPECT_TRUE(view.rows.empty());
  EXPECT_NE(testing::read_file(cont).find("to continuous\n"), std::string::npos);
  EXPECT_EQ(testing::read_file(cont).find("to saved"), std::string::npos);
  EXPECT_NE(testing::read_file(saved).find("to saved\n"), std::string::npos);
  view.close_log_file(LogSlot::Saved);
  log_event(0x30000002, "nowhere");
  // A raw record for the closed Saved slot produces one message, id 40290, and no file write.
  EXPECT_EQ(view.messages, std::vector<uint32_t>{40290});  // the slot is closed
}

TEST_F(LogViewTest, FailuresCloseTheSlotAndTellTheUser) {
  TestView view;
  ASSERT_TRUE(view.attach());
  // Opening fails when the folder does not exist.
  EXPECT_FALSE(view.open_log_file(LogSlot::Continuous, (dir_ / "no/folder/x.log").string(), true));
  // /dev/full opens but every write fails: the header fails, so the open does.
  EXPECT_FALSE(view.open_log_file(LogSlot::Continuous, "/dev/full", true));
  EXPECT_FALSE(view.log_file(LogSlot::Continuous).is_open());
  // Each failed open reports message 40291 once.
  EXPECT_EQ(view.messages, (std::vector<uint32_t>{40291, 40291}));

  // A bare LogFile opens /dev/full, but its first failed write closes it.
  LogFile file;
  ASSERT_TRUE(file.open("/dev/full", true));
  EXPECT_FALSE(file.write("x"));
  EXPECT_FALSE(file.is_open());
}

TEST_F(LogViewTest, ErrorWithTheMessageBoxBit) {
  TestView view;
  ASSERT_TRUE(view.attach());
  // Only the error severity with the message-box bit raises a box, so the warning with the same
  // bit does not.
  view.add_record(0x10000008, "boom");
  view.add_record(0x10000004, "not an error");
  EXPECT_EQ(view.boxes, std::vector<std::string>{"boom"});
}

TEST_F(LogViewTest, DebugTracesOnlyInDebugMode) {
  TestView view;
  ASSERT_TRUE(view.attach());
  // Outside debug mode debug_trace shows nothing. In debug mode the row has the "Debug Mode" type
  // and, for flags 0x2, the Information severity.
  debug_trace(0x2, "Sorting child folders");
  EXPECT_TRUE(view.rows.empty());
  set_run_mode_flags(kRunModeDebug);
  debug_trace(0x2, "Recover process step %d", 0);
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_EQ(view.rows[0].text, "Recover process step 0");
  EXPECT_EQ(view.rows[0].type, "Debug Mode");
  EXPECT_EQ(view.rows[0].severity, Severity::Information);
}

}  // namespace
}  // namespace quorvan
