// Opens the file system in an image file and builds the whole file tree of its live and deleted entries,
// as the file list and `quorvan-cli ls` do (the enumeration worker on the calling thread), then prints the
// totals. scripts/run-benchmarks.sh times the whole command on the big FAT32 and NTFS images beside The
// Sleuth Kit's fls, mtools' mdir and ntfs-3g's ntfsundelete.
//
//   enum_bench IMAGE              build the tree, print the counts on stderr
//   enum_bench --stages IMAGE     also print the time of each stage (open, bare walk, tree)
#include <chrono>
#include <cstdio>
#include <cstring>

#include "fs/file_system.h"
#include "recovery/enumeration_worker.h"
#include "recovery/file_tree.h"
#include "recovery/progress.h"
#include "storage/path_reader.h"

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool stages = argc == 3 && std::strcmp(argv[1], "--stages") == 0;
  if (argc != 2 && !stages) {
    std::fprintf(stderr, "usage: %s [--stages] IMAGE\n", argv[0]);
    return 2;
  }
  const char* image = argv[argc - 1];
  auto t = std::chrono::steady_clock::now();
  quorvan::Ref<quorvan::Drive> drive = quorvan::open_image_file(image);
  if (!drive) return 3;
  quorvan::Ref<quorvan::FileSystem> fs = quorvan::FileSystemRegistry::instance().open(drive, false);
  if (!fs) return 3;
  if (stages) {
    std::fprintf(stderr, "open:          %.3f s\n", since(t));
    // The reader alone: every entry, no tree.
    t = std::chrono::steady_clock::now();
    size_t entries = 0;
    fs->rewind();
    while (fs->next()) ++entries;
    std::fprintf(stderr, "walk only:     %.3f s (%zu entries)\n", since(t), entries);
    t = std::chrono::steady_clock::now();
  }
  quorvan::FileTree tree;
  quorvan::NullProgress progress;
  quorvan::EnumerationWorker worker(tree, fs, image, progress);
  worker.run();
  if (stages) std::fprintf(stderr, "walk and tree: %.3f s\n", since(t));
  const quorvan::TreeTotals totals = tree.totals();
  std::fprintf(stderr, "%u entries: %u files, %u folders\n", worker.entries_added(), totals.files, totals.folders);
  return fs->enumeration_status().is_ok() ? 0 : 1;
}
