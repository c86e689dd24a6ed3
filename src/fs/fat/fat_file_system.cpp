/*
 * Opens a FAT volume on a drive and lists its contents as entries with ids, parents, names and
 * 8-byte data ids. Opening reads stored parameters, works out volume sizes, and builds a FAT
 * source, a table and a chain mapper when a FAT is present. Enumeration first yields the metafiles
 * ($BOOT, $FAT, $FATn), then walks each root depth-first with a stack of frames, each holding a
 * `FatDirectoryReader` over one folder's data. `listed_` maps folder data positions to the id that
 * listed them, so a folder reached twice is walked once. `open_data` and `open_entry_data` turn a
 * data id back into a stream. `FatType` probes drives for a FAT boot sector and opens them.
 */
#include "fs/fat/fat_file_system.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_properties.h"
#include "fs/fat/fat_source.h"
#include "storage/extent_reader.h"

namespace quorvan::fat {

namespace {

constexpr uint32_t kWarning = logflag::kFat | logflag::kWarning;  // 0x2004
constexpr int32_t kRootMinimumScore = -1000;
constexpr int32_t kFolderMinimumScore = -30;

// Reads the little-endian word at byte 4*i; callers check that the id holds at least 8 bytes
// before reading words 0 and 1.
uint32_t word(std::span<const std::byte> id, size_t i) { return load_le32(id.data() + 4 * i); }

bool is_dot_name(std::u16string_view name) { return name == u"." || name == u".."; }

// The first prime at or above n.
size_t prime_at_least(size_t n) {
  // Trial division up to the square root; it is only run on bucket counts derived from expected
  // entries.
  auto is_prime = [](size_t v) {
    if (v < 2) return false;
    for (size_t d = 2; d * d <= v; ++d)
      if (v % d == 0) return false;
    return true;
  };
  while (!is_prime(n)) ++n;
  return n;
}

}  // namespace

// The two words are stored little-endian at bytes 0..3 and 4..7, so `word(id, 0)` and `word(id,
// 1)` read them back: (0x12, 5) gives 12 00 00 00 05 00 00 00.
std::array<std::byte, 8> make_data_id(uint32_t word0, uint32_t word1) {
  std::array<std::byte, 8> id{};
  for (int i = 0; i < 4; ++i) {
    id[static_cast<size_t>(i)] = static_cast<std::byte>(word0 >> (8 * i));
    id[static_cast<size_t>(4 + i)] = static_cast<std::byte>(word1 >> (8 * i));
  }
  return id;
}

FatFileSystem::FatFileSystem(Ref<Drive> drive, bool writable) : FileSystem(std::move(drive), writable) {
  // The base constructor may already have marked the file system invalid; then nothing is opened.
  if (!is_valid()) return;
  auto bytes = this->drive()->get_bytes(fatx_item::kDetected, kind::kFatx);
  open_common(bytes ? parse_parameters(*bytes, kParametersSize) : std::nullopt, false, {});
}

FatFileSystem::FatFileSystem(Ref<Drive> drive, bool writable, std::span<const FatRoot> extra_roots)
    : FileSystem(std::move(drive), writable) {
  if (!is_valid()) return;
  auto bytes = this->drive()->get_bytes(fatx_item::kRebuilt, kind::kFatx);
  // Rebuilt parameters use a different record size; when the item is missing, `open_common` gets
  // nothing and marks the file system invalid.
  open_common(bytes ? parse_parameters(*bytes, kRebuiltParametersSize) : std::nullopt, true, extra_roots);
}

FatFileSystem::~FatFileSystem() {
  // Frames hold streams over the table's mapper; drop them before the table.
  stack_.clear();
  mapper_.reset();
  table_.reset();
}

void FatFileSystem::open_common(std::optional<FatParameters> p, bool rebuilt, std::span<const FatRoot> extra_roots) {
  if (!p) {
    set_valid(false);
    return;
  }
  FileSystemInfo& info = mutable_info();
  uint64_t expected = 0;
  if (!rebuilt) {
    // The boot-sector root is always listed, even with zero start and length.
    roots_.push_back({p->root.get(), p->root_length.get()});
    boot_present_ = true;
  } else {
    // A rebuilt volume lists its stored root only when one was recorded, and each extra root adds
    // its 32-byte slots to the expected count: a 16384-byte root adds 512.
    if (p->root.get() != 0 || p->root_length.get() != 0) roots_.push_back({p->root.get(), p->root_length.get()});
    for (const FatRoot& r : extra_roots) {
      roots_.push_back(r);
      if (r.length != 0) expected += r.length / 32;
    }
    const auto record = drive()->get_bytes(rcfs_item::kRecognized, kind::kRcfs);
    boot_present_ = record && record->size() >= 4 && load_le32(record->data()) != 0;
  }
  info.flags = (info.flags & ~info_flag::kLocationUnknown) | fat_info_flag::kAlways;
  info.data_id_size = 8;

  reader_ = drive_reader();
  if (!reader_) {
    set_valid(false);
    return;
  }
  width_ = p->fat_bits.get();
  // A zero cluster size falls back to 512, so later divisions by `cluster_size_` can't divide by
  // zero.
  cluster_size_ = p->cluster_size.get() != 0 ? p->cluster_size.get() : 512;
  cluster0_offset_ = p->cluster0_offset.get();
  first_fat_offset_ = p->first_fat_offset.get();
  fat_size_ = std::max<int64_t>(p->fat_size.get(), 0);
  fat_count_ = std::min<uint32_t>(p->fat_count.get(), 128);
  active_ = p->active_copy.get();
  // An active copy out of range falls back to automatic choice.
  if (active_ >= fat_count_ + 2) active_ = active_copy::kAuto;
  if (!rebuilt && p->sector_size.get() != 0) sector_size_ = p->sector_size.get();
  // A sector size stored on the drive overrides the one from the parameters.
  if (const auto s = drive()->get_u32(size_item::kSectorSize, kind::kSize); s && *s != 0) sector_size_ = *s;

  drive_size_ = reader_->size();
  // When the reader can't tell its size, an ordinary volume falls back to its recorded volume
  // size; a rebuilt one uses 0, which turns off the clipping at the drive's end.
  if (drive_size_ < 0) drive_size_ = !rebuilt ? std::max<int64_t>(p->volume_size.get(), 0) : 0;
  // For example, 1 GiB of drive in 4096-byte clusters gives 262144, capped at the largest 32-bit
  // value.
  highest_cluster_ = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(drive_size_) / cluster_size_, std::numeric_limits<uint32_t>::max()));

  // No FAT is larger than the volume that holds it.
  if (drive_size_ > 0) fat_size_ = std::min(fat_size_, drive_size_);
  // The expected count is at least the root slots counted above, with a floor derived from the
  // drive size.
  expected = std::max<uint64_t>(expected, static_cast<uint64_t>(drive_size_) / 95324);
  info.expected_entries = static_cast<uint32_t>(std::min<uint64_t>(expected, std::numeric_limits<uint32_t>::max()));
  info.expected_shared[0] = info.expected_entries / 3400;
  info.expected_shared[1] = info.expected_entries / 1650;

  // Without a FAT size, or with the FAT turned off, no table or mapper is built, and folders and
  // files are then read as contiguous clusters.
  if (fat_size_ != 0 && active_ != active_copy::kDisabled) {
    fat_source_ = make_fat_source(reader_, {first_fat_offset_, fat_size_, fat_count_, width_}, active_);
    if (!fat_source_) {
      set_valid(false);
      return;
    }
    table_ = std::make_unique<FatTable>(fat_source_, width_, std::min(fat_size_, kMaxFatBytes));
    // An invalid table leaves `mapper_` null, so every path that needs chains falls back to
    // contiguous reads.
    if (table_->is_valid())
      mapper_ = std::make_unique<FatChainMapper>(reader_, cluster_size_, cluster0_offset_, table_.get());
    if (width_ != 0) {
      // A FAT of 8192 bytes with 16-bit entries holds 4096 entries; a smaller count than the
      // volume suggests lowers `highest_cluster_`.
      const uint64_t fat_clusters = static_cast<uint64_t>(fat_size_) * 8 / width_;
      if (fat_clusters < highest_cluster_) highest_cluster_ = static_cast<uint32_t>(fat_clusters);
    }
  }

  // With a boot sector, a FAT source and two copies this is 1 + 1 + 2 = 4; metafiles take ids 0 to
  // 3, so the first root gets id 4, which is why `root_id` equals this count.
  metafile_count_ = (boot_present_ ? 1 : 0) + (fat_source_ ? 1 + (fat_size_ != 0 ? fat_count_ : 0) : 0);
  info.root_id = metafile_count_;
  const size_t f = info.expected_entries / 10 * 2 + 10;
  // Expected entries 1000 give f = 210, plus a fifth 252, rounded up to the prime 257.
  listed_buckets_ = prime_at_least(f + f / 5);
  rewind();
}

// ---- enumeration ----

void FatFileSystem::rewind() {
  stack_.clear();
  listed_.clear();
  lost_roots_.clear();
  // The bucket count worked out at open time is reserved again after each clear.
  listed_.reserve(listed_buckets_);
  next_id_ = 0;
  next_root_ = 0;
  live_chains_.clear();
  owned_runs_.clear();
  owned_chains_ = 0;
  clear_current();
  set_enumeration_status(Status::ok());
}

void FatFileSystem::set_current_data_id(uint32_t word0, uint32_t word1) {
  current_id_ = make_data_id(word0, word1);
  set_data_id(current_id_);
}

void FatFileSystem::produce_metafile(uint32_t index) {
  FileEntry& e = current_entry();
  e = FileEntry{};
  e.id = next_id_++;
  e.parent_id = metafile_count_;
  e.flags = entry_flag::kExists | entry_flag::kMetafile | entry_flag::kSizeValid;
  set_status(0);
  // With a boot sector its metafile takes index 0 and the FAT ones shift down one: index 2 then
  // names copy 0, "$FAT0".
  if (boot_present_) {
    if (index == 0) {
      e.size = sector_size_;
      set_name(u"$BOOT");
      set_current_data_id(data_class::kBoot, sector_size_);
      return;
    }
    --index;
  }
  if (index == 0) {
    e.size = static_cast<uint64_t>(std::max<int64_t>(fat_source_->size(), 0));
    set_name(u"$FAT");
    set_current_data_id(data_class::kFatSource, 0);
    return;
  }
  const uint32_t copy = index - 1;
  e.size = static_cast<uint64_t>(fat_size_);
  char text[24];
  std::snprintf(text, sizeof(text), "$FAT%u", copy);
  std::u16string name;
  for (const char* c = text; *c != 0; ++c) name.push_back(static_cast<char16_t>(*c));
  set_name(name);
  set_current_data_id(data_class::kFatCopy, copy);
}

bool FatFileSystem::next() {
  if (!is_valid()) return false;
  // Metafiles come only before any root or frame has started, so `next_id_` runs through them
  // first.
  if (next_id_ < metafile_count_ && stack_.empty() && next_root_ == 0) {
    produce_metafile(next_id_);
    return true;
  }
  for (;;) {
    // The top frame yields the next entry of the innermost folder; an exhausted frame is popped
    // and its parent resumes. `produce_walk_entry` may push a frame, so the next call goes inside
    // the new folder.
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (!frame.reader->next_entry()) {
        stack_.pop_back();
        continue;
      }
      if (produce_walk_entry(frame)) return true;
    }
    if (next_root_ >= roots_.size()) break;
    // A root that can't be read or was already listed produces nothing, so the loop moves to the
    // next root.
    if (produce_root()) return true;
  }
  clear_current();
  return false;
}

std::optional<FatFileSystem::FolderData> FatFileSystem::range_data(int64_t start, int64_t length) {
  if (start < 0 || length <= 0) return std::nullopt;
  FolderData d;
  if (!d.extents.append_plain(start, length)) return std::nullopt;
  d.stream = drive_range(start, length, false);
  if (!d.stream) return std::nullopt;
  d.size = static_cast<uint64_t>(length);
  return d;
}

std::optional<FatFileSystem::FolderData> FatFileSystem::folder_data(uint32_t first_cluster) {
  // The top four bits of a cluster number are not part of it and are masked off.
  first_cluster &= 0x0FFFFFFF;
  if (!mapper_) {
    // Without a FAT a folder is read as contiguous clusters, like a file; the folder reader stops where
    // the slots stop looking like a folder.
    int64_t start = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(first_cluster), static_cast<int64_t>(cluster_size_), &start) ||
        __builtin_add_overflow(start, cluster0_offset_, &start) || start < 0)
      return std::nullopt;
    int64_t length = kFolderDataSize;
    // Contiguous folder data is clipped at the drive's end when its size is known.
    if (drive_size_ > 0) length = std::min(length, drive_size_ - start);
    return range_data(start, length);
  }
  // The chain is followed for at most `kFolderDataSize` bytes; an empty map means the first
  // cluster leads nowhere.
  ChainResult chain = mapper_->walk(first_cluster, kFolderDataSize, false);
  if (chain.map.empty()) return std::nullopt;
  FolderData d;
  d.size = static_cast<uint64_t>(chain.map.logical_size());
  d.stream = ExtentReader::create(reader_->drive_ptr(), false, reader_, chain.map);
  if (!d.stream) return std::nullopt;
  d.extents = std::move(chain.map);
  return d;
}

std::optional<FatFileSystem::FolderData> FatFileSystem::root_data(uint32_t root) {
  const FatRoot& r = roots_[root];
  if (r.length != 0) {
    if (r.start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return range_data(static_cast<int64_t>(r.start), r.length);
  }
  return folder_data(static_cast<uint32_t>(r.start & 0x0FFFFFFF));
}

void FatFileSystem::record_extents(const ExtentMap& extents, uint32_t id) {
  // Each extent's start position is recorded, while lookups use only the first extent of a folder,
  // so a folder starting inside another listed folder's data is still found.
  for (const Extent& x : extents) listed_.emplace(x.position, id);
}

bool FatFileSystem::push_frame(FolderData&& data, int32_t minimum, std::u16string_view name) {
  // Beyond `kMaxDepth` nested frames, folders are listed but not walked.
  if (stack_.size() >= kMaxDepth) return false;
  const FileEntry& e = current_entry();
  auto reader = std::make_unique<FatDirectoryReader>(std::move(data.stream), data.size, width_ == 32,
                                                     highest_cluster_, e.id);
  // Roots pass with a score of -1000 and folders need -30, so a folder whose chain points at
  // foreign data is listed without being walked.
  if (!reader->usable() || reader->score_block() < minimum) return false;
  Frame frame;
  // The frame keeps a copy of its folder's entry and data id, which `goto_entry` restores.
  frame.entry = e;
  frame.name.assign(name);
  frame.data_id = current_id_;
  frame.reader = std::move(reader);
  stack_.push_back(std::move(frame));
  return true;
}

bool FatFileSystem::produce_walk_entry(Frame& frame) {
  const FatDirectoryReader& r = *frame.reader;
  const ParsedShortEntry& s = r.entry();
  const bool folder = (s.attributes & fat_attr::kFolder) != 0;
  const std::u16string_view name = r.name();
  // The folder's own "." and ".." are short-name slots. A long name "." or ".." (hostile or damaged) names
  // a folder of its own, listed like any other (recovery gives it a safe name).
  const bool dot_entry = folder && !r.long_name() && is_dot_name(name);
  if (dot_entry && settings().fat_skip_dotted_names != 0) return false;

  FileEntry& e = current_entry();
  e = FileEntry{};
  // The id is only taken by the increment below, so an early return for a skipped dot entry uses
  // no id.
  e.id = next_id_;
  e.parent_id = frame.entry.id;
  e.flags = entry_flag::kNameValid | entry_flag::kAttributesValid;
  // Only the six low FAT attribute bits are kept, and the FAT folder bit is swapped for the common
  // folder attribute.
  e.attributes = s.attributes & 0x3F;
  if (folder) e.attributes = (e.attributes & ~uint32_t{fat_attr::kFolder}) | entry_attribute::kFolder;
  e.creation_time = times_.to_utc(s.creation_time);
  e.modification_time = times_.to_utc(s.modification_time);
  e.access_time = times_.to_utc(s.access_time);
  e.size = s.size;
  if (!name.empty() && name[0] == 0) e.flags |= entry_flag::kFirstCharLost;
  // An entry only exists if its folder does: a live slot inside a deleted folder counts as
  // deleted.
  if (r.exists() && frame.entry.exists()) e.flags |= entry_flag::kExists;
  e.flags |= folder ? entry_flag::kFolder : entry_flag::kSizeValid;
  if (e.creation_time > 0) e.flags |= entry_flag::kCreationTimeValid;
  if (e.modification_time > 0) e.flags |= entry_flag::kModificationTimeValid;
  if (e.access_time > 0) e.flags |= entry_flag::kAccessTimeValid;
  set_name_view(name);
  set_status(0);
  ++next_id_;
  // Chains of existing entries are kept so `live_owner` can later name the file that took over a
  // deleted file's clusters.
  if (e.exists() && (s.first_cluster & 0x0FFFFFFF) >= 2 && !dot_entry)
    live_chains_.push_back({s.first_cluster & 0x0FFFFFFF, e.id});
  if (!folder) {
    const uint32_t size = bounded_file_size(s.first_cluster & 0x0FFFFFFF, s.size, e.id);
    if (size != s.size) {
      e.size = size;
      e.flags |= entry_flag::kSizeClamped;
    }
    set_current_data_id(s.first_cluster & 0x0FFFFFFF, size);
    return true;
  }
  // A folder's data id carries `kFolderDataSize` in place of a size, which `bounded_file_size`
  // treats as having no size of its own.
  set_current_data_id(s.first_cluster & 0x0FFFFFFF, kFolderDataSize);

  if ((s.first_cluster & 0x0FFFFFFF) == 0) {
    e.flags |= entry_flag::kDataNotFound;
    set_status(entry_status::kDataNotFound);
    return true;
  }
  std::optional<FolderData> data = folder_data(s.first_cluster);
  if (!data) {
    e.flags |= entry_flag::kDataNotFound;
    set_status(entry_status::kDataNotFound);
    return true;
  }
  // The folder's data was listed before: its status holds the earlier id, and `kDataListed` keeps
  // it from being walked again, which stops loops such as "..".
  if (auto it = listed_.find(data->extents[0].position); it != listed_.end()) {
    const uint32_t earlier = it->second;
    set_status(earlier);
    if (earlier == 0) return true;
    if (lost_roots_.contains(earlier)) {
      // A lost root turns out to be this folder: the entry takes the root's id.
      e.id = earlier;
      // The increment above is undone, so the next entry does not skip an id.
      --next_id_;
      return true;
    }
    if (!dot_entry) e.flags |= entry_flag::kDataListed;
    return true;
  }
  set_status(entry_status::kNotParsed);
  // The extents are recorded before the frame is pushed, so data reached again from inside this
  // folder is seen as listed.
  record_extents(data->extents, e.id);
  if (push_frame(std::move(*data), kFolderMinimumScore, name)) {
    set_status(entry_status::kParsed);
    // The name view pointed into the parent's reader, which stays put; keep it.
    return true;
  }
  e.flags |= entry_flag::kNotParsed;
  return true;
}

bool FatFileSystem::produce_root() {
  // Roots are used in order, each at most once per enumeration.
  const uint32_t root = next_root_++;
  FileEntry& e = current_entry();
  e = FileEntry{};
  e.id = next_id_++;
  // A root is its own parent.
  e.parent_id = e.id;
  e.flags = entry_flag::kExists | entry_flag::kFolder;
  e.attributes = entry_attribute::kFolder;
  set_status(0);
  set_current_data_id(data_class::kRoot, root);
  std::u16string name = u".";
  if (root != 0) {
    char text[24];
    // The precision pads to five digits: root 1 becomes "$ROOT00001".
    std::snprintf(text, sizeof(text), "$ROOT%.5u", root);
    name.clear();
    for (const char* c = text; *c != 0; ++c) name.push_back(static_cast<char16_t>(*c));
    // Roots other than the first are remembered by id, so a folder found later at the same data
    // takes over this id.
    lost_roots_[e.id] = root;
  }
  std::optional<FolderData> data = root_data(root);
  if (!data) return false;
  if (auto it = listed_.find(data->extents[0].position); it != listed_.end()) {
    // A root whose data another folder already listed is not produced at all; one listed with id 0
    // is produced but not walked.
    if (it->second != 0) return false;
    set_name(name);
    return true;
  }
  record_extents(data->extents, e.id);
  set_name(name);
  // Only the first root gets the permissive score; the others must look like a folder.
  return push_frame(std::move(*data), root == 0 ? kRootMinimumScore : kFolderMinimumScore, name);
}

bool FatFileSystem::seek_data(std::span<const std::byte> data_id, const FileEntry& entry) {
  // Only folder entries can be seeked, and a first word of 0 never names folder data.
  if (!is_valid() || data_id.size() < 8 || word(data_id, 0) == 0 || (entry.attributes & entry_attribute::kFolder) == 0)
    return false;
  current_entry() = entry;
  set_name_view({});
  current_id_ = make_data_id(word(data_id, 0), word(data_id, 1));
  set_data_id(current_id_);
  std::optional<FolderData> data;
  const uint32_t w0 = word(data_id, 0);
  // Root data ids are chosen by class; class 0 means the first word is a plain first cluster.
  if ((w0 & data_class::kMask) == data_class::kRoot) {
    if (word(data_id, 1) < roots_.size()) data = root_data(word(data_id, 1));
  } else if ((w0 & data_class::kMask) == 0) {
    data = folder_data(w0);
  }
  if (!data) {
    set_status(entry_status::kDataNotFound);
    return false;
  }
  set_status(entry_status::kNotParsed);
  record_extents(data->extents, entry.id);
  if (!push_frame(std::move(*data), kRootMinimumScore, {})) return false;
  set_status(entry_status::kParsed);
  return true;
}

bool FatFileSystem::goto_entry(uint32_t id) {
  // The innermost frame is searched first.
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (it->entry.id != id) continue;
    current_entry() = it->entry;
    set_name_view(it->name);
    current_id_ = it->data_id;
    set_data_id(current_id_);
    set_status(entry_status::kParsed);
    return true;
  }
  return false;
}

// ---- data ----

Ref<Reader> FatFileSystem::drive_range(int64_t start, int64_t length, bool writable) const {
  if (start < 0 || length < 0) return nullptr;
  ExtentMap map;
  if (!map.append_plain(start, length)) return nullptr;
  return ExtentReader::create(reader_->drive_ptr(), writable, reader_, std::move(map), length);
}

uint64_t FatFileSystem::data_capacity() const {
  int64_t start = 0;
  // The data area starts at cluster 2, `cluster0_offset_` plus two clusters; overflow gives no
  // capacity.
  if (__builtin_mul_overflow(int64_t{2}, static_cast<int64_t>(cluster_size_), &start) ||
      __builtin_add_overflow(start, cluster0_offset_, &start))
    return 0;
  start = std::max<int64_t>(start, 0);
  uint64_t bytes = drive_size_ > start ? static_cast<uint64_t>(drive_size_ - start) : 0;
  if (table_) {
    const uint64_t entries = table_->entry_count();
    // With 4096 FAT entries and 4096-byte clusters, at most 4094 * 4096 bytes can be held.
    bytes = std::min<uint64_t>(bytes, (entries > 2 ? entries - 2 : 0) * cluster_size_);
  }
  return bytes;
}

uint32_t FatFileSystem::bounded_file_size(uint32_t first_cluster, uint32_t size, int64_t id) {
  const uint64_t capacity = data_capacity();
  // Sizes within capacity are kept as stored; only larger ones are measured against what the chain
  // or the drive holds.
  if (size <= capacity) return size;
  uint64_t held = 0;
  if (mapper_) {
    held = static_cast<uint64_t>(std::max<int64_t>(mapper_->walk(first_cluster, size, false).map.logical_size(), 0));
  } else if (const Ref<Reader> r = contiguous_data(first_cluster, size, false)) {
    held = static_cast<uint64_t>(std::max<int64_t>(r->size(), 0));
  }
  // A chain may name clusters past the volume's end (a FAT larger than the volume): they hold nothing.
  const auto bounded = static_cast<uint32_t>(std::min<uint64_t>({held, size, capacity}));
  // A folder's data has no size of its own: its chain is all of it.
  if (size == kFolderDataSize) return bounded;
  log_event(kWarning, "%s",
            format_message(msg::m47393, static_cast<int>(id), std::to_string(size).c_str(),
                           std::to_string(bounded).c_str())
                .c_str());
  return bounded;
}

Ref<Reader> FatFileSystem::contiguous_data(uint32_t first_cluster, uint32_t size, bool writable) const {
  int64_t start = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(first_cluster), static_cast<int64_t>(cluster_size_), &start) ||
      __builtin_add_overflow(start, cluster0_offset_, &start) || start < 0)
    return nullptr;
  int64_t length = size;
  if (drive_size_ > 0) length = std::min<int64_t>(length, std::max<int64_t>(drive_size_ - start, 0));
  return drive_range(start, length, writable);
}

const FatFileSystem::LiveChain* FatFileSystem::live_owner(uint32_t cluster) {
  if (!mapper_) return nullptr;
  // Chains added since the last call are processed here, so each chain is walked once however
  // often this is called.
  for (; owned_chains_ < live_chains_.size(); ++owned_chains_) {
    const LiveChain& c = live_chains_[owned_chains_];
    // The chain as the FAT holds it, without the free clusters a short chain would borrow.
    const ChainResult chain = mapper_->walk(c.first_cluster, kFolderDataSize, false);
    // Extents back to cluster runs; a run some earlier chain owns stays with it.
    for (const Extent& x : chain.map) {
      // An extent is turned back into a run of clusters from its byte position; runs outside the
      // 32-bit range are skipped.
      const int64_t from = (x.position - cluster0_offset_) / cluster_size_;
      const int64_t count = x.stored_length / cluster_size_;
      if (from < 0 || from > UINT32_MAX || count <= 0 || count > UINT32_MAX - from) continue;
      owned_runs_.emplace(static_cast<uint32_t>(from), OwnedRun{static_cast<uint32_t>(from + count), owned_chains_});
    }
  }
  // The run starting at or before the cluster is found and its end checked: a run [100, 110) holds
  // cluster 105 but not 110.
  auto it = owned_runs_.upper_bound(cluster);
  if (it == owned_runs_.begin()) return nullptr;
  --it;
  return cluster < it->second.end ? &live_chains_[it->second.owner] : nullptr;
}

Ref<Reader> FatFileSystem::open_entry_data(const FileEntry& entry, std::span<const std::byte> data_id,
                                           bool writable) {
  // Folders, metafiles and volumes without a mapper go through `open_data` without the overwrite
  // check.
  if (!is_valid() || data_id.size() < 8 || (word(data_id, 0) & data_class::kMask) != 0 || entry.is_folder() ||
      !mapper_)
    return open_data(writable, data_id);
  writable = writable && this->writable();
  const uint32_t first = word(data_id, 0);
  const int64_t id = entry.id;
  // An overwritten file is only reported; its data is still mapped as stored.
  if (data_overwritten(entry, data_id)) {
    if (const LiveChain* owner = live_owner(first)) {
      log_event(kWarning, "%s",
                format_message(msg::m47395, static_cast<int>(id), first, static_cast<int>(owner->id)).c_str());
    } else {
      log_event(kWarning, "%s", format_message(msg::m47396, static_cast<int>(id), first).c_str());
    }
  }
  return mapper_->map(first, bounded_file_size(first, word(data_id, 1), id), writable, true, id);
}

bool FatFileSystem::data_overwritten(const FileEntry& entry, std::span<const std::byte> data_id) {
  if (!is_valid() || data_id.size() < 8 || (word(data_id, 0) & data_class::kMask) != 0 || entry.is_folder() ||
      entry.exists() || !table_)
    return false;
  // The first cluster of a deleted file is no longer free: another file was written over this one.
  const uint32_t first = word(data_id, 0);
  // Clusters 0 and 1 are reserved and never start a chain.
  if (first < 2) return false;
  const FatTable::Run run = table_->run(first);
  // A free cluster reads 0 in the FAT; any other value at the first cluster means it now belongs
  // to a chain.
  return run.length != 0 && run.value != 0;
}

Ref<Reader> FatFileSystem::open_data(bool writable, std::span<const std::byte> data_id) {
  if (!is_valid() || data_id.size() < 8) return nullptr;
  writable = writable && this->writable();
  const uint32_t w0 = word(data_id, 0);
  const uint32_t w1 = word(data_id, 1);
  switch (w0 & data_class::kMask) {
    case 0: {
      // Without a mapper the file is read as contiguous clusters, with a warning.
      if (!mapper_) {
        log_event(kWarning, "%s", std::string(message(msg::m47392)).c_str());
        return contiguous_data(w0, w1, writable);
      }
      return mapper_->map(w0, bounded_file_size(w0, w1, -1), writable, true);
    }
    default:
      break;
  }
  switch (w0) {
    case data_class::kBoot:
      // The boot metafile's second word holds its size, clipped at the drive's end.
      return drive_range(0, drive_size_ > 0 ? std::min<int64_t>(w1, drive_size_) : w1, writable);
    case data_class::kFatSource:
      return fat_source_;
    case data_class::kFatCopy: {
      if (w1 >= fat_count_) return nullptr;
      int64_t start = 0;
      // Copy w1 starts at the first FAT offset plus w1 FAT sizes: with offset 16384 and size 8192,
      // copy 1 starts at 24576.
      if (__builtin_mul_overflow(static_cast<int64_t>(w1), fat_size_, &start) ||
          __builtin_add_overflow(start, first_fat_offset_, &start))
        return nullptr;
      return drive_range(start, drive_size_ > 0 ? std::min(fat_size_, std::max<int64_t>(drive_size_ - start, 0)) : fat_size_,
                         writable);
    }
    case data_class::kRoot: {
      if (w1 >= roots_.size()) return nullptr;
      const FatRoot& r = roots_[w1];
      if (r.length != 0) {
        // The start plus length must fit in a signed 64-bit position.
        if (r.start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - r.length)) return nullptr;
        const auto start = static_cast<int64_t>(r.start);
        int64_t length = r.length;
        if (drive_size_ > 0) length = std::min(length, std::max<int64_t>(drive_size_ - start, 0));
        return drive_range(start, length, writable);
      }
      const auto first = static_cast<uint32_t>(r.start & 0x0FFFFFFF);
      // A cluster root without a mapper is read as contiguous clusters, like folder data
      // elsewhere.
      if (!mapper_) return contiguous_data(first, kFolderDataSize, writable);
      return mapper_->map(first, bounded_file_size(first, kFolderDataSize, -1), writable, true);
    }
    default:
      return nullptr;
  }
}

// ---- the type ----

namespace {

class FatType final : public FileSystemType {
 public:
  uint32_t id() const override { return fourcc("FAT "); }
  uint32_t order() const override { return fs_order::kFat; }
  std::string_view type_name() const override { return "FAT"; }

  bool mark(Drive& drive) const override {
    auto bytes = drive.get_bytes(fatx_item::kDetected, kind::kFatx);
    // Rebuilt parameters are used when no detected ones hold at least a word.
    if (!bytes || bytes->size() < 4) bytes = drive.get_bytes(fatx_item::kRebuilt, kind::kFatx);
    if (!bytes || bytes->size() < 4) return false;
    char text[24];
    // The name is "FAT" followed by the first word of the stored parameters.
    std::snprintf(text, sizeof(text), "FAT%u", load_le32(bytes->data()));
    return drive.set_text(rcfs_item::kName, kind::kRcfs, text);
  }

  bool forget(Drive& drive) const override {
    drive.remove_item(fatx_item::kDetected, kind::kFatx);
    return true;
  }

  ProbeResult probe(Drive& drive) const override {
    AlignedBuffer boot;
    if (auto rejected = read_boot_record(drive, boot)) return *rejected;
    if (boot.size() < kBootRecordSize) return ProbeResult::reject("boot sector not readable");
    const Recognition r = recognize_detailed(boot.bytes(), false);
    if (!r.parameters) return ProbeResult::reject(reject_reason_text(r.reason));
    std::array<std::byte, 8> probed{};
    // The probe is recorded as an 8-byte id with words 1 and `kind::kFatx`.
    const auto id = make_data_id(1, kind::kFatx);
    std::copy(id.begin(), id.end(), probed.begin());
    drive.set_bytes(rcfs_item::kProbed, kind::kRcfs, probed);
    // The recognized parameters are stored for the constructor, which reads them back from the
    // same item.
    drive.set_bytes(fatx_item::kDetected, kind::kFatx, bytes_of(*r.parameters));
    char why[48];
    std::snprintf(why, sizeof(why), "FAT%u boot sector", r.parameters->fat_bits.get());
    return ProbeResult::match(why);
  }

  Ref<FileSystem> open(const Ref<Drive>& drive, bool writable) const override {
    return make_valid<FatFileSystem>(drive, writable);
  }
};

}  // namespace

std::unique_ptr<FileSystemType> make_fat_type() {
  // The FAT properties are registered before the type is handed out.
  register_fat_properties();
  return std::make_unique<FatType>();
}

}  // namespace quorvan::fat
