// The snapshot reader ("DebugFS") over arbitrary bytes in an in-memory drive: probe, open, enumerate
// everything twice. Checks that every yielded entry's DataId has the announced size and that its name
// fits in the file.
//
// Input: one switch byte (bit 0 set: the bytes are the whole file; clear: the signature block is put in
// front, so that the fuzzer works on the info and the records), then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/settings.h"
#include "fs/snapshot.h"
#include "storage/memory_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvan;
  if (size == 0) return 0;
  set_run_mode_flags(kRunModeDebug);
  std::vector<std::byte> file;
  if ((data[0] & 1) == 0) {
    const auto sig = snapshot_signature();
    file.assign(sig.begin(), sig.end());
  }
  const auto* rest = reinterpret_cast<const std::byte*>(data + 1);
  file.insert(file.end(), rest, rest + (size - 1));
  const size_t file_size = file.size();

  Ref<Drive> drive = make_memory_drive(std::move(file));
  auto type = make_debug_fs_type();
  (void)type->probe(*drive);
  Ref<FileSystem> fs = type->open(drive, false);
  if (!fs) return 0;
  const size_t id_size = fs->info().data_id_size;
  for (int pass = 0; pass < 2; ++pass) {
    fs->rewind();
    size_t consumed = kSnapshotHeaderSize;
    while (fs->next()) {
      if (fs->data_id().size() != id_size) std::abort();
      consumed += 56 + id_size + fs->name().size() * 2;
      if (consumed > file_size) std::abort();
      (void)fs->entry();
      (void)fs->status();
    }
  }
  (void)fs->open_data(false, fs->data_id());
  return 0;
}
