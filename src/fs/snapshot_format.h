// The stored structures of the snapshot file (fs/snapshot.h has the file's layout): the info block and
// the fixed part of each entry record, as little-endian fields with their offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/file_entry.h"
#include "fs/little_endian.h"

namespace quorvan::snapshot_format {

// At offset 336 of the file: FileSystemInfo, seven words.
struct StoredInfo {
  le32 flags;               // 0
  le32 data_id_size;        // 4
  le32 root_id;             // 8
  le32 name_word;           // 12  written as 0, ignored when read
  le32 expected_entries;    // 16
  le32 expected_shared[2];  // 20

  static StoredInfo from(const FileSystemInfo& info);
  FileSystemInfo to_info() const;
};
static_assert(sizeof(StoredInfo) == FileSystemInfo::kStoredSize);
static_assert(offsetof(StoredInfo, expected_entries) == 16);

// The fixed 56 bytes in front of each entry's DataId and name.
struct StoredEntry {
  le32 flags;              // 0
  le32 id;                 // 4
  le32 parent_id;          // 8
  le32 attributes;         // 12
  le64 creation_time;      // 16
  le64 modification_time;  // 24
  le64 access_time;        // 32
  le64 size;               // 40
  le32 status;             // 48  the status word
  le32 name_length;        // 52  in UTF-16 units; the name follows the DataId

  static StoredEntry from(const FileEntry& entry, uint32_t status, uint32_t name_length);
  FileEntry to_entry() const;
};
static_assert(sizeof(StoredEntry) == 56);
static_assert(offsetof(StoredEntry, creation_time) == 16);
static_assert(offsetof(StoredEntry, size) == 40);
static_assert(offsetof(StoredEntry, status) == FileEntry::kStoredSize);
static_assert(offsetof(StoredEntry, name_length) == 52);

inline StoredInfo StoredInfo::from(const FileSystemInfo& info) {
  StoredInfo s;
  s.flags.set(info.flags);
  s.data_id_size.set(info.data_id_size);
  s.root_id.set(info.root_id);
  s.name_word.set(0);
  s.expected_entries.set(info.expected_entries);
  s.expected_shared[0].set(info.expected_shared[0]);
  s.expected_shared[1].set(info.expected_shared[1]);
  return s;
}

inline FileSystemInfo StoredInfo::to_info() const {
  FileSystemInfo i;
  i.flags = flags.get();
  i.data_id_size = data_id_size.get();
  i.root_id = root_id.get();
  i.name_word = 0;
  i.expected_entries = expected_entries.get();
  i.expected_shared[0] = expected_shared[0].get();
  i.expected_shared[1] = expected_shared[1].get();
  return i;
}

inline StoredEntry StoredEntry::from(const FileEntry& e, uint32_t status_word, uint32_t length) {
  StoredEntry s;
  s.flags.set(e.flags);
  s.id.set(e.id);
  s.parent_id.set(e.parent_id);
  s.attributes.set(e.attributes);
  s.creation_time.set(e.creation_time);
  s.modification_time.set(e.modification_time);
  s.access_time.set(e.access_time);
  s.size.set(e.size);
  s.status.set(status_word);
  s.name_length.set(length);
  return s;
}

inline FileEntry StoredEntry::to_entry() const {
  FileEntry e;
  e.flags = flags.get();
  e.id = id.get();
  e.parent_id = parent_id.get();
  e.attributes = attributes.get();
  e.creation_time = creation_time.get();
  e.modification_time = modification_time.get();
  e.access_time = access_time.get();
  e.size = size.get();
  return e;
}

}  // namespace quorvan::snapshot_format
