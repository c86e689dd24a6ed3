// Fakes of the file-system framework: a FileSystem that yields a list of entries given by the test, and
// a FileSystemType whose probe matches a marker in the drive's first bytes (or always).
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "storage/drive.h"

namespace quorvan::testing {

struct FakeEntry {
  FileEntry entry;
  std::u16string name;
  std::vector<std::byte> data_id;
  uint32_t status = 0;
};

inline std::vector<std::byte> bytes_of_text(std::string_view s) {
  std::vector<std::byte> b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// Yields `entries` in order. `info.data_id_size` is whatever the test sets.
class FakeFileSystem : public FileSystem {
 public:
  FakeFileSystem(Ref<Drive> drive, FileSystemInfo info, std::vector<FakeEntry> entries)
      : FileSystem(std::move(drive), false), entries_(std::move(entries)) {
    mutable_info() = info;
  }
  void rewind() override {
    at_ = 0;
    clear_current();
  }
  bool next() override {
    if (at_ >= entries_.size()) {
      clear_current();
      return false;
    }
    const FakeEntry& e = entries_[at_++];
    current_entry() = e.entry;
    set_name_view(e.name);
    set_data_id(e.data_id);
    set_status(e.status);
    return true;
  }
  Ref<Reader> open_data(bool, std::span<const std::byte>) override { return nullptr; }

 private:
  std::vector<FakeEntry> entries_;
  size_t at_ = 0;
};

// A type named `name` with its own parameter kind. It matches when the drive's first bytes hold
// `marker` at `marker_offset` (an empty marker matches every drive that has a reader). A match writes
// 'RCFS' item 3 and its parameter item 1; `open` needs that parameter item, as real readers do.
class FakeType : public FileSystemType {
 public:
  FakeType(uint32_t id, uint32_t order, std::string name, std::string marker = {}, size_t marker_offset = 3,
           std::vector<std::string>* calls = nullptr)
      : id_(id),
        order_(order),
        name_(std::move(name)),
        marker_(std::move(marker)),
        offset_(marker_offset),
        calls_(calls) {}

  uint32_t id() const override { return id_; }
  uint32_t order() const override { return order_; }
  std::string_view type_name() const override { return name_; }
  uint32_t parameter_kind() const { return id_; }

  bool mark(Drive& drive) const override {
    note("mark " + name_);
    return drive.set_text(rcfs_item::kName, kind::kRcfs, name_);
  }
  bool forget(Drive& drive) const override {
    note("forget " + name_);
    drive.remove_item(1, parameter_kind());
    return true;
  }
  ProbeResult probe(Drive& drive) const override {
    note("probe " + name_);
    Ref<Reader> r = drive.reader(ReaderKind::ReadOnly);
    if (!r) return ProbeResult::reject("no reader");
    if (!marker_.empty()) {
      std::string head(offset_ + marker_.size(), '\0');
      if (r->read(head.data(), 0, static_cast<uint32_t>(head.size())) != head.size() ||
          head.compare(offset_, marker_.size(), marker_) != 0)
        return ProbeResult::reject("no marker");
    }
    const uint32_t probed[2] = {1, parameter_kind()};
    drive.set_item(rcfs_item::kProbed, kind::kRcfs, probed, sizeof probed);
    drive.set_u32(1, parameter_kind(), 0x1234);
    return ProbeResult::match();
  }
  Ref<FileSystem> open(const Ref<Drive>& drive, bool) const override {
    note("open " + name_);
    if (!drive->has_item(1, parameter_kind())) return nullptr;
    FileSystemInfo info;
    info.data_id_size = 4;
    return Ref<FileSystem>(make_ref<FakeFileSystem>(drive, info, std::vector<FakeEntry>{}));
  }

 private:
  void note(std::string s) const {
    if (calls_ != nullptr) calls_->push_back(std::move(s));
  }
  uint32_t id_, order_;
  std::string name_, marker_;
  size_t offset_;
  std::vector<std::string>* calls_;
};

}  // namespace quorvan::testing
