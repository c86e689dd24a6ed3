// Enumerates every entry (live and deleted) of the file system in an image file, as the file list does,
// and prints the count. scripts/run-benchmarks.sh times it beside The Sleuth Kit's fls and mtools' mdir.
#include <cstdio>

#include "fs/file_system.h"
#include "storage/path_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  quorvan::Ref<quorvan::Drive> drive = quorvan::open_image_file(argv[1]);
  if (!drive) return 3;
  quorvan::Ref<quorvan::FileSystem> fs = quorvan::FileSystemRegistry::instance().open(drive, false);
  if (!fs) return 3;
  size_t entries = 0;
  fs->rewind();
  while (fs->next()) ++entries;
  std::fprintf(stderr, "%zu entries\n", entries);
  return 0;
}
