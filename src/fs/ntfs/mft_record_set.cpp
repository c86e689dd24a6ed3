/*
 * Reads MFT records through a one-block cache and walks a file's attributes across its base and
 * child records. `MftRecordSource::read` serves a record from the last block when the block holds
 * it, and otherwise reads a new block (sequential) or the record alone. `MftRecordSet::open`
 * resets all walk state and loads the base into cursor 0, and must come before `next`. `next`
 * walks the base cursor until a fully read attribute list switches the stage to List. From then on
 * `next_list_entry` parses the entries, and `load_child` loads each named record and checks its
 * base reference against `assumed_`.
 */
#include "fs/ntfs/mft_record_set.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/event_log.h"
#include "core/messages.h"
#include "fs/ntfs/ntfs_attribute_list_entry.h"

namespace quorvan::ntfs {

namespace {

// Each constant joins the MFT-file category bit with a severity bit, for the child warnings and
// errors.
constexpr uint32_t kFileError = logflag::kMftFile | logflag::kError;
constexpr uint32_t kFileWarning = logflag::kMftFile | logflag::kWarning;

}  // namespace

// ---- MftRecordSource ----

MftRecordSource::MftRecordSource(Ref<Reader> stream, uint32_t record_size)
    : stream_(std::move(stream)), record_size_(record_size) {}

// The block holds records of the old stream, so it is dropped.
void MftRecordSource::set_stream(Ref<Reader> stream) {
  stream_ = std::move(stream);
  block_first_ = -1;
  block_records_ = 0;
}

int64_t MftRecordSource::record_count() const {
  if (!stream_ || record_size_ == 0) return 0;
  const int64_t size = stream_->size();
  // Integer division drops a partial record at the end; a zero or negative size counts as no
  // records.
  return size > 0 ? size / record_size_ : 0;
}

bool MftRecordSource::read(int64_t n, std::span<std::byte> out, bool sequential) {
  if (!stream_ || n < 0 || record_size_ == 0 || out.size() < record_size_) return false;
  // Refuses numbers whose byte position n x record size would overflow int64.
  if (n > std::numeric_limits<int64_t>::max() / record_size_) return false;
  // Block hit: with block_first_ 100 and 1024 records held, n = 500 is copied from byte 400 x
  // record size of the block.
  if (block_first_ >= 0 && n >= block_first_ && n - block_first_ < block_records_) {
    std::memcpy(out.data(), block_.data() + static_cast<size_t>(n - block_first_) * record_size_, record_size_);
    return true;
  }
  const int64_t position = n * record_size_;
  if (sequential) {
    // With 1024-byte records this is 1024 records per 1 MiB block; the max keeps at least one
    // record when a record is larger than kBlockBytes.
    const size_t per_block = std::max<size_t>(1, kBlockBytes / record_size_);
    if (block_.size() < per_block * record_size_) block_.resize(per_block * record_size_);
    const uint32_t got = stream_->read(block_.data(), position, static_cast<uint32_t>(per_block * record_size_));
    block_first_ = n;
    // Only whole records count, so a short read that ends inside a record never serves that record
    // from the block.
    block_records_ = got / record_size_;
    if (block_records_ > 0) {
      std::memcpy(out.data(), block_.data(), record_size_);
      return true;
    }
    // The block read came up short of one record: try the record alone (a read error inside the block
    // must not hide the records before it).
    block_first_ = -1;
  }
  // A short read of the single record fails the call.
  return stream_->read(out.data(), position, record_size_) == record_size_;
}

// ---- MftRecordSet ----

MftRecordSet::MftRecordSet(MftRecordSource* source, NonResidentValueReader* values)
    : source_(source), values_(values) {
  // Cursor 0 exists from the start so `base()` is valid before any `open`, and `none_` makes
  // `attribute()` an empty descriptor.
  cursors_.emplace_back(source_ != nullptr ? source_->record_size() : 0);
  current_ = &none_;
}

bool MftRecordSet::open(int64_t n, bool sequential) {
  loaded_ = 0;
  assumed_ = -1;
  stage_ = Stage::Done;
  aborted_ = false;
  list_size_ = 0;
  list_pos_ = 0;
  current_ = &none_;
  // With `loaded_` at 0, a successful load returns index 0; any other result (-1) means the base
  // could not be read or parsed.
  if (load(n, sequential) != 0) {
    loaded_ = 0;
    return false;
  }
  MftRecordCursor& b = cursors_[0];
  if (b.base_reference() != 0) {
    loaded_ = 0;
    return false;
  }
  // A stored number of -1 leaves the number unknown, for a standard-information entry or the first
  // child to set it.
  if (b.stored_number() >= 0) assumed_ = b.stored_number();
  stage_ = Stage::Base;
  return true;
}

int MftRecordSet::load(int64_t n, bool sequential) {
  // A record already in the set is reused, so each record is read at most once per `open`.
  for (size_t i = 0; i < loaded_; ++i)
    if (cursors_[i].parsed() && cursors_[i].number() == n) return static_cast<int>(i);
  if (source_ == nullptr || loaded_ >= kMaxRecords) return -1;
  // Cursors grow only when every existing one is in use; later opens reuse them.
  if (loaded_ == cursors_.size()) cursors_.emplace_back(source_->record_size());
  MftRecordCursor& c = cursors_[loaded_];
  if (c.buffer().size() != source_->record_size()) c.resize(source_->record_size());
  // Cleared before the read so a failed read or parse leaves the cursor unparsed and `loaded_`
  // unchanged.
  c.clear();
  if (!source_->read(n, c.buffer(), sequential) || !c.parse(n)) return -1;
  return static_cast<int>(loaded_++);
}

int MftRecordSet::load_child(int64_t c) {
  const size_t before = loaded_;
  const int index = load(c);
  if (index < 0) return -1;
  // An entry naming the base record is not checked against the assumed number.
  if (index == 0) return 0;  // the base record itself
  // Only a first load grows `loaded_`, so the warning below is logged once per child.
  const bool newly = loaded_ > before;
  const int64_t base = cursors_[static_cast<size_t>(index)].base_reference();
  if (newly && assumed_ < 0)
    log_event(kFileWarning, "%s", format_message(msg::m47509, static_cast<int>(c)).c_str());
  if (assumed_ < 0) {
    assumed_ = base;
  } else if (base != assumed_) {
    log_event(kFileError, "%s", format_message(msg::m47510, static_cast<int>(c)).c_str());
    return -2;
  }
  return index;
}

bool MftRecordSet::next() {
  // Reset first so a false return leaves `attribute()` empty.
  current_ = &none_;
  if (stage_ == Stage::Base) {
    MftRecordCursor& b = cursors_[0];
    if (!b.next()) {
      stage_ = Stage::Done;
      return false;
    }
    const AttributeDescriptor& a = b.attribute();
    current_ = &a;
    // The list attribute itself is yielded; once the stage becomes List, the base attributes after
    // it are not walked.
    if (a.type == attribute_type::kAttributeList) {
      bool whole = false;
      if (a.resident()) {
        // The resident value is copied so both kinds of list are parsed from `list_`.
        list_.assign(a.content.begin(), a.content.end());
        whole = true;
      } else if (values_ != nullptr) {
        whole = values_->read_value(a, list_, kMaxListBytes);
      }
      if (whole) {
        list_size_ = list_.size();
        list_pos_ = 0;
        stage_ = Stage::List;
      }
      // A list that cannot be read in full leaves the base record's own attributes to walk.
    }
    return true;
  }
  if (stage_ == Stage::List) {
    if (next_list_entry()) return true;
    stage_ = Stage::Done;
  }
  return false;
}

bool MftRecordSet::next_list_entry() {
  // Entries are parsed only while at least kAttributeListEntryMinimum bytes remain; a shorter tail
  // ends the list.
  while (list_pos_ < list_size_ && list_size_ - list_pos_ >= kAttributeListEntryMinimum) {
    AttributeListEntry e;
    load_from(std::span<const std::byte>(list_).subspan(list_pos_), e);
    const size_t length = e.length.get();
    // A zero length would never advance, and a length past the remaining bytes would read beyond
    // the list; both end it.
    if (length == 0 || length > list_size_ - list_pos_) break;
    // Advanced before the type checks so every `continue` moves on to the next entry.
    list_pos_ += length;
    const uint32_t type = e.type.get();
    const int64_t record = e.record.get();
    if (type == attribute_type::kAttributeList) continue;
    if (type == attribute_type::kStandardInformation) {
      // The base record's walk has already yielded 0x10; its entry only supplies the number, and
      // only when the base held one and the number is still unknown.
      if (cursors_[0].met(attribute_type::kStandardInformation) && assumed_ < 0) assumed_ = record;
      continue;
    }
    const int index = load_child(record);
    if (index == -2) {
      aborted_ = true;
      return false;
    }
    if (index < 0) continue;  // unreadable child: its attributes are lost, the others stand
    MftRecordCursor& c = cursors_[static_cast<size_t>(index)];
    // `find` restarts the child's walk; an entry whose type and id are not found there is skipped.
    if (c.find(type, e.attribute_id.get())) {
      current_ = &c.attribute();
      return true;
    }
  }
  return false;
}

}  // namespace quorvan::ntfs
