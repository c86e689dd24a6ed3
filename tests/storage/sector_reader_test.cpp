/*
 * Checks that a sector reader turns arbitrary byte reads and writes into whole-sector device
 * transfers, and how it recovers from failing sectors. DriveControl normalization and its record
 * encoding are tested first. Each SectorReadTest and SectorWriteTest builds a Rig: a drive, a
 * patterned source and a FaultSectorDevice. The device records every Read, Write and Reset call
 * and injects per-sector faults. Tests then compare the returned bytes, the recorded call list,
 * damaged(), last_error() and the log text captured by LogCapture.
 */
#include "storage/sector_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/event_log.h"
#include "storage/drive.h"
#include "support/fault_reader.h"
#include "support/log_capture.h"

namespace quorvan {
namespace {

using testing::DeviceCall;
using testing::FaultMode;
using testing::FaultSectorDevice;
using testing::LogCapture;
using testing::SectorFault;

// Matches sector_log2 = 9, which control_with always sets, so kS-based offsets land on the sector
// edges the fake device checks.
constexpr uint32_t kS = 512;

// The i >> 9 term folds in the sector index, because 31 * 256 is a multiple of 256 and the product
// alone would repeat every 256 bytes. For example, offset 1 gives 31 in sector 0, but offset 513
// gives (15903 ^ 1) & 0xFF = 30. A copy from the wrong sector therefore fails memcmp.
std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(((i * 31) ^ (i >> 9)) & 0xFF);
  return v;
}

// A buffer aligned to 4096 with room for an offset.
struct AlignedBuffer {
  // The extra 4096 bytes leave room for a buffer_offset of up to 4096 and for the guard byte just
  // past the data. The 0xAA fill is what tests later look for to tell untouched bytes from written
  // or zeroed ones.
  explicit AlignedBuffer(size_t n) : size(n + 4096) {
    data = static_cast<std::byte*>(::operator new[](size, std::align_val_t{4096}));
    std::memset(data, 0xAA, size);
  }
  // Must pass the same alignment as the aligned operator new[] above, or the deallocation does not
  // match the allocation.
  ~AlignedBuffer() { ::operator delete[](data, std::align_val_t{4096}); }
  // Copying would give two objects the same raw pointer and free it twice.
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  std::byte* data;
  size_t size;
};

// Defaults are 2^16 = 64 KiB transfers and 512-byte alignment. An attempts value of 0 means no
// retries and no resets, as the failure tests assert.
DriveControl control_with(uint32_t attempts, uint32_t max_transfer_log2 = 16, uint32_t alignment_log2 = 9) {
  DriveControl c;
  c.attempts = attempts;
  c.max_transfer_log2 = max_transfer_log2;
  c.alignment_log2 = alignment_log2;
  c.sector_log2 = 9;
  return c;
}

// Members are initialized in declaration order, and the device takes both drive.get() and source,
// so drive and source must stay declared before device.
struct Rig {
  explicit Rig(size_t bytes, const DriveControl& control, bool writable = false, bool unknown_size = false)
      : drive(make_ref<Drive>(0u, ReaderFactory{}, 0u, std::string_view("fault disk"))),
        source(pattern(bytes)),
        device(make_ref<FaultSectorDevice>(drive.get(), source, control, writable, unknown_size)) {}
  Ref<Drive> drive;
  std::vector<std::byte> source;
  Ref<FaultSectorDevice> device;
};

// Returns true for n == 0.
bool all_zero(const std::byte* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != std::byte{0}) return false;
  return true;
}

TEST(DriveControlTest, RoundingAndClamping) {
  struct Case {
    DriveControl in;
    uint32_t default_sector;
    DriveControl out;
  } cases[] = {
      // t, u, a, s, R
      {{16, 18, 9, 9, 2}, 512, {16, 18, 9, 9, 2}},
      {{5, 18, 0, 9, 0}, 512, {9, 18, 1, 9, 0}},        // t raised to s; a = 0 becomes 1
      {{16, 12, 20, 9, 0}, 512, {16, 18, 12, 9, 0}},    // u below t becomes 18; a capped at 12
      {{20, 19, 3, 9, 0}, 512, {18, 18, 3, 9, 0}},      // u above 18 becomes 18, t lowered to it
      {{16, 18, 9, 8, 0}, 2048, {16, 18, 9, 11, 0}},    // s below 512: the default
      {{16, 18, 9, 17, 0}, 512, {16, 18, 9, 9, 0}},     // s above 65536: the default
      {{9, 10, 9, 16, 0}, 512, {16, 18, 9, 16, 0}},     // t raised to s = 16, then u below t
      {{16, 18, 9, 40, 0}, 100, {16, 18, 9, 9, 0}},     // unusable default: 512
  };
  // normalized() is compared as a whole struct, so the last field must also come through unchanged
  // (2 stays 2 in the first case).
  for (const auto& c : cases) EXPECT_EQ(c.in.normalized(c.default_sector), c.out);

  // from_bytes turns byte counts into log2 values. In the second case, 520 rounds up to 1024 (s =
  // 10), 100000 rounds down to 65536 (t = 16) and 3 rounds up to 4 (a = 2). A largest value of 0
  // gives u = 18, and the fifth argument, 1, becomes R.
  struct BytesCase {
    uint32_t sector, max_transfer, largest, alignment, default_sector;
    DriveControl out;
  } bytes_cases[] = {
      {512, 65536, 131072, 512, 512, {16, 17, 9, 9, 1}},
      {520, 100000, 0, 3, 512, {16, 18, 2, 10, 1}},  // sector rounded up, transfer down, alignment up
      {0, 0, 0, 0, 2048, {16, 18, 1, 11, 1}},        // unknown sector size: the kind's default
      {4096, 1024, 1u << 20, 4096, 512, {12, 18, 12, 12, 1}},
  };
  for (const auto& c : bytes_cases)
    EXPECT_EQ(DriveControl::from_bytes(c.sector, c.max_transfer, c.largest, c.alignment, 1, c.default_sector), c.out);

  // Kinds 2 and 4 default to 2048-byte sectors; the other kinds tested, including 0xFFFF, fall
  // back to 512.
  EXPECT_EQ(default_sector_size_for_kind(2), 2048u);
  EXPECT_EQ(default_sector_size_for_kind(4), 2048u);
  EXPECT_EQ(default_sector_size_for_kind(0), 512u);
  EXPECT_EQ(default_sector_size_for_kind(0xFFFF), 512u);
}

TEST(DriveControlTest, RecordEncoding) {
  const DriveControl c{16, 18, 9, 11, 3};
  const auto bytes = c.encode();
  EXPECT_EQ(bytes[0], std::byte{16});
  // Byte 0 holds t, byte 12 holds s and byte 16 holds R. The record must be at least 20 bytes,
  // since a 19-byte prefix fails to decode.
  EXPECT_EQ(bytes[12], std::byte{11});
  EXPECT_EQ(bytes[16], std::byte{3});
  EXPECT_EQ(DriveControl::decode(bytes), c);
  EXPECT_FALSE(DriveControl::decode(std::span(bytes).first(19)));
  // With s = 11 (2048-byte sectors) the bounce buffer is 4096 bytes; with s = 14 it equals the
  // 16384-byte sector.
  EXPECT_EQ(c.bounce_size(), 4096u);
  EXPECT_EQ((DriveControl{16, 18, 9, 14, 0}).bounce_size(), 16384u);
}

TEST(SectorReadTest, ReadsAnyRangeThroughWholeSectorTransfers) {
  // Every device call must be whole sectors at sector positions (the fake refuses anything else), and
  // the bytes must come back whatever the position, length and buffer alignment.
  struct Case {
    int64_t position;
    uint32_t size;
    size_t buffer_offset;
  } cases[] = {
      {0, 512, 0},     {0, 1536, 0},   {100, 1000, 0},  {511, 2, 0},     {512, 511, 0},   {1000, 6000, 0},
      {0, 8192, 1},    {3, 9000, 7},   {4096, 4096, 4}, {0, 20480, 0},   {1, 20478, 3},   {20000, 480, 0},
      {0, 300, 0},     {0, 70000, 0},  {77, 70000, 512},
  };
  // 80000 bytes covers the farthest case end, 77 + 70000, so no case hits the end of the device.
  // With attempts 0 and no faults, every byte must come back.
  Rig rig(80000, control_with(0, 12));  // 4 KiB transfers, so long reads take several chunks
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.position << "+" << c.size << " @" << c.buffer_offset);
    // The guard byte at buffer_offset + size stays inside the allocation, because every offset
    // used is at most 512.
    AlignedBuffer buf(c.size);
    const uint32_t n = rig.device->read(buf.data + c.buffer_offset, c.position, c.size);
    ASSERT_EQ(n, c.size);
    EXPECT_EQ(std::memcmp(buf.data + c.buffer_offset, rig.source.data() + c.position, c.size), 0);
    EXPECT_EQ(buf.data[c.buffer_offset + c.size], std::byte{0xAA});  // nothing written past the end
  }
  // Without faults, no read may mark the device damaged or leave an error behind.
  EXPECT_FALSE(rig.device->damaged());
  EXPECT_EQ(rig.device->last_error(), 0u);
}

TEST(SectorReadTest, AlignedWholeSectorsGoStraightIntoTheCallersBuffer) {
  Rig rig(64 * 1024, control_with(0, 12));
  AlignedBuffer buf(16384);
  // The 4096-aligned buffer meets the 512-byte alignment, and position 4096 and length 16384 are
  // whole sectors. So 16384 / 4096 = 4 transfers go straight to buf.data + 4096 * i.
  ASSERT_EQ(rig.device->read(buf.data, 4096, 16384), 16384u);
  const auto calls = rig.device->calls();
  ASSERT_EQ(calls.size(), 4u);  // four chunks of the maximum transfer, no bounce
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].buffer, buf.data + 4096 * i);
    EXPECT_EQ(calls[i].position, static_cast<int64_t>(4096 + 4096 * i));
    EXPECT_EQ(calls[i].size, 4096u);
  }
  // A buffer that is not aligned to the record's alignment goes through the bounce buffer, at most one
  // bounce buffer (4 KiB here) per transfer.
  rig.device->clear_calls();
  // buf.data + 8 is only 8-byte aligned, short of 512, so every device call must target memory
  // outside buf.
  ASSERT_EQ(rig.device->read(buf.data + 8, 0, 8192), 8192u);
  for (const auto& call : rig.device->calls()) {
    EXPECT_TRUE(call.buffer < buf.data || call.buffer >= buf.data + buf.size);
    EXPECT_LE(call.size, 4096u);
  }
  // With an alignment of 2^1 the same buffer is good enough for a direct transfer.
  auto record = control_with(0, 12, 1).encode();
  ASSERT_TRUE(rig.device->update_item(16, kind::kBase, record.data(), record.size()));
  rig.device->clear_calls();
  ASSERT_EQ(rig.device->read(buf.data + 8, 0, 4096), 4096u);
  ASSERT_EQ(rig.device->calls().size(), 1u);
  EXPECT_EQ(rig.device->calls()[0].buffer, buf.data + 8);
}

TEST(SectorReadTest, UnreadableMiddleSectorIsRetriedWithResetsThenZeroed) {
  LogCapture log(0x208);
  Rig rig(3 * kS, control_with(2));
  // A fault count of -1 never runs out, so sector 1 fails on every try.
  rig.device->add_read_fault({1, -1, FaultMode::IoError});
  AlignedBuffer buf(3 * kS);

  // The call still returns all 1536 bytes: the unreadable sector is zeroed instead of shortening
  // the result.
  ASSERT_EQ(rig.device->read(buf.data, 0, 3 * kS), 3 * kS);  // full length
  EXPECT_EQ(std::memcmp(buf.data, rig.source.data(), kS), 0);
  EXPECT_TRUE(all_zero(buf.data + kS, kS));
  EXPECT_EQ(std::memcmp(buf.data + 2 * kS, rig.source.data() + 2 * kS, kS), 0);
  EXPECT_TRUE(rig.device->damaged());

  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, 0x208u);
  EXPECT_EQ(records[0].text, "Read disk fault disk at position 512 failed after 2 attempts. Input/output error (30).");

  // The chunk read, then each later read preceded by a reset: two tries of sector 1, one of sector 2.
  const auto calls = rig.device->calls();
  // 1 chunk read + 2 × (reset + read of sector 1) + (reset + read of sector 2) = 7 calls. Sector 2
  // is read on its own after the failure, not in a new chunk.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].type, DeviceCall::Type::Read);
  EXPECT_EQ(calls[0].size, 3 * kS);
  for (size_t i = 1; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].type, DeviceCall::Type::Reset) << i;
    EXPECT_EQ(calls[i + 1].type, DeviceCall::Type::Read) << i;
    EXPECT_EQ(calls[i + 1].size, kS);
  }
  EXPECT_EQ(calls[2].position, kS);
  EXPECT_EQ(calls[4].position, kS);
  EXPECT_EQ(calls[6].position, 2 * kS);
}

// The device holds 4 sectors but only 3 are read, so a short transfer here is a fault, not the end
// of the device. In every case the device ends up damaged, even when the retry succeeds.
TEST(SectorReadTest, FailureOutcomesByAttemptsAndFaultKind) {
  struct Case {
    const char* what;
    uint32_t attempts;
    SectorFault fault;
    bool sector1_zero, sector2_zero;
    size_t messages;
    const char* message_part;
  } cases[] = {
      {"transient, retried", 2, {1, 1, FaultMode::IoError}, false, false, 0, ""},
      {"fails the chunk read and both tries", 2, {1, 3, FaultMode::IoError}, true, false, 1, "position 512 failed after 2 attempts"},
      {"quiet short read, retried", 1, {1, 1, FaultMode::Short}, false, false, 0, ""},
      {"no retries: rest of the chunk zeroed", 0, {1, 1, FaultMode::IoError}, true, true, 1,
       "Read disk fault disk at position 0 failed. Input/output error (30)."},
      {"no retries, short", 0, {2, -1, FaultMode::Short}, false, true, 1,
       "Read disk fault disk at position 0 failed. Input/output error (30)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(0x208);
    Rig rig(4 * kS, control_with(c.attempts));
    rig.device->add_read_fault(c.fault);
    AlignedBuffer buf(3 * kS);
    ASSERT_EQ(rig.device->read(buf.data, 0, 3 * kS), 3 * kS);
    EXPECT_EQ(std::memcmp(buf.data, rig.source.data(), kS), 0);
    EXPECT_EQ(all_zero(buf.data + kS, kS), c.sector1_zero);
    EXPECT_EQ(all_zero(buf.data + 2 * kS, kS), c.sector2_zero);
    if (!c.sector1_zero) {
      EXPECT_EQ(std::memcmp(buf.data + kS, rig.source.data() + kS, kS), 0);
    }
    if (!c.sector2_zero) {
      EXPECT_EQ(std::memcmp(buf.data + 2 * kS, rig.source.data() + 2 * kS, kS), 0);
    }
    ASSERT_EQ(log.records().size(), c.messages);
    if (c.messages != 0) {
      EXPECT_EQ(log.count(c.message_part), 1u) << log.records()[0].text;
    }
    if (c.attempts == 0) {
      EXPECT_EQ(rig.device->count_calls(DeviceCall::Type::Reset), 0u);
    }
    EXPECT_TRUE(rig.device->damaged());
  }
}

// Once the device is damaged, the reader zeroes each target before the device call.
// target_was_zero records what device_read found in the buffer on entry.
TEST(SectorReadTest, EveryReadAfterTheFirstShortOneZeroesItsTarget) {
  Rig rig(16 * kS, control_with(1));
  rig.device->add_read_fault({2, 1, FaultMode::Short});
  AlignedBuffer buf(4 * kS);

  // Sectors 8 and 9 lie outside the fault at sector 2, so this read finds the device healthy and
  // the 0xAA target untouched.
  ASSERT_EQ(rig.device->read(buf.data, 8 * kS, 2 * kS), 2 * kS);  // before any damage
  EXPECT_FALSE(rig.device->calls().back().target_was_zero);
  EXPECT_FALSE(rig.device->damaged());

  // The single short read of sector 2 is enough to set damaged(), even though the retry returns
  // the right data.
  ASSERT_EQ(rig.device->read(buf.data, 0, 4 * kS), 4 * kS);  // the short read (retried with success)
  EXPECT_TRUE(rig.device->damaged());
  EXPECT_EQ(std::memcmp(buf.data, rig.source.data(), 4 * kS), 0);

  // Refilling with 0xAA means any call that sees a zero target proves the reader cleared it.
  std::memset(buf.data, 0xAA, buf.size);
  rig.device->clear_calls();
  ASSERT_EQ(rig.device->read(buf.data, 8 * kS, 4 * kS), 4 * kS);
  ASSERT_EQ(rig.device->read(buf.data + 1, 100, 700), 700u);  // bounce transfers too
  const auto calls = rig.device->calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_TRUE(call.target_was_zero);
  EXPECT_EQ(std::memcmp(buf.data + 1, rig.source.data() + 100, 700), 0);
}

TEST(SectorReadTest, BadSectorUnderAnUnalignedHeadIsRecoveredToo) {
  LogCapture log(0x208);
  Rig rig(4 * kS, control_with(2));
  rig.device->add_read_fault({1, -1, FaultMode::IoError});
  std::vector<std::byte> buf(1000, std::byte{0xAA});
  // 600 ... 1599: the tail of bad sector 1, then good sector 2, then the head of sector 3.
  ASSERT_EQ(rig.device->read(buf.data(), 600, 1000), 1000u);
  EXPECT_TRUE(all_zero(buf.data(), 424));
  EXPECT_EQ(std::memcmp(buf.data() + 424, rig.source.data() + 1024, 576), 0);
  EXPECT_EQ(log.count("position 512 failed after 2 attempts"), 1u);
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(SectorReadTest, EndOfDeviceIsNotAFailure) {
  LogCapture log(0x208);
  {  // a size that is not a whole number of sectors: the last sector comes back short
    Rig rig(1000, control_with(2));
    std::vector<std::byte> buf(1000);
    // The last sector holds only 488 of its 512 bytes. The device returns that short count with no
    // error, and the reader takes it as the end.
    EXPECT_EQ(rig.device->read(buf.data(), 0, 1000), 1000u);
    EXPECT_EQ(buf, rig.source);
    // 900 + 500 runs past the 1000-byte size, so only 100 bytes come back. A read starting at the
    // size returns 0.
    EXPECT_EQ(rig.device->read(buf.data(), 900, 500), 100u);  // cut at the size
    EXPECT_EQ(rig.device->read(buf.data(), 1000, 10), 0u);
    EXPECT_FALSE(rig.device->damaged());
  }
  {  // unknown size: requests pass; a quiet short transfer is the end of the device
    // An unknown size makes size() return -1, so the reader cannot clip requests itself.
    Rig rig(2 * kS, control_with(2), false, true);
    AlignedBuffer buf(4 * kS);
    // 4 sectors are asked for but the device has 2, so the quiet short transfer ends the read at
    // 1024 without damage.
    EXPECT_EQ(rig.device->read(buf.data, 0, 4 * kS), 2 * kS);
    EXPECT_EQ(std::memcmp(buf.data, rig.source.data(), 2 * kS), 0);
    EXPECT_EQ(rig.device->read(buf.data, 1LL << 40, 100), 0u);
    EXPECT_EQ(rig.device->calls().back().position, 1LL << 40);  // passed to the device unchecked
    EXPECT_FALSE(rig.device->damaged());
  }
  // None of the end-of-device cases above may log anything.
  EXPECT_TRUE(log.records().empty());
  {  // unknown size with an I/O error inside: recovered as usual
    LogCapture errors(0x208);
    Rig rig(3 * kS, control_with(1), false, true);
    rig.device->add_read_fault({1, -1, FaultMode::IoError});
    AlignedBuffer buf(3 * kS);
    // Even with one attempt and an unknown size, the bad sector is zeroed and the full length
    // returned.
    EXPECT_EQ(rig.device->read(buf.data, 0, 3 * kS), 3 * kS);
    EXPECT_TRUE(all_zero(buf.data + kS, kS));
    EXPECT_EQ(errors.records().size(), 1u);
  }
}

TEST(SectorWriteTest, WritesPatchPartialSectorsAndReportFailures) {
  {
    Rig rig(8 * kS, control_with(0), true);
    std::vector<std::byte> expected = rig.source;
    std::vector<std::byte> data(1500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(0x5A ^ i);
    // A source pointer at odd offset 1, position 300 and length 1499 are all off sector
    // boundaries. The bytes around 300..1798 must keep the device's old contents, as the
    // comparison with expected checks.
    ASSERT_EQ(rig.device->write(data.data() + 1, 300, 1499), 1499u);  // misaligned everything
    std::memcpy(expected.data() + 300, data.data() + 1, 1499);
    EXPECT_EQ(rig.device->bytes(), expected);
    AlignedBuffer aligned(2 * kS);
    std::memcpy(aligned.data, data.data(), 2 * kS);
    rig.device->clear_calls();
    // An aligned buffer with whole-sector position and size is written in a single call straight
    // from the caller's memory.
    ASSERT_EQ(rig.device->write(aligned.data, 4 * kS, 2 * kS), 2 * kS);
    ASSERT_EQ(rig.device->calls().size(), 1u);  // straight from the caller's buffer
    EXPECT_EQ(rig.device->calls()[0].buffer, aligned.data);
  }
  struct Case {
    uint32_t attempts;
    int failures;
    uint32_t written;
    const char* message;
  } cases[] = {
      {0, 1, kS, "Write disk fault disk at position 0 failed. Input/output error (29)."},
      {2, -1, kS, "Write disk fault disk at position 512 failed after 2 attempts. Input/output error (29)."},
      {2, 1, 3 * kS, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    LogCapture log(0x208);
    Rig rig(4 * kS, control_with(c.attempts), true);
    rig.device->add_write_fault({1, c.failures, FaultMode::IoError});
    AlignedBuffer data(3 * kS);
    EXPECT_EQ(rig.device->write(data.data, 0, 3 * kS), c.written);
    if (c.message != nullptr) {
      ASSERT_EQ(log.records().size(), 1u);
      EXPECT_EQ(log.records()[0].text, c.message);
    } else {
      EXPECT_TRUE(log.records().empty());
    }
    // Two resets happen whenever attempts is 2, whether the retry of sector 1 succeeds or keeps
    // failing; without retries there are none.
    EXPECT_EQ(rig.device->count_calls(DeviceCall::Type::Reset), c.attempts == 0 ? 0u : 2u);
  }
}

}  // namespace
}  // namespace quorvan
