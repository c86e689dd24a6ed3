/*
 * Parses one MFT record held in a buffer the cursor owns, then walks its attributes one by one.
 * `load` copies a record in, and `parse` checks the magic and the update-sequence array, reads the
 * header fields and writes the fixups back into that buffer. Only a successful parse lets `next`
 * yield attributes. Each descriptor holds spans into the buffer, so it stays meaningful only until
 * the next `load` or `resize`. The walk starts at the first attribute offset and is bounded by the
 * smallest of the buffer size, the allocated size and the used size.
 */
#include "fs/ntfs/mft_record.h"

#include <algorithm>
#include <cstring>

#include "core/event_log.h"
#include "core/messages.h"
#include "fs/little_endian.h"

namespace quorvan::ntfs {

namespace {

constexpr uint32_t kFileError = logflag::kMftFile | logflag::kError;
constexpr uint32_t kFileWarning = logflag::kMftFile | logflag::kWarning;
constexpr uint32_t kAttributeWarning = logflag::kMftAttributes | logflag::kWarning;

uint16_t get16(const std::byte* p) { return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8)); }
uint32_t get32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void put16(std::byte* p, uint16_t v) {
  p[0] = static_cast<std::byte>(v & 0xFF);
  p[1] = static_cast<std::byte>(v >> 8);
}

}  // namespace

// Decodes name_length UTF-16LE units from the name bytes. When the span holds fewer, the string
// keeps its full length and the missing units stay zero.
std::u16string AttributeDescriptor::name_text() const {
  std::u16string s(name_length, u'\0');
  for (size_t i = 0; i < name_length && 2 * i + 1 < name.size(); ++i) s[i] = static_cast<char16_t>(get16(&name[2 * i]));
  return s;
}

const char* record_fault_text(RecordFault fault) {
  switch (fault) {
    case RecordFault::None: return "sound";
    case RecordFault::TooShort: return "record shorter than its header";
    case RecordFault::NoMagic: return "no FILE magic";
    case RecordFault::HeaderOutOfBounds: return "update sequence array out of bounds";
    case RecordFault::NoAttributes: return "first attribute past the end";
  }
  return "?";
}

// Reallocates, zero-filled, only when the record size changes, so repeated calls with one size
// keep the same allocation.
void MftRecordCursor::resize(size_t record_size) {
  if (buffer_.size() != record_size) buffer_.assign(record_size, std::byte{0});
  clear();
}

// The record is copied so that the fixups written by parse land in the cursor's own buffer, never
// in the caller's bytes.
bool MftRecordCursor::load(std::span<const std::byte> record, int64_t number) {
  if (buffer_.size() != record.size()) buffer_.resize(record.size());
  if (!record.empty()) std::memcpy(buffer_.data(), record.data(), record.size());
  return parse(number);
}

bool MftRecordCursor::parse(int64_t number) {
  // These are reset before any check, so a failed parse leaves no stale number, type set or
  // attribute behind.
  parsed_ = false;
  number_ = number;
  stored_number_ = -1;
  type_set_ = 0;
  current_ = AttributeDescriptor{};
  const size_t size = buffer_.size();
  std::byte* const rec = buffer_.data();
  const int id = static_cast<int>(number);

  // 1-2: magic and the update-sequence array.
  if (size < kRecordHeaderMinimum) {
    fault_ = RecordFault::TooShort;
    return false;
  }
  if (get32(rec) != kRecordMagic) {
    fault_ = RecordFault::NoMagic;
    return false;
  }
  const size_t usa = get16(rec + 4);
  const size_t count = get16(rec + 6);
  if (usa + 2 * count + 40 > size) {  // at most 0xFFFF + 0x1FFFE + 40: no overflow
    fault_ = RecordFault::HeaderOutOfBounds;
    return false;
  }
  // 3: header fields.
  if (usa >= kUsaOffsetWithNumber) stored_number_ = get32(rec + 44);
  base_reference_ = get32(rec + 32);
  flags_ = get16(rec + 22);
  used_size_ = get32(rec + 24);
  allocated_size_ = get32(rec + 28);
  usa_count_ = static_cast<uint16_t>(count);
  first_ = get16(rec + 20);
  end_ = std::min<size_t>(size, allocated_size_);

  // 4: fixups. The array lies wholly in the buffer (checked above).
  sequence_value_ = get16(rec + usa);
  for (size_t i = 1; i < count; ++i) {
    const size_t entry = usa + 2 * i;
    const size_t word = kFixupStride * i - 2;
    if (entry >= end_ || end_ - entry < 2 || word >= end_ || end_ - word < 2 || entry >= first_) {
      log_event(kFileError, "%s", format_message(msg::m47506, id).c_str());
      break;
    }
    const uint16_t found = get16(rec + word);
    if (found != sequence_value_) {
      log_event(kFileWarning, "%s",
                format_message(msg::m47507, id, static_cast<int>(i), static_cast<unsigned>(found),
                               static_cast<unsigned>(sequence_value_))
                    .c_str());
    }
    put16(rec + word, get16(rec + entry));
  }

  // 5: the used size bounds the walk.
  end_ = std::min<size_t>(end_, used_size_);
  if (first_ >= end_) {
    fault_ = RecordFault::NoAttributes;
    return false;
  }
  fault_ = RecordFault::None;
  parsed_ = true;
  rewind();
  return true;
}

void MftRecordCursor::rewind() {
  cursor_ = first_;
  current_ = AttributeDescriptor{};
}

// Yields attributes in stored order. Any header it cannot trust ends the walk by returning false
// rather than skipping ahead.
bool MftRecordCursor::next() {
  if (!parsed_) return false;
  const std::byte* const rec = buffer_.data();
  // 1-2: room for the head, a type that can be one, a length that can be one.
  if (cursor_ >= end_ || end_ - cursor_ < sizeof(AttributeHeader)) return false;
  const std::byte* const a = rec + cursor_;
  const uint32_t type = get32(a);
  if (type >= attribute_type::kFirstInvalid) return false;
  const uint32_t length = get16(a + 4);
  if (length < kMinimumAttributeLength) return false;
  const bool non_resident = a[8] != std::byte{0};

  // 3: shrink an attribute that runs past the end to what remains.
  const size_t remaining = end_ - cursor_;
  // Example for a resident attribute: a stored length of 0x60 with 0x48 bytes left gives usable
  // 0x48. cursor_ still moves by 0x60, so the walk ends at the next call.
  size_t usable = length;
  if (length > remaining) {
    usable = remaining;
    if (non_resident && usable < kMinimumNonResidentLength) return false;
    if (usable >= kMinimumAttributeLength)
      log_event(kAttributeWarning, "%s",
                format_message(msg::m47508, static_cast<int>(number_), static_cast<unsigned>(length),
                               static_cast<unsigned>(usable))
                    .c_str());
  }
  // An attribute whose usable bytes cannot hold its own header gives nothing sound to yield: a short
  // resident tail, or a non-resident one under 72 bytes whatever its stated length.
  if (usable < kMinimumAttributeLength) return false;
  if (non_resident && usable < kMinimumNonResidentLength) return false;

  // 4: the descriptor, every part clamped into the usable bytes.
  AttributeDescriptor d;
  d.type = type;
  d.id = get16(a + 14);
  d.record = number_;
  d.non_resident = non_resident;
  d.bytes = std::span<const std::byte>(a, usable);
  const size_t name_at = std::min<size_t>(usable, get16(a + 10));
  // The name length is clamped to the whole UTF-16 units after the name offset: usable 80, offset
  // 64 and a stored count of 10 give 8.
  d.name_length = static_cast<uint32_t>(std::min<size_t>(static_cast<uint8_t>(a[9]), (usable - name_at) / 2));
  d.name = d.bytes.subspan(name_at, 2 * static_cast<size_t>(d.name_length));
  if (non_resident) {
    // load_from leaves header at its default when fewer bytes than it needs remain after offset
    // 16.
    load_from(d.bytes.subspan(16), d.header);
    const size_t runs_at = std::min<size_t>(usable, d.header.runlist_offset.get());
    d.content = d.bytes.subspan(runs_at);
  } else {
    const size_t value_at = std::min<size_t>(usable, get16(a + 20));
    const size_t value_length = std::min<size_t>(usable - value_at, get32(a + 16));
    d.content = d.bytes.subspan(value_at, value_length);
  }
  current_ = d;

  // 5: advance by the stored length.
  cursor_ += length;
  // One bit per type, taken from bits 4 to 8 of the type: type 0x30 sets bit 3.
  type_set_ |= uint32_t{1} << ((type >> 4) & 31);
  return true;
}

// Restarts from the first attribute, so the caller's place in the walk is lost. It matches on both
// type and attribute id.
bool MftRecordCursor::find(uint32_t type, uint32_t id) {
  rewind();
  while (next())
    if (current_.type == type && current_.id == id) return true;
  return false;
}

}  // namespace quorvan::ntfs
