#include "core/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace quorvan {
namespace {

struct Received {
  uint32_t flags;
  std::string text;
};

// Adds a sink for the life of the object.
class SinkGuard {
 public:
  explicit SinkGuard(uint32_t mask) {
    index = EventLog::instance().add_sink(mask, [this](uint32_t f, std::string_view t) { got.push_back({f, std::string(t)}); });
  }
  ~SinkGuard() { EventLog::instance().remove_sink(index); }
  int index;
  std::vector<Received> got;
};

TEST(EventLogTest, AcceptanceRule) {
  struct Case {
    uint32_t mask, flags;
    bool accepted;
  } cases[] = {
      {0x0, 0x0, true},            // no severity and no type: every sink takes it
      {0x0, 0x8, false},           // severity not in the mask
      {0x8, 0x208, false},         // severity in, type not
      {0x208, 0x208, true},
      {0x200, 0x200, true},        // no severity bits: only the type is tested
      {0x8, 0x8, true},            // below 0x100: no type test
      {0x2, 0x20000002, false},    // raw routing bits count as type bits
      {0x20000002, 0x20000002, true},
      {0x4, 0x110, false},         // the reset-trace bit is in the low byte
      {0x10 | 0x100, 0x110, true},
      {0xFFFFFFFF, 0x30000002, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EventLog::accepts(c.mask, c.flags), c.accepted) << std::hex << c.mask << " " << c.flags;
}

TEST(EventLogTest, DeliversFormattedTextToAcceptingSinksOnly) {
  SinkGuard all(0xFFFFFFFF), errors_of_disk(0x208), warnings(0x4 | 0xFFFFFF00);
  EventLog::instance().post(0x208, "Read disk %s at position %llu failed.", "img", 512ULL);
  EventLog::instance().post(0, "plain");
  EventLog::instance().post(0x2004, "w");
  EventLog::instance().post(0x10, nullptr);  // no format: nothing happens
  ASSERT_EQ(all.got.size(), 3u);
  EXPECT_EQ(all.got[0].text, "Read disk img at position 512 failed.");
  EXPECT_EQ(all.got[1].flags, 0u);
  ASSERT_EQ(errors_of_disk.got.size(), 2u);  // the 0x208 record and the flags-0 record
  ASSERT_EQ(warnings.got.size(), 2u);
  EXPECT_EQ(warnings.got[1].text, "w");
}

TEST(EventLogTest, TextIsCutAt4096Utf16Units) {
  SinkGuard sink(0xFFFFFFFF);
  const std::string ascii(5000, 'a');
  EventLog::instance().post(2, "%s", ascii.c_str());
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xF0\x9F\x98\x80";  // each takes two UTF-16 units
  EventLog::instance().post(2, "x%s", wide.c_str());
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0].text.size(), 4096u);
  EXPECT_EQ(utf16_length(sink.got[1].text), 4095u);  // 1 + 2047 pairs; the next pair would not fit
  EXPECT_EQ(sink.got[1].text.size(), 1u + 2047u * 4u);
}

TEST(EventLogTest, SlotsAreReusedAndTheLastSlotShrinksTheArray) {
  auto& log = EventLog::instance();
  const size_t base = log.slot_count();
  auto noop = [](uint32_t, std::string_view) {};
  EXPECT_EQ(log.add_sink(1, nullptr), -1);
  const int a = log.add_sink(1, noop), b = log.add_sink(1, noop), c = log.add_sink(1, noop);
  EXPECT_EQ(log.slot_count(), base + 3);
  EXPECT_TRUE(log.remove_sink(b));
  EXPECT_FALSE(log.remove_sink(b));
  EXPECT_EQ(log.slot_count(), base + 3);  // a middle slot only empties
  EXPECT_EQ(log.add_sink(1, noop), b);    // and is reused first
  EXPECT_TRUE(log.remove_sink(c));
  EXPECT_EQ(log.slot_count(), base + 2);  // the last slot shrinks the array
  EXPECT_TRUE(log.remove_sink(b));
  EXPECT_TRUE(log.remove_sink(a));
  EXPECT_FALSE(log.remove_sink(-1));
}

TEST(EventLogTest, SinkMayPostAndRemoveItselfWhileRunning) {
  auto& log = EventLog::instance();
  std::vector<std::string> seen;
  int self = -1;
  self = log.add_sink(0xFFFFFFFF, [&](uint32_t, std::string_view t) {
    seen.emplace_back(t);
    if (t == "first") log.post(2, "second");
    if (t == "second") log.remove_sink(self);
  });
  log.post(2, "first");
  log.post(2, "third");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(EventLogTest, SeverityAndTypeDisplay) {
  struct Case {
    uint32_t flags;
    const char* severity;
    const char* type;
  } cases[] = {
      {0x0, "Debug", ""},           {0x208, "Error", "Disk"},        {0x0C, "Error", ""},
      {0x0E, "Information", ""},    {0x03, "Success", ""},           {0x110, "Debug", "Debug Mode"},
      {0x8004, "Warning", "Recover"}, {0x8000 | 0x2000, "Debug", "Recover"},  // Recover comes before FAT
      {0x2000 | 0x200, "Debug", "Disk"}, {0x20004, "Warning", "Windows"}, {0x40000, "Debug", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(severity_text(severity_of(c.flags)), c.severity) << std::hex << c.flags;
    EXPECT_EQ(type_text(c.flags), c.type) << std::hex << c.flags;
  }
  EXPECT_EQ(severity_icon(Severity::Error), 0);
  EXPECT_EQ(severity_icon(Severity::Debug), 4);
}

}  // namespace
}  // namespace quorvan
