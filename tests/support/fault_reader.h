// Fault-injecting readers for tests.
//
// `FaultSectorDevice` is a sector device (storage/sector_reader.h) over bytes in memory whose chosen
// sectors fail a chosen number of times (or for ever), with an I/O error or as a quiet short transfer.
// It records every device call (reads, writes, resets), whether each read's target was all zeros on
// entry and where it pointed, so tests can check the retry, reset, zero-fill and direct-transfer rules.
//
// `FaultyReader` wraps any reader and fails chosen reads: the Nth read (once, or from then on) or every
// read touching a byte range (a number of times, or for ever); a failure returns nothing or a short
// count, with error 30.
//
// Thread rules: both are safe to share between threads like every reader; the fault plan and the
// recorded calls are guarded by the reader's transfer lock (read them when no transfer runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/drive.h"
#include "storage/reader.h"
#include "storage/sector_reader.h"

namespace quorvan::testing {

enum class FaultMode {
  IoError,  // the transfer ends at the faulty sector with an I/O error
  Short,    // the transfer ends at the faulty sector without an error code
};

struct SectorFault {
  int64_t sector = 0;
  int failures = -1;  // reads that fail before the sector reads well; -1: fails for ever
  FaultMode mode = FaultMode::IoError;
};

struct DeviceCall {
  enum class Type { Read, Write, Reset } type = Type::Read;
  int64_t position = 0;
  uint32_t size = 0;
  const void* buffer = nullptr;
  bool target_was_zero = false;  // reads: every target byte was 0 on entry
};

class FaultSectorDevice : public SectorReader {
 public:
  // A device over `bytes` with the given record (normalized with a default sector size of 512).
  // `unknown_size`: size() answers -1.
  FaultSectorDevice(Drive* drive, std::vector<std::byte> bytes, const DriveControl& control,
                    bool writable = false, bool unknown_size = false);

  int64_t size() const override;

  void add_read_fault(const SectorFault& fault);
  void add_write_fault(const SectorFault& fault);
  // What reset() answers (true: "a reset was performed").
  void set_reset_result(bool performed);

  std::vector<DeviceCall> calls() const;
  void clear_calls();
  size_t count_calls(DeviceCall::Type type) const;
  std::vector<std::byte> bytes() const;

  bool reset() override;

 protected:
  uint32_t device_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t device_write(const void* buffer, int64_t position, uint32_t size) override;

 private:
  // The first faulty sector in [first, first + count) that fails now (consuming one failure of it).
  std::optional<std::pair<int64_t, FaultMode>> take_fault(std::vector<SectorFault>& faults, int64_t first,
                                                          int64_t count);

  mutable std::mutex state_mutex_;
  std::vector<std::byte> bytes_;
  bool unknown_size_;
  std::vector<SectorFault> read_faults_;
  std::vector<SectorFault> write_faults_;
  std::vector<DeviceCall> calls_;
  bool reset_result_ = false;
};

class FaultyReader : public Reader {
 public:
  // Wraps `inner`; the wrapper belongs to `drive` (may be null).
  FaultyReader(Drive* drive, Ref<Reader> inner);

  int64_t size() const override { return inner_->size(); }

  // The nth raw read (1-based) fails; with `from_then_on` every later one too. `short_count`: how many
  // bytes the failed read still delivers (0: none).
  void fail_nth_read(uint64_t nth, bool from_then_on = false, uint32_t short_count = 0);
  // Reads touching [begin, end) fail `times` times (-1: for ever); they deliver the bytes before `begin`.
  void fail_range(int64_t begin, int64_t end, int times = -1);
  uint64_t reads() const;

 protected:
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t raw_write(const void* buffer, int64_t position, uint32_t size) override;

 private:
  struct RangeFault {
    int64_t begin, end;
    int times;
  };
  Ref<Reader> inner_;
  uint64_t reads_ = 0;
  uint64_t nth_ = 0;
  bool from_then_on_ = false;
  uint32_t short_count_ = 0;
  std::vector<RangeFault> ranges_;
};

}  // namespace quorvan::testing
