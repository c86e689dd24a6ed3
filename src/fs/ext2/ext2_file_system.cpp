/*
 * Opens an ext2/ext3/ext4 volume from superblock parameters that a probe stored on the drive, then
 * lists its files in three passes. The first pass covers the reserved inodes below the first
 * ordinary inode, as metafiles under the root. The second walks folders depth first from a stack
 * of folder readers. The third scans every inode not yet listed and reports it under a lost
 * parent. Inodes are read in runs from the inode tables into a fixed ring of cache slots, found
 * through an open-addressing index; two bitmaps record which inodes were already produced. Each
 * entry's data id is its inode number in four little-endian bytes, which open_data turns back into
 * an extent-mapped or in-memory reader.
 */
#include "fs/ext2/ext2_file_system.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/size.h"
#include "core/text.h"
#include "fs/data_attributes.h"
#include "fs/ext2/ext2_block_map.h"
#include "fs/ext2/ext2_properties.h"
#include "storage/extent_reader.h"
#include "storage/fourcc.h"
#include "storage/memory_drive.h"

namespace quorvan::ext2 {

namespace {

constexpr uint32_t kWarning = logflag::kWarning;
// The folder reader's buffer ceiling (128 KiB); it is still rounded down to whole blocks, and it
// holds at least one block.
constexpr size_t kMaxWindow = 131072;
// Caps the group descriptor table read at 64 MiB, whatever group count a damaged superblock gives.
constexpr size_t kMaxDescriptorBytes = size_t{64} << 20;

// Names of inodes 1 to 6, in order, used by inode_name; any other inode gets a numbered name.
constexpr std::u16string_view kMetafileNames[] = {u"$BadBlocks", u"$Root", u"$ACL3", u"$ACL4", u"$BootLoader",
                                                  u"$Undelete"};

// Little-endian 32-bit read; the caller must make sure that off + 4 lies within b.
uint32_t u32_at(std::span<const std::byte> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// The raw bytes of the inode's block field, which hold block pointers, an extent root, a fast link
// target or inline data, depending on the flags. The inode's bytes must reach past that field.
std::span<const std::byte, kBlockAreaSize> block_area(const InodeView& in) {
  return std::span<const std::byte, kBlockAreaSize>(in.bytes.data() + offsetof(Inode, block), kBlockAreaSize);
}

// True when the link's target text sits in the block area itself and not in data blocks. The inode
// must have no extent or inline flag, a size that fits the area, and no sectors counted apart from
// one extended-attribute block. For example, with 4096-byte blocks a link with an attribute block
// counts 8 sectors.
bool is_fast_symlink(const InodeView& in, uint32_t block_size) {
  if (in.type() != mode::kSymlink) return false;
  if ((in.base.flags.get() & (inode_flag::kExtents | inode_flag::kInlineData)) != 0) return false;
  if (in.base.size.get() > kBlockAreaSize) return false;
  const uint32_t sectors = in.base.sectors.get();
  // An extended-attribute block is counted in the sector count of a link that has one.
  return sectors == 0 || (in.base.file_acl.get() != 0 && sectors == block_size / 512);
}

// The value of the in-inode extended attribute "system.data" (the tail of inline data); empty when none.
std::span<const std::byte> inline_data_tail(const InodeView& in) {
  // Only inodes larger than the base part can hold in-inode attributes.
  const std::span<const std::byte> b = in.bytes;
  if (b.size() <= kInodeBaseSize + 4) return {};
  // The 16-bit extra size stored at bytes 128 and 129; the attribute area starts right after the
  // base inode plus that extra part.
  const size_t extra = static_cast<size_t>(b[128]) | (static_cast<size_t>(b[129]) << 8);
  size_t start = kInodeBaseSize + extra;
  // The extra size must be a multiple of 4, and the area must begin with the attribute magic;
  // otherwise there are no in-inode attributes.
  if (extra % 4 != 0 || start + 4 > b.size() || u32_at(b, start) != kXattrMagic) return {};
  // Value offsets count from the first entry, just after the magic, not from the start of the
  // inode.
  const size_t first = start + 4;
  size_t p = first;
  while (p + sizeof(XattrEntry) <= b.size()) {
    XattrEntry x;
    load_from(b.subspan(p), x);
    const size_t name_length = x.name_length.get();
    // An entry head with no name and no index ends the list.
    if (name_length == 0 && x.name_index.get() == 0) break;
    // A name that would run past the inode stops the walk instead of being read.
    if (p + sizeof(XattrEntry) + name_length > b.size()) break;
    const auto name = b.subspan(p + sizeof(XattrEntry), name_length);
    // Only the "system.data" entry with its value stored in the inode qualifies; a value held in a
    // separate inode is not followed.
    if (x.name_index.get() == kXattrSystemIndex && name_length == 4 && std::memcmp(name.data(), "data", 4) == 0 &&
        x.value_inode.get() == 0) {
      const size_t offset = x.value_offset.get();
      const size_t size = x.value_size.get();
      // Written as two subtractions so that offset + size cannot overflow. A value reaching past
      // the inode gives no tail at all.
      if (offset > b.size() - first || size > b.size() - first - offset) return {};
      return b.subspan(first + offset, size);
    }
    // Names are padded to 4 bytes: a 4-byte name advances by the head plus 4, a 5-byte name by the
    // head plus 8.
    p += sizeof(XattrEntry) + ((name_length + 3) / 4) * 4;
  }
  return {};
}

// Readable names of incompatible feature bits for the warning in log_features; nullptr makes the
// caller print the bit in hex.
const char* feature_name(uint32_t bit) {
  switch (bit) {
    case feature::kIncompatCompression: return "compression";
    case feature::kIncompatJournalDev: return "journal_dev";
    case feature::kIncompatMetaBg: return "meta_bg";
    case feature::kIncompatEaInode: return "ea_inode";
    case feature::kIncompatDirData: return "dirdata";
    case feature::kIncompatEncrypt: return "encrypt";
    case feature::kIncompatCasefold: return "casefold";
    default: return nullptr;
  }
}

// Reads whole blocks through the drive reader.
class ReaderBlockSource final : public BlockSource {
 public:
  ReaderBlockSource(Reader& reader, uint32_t block_size) : reader_(reader), block_size_(block_size) {}
  bool read_block(uint64_t block, std::span<std::byte> out) override {
    // Rejects block numbers whose byte offset would not fit in int64_t.
    if (block > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / block_size_) return false;
    // Reads at most one block, and fewer bytes when out is shorter. Only a read that returns every
    // requested byte counts as success.
    const auto size = static_cast<uint32_t>(std::min<size_t>(out.size(), block_size_));
    return reader_.read(out.data(), static_cast<int64_t>(block * block_size_), size) == size;
  }

 private:
  Reader& reader_;
  uint32_t block_size_ = 1024;
};

// The data reader of a symbolic link: its data is the target text, and it says so.
template <class Base>
class LinkReader final : public Base {
 public:
  // Forwards every constructor argument unchanged to Base.
  template <class... Args>
  explicit LinkReader(Args&&... args) : Base(std::forward<Args>(args)...) {}

  // Answers the symbolic-link query with this object, so a caller can tell link data from file
  // data; every other query goes to Base.
  Ref<Object> query(uint32_t code) override {
    if (code == query_code::kSymbolicLink) return Ref<Object>::share(this);
    return Base::query(code);
  }

 protected:
  // Protected, so the object cannot be destroyed directly from outside its class hierarchy.
  ~LinkReader() override = default;
};

}  // namespace

// Inodes 1 to 6 take the names from kMetafileNames; any other number, 0 included, becomes "$Inode"
// plus the number, such as "$Inode11".
std::u16string inode_name(uint32_t n) {
  if (n >= 1 && n <= std::size(kMetafileNames)) return std::u16string(kMetafileNames[n - 1]);
  char text[24];
  std::snprintf(text, sizeof(text), "$Inode%u", n);
  return to_utf16(text);
}

// ---- folder reader ----

// A folder's data read block by block through a window of up to 128 KiB.
class Ext2FileSystem::FolderReader {
 public:
  // For folders whose data is read through a reader; indexed is taken from the inode's
  // hashed-folder flag.
  FolderReader(Ref<Reader> data, uint32_t block_size, bool indexed)
      : data_(std::move(data)), block_size_(block_size), indexed_(indexed) {}
  // A folder kept inside its inode: the block area after the parent's inode number, then the value of
  // "system.data"; each is parsed as a block of its own. Such folders hold no "." and ".." entries.
  explicit FolderReader(std::vector<std::vector<std::byte>> pieces) : pieces_(std::move(pieces)) {}

  // Reads the first window and checks that the folder starts with "." and "..".
  bool start() {
    // An inline folder starts straight at its first piece: there are no "." and ".." entries to
    // check.
    if (data_ == nullptr) {
      if (pieces_.empty()) return false;
      parser_.reset(pieces_[0]);
      return true;
    }
    size_ = data_->size();
    // A folder has no holes worth walking: its entries end with its last stored block, whatever a
    // damaged size claims.
    if (Ref<ExtentReader> mapped = ref_cast<ExtentReader>(data_->query(query_code::kExtentMappedReader))) {
      // The size is cut to the end of the plain extent met last in map order. For example, a
      // damaged size of 1 MiB with plain extents ending at 8192 gives 8192.
      const ExtentMap map = mapped->map();
      int64_t end = 0;
      for (const Extent& e : map)
        if (e.kind == extent_kind::kPlain) end = e.logical_end();
      size_ = std::min(size_, end);
    }
    // Fewer than 24 bytes cannot hold the 12-byte "." entry and a ".." entry.
    if (size_ < 24) return false;
    // Rounds the size up to whole blocks, caps it at the maximum window, then floors it to a block
    // multiple with at least one block. With 4096-byte blocks and size 10000: min(131072, 14095) =
    // 14095, which floors to 12288.
    int64_t window = std::min<int64_t>(kMaxWindow, size_ + block_size_ - 1);
    window = std::max<int64_t>(window / block_size_ * block_size_, block_size_);
    buffer_.resize(static_cast<size_t>(window));
    if (!load(0)) return false;
    const auto block = current_block();
    FolderEntryHead dot, dotdot;
    // The "." entry needs a name length of 1 and a '.' right after the 8-byte entry head.
    if (!load_from(block, dot) || dot.name_length.get() != 1 || block[8] != std::byte{'.'}) return false;
    // The entry length of "." gives the offset of "..".
    const size_t second = dot.entry_length.get();
    // ".." must lie inside the block at offset 12 or more, with a name length of 2, and its head
    // plus two name bytes must fit.
    if (second < 12 || second > block.size() || !load_from(block.subspan(second), dotdot) ||
        dotdot.name_length.get() != 2 || second + 10 > block.size())
      return false;
    // A hashed folder's first block holds the index root behind "..".
    parser_.reset(block, !indexed_);
    return true;
  }

  bool next(ParsedFolderEntry& out) {
    for (;;) {
      // Takes the parser's next entry; when the current block or piece is used up, moves to the
      // next one.
      if (parser_.next(out)) return true;
      if (data_ == nullptr) {
        if (++piece_ >= pieces_.size()) return false;
        parser_.reset(pieces_[piece_]);
        continue;
      }
      // Walks block by block. It stops at the size (already cut to the last plain extent) or at
      // the first block that cannot be read.
      block_ += block_size_;
      if (block_ >= size_ || !load(block_)) return false;
      // In a hashed folder, a later block that looks like an index node gets the same reset flag
      // as the first block, where the index root lies.
      parser_.reset(current_block(), !(indexed_ && is_index_node(current_block())));
    }
  }

 private:
  bool load(int64_t position) {
    // The block is served from the current window when it lies wholly inside it; otherwise a new
    // window is read starting at this block.
    if (position >= window_start_ && position - window_start_ + block_size_ <= window_length_) return true;
    // Reads the full buffer, or only what is left of the folder when that is less.
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(buffer_.size()), size_ - position);
    const uint32_t got = data_->read(buffer_.data(), position, static_cast<uint32_t>(length));
    if (got == 0) return false;
    // Zeroes the part of the buffer the read did not fill, so a short read leaves zeros rather
    // than bytes from the previous window.
    std::fill(buffer_.begin() + got, buffer_.end(), std::byte{0});
    window_start_ = position;
    window_length_ = length;
    return true;
  }

  // An index node of a hashed folder: one empty entry spanning the whole block, index records inside.
  bool is_index_node(std::span<const std::byte> block) const {
    FolderEntryHead h;
    // The 16-bit entry length cannot hold 65536, so a 65536-byte block shows up as 0. A 4096-byte
    // block compares with 4096.
    return load_from(block, h) && h.inode.get() == 0 && h.entry_length.get() == block_size_ % 65536;
  }

  std::span<const std::byte> current_block() const {
    const auto offset = static_cast<size_t>(block_ - window_start_);
    // The last block may be short: with size 10000 and 4096-byte blocks, the block at 8192 is 1808
    // bytes.
    const auto length = static_cast<size_t>(std::min<int64_t>(block_size_, size_ - block_));
    return std::span<const std::byte>(buffer_).subspan(offset, length);
  }

  Ref<Reader> data_;
  uint32_t block_size_ = 1024;
  bool indexed_ = false;
  int64_t size_ = 0;
  int64_t block_ = 0;
  std::vector<std::byte> buffer_;
  // -1 means nothing is loaded yet, so the first load always reads.
  int64_t window_start_ = -1;
  int64_t window_length_ = 0;
  FolderBlockParser parser_;
  std::vector<std::vector<std::byte>> pieces_;
  size_t piece_ = 0;
};

// ---- opening ----

Ext2FileSystem::Ext2FileSystem(Ref<Drive> drive, bool writable) : FileSystem(std::move(drive), writable) {
  // The base class may already have found the drive unusable.
  if (!is_valid()) return;
  auto bytes = this->drive()->get_bytes(ext2_item::kDetected, kind::kExt2);
  // Without parameters from a probe, falls back to a rebuilt set stored under another item.
  if (!bytes) bytes = this->drive()->get_bytes(ext2_item::kRebuilt, kind::kExt2);
  const auto p = bytes ? parse_parameters(*bytes) : std::nullopt;
  // Block size must be 1024 to 65536 and the group sizes nonzero, because later code divides by
  // them.
  if (!p || p->block_size.get() < 1024 || p->block_size.get() > 65536 || p->inodes_per_group.get() == 0 ||
      p->blocks_per_group.get() == 0) {
    set_valid(false);
    return;
  }
  params_ = *p;
  block_size_ = params_.block_size.get();
  inodes_per_group_ = params_.inodes_per_group.get();
  inodes_count_ = params_.inodes_count.get();
  // The inode size is clamped to 128 up to one block, so the inode run arithmetic stays within a
  // block.
  inode_size_ = std::clamp<uint32_t>(params_.inode_size.get(), 128, block_size_);

  FileSystemInfo& info = mutable_info();
  // Clears the location-unknown flag and sets two further info flags.
  info.flags = (info.flags & ~info_flag::kLocationUnknown) | 0x10 | 0x20;
  info.data_id_size = 4;
  info.root_id = kRootId;
  info.expected_entries = std::clamp<uint32_t>(inodes_count_, 50, kMaxExpectedEntries);

  // One bit per inode, numbered from 0, plus two spare bytes. For example, 1000 inodes give 127
  // bytes, covering numbers 0 to 1015.
  listed_.assign(std::min(inodes_count_, kMaxExpectedEntries) / 8 + 2, 0);
  listed_live_.assign(listed_.size(), 0);
  slots_.resize(kCacheSize);
  // Links the slots into a circular doubly linked ring in index order; lru_head_ marks the most
  // recently used slot, and its prev is the least recently used.
  for (uint32_t i = 0; i < kCacheSize; ++i) {
    slots_[i].prev = (i + kCacheSize - 1) % kCacheSize;
    slots_[i].next = (i + 1) % kCacheSize;
  }

  reader_ = drive_reader();
  if (!reader_) {
    set_valid(false);
    return;
  }
  drive_size_ = reader_->size();
  // The superblock again, for what the parameters do not keep (ext4's layout).
  features_.first_data_block = block_size_ == 1024 ? 1 : 0;
  features_.blocks_count = params_.blocks_count.get();
  {
    std::vector<std::byte> sb(kSuperblockSize);
    // The ext4 layout fields are taken only when the superblock read again matches the stored
    // parameters in block size and inode counts; otherwise the defaults above stay.
    if (reader_->read(sb.data(), kSuperblockOffset, kSuperblockSize) == kSuperblockSize) {
      const auto again = parse_superblock(sb);
      if (again && again->block_size.get() == block_size_ && again->inodes_count.get() == inodes_count_ &&
          again->inodes_per_group.get() == inodes_per_group_)
        features_ = parse_features(sb);
    }
  }
  if (!read_descriptors()) {
    set_valid(false);
    return;
  }
  log_features();
  rewind();
}

Ext2FileSystem::~Ext2FileSystem() = default;

bool Ext2FileSystem::read_descriptors() {
  const uint32_t per_group = params_.blocks_per_group.get();
  // The group count is the smaller of the count by blocks and the count by inodes rounded up. For
  // example, 10000 inodes at 2048 per group give 5.
  uint64_t groups = ext2::group_count(features_.blocks_count, features_.first_data_block, per_group);
  const uint64_t by_inodes = inodes_count_ / inodes_per_group_ + (inodes_count_ % inodes_per_group_ != 0 ? 1 : 0);
  groups = std::min(groups, by_inodes);
  const uint32_t size = features_.descriptor_size;
  // Also bounded by the 64 MiB cap, so the table buffer never exceeds it.
  groups = std::min<uint64_t>(groups, kMaxDescriptorBytes / size);
  if (groups == 0) return false;
  // The descriptor table starts in the block after the first data block: byte 2048 with 1024-byte
  // blocks, byte 4096 with 4096-byte blocks.
  const int64_t offset = (int64_t{features_.first_data_block} + 1) * block_size_;
  // No more descriptors than the drive holds after the table's start.
  if (drive_size_ >= 0)
    groups = std::min<uint64_t>(groups, static_cast<uint64_t>(std::max<int64_t>(drive_size_ - offset, 0)) / size);
  std::vector<std::byte> table(static_cast<size_t>(groups * size));
  const uint32_t got = reader_->read(table.data(), offset, static_cast<uint32_t>(table.size()));
  // Only descriptors that were read whole are used; a short read drops the rest of the groups.
  const uint64_t complete = got / size;
  if (complete == 0) return false;
  const bool checksums =
      (features_.ro_compat & (feature::kRoCompatGroupChecksum | feature::kRoCompatMetadataChecksum)) != 0;
  inode_tables_.resize(complete);
  scan_limits_.resize(complete);
  for (uint64_t g = 0; g < complete; ++g) {
    std::array<std::byte, sizeof(GroupDescriptor)> raw{};
    // A 32-byte descriptor fills only the front of the structure, so its high fields stay zero.
    std::copy_n(table.begin() + static_cast<ptrdiff_t>(g * size), std::min<size_t>(size, raw.size()), raw.begin());
    GroupDescriptor d;
    load_from(raw, d);
    uint64_t table_block = d.inode_table.get();
    uint32_t unused = d.itable_unused.get();
    // Descriptors of 64 bytes or more carry the high halves of the table block and of the
    // unused-inode count.
    if (size >= 64) {
      table_block |= static_cast<uint64_t>(d.inode_table_hi.get()) << 32;
      unused |= static_cast<uint32_t>(d.itable_unused_hi.get()) << 16;
    }
    inode_tables_[g] = table_block;
    uint32_t limit = inodes_per_group_;
    // With group checksums, an uninitialised group scans nothing, and other groups scan only
    // inodes_per_group minus unused. For example, 8192 per group with 8000 unused scans 192.
    if (checksums) {
      if ((d.flags.get() & kGroupInodesUninitialised) != 0) limit = 0;
      else limit = unused < inodes_per_group_ ? inodes_per_group_ - unused : 0;
    }
    // Inodes whose table lies beyond the drive cannot be read: the final scan passes them by at once.
    if (drive_size_ >= 0) {
      const uint64_t start = table_block * block_size_;
      // A table starting past the drive end allows no inodes; otherwise the limit is the number of
      // whole inodes between the table start and the drive end.
      const uint64_t fit = table_block > static_cast<uint64_t>(drive_size_) / block_size_
                               ? 0
                               : (static_cast<uint64_t>(drive_size_) - start) / inode_size_;
      limit = static_cast<uint32_t>(std::min<uint64_t>(limit, fit));
    }
    scan_limits_[g] = limit;
  }
  return true;
}

void Ext2FileSystem::log_features() {
  // Only unknown incompatible bits are reported, once per open, by name or in hex.
  const uint32_t unknown = features_.incompat & ~feature::kIncompatKnown;
  if (unknown == 0) return;
  std::string names;
  // Visits all 32 bits; the shift becomes 0 after bit 31 and ends the loop.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((unknown & bit) == 0) continue;
    if (!names.empty()) names += ", ";
    const char* name = feature_name(bit);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", bit);
    names += name != nullptr ? name : hex;
  }
  log_event(kWarning, "%s", format_message(msg::m47621, unknown, names.c_str()).c_str());
}

// ---- inodes ----

uint32_t Ext2FileSystem::SlotIndex::find(uint32_t key) const {
  // Linear probing over a power-of-two table. Key 0 marks an empty slot, so the lookup stops there
  // with kNone, and inode 0 is never a key.
  for (uint32_t i = home(key);; i = (i + 1) & (kCapacity - 1)) {
    if (keys_[i] == key) return values_[i];
    if (keys_[i] == 0) return kNone;
  }
}

void Ext2FileSystem::SlotIndex::insert(uint32_t key, uint32_t value) {
  uint32_t i = home(key);
  while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & (kCapacity - 1);
  keys_[i] = key;
  values_[i] = value;
}

void Ext2FileSystem::SlotIndex::erase(uint32_t key) {
  uint32_t i = home(key);
  // A key that is not present leaves the table untouched.
  while (keys_[i] != key) {
    if (keys_[i] == 0) return;
    i = (i + 1) & (kCapacity - 1);
  }
  // Backward shift: later keys of the same probe run move up, so no run is broken by a hole.
  for (uint32_t j = (i + 1) & (kCapacity - 1); keys_[j] != 0; j = (j + 1) & (kCapacity - 1)) {
    const uint32_t h = home(keys_[j]);
    // Move keys_[j] into the hole at i when its home does not lie cyclically in (i, j].
    const bool stays = (i < j) ? (h > i && h <= j) : (h > i || h <= j);
    if (stays) continue;
    keys_[i] = keys_[j];
    values_[i] = values_[j];
    i = j;
  }
  keys_[i] = 0;
}

// Unlinks the slot and puts it back between the old tail (head.prev) and the head, then makes it
// the head.
void Ext2FileSystem::touch(uint32_t s) {
  if (s == lru_head_) return;
  CacheSlot& slot = slots_[s];
  slots_[slot.prev].next = slot.next;
  slots_[slot.next].prev = slot.prev;
  const uint32_t tail = slots_[lru_head_].prev;
  slot.next = lru_head_;
  slot.prev = tail;
  slots_[tail].next = s;
  slots_[lru_head_].prev = s;
  lru_head_ = s;
}

uint32_t Ext2FileSystem::cache_insert(uint32_t number, int64_t position, std::span<const std::byte> bytes) {
  uint32_t s = 0;
  if (const uint32_t found = cached_.find(number); found != SlotIndex::kNone) {
    s = found;
    touch(s);
  } else {
    // The least recently used slot becomes the head: one step back around the ring.
    s = slots_[lru_head_].prev;
    lru_head_ = s;
    if (slots_[s].number != 0) cached_.erase(slots_[s].number);
    cached_.insert(number, s);
  }
  CacheSlot& slot = slots_[s];
  slot.number = number;
  slot.position = position;
  slot.bytes.assign(bytes.begin(), bytes.end());
  return s;
}

std::optional<InodeView> Ext2FileSystem::read_inode(uint32_t n) {
  if (n == 0 || n > inodes_count_) return std::nullopt;
  // Inode numbers start at 1. With 2048 per group, inode 1 is group 0 index 0, and inode 2049 is
  // group 1 index 0.
  const uint64_t group = (n - 1) / inodes_per_group_;
  const uint32_t index = (n - 1) % inodes_per_group_;
  if (group >= inode_tables_.size()) return std::nullopt;
  uint32_t s = 0;
  if (const uint32_t found = cached_.find(n); found != SlotIndex::kNone) {
    s = found;
    touch(s);
  } else {
    const uint64_t table = inode_tables_[group];
    // Keeps the table's byte position below half of the int64_t range, so adding the inode offset
    // cannot overflow.
    if (table > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2) / block_size_) return std::nullopt;
    const int64_t position = static_cast<int64_t>(table * block_size_) + int64_t{index} * inode_size_;
    // The inode asked for must lie wholly on the drive.
    if (drive_size_ >= 0 && (position >= drive_size_ || drive_size_ - position < inode_size_)) return std::nullopt;
    // Reads a run of inodes, stopping at the group's end, at the last inode and at the drive end.
    // Neighbours then come from the cache.
    uint32_t count = std::min<uint32_t>(kReadRun, inodes_per_group_ - index);
    count = std::min<uint32_t>(count, inodes_count_ - n + 1);
    if (drive_size_ >= 0)
      count = static_cast<uint32_t>(std::min<int64_t>(count, (drive_size_ - position) / inode_size_));
    run_.resize(size_t{count} * inode_size_);
    const uint32_t got = reader_->read(run_.data(), position, static_cast<uint32_t>(run_.size()));
    const uint32_t whole = got / inode_size_;
    if (whole == 0) return std::nullopt;
    // Later inodes first, so the one asked for ends as the most recently used.
    for (uint32_t i = whole; i-- > 0;) {
      s = cache_insert(n + i, position + int64_t{i} * inode_size_,
                       std::span<const std::byte>(run_).subspan(size_t{i} * inode_size_, inode_size_));
    }
  }
  const CacheSlot& slot = slots_[s];
  InodeView view;
  view.number = n;
  view.position = slot.position;
  view.bytes = slot.bytes;
  load_from(view.bytes, view.base);
  return view;
}

uint64_t Ext2FileSystem::data_size(const InodeView& in) const {
  uint64_t size = in.base.size.get();
  // Only regular files on revision 1 or later use the high size word.
  if (params_.major_version.get() >= 1 && in.type() == mode::kRegular)
    size |= static_cast<uint64_t>(in.base.size_high.get()) << 32;
  const uint32_t flags = in.base.flags.get();
  // Inline data can be no larger than the inode's own bytes.
  if ((flags & inode_flag::kInlineData) != 0) return std::min<uint64_t>(size, in.bytes.size());
  // A fast link's size stays as stored; it is at most the block area, as is_fast_symlink requires.
  if (is_fast_symlink(in, block_size_)) return size;
  // Any other size is clamped to what its kind of map can address.
  return std::min(size, map_capacity(block_size_, (flags & inode_flag::kExtents) != 0));
}

bool Ext2FileSystem::data_wiped(const InodeView& in) const {
  // A deleted inode with a nonzero size whose block area no longer maps anything is reported as
  // wiped.
  if (!in.deleted() || (in.base.size.get() == 0 && in.base.size_high.get() == 0)) return false;
  const uint16_t type = in.type();
  if (type != mode::kRegular && type != mode::kFolder && type != mode::kSymlink) return false;
  const uint32_t flags = in.base.flags.get();
  // Inline files and fast links keep their data in the inode itself, so they are never reported as
  // wiped.
  if ((flags & inode_flag::kInlineData) != 0 || is_fast_symlink(in, block_size_)) return false;
  const auto area = block_area(in);
  if ((flags & inode_flag::kExtents) != 0) {
    ExtentHeader h;
    // An extent root that fails to parse, or that has no entries, counts as wiped.
    return !parse_extent_node(area, h) || h.entries.get() == 0;
  }
  for (size_t i = 0; i < kBlockPointers; ++i)
    if (u32_at(area, i * 4) != 0) return false;
  return true;
}

// ---- enumeration ----

void Ext2FileSystem::rewind() {
  // Clears every piece of enumeration state, the inode cache included, so the next call to next
  // starts over with the metafiles.
  stack_.clear();
  listed_folders_.clear();
  cached_.clear();
  for (CacheSlot& s : slots_) s.number = 0;
  next_id_ = 17;
  next_scan_ = 1;
  std::fill(listed_.begin(), listed_.end(), 0);
  std::fill(listed_live_.begin(), listed_live_.end(), 0);
  clear_current();
  set_enumeration_status(Status::ok());
}

bool Ext2FileSystem::produce(uint32_t n, std::span<const std::byte> name, bool live) {
  FileEntry& e = current_entry();
  set_status(0);
  // The inode number in little-endian byte order; open_data reads it back.
  id_bytes_ = {static_cast<std::byte>(n), static_cast<std::byte>(n >> 8), static_cast<std::byte>(n >> 16),
               static_cast<std::byte>(n >> 24)};
  set_data_id(id_bytes_);
  // A live name is flagged as listed only if the inode was already reached through a live name; a
  // deleted name is flagged if the inode was reached in any way.
  const bool live_seen = n < listed_live_.size() * 8 && ((listed_live_[n / 8] >> (n % 8)) & 1) != 0;
  if (live ? live_seen : is_listed(n)) e.flags |= entry_flag::kDataListed;
  mark_listed(n);
  if (live && n < listed_live_.size() * 8) listed_live_[n / 8] |= static_cast<uint8_t>(1u << (n % 8));

  const auto in = read_inode(n);
  // Type 0 marks an unused inode, which yields no entry.
  if (!in || in->type() == 0) return false;
  const uint16_t type = in->type();
  // A deleted name of a folder that lives on elsewhere (renamed or moved) is stale.
  if (!live && !name.empty() && type == mode::kFolder && !in->deleted() && n != kRootInode) return false;

  e.size = data_size(*in);
  e.creation_time = static_cast<uint64_t>(unix_to_filetime(in->base.change_time.get()));
  e.modification_time = static_cast<uint64_t>(unix_to_filetime(in->base.modification_time.get()));
  e.access_time = static_cast<uint64_t>(unix_to_filetime(in->base.access_time.get()));
  uint32_t attributes = 0;
  switch (type) {
    case mode::kFifo:
    case mode::kSocket: attributes = 0x4; break;
    case mode::kBlockDevice:
    case mode::kCharDevice: attributes = 0x8; break;
    case mode::kSymlink: attributes = 0x400; break;
    case mode::kFolder: attributes = entry_attribute::kFolder; break;
    default: break;
  }
  // Read-only when the owner write bit is clear.
  if ((in->base.mode.get() & mode::kOwnerWrite) == 0) attributes |= 0x1;
  e.attributes = attributes;
  e.flags |= entry_flag::kAttributesValid | entry_flag::kCreationTimeValid | entry_flag::kModificationTimeValid |
             entry_flag::kAccessTimeValid | entry_flag::kSizeValid;
  if (data_wiped(*in)) e.flags |= entry_flag::kDataNotFound;

  if (!name.empty()) {
    // Names are cut to 255 bytes.
    name = name.first(std::min<size_t>(name.size(), 255));
    // Plain ASCII names (nearly all) are copied into the buffer the entry reuses; others go through
    // the ANSI code page.
    if (std::all_of(name.begin(), name.end(), [](std::byte c) { return static_cast<uint8_t>(c) < 0x80; })) {
      name_.resize(name.size());
      for (size_t i = 0; i < name.size(); ++i) name_[i] = static_cast<char16_t>(name[i]);
    } else {
      name_ = decode_ansi(name);
    }
  } else {
    name_ = inode_name(n);
  }
  set_name_view(name_);

  // The root inode is treated as a folder whatever its mode says.
  if (type == mode::kFolder || n == kRootInode) {
    e.flags |= entry_flag::kFolder;
    const auto it = listed_folders_.find(n);
    // Each folder is entered once; a second name for it yields no entry, which also prevents
    // loops.
    if (it != listed_folders_.end() && it->second != 0) return false;
    listed_folders_[n] = e.id;
    bool pushed = false;
    // Descends only below the depth limit, and only when the data is not wiped; otherwise the
    // folder is flagged as not parsed.
    if (stack_.size() < kMaxDepth && (e.flags & entry_flag::kDataNotFound) == 0) {
      std::unique_ptr<FolderReader> reader;
      if ((in->base.flags.get() & inode_flag::kInlineData) != 0) {
        const auto area = block_area(*in);
        std::vector<std::vector<std::byte>> pieces;
        // Skips the 4 bytes that hold the parent's inode number.
        pieces.emplace_back(area.begin() + 4, area.end());
        const auto tail = inline_data_tail(*in);
        if (!tail.empty()) pieces.emplace_back(tail.begin(), tail.end());
        reader = std::make_unique<FolderReader>(std::move(pieces));
      } else if (Ref<Reader> data = data_reader(*in, false)) {
        reader = std::make_unique<FolderReader>(std::move(data), block_size_,
                                                (in->base.flags.get() & inode_flag::kIndexedFolder) != 0);
      }
      if (reader) {
        if (reader->start()) {
          Frame f;
          f.entry = e;
          f.name = name_;
          f.data_id = id_bytes_;
          // Children can exist only if this folder exists; the root always counts as existing.
          f.exists = (e.flags & entry_flag::kExists) != 0 || n == kRootInode;
          f.reader = std::move(reader);
          stack_.push_back(std::move(f));
          pushed = true;
        }
      }
    }
    if (!pushed) e.flags |= entry_flag::kNotParsed;
  }
  return true;
}

bool Ext2FileSystem::next() {
  if (!is_valid()) return false;
  FileEntry& e = current_entry();
  // A damaged first inode cannot make the reserved range longer than the inodes there are.
  const uint32_t metafile_end = std::min(params_.first_inode.get(), inodes_count_ + 1) + kIdOffset;
  while (next_id_ < metafile_end) {
    const uint32_t id = next_id_++;
    const uint32_t n = id - kIdOffset;
    if (n == 0) continue;
    e = FileEntry{};
    e.id = id;
    e.parent_id = kRootId;
    e.flags = entry_flag::kExists | entry_flag::kMetafile;
    if (produce(n, {}, true)) return true;
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    ParsedFolderEntry pe;
    if (!top.reader->next(pe)) {
      stack_.pop_back();
      continue;
    }
    // Drops entries with inode 0, inode numbers past the count, or empty names.
    if (pe.inode == 0 || pe.inode > inodes_count_ || pe.name.empty()) continue;
    if ((pe.name.size() == 1 && pe.name[0] == std::byte{'.'}) ||
        (pe.name.size() == 2 && pe.name[0] == std::byte{'.'} && pe.name[1] == std::byte{'.'}))
      continue;
    // A name containing NUL or '/' cannot be a valid ext2 name and is skipped.
    if (std::any_of(pe.name.begin(), pe.name.end(),
                    [](std::byte c) { return c == std::byte{0} || c == std::byte{'/'}; }))
      continue;
    const bool live = !pe.deleted();
    e = FileEntry{};
    e.id = next_id_;
    e.parent_id = top.entry.id;
    // Only live names in an existing parent are marked as existing. next_id_ advances only when an
    // entry is produced.
    e.flags = entry_flag::kNameValid | (live && top.exists ? entry_flag::kExists : 0);
    if (produce(pe.inode, pe.name, live)) {
      ++next_id_;
      return true;
    }
  }
  // The scan never runs past the bits the bitmaps hold.
  const uint64_t scan_end = std::min<uint64_t>(inodes_count_, listed_.size() * 8 - 1);
  while (next_scan_ <= scan_end) {
    const uint32_t n = next_scan_;
    // At each byte boundary, eight inodes that were all listed are skipped at once.
    if (n % 8 == 0 && listed_[n / 8] == 0xFF) {
      next_scan_ += 8;
      continue;
    }
    if (!scan_allowed(n)) {
      // The rest of this group was never used (or cannot be read): on to the next group.
      const uint64_t next_group = ((n - 1) / inodes_per_group_ + 1) * uint64_t{inodes_per_group_} + 1;
      next_scan_ = static_cast<uint32_t>(std::min<uint64_t>(next_group, scan_end + 1));
      continue;
    }
    ++next_scan_;
    if (is_listed(n)) continue;
    e = FileEntry{};
    e.id = next_id_;
    e.parent_id = kLostParent;
    if (produce(n, {}, false)) {
      ++next_id_;
      return true;
    }
  }
  clear_current();
  return false;
}

// An inode may be scanned only while its index in the group is below that group's limit from
// read_descriptors.
bool Ext2FileSystem::scan_allowed(uint32_t n) const {
  const uint64_t group = (n - 1) / inodes_per_group_;
  return group < scan_limits_.size() && (n - 1) % inodes_per_group_ < scan_limits_[group];
}

bool Ext2FileSystem::goto_entry(uint32_t id) {
  // Only folders still on the stack can be returned to; the search starts with the deepest.
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (it->entry.id != id) continue;
    current_entry() = it->entry;
    set_name_view(it->name);
    id_bytes_ = it->data_id;
    set_data_id(id_bytes_);
    set_status(0);
    return true;
  }
  return false;
}

// ---- data ----

Ref<Reader> Ext2FileSystem::data_reader(const InodeView& in, bool writable) {
  if (data_wiped(in)) return nullptr;
  const uint64_t size = data_size(in);
  uint64_t stored = in.base.size.get();
  if (params_.major_version.get() >= 1 && in.type() == mode::kRegular)
    stored |= static_cast<uint64_t>(in.base.size_high.get()) << 32;
  // A size clamped below the stored one is logged once per inode.
  if (stored > size && clamp_logged_.insert(in.number).second) {
    log_event(
        kWarning, "%s",
        format_message(msg::m47620, static_cast<int>(in.number), format_size(static_cast<int64_t>(stored)).c_str(),
                       format_size(static_cast<int64_t>(size)).c_str())
            .c_str());
  }
  const uint32_t flags = in.base.flags.get();
  if ((flags & inode_flag::kInlineData) != 0) {
    auto image = std::make_shared<MemoryImage>();
    const auto area = block_area(in);
    // Inline data is the head of the block area, then the "system.data" tail, up to the size.
    const size_t head = std::min<size_t>(size, kBlockAreaSize);
    image->bytes.assign(area.begin(), area.begin() + static_cast<ptrdiff_t>(head));
    if (size > head) {
      const auto tail = inline_data_tail(in);
      image->bytes.insert(image->bytes.end(), tail.begin(),
                          tail.begin() + static_cast<ptrdiff_t>(std::min<size_t>(tail.size(), size - head)));
    }
    if (in.type() == mode::kSymlink)
      return Ref<Reader>::adopt(new LinkReader<MemoryReader>(nullptr, false, std::move(image)));
    return Ref<Reader>::adopt(new MemoryReader(nullptr, false, std::move(image)));
  }
  ExtentMap map;
  if (is_fast_symlink(in, block_size_)) {
    // A fast link's data is mapped straight onto the block area inside the inode's position on the
    // drive.
    if (size != 0 && !map.append_plain(in.position + static_cast<int64_t>(offsetof(Inode, block)),
                                       static_cast<int64_t>(size)))
      return nullptr;
  } else {
    ReaderBlockSource source(*reader_, block_size_);
    BlockMapInput input{block_size_, features_.blocks_count, size};
    BlockMap built = (flags & inode_flag::kExtents) != 0 ? map_extent_tree(block_area(in), input, source)
                                                          : map_block_pointers(block_area(in), input, source);
    // Damage is reported and logged, but the map built so far is still used.
    if (!built.damage.empty()) {
      report_corruption(in.number, in.position, built.damage, 0);
      log_event(kWarning, "%s",
                format_message(msg::m47622, static_cast<int>(in.number), built.damage.c_str()).c_str());
    }
    map = std::move(built.map);
  }
  // Writing needs both the caller's request and a writable file system.
  writable = writable && this->writable();
  if (in.type() == mode::kSymlink)
    return make_valid<LinkReader<ExtentReader>>(drive().get(), writable, reader_, std::move(map),
                                                static_cast<int64_t>(size), ExtentReader::kNoLimit);
  return ExtentReader::create(drive().get(), writable, reader_, std::move(map), static_cast<int64_t>(size));
}

Ref<Reader> Ext2FileSystem::open_data(bool writable, std::span<const std::byte> data_id) {
  if (!is_valid() || data_id.size() < 4) return nullptr;
  // The data id is the little-endian inode number written by produce.
  const uint32_t n = u32_at(data_id, 0);
  const auto in = read_inode(n);
  if (!in) return nullptr;
  return data_reader(*in, writable);
}

// ---- type ----

namespace {

class Ext2Type final : public FileSystemType {
 public:
  uint32_t id() const override { return kind::kExt2; }
  uint32_t order() const override { return fs_order::kExt2; }
  std::string_view type_name() const override { return "Ext2FS"; }

  // Records the type name under the drive's name item.
  bool mark(Drive& drive) const override { return drive.set_text(rcfs_item::kName, kind::kRcfs, "Ext2FS"); }

  bool forget(Drive& drive) const override {
    // Removing the detected parameters leaves the constructor only the rebuilt set.
    drive.remove_item(ext2_item::kDetected, kind::kExt2);
    return true;
  }

  ProbeResult probe(Drive& drive) const override {
    Ref<Reader> reader = drive.reader(ReaderKind::ReadOnly);
    if (!reader) return ProbeResult::reject("no reader");
    AlignedBuffer sb;
    // Running out of memory for the buffer rejects the drive instead of throwing.
    try {
      sb = read_aligned(*reader, kSuperblockOffset, kSuperblockSize);
    } catch (const std::bad_alloc&) {
      return ProbeResult::reject("no memory for the superblock");
    }
    if (sb.size() < kSuperblockSize) return ProbeResult::reject("superblock not readable");
    const auto p = parse_superblock(sb.bytes());
    if (!p) return ProbeResult::reject("no Ext2 superblock");
    std::array<std::byte, 8> probed{};
    const uint32_t words[2] = {1, kind::kExt2};
    // Packs the two words, 1 and the type id, in little-endian order.
    for (size_t i = 0; i < 8; ++i) probed[i] = static_cast<std::byte>(words[i / 4] >> (8 * (i % 4)));
    drive.set_bytes(rcfs_item::kProbed, kind::kRcfs, probed);
    // Stores the parsed parameters, which the constructor reads back under the same item.
    drive.set_bytes(ext2_item::kDetected, kind::kExt2, bytes_of(*p));
    return ProbeResult::match("Ext2 superblock");
  }

  Ref<FileSystem> open(const Ref<Drive>& drive, bool writable) const override {
    return make_valid<Ext2FileSystem>(drive, writable);
  }
};

}  // namespace

std::unique_ptr<FileSystemType> make_ext2_type() {
  // Registers the properties before handing out the type.
  register_ext2_properties();
  return std::make_unique<Ext2Type>();
}

}  // namespace quorvan::ext2
