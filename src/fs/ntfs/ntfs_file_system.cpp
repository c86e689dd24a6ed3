/*
 * Opens an NTFS volume from the boot info stored on the drive, finds the MFT by reading record 0's
 * unnamed data at the MFT position or at the mirror, and then lists MFT records as file entries.
 * Enumeration keeps its state between calls: next_record_ walks the records through set_, while
 * links_ and next_link_ queue the further names of the last record, so next() lists them before it
 * moves on. open_file and open_data use their own record set (open_set_), so opening data does not
 * disturb an enumeration in progress. NtfsType probes the boot sector and stores the parsed boot
 * info, which the first constructor reads back.
 */
#include "fs/ntfs/ntfs_file_system.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "fs/ntfs/ntfs_attribute_header.h"
#include "fs/ntfs/ntfs_file_name.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_runs.h"
#include "fs/ntfs/ntfs_standard_information.h"
#include "storage/extent_reader.h"
#include "storage/fourcc.h"

namespace quorvan::ntfs {

namespace {

// Indexed by record number, with twelve entries: record 5, the root, is ".".
constexpr std::u16string_view kMetafileNames[] = {u"$MFT",     u"$MFTMirr", u"$LogFile", u"$Volume",
                                                  u"$AttrDef", u".",        u"$Bitmap",  u"$Boot",
                                                  u"$BadClus", u"$Secure",  u"$UpCase",  u"$Extend"};

}  // namespace

std::u16string_view metafile_name(uint32_t record) {
  // Any record from 12 up gets an empty view.
  return record < std::size(kMetafileNames) ? kMetafileNames[record] : std::u16string_view();
}

NtfsFileSystem::NtfsFileSystem(Ref<Drive> drive, bool writable) : FileSystem(std::move(drive), writable) {
  if (!is_valid()) return;
  // The boot info that NtfsType::probe stored; when the item is missing, open_common gets nullopt
  // and marks the file system invalid.
  const auto bytes = this->drive()->get_bytes(ntfs_item::kDetected, kind::kNtfs);
  open_common(bytes ? parse_boot_info(*bytes, kBootInfoSize) : std::nullopt, nullptr);
}

NtfsFileSystem::NtfsFileSystem(Ref<Drive> drive, bool writable, Ref<Reader> mft_stream)
    : FileSystem(std::move(drive), writable) {
  if (!is_valid()) return;
  // A rebuilt volume keeps its boot info under its own item with its own size, and the given MFT
  // stream skips the search at the boot positions.
  const auto bytes = this->drive()->get_bytes(ntfs_item::kRebuilt, kind::kNtfs);
  open_common(bytes ? parse_boot_info(*bytes, kRebuiltBootInfoSize) : std::nullopt, std::move(mft_stream));
}

NtfsFileSystem::~NtfsFileSystem() = default;

void NtfsFileSystem::open_common(std::optional<NtfsBootInfo> info, Ref<Reader> mft_stream) {
  if (!info) {
    set_valid(false);
    return;
  }
  FileSystemInfo& fs_info = mutable_info();
  fs_info.flags |= ntfs_info_flag::kAlways;
  fs_info.data_id_size = 4;
  fs_info.root_id = kRootRecord;

  volume_.base = drive_reader();
  if (!volume_.base) {
    set_valid(false);
    return;
  }
  volume_.drive = drive().get();
  volume_.writable = writable();
  const uint32_t cluster = info->cluster_size.get();
  // A cluster size that is not a power of two, or lies outside 256 .. 65536, falls back to 512;
  // for example, 3000 gives 512.
  volume_.cluster_size = (is_power_of_two(cluster) && cluster >= 256 && cluster <= 65536) ? cluster : 512;
  const uint32_t record = info->record_size.get();
  // The same rule applies to the record size, within 256 .. 16384 and with 1024 as the fallback.
  record_size_ = (is_power_of_two(record) && record >= 256 && record <= 16384) ? record : 1024;
  values_ = std::make_unique<VolumeValueReader>(&volume_);
  // The source starts without a stream: mft_from points it at a temporary range, and the real MFT
  // stream is set once one has been found.
  source_ = std::make_unique<MftRecordSource>(nullptr, record_size_);
  set_ = std::make_unique<MftRecordSet>(source_.get(), values_.get());
  // Both sets share the source and the value reader but keep their own position, so open_file can
  // run between two next() calls.
  open_set_ = std::make_unique<MftRecordSet>(source_.get(), values_.get());

  if (!mft_stream) {
    const int64_t mft = info->mft_position.get();
    const int64_t mirror = info->mirror_position.get();
    if (mft >= 0) {
      // mft_origin_ is recorded only when record 0 there yielded usable data.
      mft_stream = mft_from(mft);
      if (mft_stream) mft_origin_ = mft;
    }
    // Recovery leniency: a zeroed or torn MFT start still leaves the mirror's record 0, which maps the
    // whole MFT.
    if (!mft_stream && mirror >= 0 && mirror != mft) {
      mft_stream = mft_from(mirror);
      if (mft_stream) mft_origin_ = mirror;
    }
  }
  if (!mft_stream) {
    set_valid(false);
    return;
  }
  mft_stream_ = mft_stream;
  source_->set_stream(mft_stream_);
  // Capped at the 32-bit maximum because entry ids and DataIds are 32-bit record numbers.
  record_count_ = std::min<int64_t>(source_->record_count(), std::numeric_limits<uint32_t>::max());
  // A damaged data size (or sparse runs) can claim far more records than the volume could hold; walking
  // them would read zeros for hours. The MFT cannot be larger than the drive it lies on.
  if (const int64_t drive_size = volume_.base->size(); drive_size >= 0)
    record_count_ = std::min<int64_t>(record_count_, drive_size / std::max<int64_t>(record_size_, 1));
  // The cast cannot lose bits, since record_count_ was capped above; for example, a 1 GiB drive
  // with 1024-byte records allows at most 1,048,576 records.
  fs_info.expected_entries = static_cast<uint32_t>(record_count_);
  // Resets the enumeration and starts link ids at the record count.
  rewind();
}

Ref<Reader> NtfsFileSystem::mft_from(int64_t position) {
  const int64_t drive_size = volume_.base->size();
  // Without a known drive size the range spans 65536 records, for example 64 MiB with 1024-byte
  // records.
  int64_t length = int64_t{record_size_} * 65536;
  if (drive_size >= 0) {
    if (position >= drive_size) return nullptr;
    // The range runs to the end of the drive, but it is at least one record long.
    length = std::max<int64_t>(drive_size - position, record_size_);
  }
  ExtentMap map;
  if (!map.append_plain(position, length)) return nullptr;
  Ref<ExtentReader> range = ExtentReader::create(volume_.drive, false, volume_.base, std::move(map));
  if (!range) return nullptr;
  // Points the shared source at the plain range, so that record 0 is read as if the MFT were
  // contiguous; the source is reset right after, so no stale stream remains.
  source_->set_stream(range);
  Ref<NtfsFile> file = make_valid<NtfsFile>(volume_, *open_set_, 0, NtfsFileOptions{});
  source_->set_stream(nullptr);
  // The data must hold at least one whole record to be taken as the MFT.
  if (!file || !file->data() || file->data()->size() < record_size_) return nullptr;
  return file->data();
}

// ---- enumeration ----

void NtfsFileSystem::rewind() {
  next_record_ = 0;
  links_.clear();
  next_link_ = 0;
  // Link ids start right after the last record number, so they never collide with a record's id.
  next_link_id_ = static_cast<uint32_t>(record_count_);
  clear_current();
  set_enumeration_status(Status::ok());
}

bool NtfsFileSystem::next() {
  if (!is_valid()) return false;
  // Links still queued from the previous record come first, so each one directly follows its
  // record.
  if (next_link()) return true;
  while (next_record_ < record_count_) {
    // The counter moves on before filling, so a record that yields nothing is not tried again.
    const auto n = static_cast<uint32_t>(next_record_++);
    // Sequential reading lets the set read records in blocks; the record's further names are
    // queued as links.
    if (fill_entry(n, true, true)) return true;
  }
  clear_current();
  return false;
}

bool NtfsFileSystem::goto_entry(uint32_t id) {
  if (!is_valid() || id >= record_count_) return false;
  // The links still to list stay: goto_entry may come between two next() calls (recovery on the fly
  // reaches a file's parents this way).
  fill_entry(id, false);
  // Returns true for any id in range, whatever fill_entry yields for that record.
  return true;
}

bool NtfsFileSystem::next_link() {
  // Ids stay below the tree's own ids (0xFFFFFFFC and up).
  constexpr uint32_t kLastLinkId = 0xFFFFFFF0;
  if (next_link_ >= links_.size() || next_link_id_ >= kLastLinkId) {
    links_.clear();
    next_link_ = 0;
    return false;
  }
  const Link& l = links_[next_link_++];
  FileEntry& e = current_entry();
  // Each link repeats the record's entry (sizes, times, flags) and replaces only the id, parent
  // and name.
  e = link_base_;
  e.id = next_link_id_++;
  e.parent_id = l.parent;
  // Marks the data as already listed under the record's own entry.
  e.flags |= entry_flag::kNameValid | entry_flag::kDataListed;
  if (l.parent == kExtendRecord) e.flags |= entry_flag::kMetafile;
  // name_ owns the text, so the name view stays valid until the next entry is filled.
  name_ = l.name;
  set_name_view(name_);
  set_status(0);
  // The DataId stays the record's number.
  return true;
}

bool NtfsFileSystem::fill_entry(uint32_t n, bool sequential, bool with_links) {
  FileEntry& e = current_entry();
  e = FileEntry{};
  name_.clear();
  set_name_view({});
  set_status(0);
  // The DataId is the record number in little-endian order; for example, n = 0x12345 gives the
  // bytes 45 23 01 00.
  id_bytes_ = {static_cast<std::byte>(n), static_cast<std::byte>(n >> 8), static_cast<std::byte>(n >> 16),
               static_cast<std::byte>(n >> 24)};
  set_data_id(id_bytes_);
  e.id = n;
  if (!set_->open(n, sequential)) {
    // Corruption is reported only when the set loaded nothing for this record.
    if (set_->loaded() == 0) report_corruption(n, -1, "record not readable", record_size_);
    return false;
  }
  // Keeps the record's in-use and folder bits (record_flag 0x1 and 0x2).
  e.flags = (set_->base().flags() & 3u) | entry_flag::kSizeValid;
  // The names_ slots are reused from record to record; name_count_ counts those taken for this
  // record.
  name_count_ = 0;
  if (with_links) {
    links_.clear();
    next_link_ = 0;
  }
  bool final_name = false;
  bool any_attribute = false;
  while (set_->next()) {
    const AttributeDescriptor& a = set_->attribute();
    any_attribute = true;
    switch (a.type) {
      case attribute_type::kStandardInformation: {
        // Only a resident value of at least the minimum size is read.
        if (a.non_resident || a.content.size() < kStandardInformationMinimum) break;
        StandardInformation si{};
        std::array<std::byte, sizeof(StandardInformation)> v{};
        // Copied into a zeroed array, so a short value leaves its missing trailing fields at zero.
        std::copy_n(a.content.begin(), std::min(a.content.size(), v.size()), v.begin());
        load_from(v, si);
        e.flags |= entry_flag::kAttributesValid | entry_flag::kCreationTimeValid |
                   entry_flag::kModificationTimeValid | entry_flag::kAccessTimeValid;
        e.attributes = si.file_attributes.get();
        e.creation_time = si.creation_time.get();
        e.modification_time = si.modification_time.get();
        e.access_time = si.access_time.get();
        break;
      }
      case attribute_type::kFileName: {
        // Without links, nothing after the final name matters.
        if (final_name && !with_links) break;
        std::span<const std::byte> value = a.content;
        if (a.non_resident) {
          // A non-resident name is read into value_, capped at kMaxListBytes; a failed read gives
          // an empty span, which the size check below rejects.
          value = values_->read_value(a, value_, MftRecordSet::kMaxListBytes) ? std::span<const std::byte>(value_)
                                                                              : std::span<const std::byte>();
        }
        if (value.size() < kFileNameMinimum) break;
        // Parsed into a kept slot: the names' buffers are reused from record to record.
        if (names_.size() <= name_count_) names_.emplace_back();
        Link& link = names_[name_count_];
        if (!parse_file_name(value, link.parent, link.name_space, link.name)) break;
        // Without links the count stays 0, so the same slot is overwritten by each name.
        if (with_links) ++name_count_;
        // With links, later names are kept as links but no longer change the entry.
        if (final_name) break;
        e.flags |= entry_flag::kNameValid;
        e.parent_id = link.parent;
        name_.assign(link.name);
        // For example, a DOS (2) name followed by a Win32 (1) name: the DOS name is used at first,
        // then the Win32 name replaces it and becomes final.
        final_name = link.name_space == name_space::kWin32 || link.name_space == name_space::kWin32AndDos;
        break;
      }
      case attribute_type::kData: {
        // Named streams do not give the file's size.
        if (a.named()) break;
        if (a.non_resident) {
          // Only the fragment starting at VCN 0 carries the sizes.
          if (a.header.start_vcn.get() != 0) break;
          e.flags |= entry_flag::kExtents;
          e.size = a.header.data_size.get();
          // The same bound the data stream applies (its reader logs the clamp when the file is read).
          const auto allocated = static_cast<int64_t>(
              std::min<uint64_t>(a.header.allocated_size.get(), std::numeric_limits<int64_t>::max()));
          // The limit is the allocated size, or the drive size when that is smaller and known; for
          // example, a data size of 10 GiB with 4096 allocated bytes gives a size of 4096 and the
          // clamp flag.
          const auto limit = static_cast<uint64_t>(clamped_size_limit(allocated, volume_.base->size()));
          if (e.size > limit) {
            e.size = limit;
            e.flags |= entry_flag::kSizeClamped;
          }
        } else {
          e.size = a.content.size();
        }
        break;
      }
      default: break;
    }
  }
  // Records 0 .. 15 and every child of $Extend count as metafiles.
  if (n < 16 || e.parent_id == kExtendRecord) e.flags |= entry_flag::kMetafile;
  if (n == kRootRecord) e.flags &= ~entry_flag::kNameValid;
  set_name_view(name_);
  if (with_links && name_count_ > 1 && n != kRootRecord) {
    // Every other name is a link of its own, except the DOS short form that pairs with a Win32 name.
    const std::span<Link> names(names_.data(), name_count_);
    // A DOS name is skipped only when the record also has a pure Win32 name.
    const bool has_win32 = std::ranges::any_of(names, [](const Link& l) { return l.name_space == name_space::kWin32; });
    bool chosen_seen = false;
    for (Link& l : names) {
      if (l.name_space == name_space::kDos && has_win32) continue;
      // The first name matching the entry's parent and name is the entry itself and is skipped
      // once.
      if (!chosen_seen && l.parent == e.parent_id && l.name == name_) {
        chosen_seen = true;
        continue;
      }
      const bool repeated = std::ranges::any_of(
          links_, [&](const Link& k) { return k.parent == l.parent && k.name == l.name; });
      // A name with the same parent and text as a queued link is listed only once.
      if (!repeated) links_.push_back(std::move(l));
    }
    // Snapshot of the finished entry, which next_link copies for each queued link.
    link_base_ = e;
  }
  // A record without a single attribute (formatted but never used, or wiped) holds no name, time or
  // data: listing it would only add a nameless deleted file that has nothing to recover.
  const bool yields = any_attribute && (n >= kFirstUserRecord || e.size != 0 || e.parent_id != 0);
  // A record that yields nothing leaves no links behind.
  if (!yields && with_links) links_.clear();
  return yields;
}

// ---- data ----

Ref<NtfsFile> NtfsFileSystem::open_file(uint32_t n, NtfsFileOptions options, bool writable) {
  if (!is_valid() || n >= record_count_) return nullptr;
  NtfsVolume volume = volume_;
  // A writable file requires both the request and a writable file system.
  volume.writable = writable && this->writable();
  // A copy of the volume, so the writable flag set here never reaches volume_.
  return make_valid<NtfsFile>(volume, *open_set_, n, options);
}

Ref<Reader> NtfsFileSystem::open_data(bool writable, std::span<const std::byte> data_id) {
  if (data_id.size() < 4) return nullptr;
  // Reads back the little-endian record number that fill_entry wrote; bytes after the fourth are
  // ignored.
  const uint32_t n = static_cast<uint32_t>(data_id[0]) | (static_cast<uint32_t>(data_id[1]) << 8) |
                     (static_cast<uint32_t>(data_id[2]) << 16) | (static_cast<uint32_t>(data_id[3]) << 24);
  NtfsFileOptions options;
  options.named_streams = true;
  options.recovery_types = true;
  Ref<NtfsFile> file = open_file(n, options, writable);
  if (!file) return nullptr;
  // The unnamed data, answering 0x10005 with the streams, security, EAs and encryption data recovery
  // restores beside it.
  return file->data_for_recovery();
}

// ---- type ----

namespace {

class NtfsType final : public FileSystemType {
 public:
  uint32_t id() const override { return kind::kNtfs; }
  uint32_t order() const override { return fs_order::kNtfs; }
  std::string_view type_name() const override { return "NTFS"; }

  // Marks the drive by setting its rcfs name item to "NTFS".
  bool mark(Drive& drive) const override { return drive.set_text(rcfs_item::kName, kind::kRcfs, "NTFS"); }

  bool forget(Drive& drive) const override {
    // Drops the boot info that probe stored; the result is always true.
    drive.remove_item(ntfs_item::kDetected, kind::kNtfs);
    return true;
  }

  ProbeResult probe(Drive& drive) const override {
    AlignedBuffer boot;
    // read_boot_record returns a rejection when the boot record cannot be read.
    if (auto rejected = read_boot_record(drive, boot)) return *rejected;
    if (boot.size() < kBootRecordSize) return ProbeResult::reject("boot sector not readable");
    const BootParse r = parse_boot_sector_detailed(boot.bytes());
    if (!r.info) return ProbeResult::reject(boot_reject_text(r.reason));
    std::array<std::byte, 8> probed{};
    const uint32_t words[2] = {1, kind::kNtfs};
    // Packs the two 32-bit words in little-endian order: bytes 0 .. 3 hold 1, and bytes 4 .. 7
    // hold kind::kNtfs.
    for (size_t i = 0; i < 8; ++i) probed[i] = static_cast<std::byte>(words[i / 4] >> (8 * (i % 4)));
    drive.set_bytes(rcfs_item::kProbed, kind::kRcfs, probed);
    // This is the item that the first constructor reads back.
    drive.set_bytes(ntfs_item::kDetected, kind::kNtfs, bytes_of(*r.info));
    return ProbeResult::match(boot_reject_text(BootReject::None));
  }

  Ref<FileSystem> open(const Ref<Drive>& drive, bool writable) const override {
    return make_valid<NtfsFileSystem>(drive, writable);
  }
};

}  // namespace

std::unique_ptr<FileSystemType> make_ntfs_type() {
  // The registration runs once per process, however many types are made.
  register_ntfs_properties();
  return std::make_unique<NtfsType>();
}

}  // namespace quorvan::ntfs
