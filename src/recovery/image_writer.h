// Image file creation: every byte of a drive, from position 0 to its size, copied into one plain file
// (no header) that can later be opened as a drive of its own.
//
// The copy goes in blocks of 1 MiB through one buffer allocated per image:
// - the free space of the target folder is checked first; when it is smaller than the image, the
//   Prompter decides (proceed_with_low_space); Cancel ends the job without a file;
// - an existing file is replaced only when the Prompter agrees (replace_existing_file);
// - progress: 300 steps with the text "Copying: ", the position text adding the rate and the time left;
// - a stop request is polled after every block: the partial file stays, cut after the last whole block;
// - bytes the drive cannot deliver become zeros. Sector devices fill and retry them themselves (with the
//   drive's attempts); other readers that come back short with an error are read again sector by
//   sector here. Each run of unread bytes is logged once, and the unread ranges are kept for the map
//   (recovery/rescue_map.h) written beside the image;
// - blocks (and 4 KiB pages of them) that are all zeros, and the holes of a sparse source file, are not
//   written: they become holes of the image, whose size is set at the end.
//
// Thread rules: `create_image` runs on the calling thread (a worker) and calls the Progress and the
// Prompter from it; the StopToken may be set from any thread. Lifetime: the caller keeps the drive, the
// Progress and the Prompter alive for the call; the job holds a reference to the drive's reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recovery/progress.h"
#include "recovery/rescue_map.h"
#include "storage/object.h"

namespace quorvan {

class Drive;

struct ImageOptions {
  // The map of the copy in the GNU ddrescue mapfile format; empty: no map is written.
  std::string map_path;
  // Block size of the copy (tests use smaller ones).
  uint32_t block_size = 1u << 20;
};

enum class ImageEnd : uint8_t {
  Completed,     // every byte was copied (unread bytes as zeros)
  NothingToDo,   // the drive has no reader factory or a size of 0: no file
  NoReader,      // "Can't create image file for %s", no file
  Declined,      // too little space or an existing file, and the Prompter said no: no file
  CreateFailed,  // "Creating image file %s failed", no file
  WriteFailed,   // "Creating image file %s failed", the partial file stays
  Stopped,       // "Creating image file %s process is interrupted by user", the partial file stays
  SourceEnded,   // a read delivered nothing without an error: the file is shorter than the drive
};

struct ImageResult {
  ImageEnd end = ImageEnd::NothingToDo;
  uint64_t image_size = 0;  // the size the image should have
  uint64_t copied = 0;      // bytes of the drive that the file holds (read or zero-filled)
  RescueMap map;            // what was read, what was not, and what was not tried
  bool map_written = false;
};

// The size to image: the drive's size item, or when it is missing, negative or 0, its reader's size.
int64_t image_size_of(Drive& drive);

ImageResult create_image(Drive& drive, const std::string& path, Progress& progress, Prompter& prompter,
                         const StopToken& stop = StopToken(), const ImageOptions& options = ImageOptions());

}  // namespace quorvan
