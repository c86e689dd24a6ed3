// NTFS run lists: the decoder that turns the run lists of a non-resident attribute into an `ExtentMap`
// (storage/extent_map.h). Reading through the map is fs/ntfs/ntfs_extent_reader.h.
//
// A non-resident attribute may be split into fragments, one per MFT record; each carries a run list and
// a non-resident header. One `NtfsRunDecoder` serves one attribute: `decode` each fragment in the order
// the record walk meets them, then `close` once, then take the map.
//
// Run list. A run is a header byte h (length size h & 0x0F, offset size h >> 4; a length size of 0 ends
// the list), then the length in clusters (unsigned, little-endian) and the offset delta in clusters
// (little-endian, sign-extended from its top byte). The delta moves a drive position that starts at 0
// in every fragment. A run with offset size 0 is sparse (nothing stored). Faults stop the fragment;
// extents already appended stay, so the sound part of the file stays readable:
//   "Unexpected end of runs"     the run does not leave room for the next header byte in the list;
//   "Len of run exceed 8 bytes"  a length or offset size above 8;
//   "Negative chunk start position";
//   "Run lies beyond the addressable range"  a length or position whose byte value leaves the 64-bit
//                                range (our own check: products of disk values are never trusted).
//
// Engines, chosen per fragment by the compression-unit exponent: 0 plain, 4 compressed in units of 16
// clusters, anything else "Unknown compression engine" and nothing decoded. A fragment whose header says
// `sparse_uncompressed` takes the plain engine whatever its exponent.
// - Plain: every run is a plain extent; a sparse run is a sparse extent in a `sparse_uncompressed`
//   attribute and refused elsewhere ("Uncompressed attribute has empty offset").
// - Compressed: runs are gathered until the data and sparse clusters since the last unit boundary fill
//   whole units. Data stored as whole units becomes plain extents; the data of a last unit that is not
//   whole is a compressed unit (pieces of kind 0x101, the last 0x100; the first piece carries the unit's
//   logical length, the others 0); sparse clusters past that unit become one sparse extent. A data run
//   after sparse clusters inside an unfinished unit is refused ("Nonempty offset after unaligned
//   compress unit") and the gathered pieces are dropped.
//
// Checks (warnings, decoding goes on): the start and last VCN of each fragment against the clusters
// decoded so far; at `close`, pieces of an unfinished unit ("Closing attribute: draft entries
// discarded") and the map's logical size against the allocated size. The sizes are taken from the
// first fragment's header (later fragments store no sizes); an initialized size above the data size is
// lowered to it with "Creating attribute: ... adjusting".
//
// All messages go to the event log with the record number at their head ("[FileId: %d]"), type
// "MFT Attributes".
//
// Thread rules: none; a decoder belongs to one attribute being opened on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/extent_map.h"

namespace quorvan {

// The fields of a non-resident attribute header the decoder uses (offsets from the attribute's byte 16;
// all little-endian).
struct NonResidentFields {
  uint64_t start_vcn = 0;                 // 0
  uint64_t last_vcn = 0;                  // 8
  uint16_t compression_unit_exponent = 0; // 18
  uint64_t allocated_size = 0;            // 24
  uint64_t data_size = 0;                 // 32
  uint64_t initialized_size = 0;          // 40
  // Not part of this header: the caller sets it from the attribute's flags (attribute byte 12) when the
  // attribute is sparse (0x8000) and not compressed (0x0001). Such data is stored as it is whatever the
  // exponent says: ntfs-3g writes exponent 4 on sparse files (ntfs-volume, ntfs-512), whose runs would
  // otherwise be taken for compression units and lost. Its runs without an offset are holes.
  bool sparse_uncompressed = false;

  static constexpr size_t kStoredSize = 48;
  // From the bytes that start at the attribute's byte 16; nullopt when there are fewer than 48.
  static std::optional<NonResidentFields> parse(std::span<const std::byte> bytes);
};

// One fragment as the record walk found it. A run list whose data() is null, or a null header, is "no
// run list" / "no header": the fragment is ignored.
struct RunFragment {
  std::span<const std::byte> run_list;
  const NonResidentFields* header = nullptr;
};

// The most bytes a non-resident attribute may claim: its allocated size, and never more than the volume
// (a negative volume size is unknown).
int64_t clamped_size_limit(int64_t allocated_size, int64_t volume_size);

class NtfsRunDecoder {
 public:
  static constexpr uint32_t kCompressedExponent = 4;  // 16 clusters per unit

  // `cluster_size` in bytes (a power of two from 256 to 65536; anything else makes every decode fail);
  // `record` is the MFT record number for messages.
  NtfsRunDecoder(uint32_t cluster_size, uint32_t record);

  // Appends the extents of one fragment. False when the fragment was ignored or stopped by a fault (the
  // message is logged; extents appended before the fault stay); true when its whole run list decoded.
  bool decode(const RunFragment& fragment);
  // Ends decoding: drops an unfinished unit and runs the closing checks. Later calls do nothing.
  // Closing also bounds the sizes: a data size above the allocated size, or above the volume's size
  // (see set_volume_size), is lowered to it with one message naming the record, and the initialized
  // size follows; `size_clamped()` tells it happened.
  void close();
  // The size of the volume the data lies on (negative: unknown, the default). No file holds more bytes.
  void set_volume_size(int64_t size) { volume_size_ = size; }
  bool size_clamped() const { return size_clamped_; }

  // Sizes from the first fragment's header (0 before it; values above 2^63 - 1 count as 2^63 - 1).
  int64_t size() const { return data_size_; }
  int64_t initialized_size() const { return initialized_size_; }  // already lowered to size()
  int64_t allocated_size() const { return allocated_size_; }

  uint32_t record() const { return record_; }
  uint32_t cluster_size() const { return cluster_size_; }
  // True when the first fragment used the compressed engine.
  bool compressed() const { return compressed_; }
  bool closed() const { return closed_; }

  const ExtentMap& map() const { return map_; }
  // Moves the map out (call after close()).
  ExtentMap take_map() { return std::move(map_); }

 private:
  enum class Engine { Plain, Compressed };
  // Hands one run to the engine; false when refused (message logged).
  bool plain_run(const Extent& run, bool sparse, bool holes, size_t pos);
  bool compressed_run(const Extent& run, bool sparse, size_t pos);
  bool flush_unit();
  void drop_pending();
  // Clusters decoded so far, units under construction included.
  int64_t parsed_vcn() const;

  ExtentMap map_;
  const uint32_t cluster_size_;
  const uint32_t record_;
  bool valid_cluster_size_ = false;
  bool started_ = false;
  bool compressed_ = false;
  bool closed_ = false;
  int64_t data_size_ = 0;
  int64_t initialized_size_ = 0;
  int64_t allocated_size_ = 0;
  int64_t volume_size_ = -1;
  bool size_clamped_ = false;
  std::vector<Extent> pending_;  // data pieces of the unfinished unit (kind 0x10F)
  int64_t pending_data_ = 0;     // D: data bytes since the last unit boundary
  int64_t pending_sparse_ = 0;   // S: sparse bytes since the last unit boundary
};

}  // namespace quorvan
