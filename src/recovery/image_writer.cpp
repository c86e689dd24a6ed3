#include "recovery/image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/size.h"
#include "recovery/recovery_driver.h"
#include "storage/drive.h"
#include "storage/extent_reader.h"
#include "storage/fourcc.h"
#include "storage/path_reader.h"
#include "storage/reader.h"

namespace quorvan {

namespace {

constexpr uint32_t kSteps = Progress::kDefaultSteps;
constexpr uint32_t kPage = 4096;  // the unit of holes in the image
constexpr uint32_t kRereadUnit = 512;
constexpr uint32_t kCarefulPiece = 64 * 1024;  // the read size after damage was seen

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string size_text(uint64_t v) { return format_size(static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX))); }

bool all_zero(const std::byte* p, size_t n) {
  // Word-wise: the buffer is page-aligned and pages are whole words.
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (w != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != std::byte{0}) return false;
  return true;
}

// Collects the unread ranges the drive's reader (or a reader below it) reports for one block, in the
// positions of the drive.
class BlockSink final : public UnreadSink {
 public:
  explicit BlockSink(const Reader& top) : top_(top) {
    if (Ref<Object> o = const_cast<Reader&>(top).query(query_code::kExtentMappedReader)) {
      if (auto* ext = dynamic_cast<ExtentReader*>(o.get())) {
        map_ = ext->map();
        base_ = ext->base().get();
      }
    }
  }

  struct Range {
    int64_t position;
    uint64_t length;
    uint32_t attempts;
    std::string why;
  };

  void begin_block(int64_t position, uint32_t length) {
    block_position_ = position;
    block_length_ = length;
    ranges_.clear();
  }
  std::vector<Range>& ranges() { return ranges_; }

  void unread(const Reader& reader, int64_t position, uint64_t length, uint32_t attempts,
              std::string_view why) override {
    int64_t p = position;
    if (&reader != &top_ && !translate(reader, p)) {
      // A reader further down whose positions cannot be told in the drive's: the whole block is suspect.
      p = block_position_;
      length = block_length_;
    }
    if (!ranges_.empty() && ranges_.back().position + static_cast<int64_t>(ranges_.back().length) == p)
      ranges_.back().length += length;
    else
      ranges_.push_back(Range{p, length, attempts, std::string(why)});
  }

 private:
  // A position of the base of a plain extent-mapped drive (a partition or region) in the drive's own.
  bool translate(const Reader& reader, int64_t& p) const {
    if (&reader != base_) return false;
    for (const Extent& e : map_)
      if (e.kind == extent_kind::kPlain && p >= e.position && p - e.position < e.stored_length) {
        p = e.logical_offset + (p - e.position);
        return true;
      }
    return false;
  }

  const Reader& top_;
  ExtentMap map_;
  const Reader* base_ = nullptr;
  int64_t block_position_ = 0;
  uint32_t block_length_ = 0;
  std::vector<Range> ranges_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct AlignedBuffer {
  void operator()(std::byte* p) const { std::free(p); }
};

class ImageJob {
 public:
  ImageJob(Drive& drive, const std::string& path, Progress& progress, Prompter& prompter, const StopToken& stop,
           const ImageOptions& options)
      : drive_(drive), path_(path), progress_(progress), prompter_(prompter), stop_(stop), options_(options) {
    name_ = drive.display_name();
  }

  ImageResult run();

 private:
  bool create_file();
  // Reads one block at `pos` into the buffer; returns the bytes that count as copied (0: the source ended).
  uint32_t read_block(int64_t pos, uint32_t want);
  // Writes the non-zero pages of the block; false with the errno in `err` on failure.
  bool write_block(int64_t pos, uint32_t length, int& err);
  // Positions from `pos` on that a sparse source file holds no data for (0 when none or not known).
  int64_t source_hole(int64_t pos, uint32_t want);
  void note_unread(int64_t position, uint64_t length, uint32_t attempts, const std::string& why);
  void finish_map(int64_t copied_to);
  void move_progress(int64_t pos, bool force);

  Drive& drive_;
  const std::string& path_;
  Progress& progress_;
  Prompter& prompter_;
  StopToken stop_;
  const ImageOptions& options_;
  std::string name_;
  Ref<Reader> reader_;
  Fd out_;
  std::unique_ptr<std::byte[], AlignedBuffer> buffer_;
  ImageResult result_;
  int64_t read_to_ = 0;  // the map is complete up to here
  bool damage_seen_ = false;
  uint32_t last_step_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_text_;
};

bool ImageJob::create_file() {
  for (int round = 0; round < 2; ++round) {
    out_.fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_.fd >= 0) return true;
    if (errno != EEXIST || round == 1) break;
    if (!prompter_.replace_existing_file(path_)) {
      result_.end = ImageEnd::Declined;
      return false;
    }
    if (::unlink(path_.c_str()) != 0) {
      log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49702, path_.c_str()).c_str());
      break;
    }
  }
  log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49703, path_.c_str()).c_str());
  result_.end = ImageEnd::CreateFailed;
  return false;
}

int64_t ImageJob::source_hole(int64_t pos, uint32_t want) {
  Reader::FileSlice slice;
  if (!reader_->file_slice(pos, slice) || slice.length < want) return 0;
  const off_t data = ::lseek(slice.fd, static_cast<off_t>(slice.offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? want : 0;  // ENXIO: only a hole follows
  return std::min<int64_t>(want, data - slice.offset);
}

void ImageJob::note_unread(int64_t position, uint64_t length, uint32_t attempts, const std::string& why) {
  if (length == 0) return;
  if (position > read_to_) result_.map.append(read_to_, position - read_to_, rescue_status::kFinished);
  result_.map.append(position, static_cast<int64_t>(length), rescue_status::kBadSector);
  read_to_ = position + static_cast<int64_t>(length);
  const std::string where = std::to_string(position);
  const std::string count = std::to_string(length);
  log_event(logflag::kError | logflag::kDisk, "%s",
            format_message(msg::m49706, name_.c_str(), where.c_str(), count.c_str(), why.c_str()).c_str());
  (void)attempts;
}

uint32_t ImageJob::read_block(int64_t pos, uint32_t want) {
  std::byte* buf = buffer_.get();
  BlockSink sink(*reader_);
  sink.begin_block(pos, want);
  uint32_t got = 0;
  {
    UnreadScope scope(sink);
    // Once the drive has shown damage, blocks are read in smaller pieces with a stop check between
    // them: retries over a bad stretch can take long, and a stop must not wait for a whole block.
    while (got < want) {
      const uint32_t piece = damage_seen_ ? std::min(kCarefulPiece, want - got) : want - got;
      const uint32_t g = reader_->read(buf + got, pos + got, piece);
      if (g < piece && reader_->last_error() != error_code::kNone) {
        // A reader that came back short with an error inside the drive (not a sector device, which
        // fills and retries itself): the rest is read again in sectors; what still fails becomes zeros.
        damage_seen_ = true;
        std::memset(buf + got + g, 0, piece - g);
        uint32_t q = got + g - (got + g) % kRereadUnit;
        for (; q < got + piece && !stop_.stop_requested(); q += kRereadUnit) {
          const uint32_t n = std::min(kRereadUnit, got + piece - q);
          const uint32_t k = reader_->read(buf + q, pos + q, n);
          if (k < n) {
            std::memset(buf + q + k, 0, n - k);
            sink.unread(*reader_, pos + q + k, n - k, 0, reader_->error_text());
          }
        }
        got = std::min(q, got + piece);
      } else {
        got += g;
        if (g < piece) break;  // the drive ends here
      }
      if (!sink.ranges().empty()) damage_seen_ = true;
      if (stop_.stop_requested()) break;  // the rest of the block is not tried
    }
  }
  std::sort(sink.ranges().begin(), sink.ranges().end(),
            [](const auto& a, const auto& b) { return a.position < b.position; });
  for (const auto& r : sink.ranges()) {
    // Clamp to this block and to what is not yet in the map.
    int64_t start = std::max(r.position, read_to_);
    const int64_t stop = std::min<int64_t>(r.position + static_cast<int64_t>(r.length), pos + got);
    if (start >= stop) continue;
    // Continue an unread range that ran to the end of the previous block without a second record.
    if (start == read_to_ && !result_.map.blocks().empty() &&
        result_.map.blocks().back().status == rescue_status::kBadSector && result_.map.end() == start) {
      result_.map.append(start, stop - start, rescue_status::kBadSector);
      read_to_ = stop;
      continue;
    }
    note_unread(start, static_cast<uint64_t>(stop - start), r.attempts, r.why);
  }
  return got;
}

bool ImageJob::write_block(int64_t pos, uint32_t length, int& err) {
  const std::byte* buf = buffer_.get();
  uint32_t q = 0;
  while (q < length) {
    // Skip zero pages, then write the run of pages that are not.
    while (q < length && all_zero(buf + q, std::min(kPage, length - q))) q += std::min(kPage, length - q);
    uint32_t r = q;
    while (r < length && !all_zero(buf + r, std::min(kPage, length - r))) r += std::min(kPage, length - r);
    if (r > q) {
      const uint32_t n = pwrite_full(out_.fd, buf + q, pos + q, r - q, err);
      if (n < r - q) {
        if (err == 0) err = EIO;
        return false;
      }
    }
    q = r;
  }
  return true;
}

void ImageJob::move_progress(int64_t pos, bool force) {
  const uint64_t size = result_.image_size;
  const auto step = static_cast<uint32_t>(size == 0 ? kSteps : static_cast<unsigned __int128>(pos) * kSteps / size);
  const auto now = std::chrono::steady_clock::now();
  if (step == last_step_ && !force && now - last_text_ < std::chrono::seconds(1)) return;
  last_step_ = step;
  last_text_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string text(message(msg::m49704));
  if (seconds > 0.5 && pos > 0) {
    const double rate = static_cast<double>(pos) / seconds;
    const auto left = static_cast<uint64_t>(static_cast<double>(size - static_cast<uint64_t>(pos)) / rate);
    text += sformat("%s/s, %02llu:%02llu:%02llu left", size_text(static_cast<uint64_t>(rate)).c_str(),
                    static_cast<unsigned long long>(left / 3600), static_cast<unsigned long long>(left / 60 % 60),
                    static_cast<unsigned long long>(left % 60));
  }
  progress_.position(step, text);
}

void ImageJob::finish_map(int64_t copied_to) {
  if (copied_to > read_to_) result_.map.append(read_to_, copied_to - read_to_, rescue_status::kFinished);
  read_to_ = std::max(read_to_, copied_to);
  const auto size = static_cast<int64_t>(result_.image_size);
  if (size > read_to_) result_.map.append(read_to_, size - read_to_, rescue_status::kNonTried);
  result_.map.current_position = copied_to;
  result_.map.current_status = copied_to >= size ? rescue_status::kFinished : rescue_status::kNonTried;
  if (options_.map_path.empty()) return;
  std::string error;
  const std::string comment = "Mapfile. Created by quorvan-cli image\nSource: " + name_ + "\nImage: " + path_;
  if (result_.map.write(options_.map_path, comment, error)) {
    result_.map_written = true;
  } else {
    log_event(logflag::kError | logflag::kRecover, "%s",
              format_message(msg::m49708, options_.map_path.c_str()).c_str());
  }
}

ImageResult ImageJob::run() {
  if (!drive_.reader_factory() || image_size_of(drive_) == 0) return result_;  // NothingToDo
  reader_ = drive_.reader(ReaderKind::ReadOnly);
  if (!reader_) {
    log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49700, name_.c_str()).c_str());
    result_.end = ImageEnd::NoReader;
    return result_;
  }
  const int64_t size = image_size_of(drive_);
  if (size <= 0) {
    log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49700, name_.c_str()).c_str());
    result_.end = ImageEnd::NoReader;
    return result_;
  }
  result_.image_size = static_cast<uint64_t>(size);

  if (const std::optional<uint64_t> free = free_space(folder_of(path_)); free && *free < result_.image_size) {
    FreeSpaceQuestion q;
    q.path = path_;
    q.file_size = result_.image_size;
    q.free_space = *free;
    q.text = format_message(msg::m49701, name_.c_str(), size_text(result_.image_size).c_str(), size_text(*free).c_str());
    if (!prompter_.proceed_with_low_space(q)) {
      result_.end = ImageEnd::Declined;
      return result_;
    }
  }
  if (!create_file()) return result_;

  progress_.start(kSteps, message(msg::m49704));
  started_ = last_text_ = std::chrono::steady_clock::now();
  const uint32_t block = std::max<uint32_t>(options_.block_size, kPage);
  void* mem = std::aligned_alloc(kPage, block);
  buffer_.reset(static_cast<std::byte*>(mem));
  int64_t pos = 0;
  result_.end = ImageEnd::Completed;
  if (!buffer_) {
    pos = 0;  // the copy ends with an empty file
    result_.end = ImageEnd::WriteFailed;
  }
  while (buffer_ && pos < size) {
    const auto want = static_cast<uint32_t>(std::min<int64_t>(block, size - pos));
    const int64_t hole = source_hole(pos, want);
    uint32_t got = want;
    if (hole < want) {
      got = read_block(pos, want);
      if (got == 0 && !stop_.stop_requested()) {
        result_.end = ImageEnd::SourceEnded;
        break;
      }
      int err = 0;
      if (!write_block(pos, got, err)) {
        log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49703, path_.c_str()).c_str());
        result_.end = ImageEnd::WriteFailed;
        break;
      }
    }
    pos += got;
    if (got < want && !stop_.stop_requested()) {
      result_.end = ImageEnd::SourceEnded;
      break;
    }
    if (stop_.stop_requested()) {
      log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49705, path_.c_str()).c_str());
      result_.end = ImageEnd::Stopped;
      break;
    }
    move_progress(pos, false);
  }
  buffer_.reset();
  // Holes at the end are bytes of the image too: the file's size is what was copied.
  if (::ftruncate(out_.fd, pos) != 0 && result_.end == ImageEnd::Completed) {
    log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49703, path_.c_str()).c_str());
    result_.end = ImageEnd::WriteFailed;
  }
  if (::close(out_.fd) != 0 && result_.end == ImageEnd::Completed) {
    log_event(logflag::kError | logflag::kRecover, "%s", format_message(msg::m49703, path_.c_str()).c_str());
    result_.end = ImageEnd::WriteFailed;
  }
  out_.fd = -1;
  result_.copied = static_cast<uint64_t>(pos);
  progress_.position(kSteps);
  progress_.end();
  finish_map(pos);
  if (result_.end == ImageEnd::Completed) {
    uint64_t unread = 0;
    for (const RescueBlock& b : result_.map.unread()) unread += static_cast<uint64_t>(b.size);
    log_event(logflag::kSuccess | logflag::kRecover, "%s",
              format_message(msg::m49707, path_.c_str(), std::to_string(pos).c_str(), std::to_string(unread).c_str())
                  .c_str());
  }
  return result_;
}

}  // namespace

int64_t image_size_of(Drive& drive) {
  const int64_t item = drive.size();
  if (item > 0) return item;
  Ref<Reader> r = drive.reader(ReaderKind::ReadOnly);
  return r ? r->size() : -1;
}

ImageResult create_image(Drive& drive, const std::string& path, Progress& progress, Prompter& prompter,
                         const StopToken& stop, const ImageOptions& options) {
  return ImageJob(drive, path, progress, prompter, stop, options).run();
}

}  // namespace quorvan
