/*
 * Reads an MBR or GPT partition table through a caller-supplied read callback and gives each
 * partition as byte offset and size, gathering problems as messages instead of failing.
 * read_partition_table reads the first 512 bytes, refuses volume boot sectors, and looks for a GPT
 * (primary, then backup at the last LBA, with 512- and 4096-byte sectors) behind a protective MBR
 * or where no MBR signature is found. Otherwise, or for a hybrid MBR whose GPT is lost, it reads
 * the primary entries, the logical chain of the first extended partition and the labels of BSD
 * slices. Every sector-to-byte conversion goes through to_bytes and every partition is clamped to
 * the disk size when that size is known.
 */
#include "storage/partition_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <set>

#include "core/crc32.h"
#include "core/messages.h"
#include "storage/partition_types.h"

namespace quorvan {

using part_format::GptEntry;
using part_format::GptHeader;
using part_format::MbrEntry;
using part_format::MbrSector;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// These three type codes open a chain of extended boot records.
bool is_extended(uint8_t type) {
  return type == part_format::kTypeExtendedChs || type == part_format::kTypeExtendedLba ||
         type == part_format::kTypeLinuxExtended;
}

bool is_bsd(uint8_t type) {
  return type == part_format::kTypeFreeBsd || type == part_format::kTypeOpenBsd || type == part_format::kTypeNetBsd;
}

// A typed entry covering zero sectors counts as unused everywhere this is called.
bool used(const MbrEntry& e) { return e.type != part_format::kTypeEmpty && e.sector_count.get() != 0; }

// A stretch in sectors as bytes; nullopt when the byte offset or length does not fit in 63 bits.
bool to_bytes(uint64_t first, uint64_t count, uint32_t sector_size, uint64_t& offset, uint64_t& size) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Each factor is checked against int64 max / sector_size before multiplying, and the end by
  // subtraction, so nothing wraps; with 512-byte sectors, first 2048 and count 4096 give offset
  // 1048576 and size 2097152. A count of 0 converts just the offset.
  if (first > kLimit / sector_size || count > kLimit / sector_size) return false;
  offset = first * sector_size;
  size = count * sector_size;
  return size <= kLimit - offset;
}

// Clamps a partition to the disk. False (and a problem) when it starts at or past the end.
bool clamp(TablePartition& p, uint64_t disk_size, std::vector<std::string>& problems) {
  // declared_size keeps the table's own size before any clamping; a disk_size of 0 means the size
  // is unknown and nothing is clamped.
  p.declared_size = p.size;
  if (disk_size == 0) return true;
  // A partition starting at or past the end is dropped by every caller when this returns false.
  if (p.offset >= disk_size) {
    problems.push_back(format_message(msg::m49301, static_cast<int>(p.number), std::to_string(p.offset).c_str(),
                                      std::to_string(disk_size).c_str()));
    return false;
  }
  // Example: disk 1000000 bytes, offset 900000 and size 200000 give size 100000, with a problem
  // naming both sizes.
  if (p.size > disk_size - p.offset) {
    p.size = disk_size - p.offset;
    problems.push_back(format_message(msg::m49302, static_cast<int>(p.number), std::to_string(p.declared_size).c_str(),
                                      std::to_string(p.size).c_str()));
  }
  return true;
}

std::u16string gpt_name(const GptEntry& e) {
  std::u16string name;
  // Copies units up to the first zero; a name that fills every unit has no terminator and is taken
  // whole.
  for (const auto& unit : e.name) {
    const uint16_t c = unit.get();
    if (c == 0) break;
    name.push_back(static_cast<char16_t>(c));
  }
  return name;
}

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Walks the chain of extended boot records of the extended partition at [ext_first, ext_first+ext_count)
// sectors. Each EBR's first slot is a logical partition (its start relative to that EBR), its second the
// next EBR (its start relative to the extended partition's start).
void walk_logical_chain(const DiskBytes& read, uint64_t ext_first, uint64_t ext_count, uint32_t sector_size,
                        uint64_t disk_size, PartitionTable& table) {
  std::vector<std::byte> sector(sector_size);
  std::set<uint64_t> visited;
  uint64_t ebr = ext_first;
  // Logical partitions get numbers 5, 6, ... in chain order, after the four primary slots.
  uint32_t number = 5;
  for (uint32_t steps = 0;; ++steps) {
    // A step limit and the set of visited EBR sectors end a chain that runs too long or points
    // back to an EBR already read; partitions found before stay in the table.
    if (steps >= kMaxLogicalPartitions) {
      table.problems.push_back(format_message(msg::m49304, static_cast<int>(kMaxLogicalPartitions)));
      return;
    }
    if (!visited.insert(ebr).second) {
      table.problems.push_back(format_message(msg::m49303, std::to_string(ebr).c_str()));
      return;
    }
    uint64_t at = 0, unused = 0;
    // An EBR that overflows, lies past a known disk end or cannot be read ends the walk with a
    // problem.
    if (!to_bytes(ebr, 1, sector_size, at, unused) || (disk_size != 0 && at >= disk_size) || !read(at, sector)) {
      table.problems.push_back(format_message(msg::m49305, std::to_string(ebr).c_str()));
      return;
    }
    const auto parsed = parse_mbr_sector(sector);
    if (!parsed) {
      table.problems.push_back(format_message(msg::m49305, std::to_string(ebr).c_str()));
      return;
    }
    const MbrEntry& logical = parsed->entries[0];
    // A first slot typed extended is not taken as a logical partition, but the walk still follows
    // the second slot.
    if (used(logical) && !is_extended(logical.type)) {
      TablePartition p;
      p.number = number++;
      p.logical = true;
      p.mbr_type = logical.type;
      const uint64_t first = ebr + logical.first_lba.get();  // both below 2^33: no overflow
      // A stretch whose bytes would overflow is dropped without a problem; one starting past the
      // disk end is dropped by clamp with one.
      if (to_bytes(first, logical.sector_count.get(), sector_size, p.offset, p.size)) {
        if (clamp(p, disk_size, table.problems)) table.partitions.push_back(p);
      }
    }
    const MbrEntry& next = parsed->entries[1];
    if (!used(next) || !is_extended(next.type)) return;
    // The next EBR is relative to the extended partition's start, not to the current EBR: extended
    // at 2048 and next first_lba 4096 give an EBR at 6144. A link at or past the extended
    // partition's length would leave it, so the walk ends there.
    const uint64_t next_ebr = ext_first + next.first_lba.get();
    if (next.first_lba.get() >= ext_count) {
      table.problems.push_back(format_message(msg::m49306, std::to_string(next_ebr).c_str()));
      return;
    }
    ebr = next_ebr;
  }
}

std::optional<PartitionTable> read_mbr(const DiskBytes& read, const MbrSector& mbr, uint32_t sector_size,
                                       uint64_t disk_size) {
  PartitionTable table;
  table.scheme = PartitionScheme::Mbr;
  table.sector_size = sector_size;
  bool chain_walked = false;
  for (uint32_t i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr.entries[i];
    if (!used(e)) continue;
    // The extended entry's chain is walked once, and the entry is still added below as a partition
    // of its own with its slot number.
    if (is_extended(e.type)) {
      // Only one extended partition holds a chain; a second is listed as it is.
      if (!chain_walked) {
        chain_walked = true;
        walk_logical_chain(read, e.first_lba.get(), e.sector_count.get(), sector_size, disk_size, table);
      }
    }
    TablePartition p;
    p.number = i + 1;
    p.mbr_type = e.type;
    // Entries whose byte form would overflow are skipped without a problem.
    if (!to_bytes(e.first_lba.get(), e.sector_count.get(), sector_size, p.offset, p.size)) continue;
    if (clamp(p, disk_size, table.problems)) table.partitions.push_back(p);
  }
  // Logical partitions were pushed before later primary slots, so sorting by number restores the
  // order 1-4, then 5 on.
  std::stable_sort(table.partitions.begin(), table.partitions.end(),
                   [](const TablePartition& a, const TablePartition& b) { return a.number < b.number; });
  // BSD slices: their labels' partitions come after every other, numbered on.
  std::vector<std::byte> sector(sector_size);
  for (uint32_t i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr.entries[i];
    if (!used(e) || !is_bsd(e.type)) continue;
    uint64_t at = 0, unused = 0;
    // The label sits in the slice's second sector (first_lba + 1); a label sector that overflows,
    // lies past a known disk end or cannot be read skips that slice without a problem.
    if (!to_bytes(uint64_t{e.first_lba.get()} + 1, 1, sector_size, at, unused) || (disk_size != 0 && at >= disk_size) ||
        !read(at, sector))
      continue;
    // Numbers continue after the highest so far and never start below 5: primaries 1 and 2 alone
    // give 5, logicals up to 7 give 8, and a second BSD slice follows the first one's partitions.
    const uint32_t next = table.partitions.empty() ? 5 : std::max<uint32_t>(5, table.partitions.back().number + 1);
    for (TablePartition& p : parse_bsd_label(sector, e.first_lba.get(), e.sector_count.get(), sector_size, next,
                                             table.problems))
      if (clamp(p, disk_size, table.problems)) table.partitions.push_back(p);
  }
  return table;
}

// One GPT copy: the header at `lba` and its entry array, both checked. Nullopt with the reason otherwise;
// `signed_copy` tells whether the sector carried the GPT signature at all.
std::optional<PartitionTable> read_gpt_copy(const DiskBytes& read, uint64_t lba, uint32_t sector_size,
                                            uint64_t disk_size, std::string& problem, bool& signed_copy) {
  signed_copy = false;
  std::vector<std::byte> sector(sector_size);
  uint64_t at = 0, unused = 0;
  if (!to_bytes(lba, 1, sector_size, at, unused) || (disk_size != 0 && at >= disk_size) || !read(at, sector)) {
    problem = format_message(msg::m49307, std::to_string(lba).c_str());
    return std::nullopt;
  }
  // Taken from the raw bytes before the header is checked, so a copy with the signature but a bad
  // CRC or LBA still counts as found.
  signed_copy = std::memcmp(sector.data(), part_format::kGptSignature, 8) == 0;
  const auto header = parse_gpt_header(sector, lba, problem);
  if (!header) return std::nullopt;
  const auto bytes = gpt_array_bytes(*header);
  uint64_t array_at = 0;
  // A count of 0 makes to_bytes convert only entries_lba to a byte offset; with a known disk size,
  // the whole array must lie inside the disk.
  if (!bytes || !to_bytes(header->entries_lba.get(), 0, sector_size, array_at, unused) ||
      (disk_size != 0 && (array_at >= disk_size || *bytes > disk_size - array_at))) {
    problem = format_message(msg::m49308, std::to_string(lba).c_str());
    return std::nullopt;
  }
  std::vector<std::byte> array(static_cast<size_t>(*bytes));
  if (!read(array_at, array)) {
    problem = format_message(msg::m49307, std::to_string(header->entries_lba.get()).c_str());
    return std::nullopt;
  }
  // No entry is parsed unless the array's CRC matches the header.
  if (crc32(array) != header->entries_crc.get()) {
    problem = format_message(msg::m49309, std::to_string(lba).c_str());
    return std::nullopt;
  }
  PartitionTable table;
  table.scheme = PartitionScheme::Gpt;
  table.sector_size = sector_size;
  table.partitions = parse_gpt_entries(array, *header, sector_size, disk_size, table.problems);
  return table;
}

// The GPT with this sector size: the primary, else the backup at the disk's last LBA (the damaged
// primary's pointer to it is not trusted). Nullopt when neither copy can be used; `found` tells whether
// either carried a GPT signature (then `problems` says what was wrong).
std::optional<PartitionTable> read_gpt(const DiskBytes& read, uint32_t sector_size, uint64_t disk_size,
                                       std::vector<std::string>& problems, bool& found) {
  std::string primary_problem;
  bool primary_signed = false;
  if (auto t = read_gpt_copy(read, 1, sector_size, disk_size, primary_problem, primary_signed)) {
    found = true;
    return t;
  }
  found = primary_signed;
  // The backup needs a disk of at least three sectors, and an unknown size (0) gives none; 1000000
  // bytes with 512-byte sectors give 1953 whole sectors and last LBA 1952.
  if (disk_size < 3ull * sector_size) return std::nullopt;
  const uint64_t last = disk_size / sector_size - 1;
  std::string backup_problem;
  bool backup_signed = false;
  auto t = read_gpt_copy(read, last, sector_size, disk_size, backup_problem, backup_signed);
  found = found || backup_signed;
  if (!t) {
    // Problems are reported only when either copy carried the signature, so a disk with no GPT at
    // all adds none.
    if (found) {
      problems.push_back(primary_problem);
      problems.push_back(backup_problem);
    }
    return std::nullopt;
  }
  t->gpt_backup = true;
  // A table taken from the backup is flagged, and its problems start with the primary's failure
  // and a note naming the backup LBA, ahead of its entry problems.
  t->problems.insert(t->problems.begin(), {primary_problem, format_message(msg::m49311, std::to_string(last).c_str())});
  return t;
}

}  // namespace

std::optional<MbrSector> parse_mbr_sector(std::span<const std::byte> sector) {
  MbrSector mbr{};
  if (!load_from(sector, mbr)) return std::nullopt;
  // Only the boot signature is checked here; whether the entries make sense is left to
  // plausible_mbr.
  if (mbr.signature.get() != part_format::kBootSignature) return std::nullopt;
  return mbr;
}

bool looks_like_volume_boot_sector(std::span<const std::byte> sector) {
  if (sector.size() < 512) return false;
  const auto b = [&](size_t i) { return std::to_integer<uint8_t>(sector[i]); };
  // A boot sector that starts with a jump (EB xx 90 or E9) and holds a power-of-two
  // bytes-per-sector of 512 to 4096 and a power-of-two sectors-per-cluster is taken as a volume
  // boot sector rather than a partition table; bytes 11-12 of 00 02 read as 512.
  const bool jump = (b(0) == 0xEB && b(2) == 0x90) || b(0) == 0xE9;
  if (!jump) return false;
  const uint32_t bytes_per_sector = b(11) | (b(12) << 8);
  const uint32_t per_cluster = b(13);
  const auto pow2 = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  return pow2(bytes_per_sector) && bytes_per_sector >= 512 && bytes_per_sector <= 4096 && pow2(per_cluster);
}

bool plausible_mbr(const MbrSector& mbr) {
  bool any = false;
  for (const MbrEntry& e : mbr.entries) {
    // The status byte must be 0x00 or 0x80 in all four slots, used or not, and a used entry may
    // not start at LBA 0, where the MBR itself lies; at least one used entry is needed.
    if (e.status != 0x00 && e.status != 0x80) return false;
    if (!used(e)) continue;
    if (e.first_lba.get() == 0) return false;
    any = true;
  }
  return any;
}

std::vector<TablePartition> parse_bsd_label(std::span<const std::byte> sector, uint64_t slice_first,
                                            uint64_t slice_count, uint32_t sector_size, uint32_t first_number,
                                            std::vector<std::string>& problems) {
  std::vector<TablePartition> out;
  part_format::BsdLabel label{};
  // A label with fewer slots than the structure holds may end the sector early: copy what is there.
  if (sector.size() < offsetof(part_format::BsdLabel, partitions) || sector_size == 0) return out;
  // Copies at most the structure's size; when the sector is shorter, the slots past its end stay
  // zero from label{}.
  std::memcpy(&label, sector.data(), std::min(sector.size(), sizeof label));
  if (label.magic.get() != part_format::kBsdMagic || label.magic2.get() != part_format::kBsdMagic) return out;
  // fits counts the slots that the copied bytes hold, so count never reaches slots that the sector
  // did not provide.
  const size_t fits = (std::min(sector.size(), sizeof label) - offsetof(part_format::BsdLabel, partitions)) /
                      sizeof(part_format::BsdPartition);
  const size_t count = std::min<size_t>(label.partition_count.get(), fits);
  uint32_t number = first_number;
  for (size_t i = 0; i < count; ++i) {
    const part_format::BsdPartition& b = label.partitions[i];
    const uint64_t first = b.offset.get(), length = b.size.get();
    if (length == 0) continue;
    // The slot spanning the whole slice (customarily 'c') is the slice itself.
    if ((first == slice_first || first == 0) && length == slice_count) continue;
    // A slot offset may be absolute or relative to the slice: the absolute form is tried first,
    // then slice_first + offset. Slice at 63 with 1000 sectors and a slot at 16 of length 100: 16
    // is below 63, so the start becomes 79.
    const auto inside = [&](uint64_t start) {
      return start >= slice_first && start - slice_first <= slice_count && length <= slice_count - (start - slice_first);
    };
    uint64_t start = first;
    if (!inside(start)) {
      start = slice_first + first;
      if (!inside(start)) {
        problems.push_back(format_message(msg::m49318, static_cast<int>(i), std::to_string(slice_first).c_str()));
        continue;
      }
    }
    TablePartition p;
    p.number = number++;
    p.bsd_type = b.fstype;
    if (!to_bytes(start, length, sector_size, p.offset, p.size)) continue;
    out.push_back(p);
  }
  return out;
}

std::optional<GptHeader> parse_gpt_header(std::span<const std::byte> sector, uint64_t lba, std::string& problem) {
  GptHeader h{};
  if (!load_from(sector, h) || std::memcmp(h.signature, part_format::kGptSignature, 8) != 0) {
    problem = format_message(msg::m49310, std::to_string(lba).c_str());
    return std::nullopt;
  }
  const uint32_t size = h.header_size.get();
  // The CRC covers exactly header_size bytes, so that size must be at least the minimum and fit in
  // the sector that was read.
  if (size < part_format::kGptMinHeaderSize || size > sector.size()) {
    problem = format_message(msg::m49312, std::to_string(lba).c_str());
    return std::nullopt;
  }
  // The CRC is taken over a copy with its own field zeroed, and my_lba must equal the LBA read
  // from, so a header read from another LBA than the one it names is refused.
  std::vector<std::byte> copy(sector.begin(), sector.begin() + size);
  std::memset(copy.data() + offsetof(GptHeader, header_crc), 0, 4);
  if (crc32(copy) != h.header_crc.get() || h.my_lba.get() != lba) {
    problem = format_message(msg::m49312, std::to_string(lba).c_str());
    return std::nullopt;
  }
  return h;
}

std::optional<uint64_t> gpt_array_bytes(const GptHeader& header) {
  const uint64_t size = header.entry_size.get();
  const uint64_t count = header.entry_count.get();
  // Entry size must be at least the minimum and a multiple of 8, and the total may not pass
  // kMaxGptArrayBytes; 128 entries of 128 bytes give 16384 bytes.
  if (size < part_format::kGptMinEntrySize || size % 8 != 0) return std::nullopt;
  if (count > kMaxGptArrayBytes / size) return std::nullopt;  // both 32-bit: the product fits anyway
  return size * count;
}

std::vector<TablePartition> parse_gpt_entries(std::span<const std::byte> array, const GptHeader& header,
                                              uint32_t sector_size, uint64_t disk_size,
                                              std::vector<std::string>& problems) {
  std::vector<TablePartition> out;
  const auto bytes = gpt_array_bytes(header);
  if (!bytes || sector_size == 0) return out;
  const uint64_t stride = header.entry_size.get();
  // Bounded by the bytes the array actually holds, so a short array gives fewer entries instead of
  // reading past it.
  const uint64_t count = std::min<uint64_t>(header.entry_count.get(), array.size() / stride);
  for (uint64_t i = 0; i < count; ++i) {
    GptEntry e{};
    if (!load_from(array.subspan(static_cast<size_t>(i * stride)), e)) break;
    // An all-zero type GUID marks an unused slot; slots keep their index + 1 as number, so numbers
    // may have gaps.
    if (all_zero(e.type_guid)) continue;
    TablePartition p;
    p.number = static_cast<uint32_t>(i + 1);
    std::copy(std::begin(e.type_guid), std::end(e.type_guid), p.type_guid.begin());
    p.name = gpt_name(e);
    const uint64_t first = e.first_lba.get();
    const uint64_t last = e.last_lba.get();
    // last == UINT64_MAX with first 0 would make last - first + 1 wrap to 0; first 2048 and last
    // 4095 give 2048 sectors.
    if (last < first || last == kU64Max) {
      problems.push_back(format_message(msg::m49313, static_cast<int>(p.number)));
      continue;
    }
    if (!to_bytes(first, last - first + 1, sector_size, p.offset, p.size)) {
      problems.push_back(format_message(msg::m49313, static_cast<int>(p.number)));
      continue;
    }
    if (clamp(p, disk_size, problems)) out.push_back(std::move(p));
  }
  return out;
}

std::optional<PartitionTable> read_partition_table(const DiskBytes& read, uint64_t disk_size,
                                                   uint32_t sector_size_hint, std::vector<std::string>* problems_out) {
  std::vector<std::string> problems;
  // finish copies the gathered problems to problems_out on every return, including those that give
  // nullopt.
  const auto finish = [&](std::optional<PartitionTable> t) {
    if (problems_out) problems_out->insert(problems_out->end(), problems.begin(), problems.end());
    return t;
  };
  // The first 512 bytes, whatever the sector size, hold the MBR and boot signature.
  std::vector<std::byte> first(512);
  if (!read(0, first)) return finish(std::nullopt);
  // A volume boot sector means the disk holds a filesystem directly, so no table is reported.
  if (looks_like_volume_boot_sector(first)) return finish(std::nullopt);
  const auto mbr = parse_mbr_sector(first);
  bool protective = false, other_entries = false;
  if (mbr) {
    for (const MbrEntry& e : mbr->entries) {
      if (!used(e)) continue;
      if (e.type == part_format::kTypeGptProtective)
        protective = true;
      else
        other_entries = true;
    }
  }
  // A GPT is looked for behind a protective (or hybrid) MBR, and on a disk without an MBR signature.
  if (protective || !mbr) {
    std::vector<uint32_t> sizes;
    // The hint goes first only when it is 512 or 4096: hint 4096 gives {4096, 512}, hint 520 gives
    // {512, 4096}.
    if (sector_size_hint == 512 || sector_size_hint == 4096) sizes.push_back(sector_size_hint);
    for (uint32_t s : {512u, 4096u})
      if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
    for (uint32_t s : sizes) {
      bool found = false;
      std::vector<std::string> gpt_problems;
      auto t = read_gpt(read, s, disk_size, gpt_problems, found);
      if (t) {
        if (protective && other_entries) {
          t->hybrid_mbr = true;
          t->problems.push_back(std::string(message(msg::m49314)));
        }
        problems.insert(problems.end(), t->problems.begin(), t->problems.end());
        return finish(t);
      }
      // A GPT that was signed but unusable keeps its problems, and the other sector size is not
      // tried.
      if (found) {
        problems.insert(problems.end(), gpt_problems.begin(), gpt_problems.end());
        break;
      }
    }
    if (!mbr) return finish(std::nullopt);
    if (!other_entries) {
      // A protective MBR alone with no usable GPT gives no table; the general note is added only
      // when no GPT problem was recorded.
      if (protective && problems.empty()) problems.push_back(std::string(message(msg::m49315)));
      return finish(std::nullopt);
    }
    // A hybrid MBR whose GPT is lost: its own entries are what is left.
    problems.push_back(std::string(message(msg::m49316)));
  }
  if (!plausible_mbr(*mbr)) return finish(std::nullopt);
  // MBR sectors are taken as 512 bytes unless the hint is 4096.
  const uint32_t mbr_sector = sector_size_hint == 4096 ? 4096 : 512;
  auto t = read_mbr(read, *mbr, mbr_sector, disk_size);
  // read_mbr always returns a table, so dereferencing it here is fine.
  problems.insert(problems.end(), t->problems.begin(), t->problems.end());
  return finish(t);
}

std::string guid_text(const std::array<uint8_t, 16>& g) {
  // The first three groups are stored little-endian, the last two as bytes.
  return sformat("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2], g[1], g[0], g[5],
                 g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

const char* scheme_name(PartitionScheme scheme) { return scheme == PartitionScheme::Gpt ? "GPT" : "MBR"; }

std::string partition_type_name(PartitionScheme scheme, const TablePartition& p) {
  // A BSD type takes precedence over the scheme; a code no table knows gets the generic name from
  // the message table.
  if (p.bsd_type) {
    const auto bsd = bsd_partition_type_name(*p.bsd_type);
    return std::string(bsd ? *bsd : message(msg::m45571));
  }
  const auto name =
      scheme == PartitionScheme::Gpt ? gpt_partition_type_name(guid_text(p.type_guid)) : mbr_partition_type_name(p.mbr_type);
  return std::string(name ? *name : message(msg::m45571));
}

std::string partition_type_code(PartitionScheme scheme, const TablePartition& p) {
  // BSD types print in decimal, MBR types as two hex digits (type 0x0c gives "0x0c"), GPT types as
  // GUID text.
  if (p.bsd_type) return sformat("%u", static_cast<unsigned>(*p.bsd_type));
  return scheme == PartitionScheme::Gpt ? guid_text(p.type_guid) : sformat("0x%02x", p.mbr_type);
}

}  // namespace quorvan
