// `FatChainMapper`: turns a first cluster and a size into the stream of a file's or folder's data,
// following the cluster chain through the `FatTable`.
//
// The chain is collected as runs of consecutive clusters (`FatTable::run`), each becoming one extent
// of an `ExtentMap`; adjacent runs merge into one extent. The walk stops at the end of the chain, at a
// free, bad or reserved cluster, at a cluster number past the table, and when a run overlaps one
// already collected (a loop or a cross-link), so every chain is walked in bounded time.
//
// Deleted files. Deleting a file clears its chain, so the walk stops after the first cluster, which
// reads as free. When the size asks for more clusters, the missing ones are taken from the free
// clusters that follow, one by one, skipping used clusters, up to the end of the FAT: a file written
// into a fragmented free area is then read back as it was laid down.
//
// Messages (type FAT), only when `log` is set: the shortfall of a file whose clusters ran out, why the
// walk ended and an empty chain (see the .cpp). A chain that ends on a free cluster after all its
// clusters were found is complete and says nothing. Given the file's id, every message starts with
// "[FileId: %d]".
//
// Thread rules: none; the mapper uses the table's cache. One per file system.
#pragma once

#include <cstdint>
#include <optional>

#include "fs/fat/fat_table.h"
#include "storage/extent_map.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan::fat {

// Why a chain walk ended.
enum class ChainEnd {
  EndOfChain,     // an end-of-chain value
  Continued,      // a free cluster ended it and the deleted-file continuation ran
  Free,           // a free cluster ended it (nothing was missing)
  Bad,            // 0xFFFFFFF7
  Reserved,       // 0xFFFFFFF0-0xFFFFFFF6
  Invalid,        // a cluster number outside the table (0, 1 or past the end)
  Loop,           // a run overlapped one already collected
};

struct ChainResult {
  ExtentMap map;             // one plain extent per contiguous run
  uint32_t parsed = 0;       // clusters of the chain itself
  uint32_t missing = 0;      // clusters the size asked for but neither chain nor continuation gave
  uint32_t last_value = 0;   // the value that ended the walk
  ChainEnd end = ChainEnd::EndOfChain;
  bool empty = false;        // no run at all
};

class FatChainMapper {
 public:
  // `table` must outlive the mapper.
  FatChainMapper(Ref<Reader> drive_reader, uint32_t cluster_size, int64_t cluster0_offset, FatTable* table);

  // The extents of the chain from `first` for `size` bytes (0xFFFFFFFF for a folder: no minimum).
  // Posts the messages described above.
  ChainResult walk(uint32_t first, uint32_t size, bool log, int64_t file_id = -1);

  // A reader of logical size `size` over the chain's extents; an empty reader of size 0 for cluster 0
  // and size 0; null for an empty chain.
  Ref<Reader> map(uint32_t first, uint32_t size, bool writable, bool log, int64_t file_id = -1);

  uint32_t cluster_size() const { return cluster_size_; }
  int64_t cluster0_offset() const { return cluster0_offset_; }
  FatTable* table() const { return table_; }
  const Ref<Reader>& drive_reader() const { return drive_reader_; }

 private:
  // Appends the clusters [start, start + count) to the map; false when their drive position cannot be
  // represented.
  bool append_clusters(ExtentMap& map, uint32_t start, uint32_t count) const;

  Ref<Reader> drive_reader_;
  uint32_t cluster_size_;
  int64_t cluster0_offset_;
  FatTable* table_;
};

}  // namespace quorvan::fat
