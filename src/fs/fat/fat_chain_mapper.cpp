/*
 * Builds the data stream of a file or folder from its FAT chain. `walk` asks the `FatTable` for
 * one run of consecutive clusters at a time and turns each into drive extents through
 * `append_clusters`. It keeps the runs in a `RunSet` so an overlapping run ends the walk, fills a
 * shortfall from following free clusters, classifies the end and posts messages. `map` wraps the
 * extents in an `ExtentReader`.
 */
#include "fs/fat/fat_chain_mapper.h"

#include <map>

#include "core/event_log.h"
#include "core/messages.h"
#include "storage/drive.h"
#include "storage/extent_reader.h"

namespace quorvan::fat {

namespace {

constexpr uint32_t kWarning = logflag::kFat | logflag::kWarning;  // 0x2004
constexpr uint32_t kError = logflag::kFat | logflag::kError;      // 0x2008

// The collected runs as [start, end) intervals, for the overlap test in O(log n).
class RunSet {
 public:
  // Stored runs never overlap, so two neighbours suffice: the first run starting after `start` and
  // the one at or before it. With [10, 20) stored, [15, 18) finds no later run and 20 > 15 on the
  // earlier.
  bool overlaps(uint32_t start, uint32_t end) const {
    auto it = runs_.upper_bound(start);  // first run starting after `start`
    if (it != runs_.end() && it->first < end) return true;
    if (it != runs_.begin() && std::prev(it)->second > start) return true;
    return false;
  }
  void add(uint32_t start, uint32_t end) { runs_.emplace(start, end); }

 private:
  std::map<uint32_t, uint32_t> runs_;
};

}  // namespace

FatChainMapper::FatChainMapper(Ref<Reader> drive_reader, uint32_t cluster_size, int64_t cluster0_offset,
                               FatTable* table)
    : drive_reader_(std::move(drive_reader)),
      cluster_size_(cluster_size),
      cluster0_offset_(cluster0_offset),
      table_(table) {}

bool FatChainMapper::append_clusters(ExtentMap& map, uint32_t start, uint32_t count) const {
  int64_t position = 0;
  int64_t length = 0;
  // Cluster n lies n cluster sizes past cluster 0's offset; an overflow or a negative position
  // rejects the run.
  if (__builtin_mul_overflow(static_cast<int64_t>(start), static_cast<int64_t>(cluster_size_), &position) ||
      __builtin_add_overflow(position, cluster0_offset_, &position) || position < 0 ||
      __builtin_mul_overflow(static_cast<int64_t>(count), static_cast<int64_t>(cluster_size_), &length))
    return false;
  if (!map.empty()) {
    const Extent& last = map[map.size() - 1];
    // A run starting where the last extent ends widens that extent instead of adding one.
    if (last.position + last.stored_length == position) {
      Extent merged = last;
      merged.stored_length += length;
      merged.logical_length += length;
      return map.replace(map.size() - 1, merged);
    }
  }
  return map.append_plain(position, length);
}

ChainResult FatChainMapper::walk(uint32_t first, uint32_t size, bool log, int64_t file_id) {
  // Every message about one file names it.
  const auto post = [file_id](uint32_t flags, const std::string& text) {
    if (file_id >= 0)
      log_event(flags, "%s", format_message(msg::m47394, static_cast<int>(file_id), text.c_str()).c_str());
    else
      log_event(flags, "%s", text.c_str());
  };
  ChainResult r;
  RunSet runs;
  uint32_t a = first;
  uint32_t last_run_end = 0;
  bool overlap = false;
  bool unmappable = false;
  for (;;) {
    const FatTable::Run run = table_->run(a);
    // A zero-length run ends the walk; `a` then holds the value that did so.
    if (run.length == 0) break;
    const uint32_t end = a + run.length;
    // Tested before appending, so a repeated run is left out of the map.
    if (runs.overlaps(a, end)) {
      overlap = true;
      break;
    }
    if (!append_clusters(r.map, a, run.length)) {
      unmappable = true;
      break;
    }
    runs.add(a, end);
    r.parsed += run.length;
    last_run_end = end;
    a = run.value;
  }
  r.last_value = a;

  // In 32 bits on purpose: the folder size 0xFFFFFFFF wraps to "no clusters needed".
  const uint32_t needed = cluster_size_ == 0 ? 0 : static_cast<uint32_t>(size + cluster_size_ - 1) / cluster_size_;
  uint32_t missing = needed > r.parsed ? needed - r.parsed : 0;

  bool continued = false;
  // Only when the chain ended on a free value after at least one cluster and clusters are still
  // missing.
  if (!overlap && !unmappable && a == 0 && r.parsed > 0 && missing > 0) {
    // Deleted-file continuation: take the free clusters that follow, skipping used ones.
    continued = true;
    const uint32_t count = table_->entry_count();
    uint32_t run_start = 0;
    uint32_t run_length = 0;
    for (uint32_t c = last_run_end; c < count && missing > 0; ++c) {
      const FatTable::Run run = table_->run(c);
      // A free cluster reads as one run of value 0; free ones grow a pending run, and a used one
      // flushes it and is skipped.
      if (run.value == 0 && run.length == 1) {
        if (run_length == 0) run_start = c;
        ++run_length;
        --missing;
      } else if (run_length > 0) {
        if (!append_clusters(r.map, run_start, run_length)) break;
        run_length = 0;
      }
    }
    // Flushes the pending run when the scan ends on free clusters or when `missing` reaches 0.
    if (run_length > 0) append_clusters(r.map, run_start, run_length);
  }
  r.missing = missing;

  if (missing > 0 && log)
    post(kWarning, format_message(msg::m47386, static_cast<int>(needed - missing), static_cast<int>(missing)));

  // A loop or continuation outranks the stopping value, and 0 with no cluster parsed falls through
  // to Invalid.
  if (overlap) {
    r.end = ChainEnd::Loop;
  } else if (continued) {
    r.end = ChainEnd::Continued;
  } else if (a >= kFatEndOfChain) {
    r.end = ChainEnd::EndOfChain;
  } else if (a == kFatBad) {
    r.end = ChainEnd::Bad;
  } else if (a >= kFatReservedFirst) {
    r.end = ChainEnd::Reserved;
  } else if (a == 0 && r.parsed > 0) {
    r.end = ChainEnd::Free;
  } else {
    r.end = ChainEnd::Invalid;
  }
  if (log) {
    switch (r.end) {
      case ChainEnd::Loop: post(kWarning, std::string(message(msg::m47390))); break;
      case ChainEnd::Bad: post(kWarning, std::string(message(msg::m47387))); break;
      case ChainEnd::Reserved: post(kWarning, std::string(message(msg::m47388))); break;
      case ChainEnd::Invalid: post(kWarning, format_message(msg::m47389, a)); break;
      // A free cluster after the whole chain was found (a deleted file whose clusters all follow its
      // first one): the file is complete, nothing was shrunk.
      case ChainEnd::Free:
      default: break;
    }
  }
  // An empty map is reported as an error and makes `map` return null.
  r.empty = r.map.empty();
  if (r.empty && log) post(kError, std::string(message(msg::m47391)));
  return r;
}

Ref<Reader> FatChainMapper::map(uint32_t first, uint32_t size, bool writable, bool log, int64_t file_id) {
  // Cluster 0 with size 0 is an empty file: an empty reader, no walk.
  if (first == 0 && size == 0)
    return ExtentReader::create(drive_reader_->drive_ptr(), writable, drive_reader_, ExtentMap{}, 0);
  ChainResult r = walk(first, size, log, file_id);
  if (r.empty) return nullptr;
  return ExtentReader::create(drive_reader_->drive_ptr(), writable, drive_reader_, std::move(r.map), size);
}

}  // namespace quorvan::fat
