// The restorer against fake sources and real temporary folders: safe target names, the bytes of every
// stream and side file, the report lines, the stop and failure codes, times and attributes, and a few
// live files of a FAT fixture image restored byte for byte.
#include "recovery/file_restorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "core/text.h"
#include "fs/data_attributes.h"
#include "fs/file_system.h"
#include "recovery/raw_forms.h"
#include "recovery/target_path.h"
#include "recovery/target_system.h"
#include "storage/extent_reader.h"
#include "storage/memory_drive.h"
#include "storage/path_reader.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::read_file;

// Draws one 32-bit value per byte and keeps its low 8 bits. A fixed seed gives the same bytes
// every run, so a failing comparison can be reproduced.
std::vector<std::byte> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(gen() & 0xFF);
  return out;
}

// Copies the characters one to one, with no terminator, so "abc" gives exactly 3 bytes.
std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Reverses bytes_of so that read_file's string can be compared with expected bytes. The explicit
// length keeps embedded zero bytes.
std::string text_of(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// ---- fakes ----

// A reader over bytes. It delivers at most `deliver` bytes in all (short reads after that), calls
// `on_read` before every transfer, and answers the data-attribute query with `attributes`.
class FakeSource : public Reader {
 public:
  // A size of -2 means "the length of bytes". Any other value is reported as given: -1 makes a
  // reader that cannot tell its size (see the unknown-size case), and 70000 over 70144 bytes makes
  // a stream readable past its reported size.
  explicit FakeSource(std::vector<std::byte> bytes, int64_t size = -2)
      : Reader(nullptr, false), bytes_(std::move(bytes)), size_(size == -2 ? static_cast<int64_t>(bytes_.size()) : size) {}

  int64_t size() const override { return size_; }
  // The data-attribute query is answered only when a list was attached. The symbolic-link query
  // answers with this reader itself when the flag is set. Every other code falls through to the
  // base Reader.
  Ref<Object> query(uint32_t code) override {
    if (code == query_code::kDataAttributes && attributes) return attributes;
    if (code == query_code::kSymbolicLink && symbolic_link) return Ref<Object>::share(this);
    return Reader::query(code);
  }

  // A cap on the total readable bytes, counted from position 0. The default maximum means only the
  // byte vector limits reads.
  int64_t deliver = std::numeric_limits<int64_t>::max();
  // Runs with the read position before any bytes are copied, so a test can act while a given block
  // is in flight.
  std::function<void(int64_t)> on_read;
  Ref<DataAttributes> attributes;
  bool symbolic_link = false;
  // Counts every raw_read call, including calls that fail or deliver nothing.
  int reads = 0;

 protected:
  // Example with B = kBufferSize, 3*B bytes and deliver = B+1000. A read of B at 0 returns B. A
  // read of B at B returns 1000 and sets kReadFault. A read at B+1000 returns 0 with kReadFault.
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override {
    ++reads;
    if (on_read) on_read(position);
    const int64_t end = std::min<int64_t>(deliver, static_cast<int64_t>(bytes_.size()));
    if (position >= end) {
      set_last_error(error_code::kReadFault);
      return 0;
    }
    const auto n = static_cast<uint32_t>(std::min<int64_t>(size, end - position));
    std::memcpy(buffer, bytes_.data() + position, n);
    if (n < size) set_last_error(error_code::kReadFault);
    return n;
  }
  // Writes are never accepted, so the fake can only be restored from.
  uint32_t raw_write(const void*, int64_t, uint32_t) override { return 0; }

 private:
  std::vector<std::byte> bytes_;
  int64_t size_;
};

// One entry of a fake attribute list: its type, its name and the bytes its reader serves.
struct FakeAttribute {
  uint32_t type;
  std::u16string name;
  std::vector<std::byte> data;
  // Any other value lets the listed size differ from the bytes, as for an encrypted stream whose
  // allocation is larger than its size.
  int64_t size = -2;  // -2: the data's size
};

class FakeAttributes : public DataAttributes {
 public:
  // list_ is built in the same order as data_, so index i of the listing opens the reader over
  // data_[i].
  explicit FakeAttributes(std::vector<FakeAttribute> attributes) : data_(std::move(attributes)) {
    for (const FakeAttribute& a : data_)
      list_.push_back({a.type, a.name, a.size == -2 ? static_cast<int64_t>(a.data.size()) : a.size});
  }
  std::span<const Attribute> list() const override { return list_; }
  // Each call builds a new FakeSource over a copy of the stored bytes, so reads through one opened
  // stream never show in another. An out-of-range index gives null.
  Ref<Reader> open(size_t index) override {
    ++opens;
    if (index >= data_.size()) return nullptr;
    return make_ref<FakeSource>(data_[index].data);
  }
  int opens = 0;

 private:
  std::vector<FakeAttribute> data_;
  std::vector<Attribute> list_;
};

// A source whose unnamed data is `data` and whose other attributes are `extra` (none: no list).
Ref<FakeSource> make_source(std::vector<std::byte> data, std::vector<FakeAttribute> extra = {}) {
  // With no extras the source carries no attribute list at all, so the data-attribute query falls
  // through to the base Reader. With extras, the unnamed stream comes first, holding the same
  // bytes the source itself serves.
  Ref<FakeSource> s = make_ref<FakeSource>(data);
  if (!extra.empty()) {
    std::vector<FakeAttribute> all;
    all.push_back({attribute_type::kData, u"", data});
    for (auto& a : extra) all.push_back(std::move(a));
    s->attributes = make_ref<FakeAttributes>(std::move(all));
  }
  return s;
}

// A file system whose entries' DataIds are 4-byte indexes into `sources`.
class SourceFileSystem : public FileSystem {
 public:
  // Four-byte DataIds are what id_of builds and what open_data decodes. The memory drive only
  // gives the file system something to sit on.
  explicit SourceFileSystem(Ref<Drive> drive) : FileSystem(std::move(drive), false) {
    mutable_info().data_id_size = 4;
  }
  // No entries are ever listed; the fixture reaches sources only through open_data.
  void rewind() override {}
  bool next() override { return false; }
  // A short id, or an index past the pushed sources, yields null. This is how id_of(99) becomes a
  // source that cannot be opened.
  Ref<Reader> open_data(bool, std::span<const std::byte> id) override {
    if (id.size() < 4) return nullptr;
    uint32_t index = 0;
    std::memcpy(&index, id.data(), 4);
    // The index is decoded in native byte order, matching id_of.
    return index < sources.size() ? Ref<Reader>(sources[index]) : nullptr;
  }
  std::vector<Ref<FakeSource>> sources;
};

// Stores the index in native byte order, the inverse of SourceFileSystem::open_data.
std::array<std::byte, 4> id_of(uint32_t index) {
  std::array<std::byte, 4> id{};
  std::memcpy(id.data(), &index, 4);
  return id;
}

// A target whose attribute support the test decides; it records every attribute set.
class FakeTarget : public TargetSystem {
 public:
  struct Call {
    std::string path, name;
    std::vector<std::byte> value;
  };
  // Every call is recorded, accepted or not, so an absent call proves the restorer never tried
  // that attribute.
  int set_xattr(const std::string& path, std::string_view name, std::span<const std::byte> value) override {
    calls.push_back({path, std::string(name), {value.begin(), value.end()}});
    return refuse;
  }
  // Lets a test choose the ntfs-3g branch without a real mount.
  bool is_ntfs3g(const std::string&) override { return ntfs3g; }

  // Returns the first call with that exact attribute name, or null when none was made.
  const Call* find(std::string_view name) const {
    for (const Call& c : calls)
      if (c.name == name) return &c;
    return nullptr;
  }

  int refuse = 0;  // errno every set answers with
  bool ntfs3g = false;
  std::vector<Call> calls;
};

// A restorer for `out`/`name` over the given source, through the fake file system.
struct Fixture {
  // Each Fixture has its own temporary folder, so files of one case never meet another's.
  TempDir tmp;
  fs::path out = tmp.path() / "out";
  FakeTarget target;
  // Shared by every restore of this fixture; the sources it serves accumulate in push order.
  Ref<SourceFileSystem> fsys = make_ref<SourceFileSystem>(make_memory_drive(std::vector<std::byte>(4096)));

  Fixture() { fs::create_directory(out); }

  // A target of out plus one cleaned name; the restorer decides what happens on disk.
  TargetPath path(std::u16string_view name) const {
    TargetPath p(out.string());
    p.append_name(name);
    return p;
  }
  // A new restorer per call, so options and target path are per call. The source is appended, so
  // its id is the index of the last element. The open result is ignored; any failure shows in
  // restore's return value.
  uint32_t restore(const Ref<FakeSource>& source, const TargetPath& p, uint32_t options) {
    FileRestorer r(p, options, &target);
    fsys->sources.push_back(source);
    r.open(*fsys, id_of(static_cast<uint32_t>(fsys->sources.size() - 1)));
    return r.restore();
  }
  // Lists paths relative to the temp folder, recursively and sorted. The listing includes "out"
  // itself, so a count of 2 means "out" plus one file.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      names.push_back(fs::relative(e.path(), tmp.path()).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Keeps only the records flagged kRecover, dropping any other logging the code under test emits.
std::vector<LogCapture::Record> recover_records(const LogCapture& log) {
  std::vector<LogCapture::Record> out;
  for (const auto& r : log.records())
    if ((r.flags & logflag::kRecover) != 0) out.push_back(r);
  return out;
}

// ---- target paths ----

TEST(TargetPathTest, ReplacesWhatCouldLeaveOrBreakTheFolder) {
  // element is the expected last path element; changed tells whether cleaning altered the name.
  struct Case {
    std::u16string name;
    std::string element;
    bool changed;
  };
  // Only whole "." and ".." names and the listed characters are replaced, each by "$". So "..."
  // and "back\\slash" stay, "." becomes "$", ".." becomes "$$", and an empty name becomes "$". An
  // accented name keeps its UTF-8 bytes unchanged.
  const Case cases[] = {
      {u"plain.txt", "plain.txt", false},
      {u"...", "...", false},
      {u"back\\slash", "back\\slash", false},
      {u"a\x01" u"b\x1f", "a$b$", true},
      {std::u16string(u"nul\0here", 8), "nul$here", true},
      {u"say \"hi\"", "say $hi$", true},
      {u"<tag>", "$tag$", true},
      {u"a|b", "a$b", true},
      {u"a/b", "a$b", true},
      {u"../../etc/passwd", "..$..$etc$passwd", true},
      {u"/", "$", true},
      {u".", "$", true},
      {u"..", "$$", true},
      {u"", "$", true},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9", false},
      {u"del\x7f", "del$", true},
      {u"c1\u0085\u009f", "c1$$", true},
      {u"\uffff", "$", true},
  };
  // The base given with a trailing slash still yields a single slash before the element.
  for (const Case& c : cases) {
    TargetPath p("/out/");
    p.append_name(c.name);
    EXPECT_EQ(p.str(), "/out/" + c.element) << to_utf8(c.name);
    EXPECT_EQ(p.last_element(), c.element);
    EXPECT_EQ(p.changed(), c.changed) << to_utf8(c.name);
    EXPECT_FALSE(p.last_shortened());
  }
}

// The code page is restored before the checks, so a later failure cannot leak 1252 into other
// tests. append_name converts when it is called, not when str() is read.
TEST(TargetPathTest, NamesAreWrittenInTheAnsiCodePage) {
  const int32_t saved = settings().ansi_codepage;
  settings().ansi_codepage = 1252;
  TargetPath p("/out");
  p.append_name(u"caf\u00e9 \u4e2d.txt");  // the CJK character has no form in 1252
  settings().ansi_codepage = saved;
  // é takes its one-byte 1252 form, while the unmappable character becomes "$" and marks the name
  // changed.
  EXPECT_EQ(p.str(), "/out/caf\xe9 $.txt");
  EXPECT_TRUE(p.changed());
}

// Each shortened name must stay within kMaxNameBytes, keep its extension, and never split a
// multi-byte character.
TEST(TargetPathTest, ShortensLongNamesKeepingTheExtension) {
  struct Case {
    std::u16string name;
    std::string tail;  // what the shortened name must end with
  };
  // 100 three-byte characters make 300 bytes before ".doc", well past the limit.
  std::u16string cjk;
  for (int i = 0; i < 100; ++i) cjk += u'\u4e2d';  // 3 bytes each in UTF-8
  const Case cases[] = {
      {std::u16string(300, u'a') + u".txt", ".txt"},
      {cjk + u".doc", ".doc"},
      {std::u16string(254, u'b') + u"\u00e9", "b"},           // the cut falls inside the last character
      {u"a." + std::u16string(300, u'x'), "x"},                // an "extension" too long to keep
      {std::u16string(260, u'.'), "."},
  };
  for (const Case& c : cases) {
    TargetPath p("/out");
    p.append_name(c.name);
    const std::string element(p.last_element());
    // The 3-byte slack lets a cut fall back to the start of a multi-byte character instead of
    // splitting it.
    EXPECT_LE(element.size(), TargetPath::kMaxNameBytes);
    EXPECT_GE(element.size(), TargetPath::kMaxNameBytes - 3);
    EXPECT_TRUE(element.ends_with(c.tail)) << element;
    // A byte sequence cut inside a character would decode to U+FFFD or fail the round trip below.
    EXPECT_EQ(to_utf16(element).find(u'\uFFFD'), std::u16string::npos) << "cut inside a character";
    EXPECT_EQ(to_utf8(to_utf16(element)), element);
    EXPECT_TRUE(p.changed());
    ASSERT_TRUE(p.last_shortened());
    // last_shortened holds the full original name in UTF-8, for the log line that reports the
    // shortening.
    EXPECT_EQ(*p.last_shortened(), to_utf8(c.name));
  }
  // A name that fits is left alone, to the byte.
  TargetPath fits("/out");
  // 255 one-byte characters fit exactly, so nothing is cut and changed stays false.
  fits.append_name(std::u16string(255, u'z'));
  EXPECT_EQ(fits.last_element().size(), 255u);
  EXPECT_FALSE(fits.changed());
}

// Each append_name and each append_suffix is one step for pop, and a suffix counts against the
// same element's byte limit.
TEST(TargetPathTest, SuffixesKeepTheElementWithinItsLimitAndPopRestoresIt) {
  TargetPath p("/");
  p.append_name(u"dir");
  EXPECT_EQ(p.str(), "/dir");
  const std::u16string long_name = std::u16string(250, u'n') + u".dat";
  p.append_name(long_name);
  const std::string before = p.str();
  // The 254-byte element is cut again to make room, while ".dat" and the whole suffix survive at
  // the end.
  p.append_suffix(".$data.stream");
  EXPECT_LE(p.last_element().size(), TargetPath::kMaxNameBytes);
  EXPECT_TRUE(p.last_element().ends_with(".dat.$data.stream")) << p.last_element();
  ASSERT_TRUE(p.last_shortened());
  // The recorded original is the full name plus the suffix, not the cut form.
  EXPECT_EQ(*p.last_shortened(), to_utf8(long_name) + ".$data.stream");
  p.append_suffix("99");
  EXPECT_TRUE(p.last_element().ends_with(".$data.stream99"));
  // Two pops undo the two suffixes, leaving the name element exactly as before.
  p.pop();
  p.pop();
  EXPECT_EQ(p.str(), before);
  // "/../x" becomes "$..$x": the slashes are replaced, and ".." inside a longer element is
  // harmless.
  p.append_suffix("/../x");  // suffixes are cleaned like names
  EXPECT_TRUE(p.last_element().ends_with(".dat$..$x")) << p.last_element();
  EXPECT_EQ(p.last_element().size(), TargetPath::kMaxNameBytes);
  // Only three steps were pushed, so popping five stops at the root instead of going past it.
  p.pop(5);
  EXPECT_EQ(p.str(), "/");
  EXPECT_EQ(p.depth(), 0u);
}

// ---- hostile names ----

TEST(FileRestorerTest, HostileNamesNeverLeaveTheTargetFolder) {
  // Each hostile name is restored as a file, then as a folder with ".d", then as a file inside
  // that folder. Afterwards nothing may exist outside "out".
  Fixture f;
  fs::create_directory(f.tmp.path() / "outside");
  std::u16string deep;
  // 80 repetitions of "../" make 240 characters, enough to climb far above the temp folder if
  // taken literally.
  for (int i = 0; i < 80; ++i) deep += u"../";
  const std::u16string names[] = {
      u"..", u".", u"", u"../escape", u"..\\..\\win", u"/etc/x", u"a/../../b", deep + u"z",
      u"\x01\x02\x03", u"..\x2f..\x2foutside\x2fhit", std::u16string(u"\0", 1), u"<>|\"",
  };
  // ".", "" and the lone zero character all clean to "$". The later two therefore meet an existing
  // file and return kFileExists, which is why 9 of the 12 suffice.
  int written = 0;
  for (const auto& name : names) {
    const uint32_t r = f.restore(make_source(bytes_of("x")), f.path(name), restore_option::kDefault);
    EXPECT_TRUE(r == 0 || r == error_code::kFileExists) << to_utf8(name) << " " << r;
    written += r == 0;
    // As a folder too, with a file inside.
    TargetPath folder = f.path(name);
    // The same duplicate-name collisions make create_folder answer kAlreadyExists, which is also
    // accepted.
    folder.append_suffix(".d");
    FileRestorer mk(folder, 0, &f.target);
    const uint32_t m = mk.create_folder();
    EXPECT_TRUE(m == 0 || m == error_code::kAlreadyExists) << to_utf8(name);
    TargetPath inner = folder;
    inner.append_name(name);
    const uint32_t i = f.restore(make_source(bytes_of("y")), inner, 0);
    EXPECT_TRUE(i == 0 || i == error_code::kFileExists) << to_utf8(name) << " " << i;
  }
  EXPECT_GE(written, 9);
  // Everything sits in "out": nothing beside it, nothing in "outside", nothing above the temp folder.
  for (const std::string& entry : f.listing())
    EXPECT_TRUE(entry == "outside" || entry == "out" || entry.starts_with("out/")) << entry;
  // "outside" is reachable only through a name that escaped, so it must stay empty.
  EXPECT_TRUE(fs::is_empty(f.tmp.path() / "outside"));
  EXPECT_FALSE(fs::exists(f.tmp.path().parent_path() / "escape"));
}

// A symbolic link already at the target must be refused, with and without overwrite. The file it
// points to keeps "keep".
TEST(FileRestorerTest, NeverWritesThroughASymbolicLinkAtTheTarget) {
  Fixture f;
  const fs::path victim = f.tmp.path() / "victim";
  testing::write_file(victim, "keep");
  fs::create_symlink(victim, f.out / "link");
  for (uint32_t options : {0u, restore_option::kOverwrite}) {
    EXPECT_NE(f.restore(make_source(bytes_of("overwritten")), f.path(u"link"), options), 0u);
    EXPECT_EQ(read_file(victim), "keep");
  }
}

// A source is written as a link only when its reader answers the symbolic-link query. Its bytes
// are then the link text.
TEST(FileRestorerTest, ASymbolicLinkComesBackAsALinkOnlyWhenItsReaderSaysSo) {
  Fixture f;
  Ref<FakeSource> link = make_source(bytes_of("../some/target"));
  link->symbolic_link = true;
  EXPECT_EQ(f.restore(link, f.path(u"link"), 0), 0u);
  ASSERT_TRUE(fs::is_symlink(f.out / "link"));
  EXPECT_EQ(fs::read_symlink(f.out / "link").string(), "../some/target");
  // An existing target is the driver's question; with overwrite the link replaces it.
  EXPECT_EQ(f.restore(link, f.path(u"link"), 0), error_code::kFileExists);
  Ref<FakeSource> other = make_source(bytes_of("elsewhere"));
  other->symbolic_link = true;
  EXPECT_EQ(f.restore(other, f.path(u"link"), restore_option::kOverwrite), 0u);
  EXPECT_EQ(fs::read_symlink(f.out / "link").string(), "elsewhere");
  // Text with a zero byte is no link target: a file holding it. Without the query: a plain file as ever.
  Ref<FakeSource> zero = make_source(std::vector<std::byte>{std::byte{'a'}, std::byte{0}, std::byte{'b'}});
  zero->symbolic_link = true;
  EXPECT_EQ(f.restore(zero, f.path(u"zero"), 0), 0u);
  EXPECT_FALSE(fs::is_symlink(f.out / "zero"));
  EXPECT_EQ(fs::file_size(f.out / "zero"), 3u);
  // The same link text without the flag is ordinary file content.
  EXPECT_EQ(f.restore(make_source(bytes_of("../some/target")), f.path(u"plain"), 0), 0u);
  EXPECT_FALSE(fs::is_symlink(f.out / "plain"));
  EXPECT_EQ(read_file(f.out / "plain"), "../some/target");
}

// Twenty 250-character elements run past the system's path limit before anything is touched.
TEST(FileRestorerTest, RefusesPathsLongerThanTheSystemTakes) {
  Fixture f;
  TargetPath p(f.out.string());
  // Letters a..t, so the last element is 250 "t" characters, which the log line below ends with.
  for (int i = 0; i < 20; ++i) p.append_name(std::u16string(250, static_cast<char16_t>(u'a' + i)));
  ASSERT_TRUE(p.too_long());
  LogCapture log;
  // Both the file restore and the folder creation fail with kFilenameTooLong. Only one record
  // appears, and "out" stays empty.
  EXPECT_EQ(f.restore(make_source(bytes_of("data")), p, 0), error_code::kFilenameTooLong);
  FileRestorer folder(p, 0, &f.target);
  EXPECT_EQ(folder.create_folder(), error_code::kFilenameTooLong);
  EXPECT_TRUE(fs::is_empty(f.out));
  const auto records = recover_records(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].text.ends_with("tttt failed. " + error_code_text(error_code::kFilenameTooLong)))
      << records[0].text;
}

// A 304-character name is cut to 251 "q"s plus ".txt" (255 bytes). Exactly one warning record
// names the original, and there is no success line without kReportStart.
TEST(FileRestorerTest, LogsAShortenedNameOnceWhenTheFileIsCreated) {
  Fixture f;
  LogCapture log;
  const std::u16string name = std::u16string(300, u'q') + u".txt";
  EXPECT_EQ(f.restore(make_source(bytes_of("abc")), f.path(name), 0), 0u);
  const auto records = recover_records(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, logflag::kRecover | logflag::kWarning);
  EXPECT_NE(records[0].text.find(to_utf8(name)), std::string::npos);
  const std::string shortened = std::string(251, 'q') + ".txt";
  EXPECT_EQ(read_file(f.out / shortened), "abc");
}

// ---- the unnamed stream ----

TEST(FileRestorerTest, WritesTheUnnamedStreamAcrossBlocks) {
  // Covers the two-and-a-bit-block copy, progress, the conflict and overwrite paths, and the empty
  // file.
  Fixture f;
  // 2*kBufferSize + 12345 bytes take three reads: two full buffers and the remainder.
  const auto data = random_bytes(FileRestorer::kBufferSize * 2 + 12345, 7);
  Ref<FakeSource> source = make_source(data);
  FileRestorer r(f.path(u"big.bin"), restore_option::kDefault, &f.target);
  f.fsys->sources.push_back(source);
  // Before open the error is kNothingDone, not 0, so a restorer that did nothing never looks
  // successful.
  EXPECT_EQ(r.last_error(), restore_error::kNothingDone);
  EXPECT_EQ(r.open(*f.fsys, id_of(0)), data.size());
  EXPECT_EQ(r.progress(), 0u);
  EXPECT_EQ(r.restore(), 0u);
  EXPECT_EQ(r.last_error(), 0u);
  // Progress starts at 0 and reads 65536 once the whole file is done, here and in the other
  // complete restores.
  EXPECT_EQ(r.progress(), 65536u);
  EXPECT_EQ(read_file(f.out / "big.bin"), text_of(data));
  EXPECT_EQ(source->reads, 3);  // whole buffers

  // An existing target is a conflict unless overwriting; the file is left as it was.
  EXPECT_EQ(f.restore(make_source(bytes_of("other")), f.path(u"big.bin"), 0), error_code::kFileExists);
  EXPECT_EQ(read_file(f.out / "big.bin"), text_of(data));
  EXPECT_EQ(f.restore(make_source(bytes_of("other")), f.path(u"big.bin"), restore_option::kOverwrite), 0u);
  EXPECT_EQ(read_file(f.out / "big.bin"), "other");

  // An empty file is created with nothing read.
  Ref<FakeSource> empty = make_source({});
  // A zero-length source still yields a zero-length file.
  EXPECT_EQ(f.restore(empty, f.path(u"empty"), 0), 0u);
  EXPECT_TRUE(fs::exists(f.out / "empty"));
  EXPECT_EQ(fs::file_size(f.out / "empty"), 0u);
  // No read is attempted when there are no bytes to read.
  EXPECT_EQ(empty->reads, 0);
}

TEST(FileRestorerTest, StreamsOverAnImageFileCopyExactlyAcrossPlainSparseAndUninitializedParts) {
  // Plain pieces of an image file go through the kernel copy, the rest through reads; the result must
  // be the same stream either way, with every switch between the two inside one file.
  Fixture f;
  // Eight buffers of random image bytes, so every extent below copies distinguishable data.
  const auto image = random_bytes(8 * FileRestorer::kBufferSize, 21);
  testing::write_file(f.tmp.path() / "disk.img", text_of(image));
  Ref<Drive> drive = open_image_file((f.tmp.path() / "disk.img").string());
  ASSERT_TRUE(drive);
  Ref<Reader> base = drive->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(base);
  // An image-file reader can map a position to a slice of the backing file: from 100 to the end,
  // but not at the end itself. A memory drive has no file and gives no slice.
  Reader::FileSlice slice;
  ASSERT_TRUE(base->file_slice(100, slice));
  EXPECT_EQ(slice.offset, 100);
  EXPECT_EQ(slice.length, static_cast<int64_t>(image.size()) - 100);
  EXPECT_FALSE(base->file_slice(static_cast<int64_t>(image.size()), slice));
  EXPECT_FALSE(make_memory_drive(image)->reader(ReaderKind::ReadOnly)->file_slice(0, slice));

  // Worked layout with u = kBufferSize. The streams are 1.5u plain from 5u+17, then u+5 sparse,
  // 1000 plain from 301, and u plain from 2u. The logical size is therefore 3.5u + 1005.
  const int64_t unit = FileRestorer::kBufferSize;
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(5 * unit + 17, 3 * unit / 2));  // crosses several copy steps
  ASSERT_TRUE(map.append_sparse(unit + 5));
  ASSERT_TRUE(map.append_plain(301, 1000));
  ASSERT_TRUE(map.append_plain(2 * unit, unit));
  const int64_t size = map.logical_size();
  // Everything past the initialized size reads as zeros, here the last u/3 bytes, which fall
  // inside the final extent.
  const int64_t initialized = size - unit / 3;  // the tail reads as zeros
  std::vector<std::byte> expected;
  // The expected stream is rebuilt by hand: image slices for plain runs, zeros from resize for the
  // sparse run, and zeros over the uninitialized tail.
  auto take = [&](int64_t at, int64_t n) { expected.insert(expected.end(), image.begin() + at, image.begin() + at + n); };
  take(5 * unit + 17, 3 * unit / 2);
  expected.resize(expected.size() + static_cast<size_t>(unit + 5));
  take(301, 1000);
  take(2 * unit, unit);
  std::fill(expected.begin() + initialized, expected.end(), std::byte{0});

  // The extent reader is built over the image reader, so its plain runs can be served as file
  // slices.
  Ref<ExtentReader> stream = ExtentReader::create(nullptr, false, base, map, -1, initialized);
  ASSERT_TRUE(stream);
  // At 1.5u-10 only 10 bytes remain in the first extent, so the slice stops there. The sparse run
  // has no slice. At initialized-7 the slice is cut to 7, and at initialized none is given.
  ASSERT_TRUE(stream->file_slice(3 * unit / 2 - 10, slice));  // the slice ends with its extent
  EXPECT_EQ(slice.length, 10);
  EXPECT_FALSE(stream->file_slice(3 * unit / 2, slice));  // sparse
  ASSERT_TRUE(stream->file_slice(initialized - 7, slice));  // and at the initialized size
  EXPECT_EQ(slice.length, 7);
  EXPECT_FALSE(stream->file_slice(initialized, slice));

  FileRestorer r(f.path(u"mixed.bin"), restore_option::kDefault, &f.target);
  EXPECT_EQ(r.open(stream), static_cast<uint64_t>(size));
  EXPECT_EQ(r.restore(), 0u);
  EXPECT_EQ(r.progress(), 65536u);
  EXPECT_EQ(read_file(f.out / "mixed.bin"), text_of(expected));
}

// Id 99 is past the pushed sources, so open_data gives null. Open then reports 0 bytes and
// kCannotOpen, and restore repeats that code without creating a file.
TEST(FileRestorerTest, DataThatCannotBeOpenedCreatesNothing) {
  Fixture f;
  LogCapture log;
  FileRestorer r(f.path(u"gone"), 0, &f.target);
  EXPECT_EQ(r.open(*f.fsys, id_of(99)), 0u);
  EXPECT_EQ(r.last_error(), restore_error::kCannotOpen);
  EXPECT_EQ(r.restore(), restore_error::kCannotOpen);
  EXPECT_TRUE(fs::is_empty(f.out));
  // Exactly one error line with the restorer's own code 800 text.
  EXPECT_EQ(log.count("Restoring file " + (f.out / "gone").string() + " failed. Can't open file to be recovered (800)."),
            1u);
  // A reader that cannot tell its size is dropped the same way.
  FileRestorer unknown(f.path(u"unknown"), 0, &f.target);
  // A size of -1 is treated like an unopenable source.
  EXPECT_EQ(unknown.open(make_ref<FakeSource>(bytes_of("abc"), -1)), 0u);
  EXPECT_EQ(unknown.restore(), restore_error::kCannotOpen);
}

// The bytes that did arrive are kept on disk, and the result is kIncomplete (801) with a single
// error record.
TEST(FileRestorerTest, ShortReadKeepsWhatCameAndReportsIncomplete) {
  Fixture f;
  LogCapture log;
  const auto data = random_bytes(FileRestorer::kBufferSize * 3, 3);
  Ref<FakeSource> source = make_source(data);
  // Only the first B+1000 of 3B bytes are readable, so the second read comes back short.
  source->deliver = FileRestorer::kBufferSize + 1000;
  EXPECT_EQ(f.restore(source, f.path(u"part"), 0), restore_error::kIncomplete);
  EXPECT_EQ(read_file(f.out / "part"), text_of(std::span(data).first(FileRestorer::kBufferSize + 1000)));
  const auto records = recover_records(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, logflag::kRecover | logflag::kError);
  EXPECT_EQ(records[0].text, "Restoring file " + (f.out / "part").string() +
                                 " failed. Can't read file to be recovered completely (801).");
}

// A stop takes effect between blocks: the block being read when it arrives is still written.
// delete_target then removes the partial file.
TEST(FileRestorerTest, StopEndsBetweenBlocksAndDeleteTargetRemovesThePartialFile) {
  Fixture f;
  LogCapture log;
  const auto data = random_bytes(FileRestorer::kBufferSize * 4, 5);
  Ref<FakeSource> source = make_source(data);
  FileRestorer r(f.path(u"stopped"), 0, &f.target);
  // The first read is at 0; the read at kBufferSize calls stop. That second block still reaches
  // disk, giving 2*kBufferSize bytes.
  source->on_read = [&](int64_t position) {
    if (position > 0) r.stop();  // the user presses Stop while the second block is read
  };
  r.open(source);
  EXPECT_EQ(r.restore(), restore_error::kStopped);
  EXPECT_EQ(fs::file_size(f.out / "stopped"), 2 * FileRestorer::kBufferSize);
  EXPECT_EQ(log.count("failed. " + error_code_text(error_code::kCancelled)), 1u);
  // delete_target returns 0 and the partial file is gone.
  EXPECT_EQ(r.delete_target(), 0u);
  EXPECT_FALSE(fs::exists(f.out / "stopped"));

  // The stop token is polled as well.
  StopToken token;
  // A stop requested on the token before restore starts leaves the file created but empty.
  FileRestorer t(f.path(u"token"), 0, &f.target);
  t.set_stop_token(token);
  t.open(make_source(data));
  token.request_stop();
  EXPECT_EQ(t.restore(), restore_error::kStopped);
  EXPECT_EQ(fs::file_size(f.out / "token"), 0u);
}

// Writing to /dev/full fails with ENOSPC. The restorer reports that as kDiskFull with one log
// line.
TEST(FileRestorerTest, AFullDiskGives112) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  FakeTarget target;
  LogCapture log;
  // Overwrite is needed because /dev/full already exists.
  FileRestorer r(TargetPath("/dev/full"), restore_option::kOverwrite, &target);
  r.open(make_source(random_bytes(100000, 1)));
  EXPECT_EQ(r.restore(), error_code::kDiskFull);
  EXPECT_EQ(log.count("Restoring file /dev/full failed. " + error_code_text(error_code::kDiskFull)), 1u);
}

// kReportStart adds a bare start line and, on success, an " OK." line. Without it a success logs
// nothing and a failure logs only the error line.
TEST(FileRestorerTest, ReportLines) {
  struct Case {
    uint32_t options;
    bool fail;
    std::vector<std::pair<uint32_t, std::string>> records;  // severity, text after the path
  };
  // In each case pair, the second record's text follows the path directly after "Restoring file ".
  const Case cases[] = {
      {restore_option::kReportStart, false, {{logflag::kInformation, ""}, {logflag::kSuccess, " OK."}}},
      {0, false, {}},
      {restore_option::kReportStart, true,
       {{logflag::kInformation, ""}, {logflag::kError, " failed. Can't read file to be recovered completely (801)."}}},
      {0, true, {{logflag::kError, " failed. Can't read file to be recovered completely (801)."}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    Fixture f;
    LogCapture log;
    Ref<FakeSource> source = make_source(bytes_of("0123456789"));
    // 4 of 10 bytes readable makes the restore incomplete (801).
    if (c.fail) source->deliver = 4;
    // Distinct names keep the expected path text unambiguous per case.
    const std::string name = "file" + std::to_string(n++);
    f.restore(source, f.path(to_utf16(name)), c.options);
    const auto records = recover_records(log);
    ASSERT_EQ(records.size(), c.records.size()) << c.options;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].flags, logflag::kRecover | c.records[i].first);
      EXPECT_EQ(records[i].text, "Restoring file " + (f.out / name).string() + c.records[i].second);
    }
  }
}

// The restorer's own codes 800 and 801 have fixed texts. Other codes reuse the general error text
// of the same number.
TEST(FileRestorerTest, ErrorTexts) {
  EXPECT_EQ(restore_error_text(restore_error::kCannotOpen), "Can't open file to be recovered (800).");
  EXPECT_EQ(restore_error_text(restore_error::kIncomplete), "Can't read file to be recovered completely (801).");
  // kStopped is reported with the general text of 1223, and disk full with that of 112.
  EXPECT_EQ(restore_error_text(restore_error::kStopped), error_code_text(1223));
  EXPECT_EQ(restore_error_text(error_code::kDiskFull), error_code_text(112));
  EXPECT_TRUE(restore_error_text(error_code::kFileExists).ends_with(" (80)."));
}

// ---- named streams ----

TEST(FileRestorerTest, NamedStreamsBecomeUserAttributes) {
  Fixture f;
  LogCapture log;
  const auto small = bytes_of("stream x");
  // One byte over the largest attribute value, so no set_xattr is tried for it.
  const auto big = random_bytes(kMaxXattrValue + 1, 9);
  Ref<FakeSource> source = make_source(bytes_of("main"), {{attribute_type::kData, u"x", small},
                                                          {attribute_type::kData, u"big", big}});
  FileRestorer r(f.path(u"f"), restore_option::kDefault, &f.target);
  // open reports the sum of all streams: 4 for the main data plus both named streams.
  EXPECT_EQ(r.open(source), 4 + small.size() + big.size());
  EXPECT_EQ(r.restore(), 0u);
  EXPECT_EQ(read_file(f.out / "f"), "main");
  const FakeTarget::Call* x = f.target.find("user.x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->path, (f.out / "f").string());
  EXPECT_EQ(x->value, small);
  // Larger than any attribute value: straight to its side file, with the warning of option 0x400.
  EXPECT_EQ(f.target.find("user.big"), nullptr);
  EXPECT_EQ(read_file(f.out / "f.$data.big"), text_of(big));
  const std::string saving = "Saving big attribute as " + (f.out / "f.$data.big").string();
  const auto records = recover_records(log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].flags, logflag::kRecover | logflag::kWarning);
  EXPECT_EQ(records[0].text, saving);
  EXPECT_EQ(records[1].flags, logflag::kRecover | logflag::kSuccess);
  EXPECT_EQ(records[1].text, saving + " OK.");
  // Progress reaches 65536 only after the named streams are done too.
  EXPECT_EQ(r.progress(), 65536u);
}

// EOPNOTSUPP and E2BIG are refusals that send the stream to a side file. EIO is logged as an error
// first, then the stream is saved beside. Without the kStreams bit no stream is handled.
TEST(FileRestorerTest, StreamsTheTargetRefusesGoToSideFiles) {
  struct Case {
    int refuse;
    uint32_t options;
    bool side_file;
    size_t warnings;
    size_t errors;
  };
  // The side-file warning depends on an option bit present in kDefault but not in plain kStreams.
  const Case cases[] = {
      {EOPNOTSUPP, restore_option::kDefault, true, 1, 0},
      {E2BIG, restore_option::kStreams, true, 0, 0},          // no side-file warning without 0x400
      {EIO, restore_option::kDefault, true, 1, 1},            // not a refusal: reported, then saved beside
      {EOPNOTSUPP, restore_option::kDefault & ~restore_option::kStreams, false, 0, 0},
  };
  // A fresh Fixture per case keeps side files and attribute calls from adding up.
  for (const Case& c : cases) {
    Fixture f;
    f.target.refuse = c.refuse;
    LogCapture log;
    const auto data = bytes_of("the stream");
    EXPECT_EQ(f.restore(make_source(bytes_of("main"), {{attribute_type::kData, u"x", data}}), f.path(u"f"), c.options),
              0u);
    EXPECT_EQ(fs::exists(f.out / "f.$data.x"), c.side_file) << c.refuse;
    if (c.side_file) {
      EXPECT_EQ(read_file(f.out / "f.$data.x"), "the stream");
    }
    size_t warnings = 0, errors = 0;
    for (const auto& rec : recover_records(log)) {
      warnings += (rec.flags & logflag::kWarning) != 0;
      errors += (rec.flags & logflag::kError) != 0;
    }
    EXPECT_EQ(warnings, c.warnings) << c.refuse;
    EXPECT_EQ(errors, c.errors) << c.refuse;
  }
}

// With every attribute refused, both streams become side files whose names are cleaned and
// shortened like file names.
TEST(FileRestorerTest, HostileStreamNamesStayInsideTheFolder) {
  Fixture f;
  f.target.refuse = EOPNOTSUPP;
  EXPECT_EQ(f.restore(make_source(bytes_of("m"), {{attribute_type::kData, u"/../../../evil", bytes_of("e")},
                                                  {attribute_type::kData, std::u16string(300, u's'), bytes_of("l")}}),
                      f.path(u"f"), restore_option::kDefault),
            0u);
  // "/../../../evil" is cleaned to "$..$..$..$evil" behind the ".$data." infix.
  EXPECT_EQ(read_file(f.out / "f.$data.$..$..$..$evil"), "e");
  for (const std::string& entry : f.listing()) {
    EXPECT_TRUE(entry == "out" || entry.starts_with("out/")) << entry;
    EXPECT_LE(fs::path(entry).filename().string().size(), 255u);
  }
  // Four entries: out, f and the two side files. The 300-character stream name was shortened, not
  // dropped.
  EXPECT_EQ(f.listing().size(), 4u);  // out, f and the two side files
}

// A null target makes the restorer use the real attribute writer of this system.
TEST(FileRestorerTest, NamedStreamsOnThisSystemsTemporaryFolder) {
  // The real attribute writer: either the folder keeps user attributes or the stream is saved beside.
  TempDir tmp;
  // The temp folder may or may not keep user attributes, so either outcome is checked for the same
  // bytes.
  TargetPath p(tmp.path().string());
  p.append_name(u"f");
  FileRestorer r(p, restore_option::kDefault, nullptr);
  r.open(make_source(bytes_of("main"), {{attribute_type::kData, u"x", bytes_of("xattr value")}}));
  EXPECT_EQ(r.restore(), 0u);
  char value[64] = {};
  // A non-negative length means the attribute was kept; then no side file may exist.
  const ssize_t n = ::getxattr(p.c_str(), "user.x", value, sizeof value);
  if (n >= 0) {
    EXPECT_EQ(std::string(value, static_cast<size_t>(n)), "xattr value");
    EXPECT_FALSE(fs::exists(tmp / "f.$data.x"));
  } else {
    EXPECT_EQ(read_file(tmp / "f.$data.x"), "xattr value");
  }
}

// ---- security and extended attributes ----

std::vector<std::byte> ea_chain() {
  // Two entries, each starting with the offset of the next (NTFS keeps the last one's length there).
  std::vector<std::byte> b(24);
  // Each entry's first word is 12, the offset of the next entry; the bytes at 4 and 16 only tell
  // the two entries apart.
  b[0] = std::byte{12};
  b[4] = std::byte{0x80};
  b[12] = std::byte{12};
  b[16] = std::byte{0x81};
  return b;
}

// Off ntfs-3g the security descriptor and EA go to .$sec and .$ea unchanged. No attribute call is
// made, and no restore of them is attempted.
TEST(FileRestorerTest, SecurityAndEaAreSideFilesOffNtfs) {
  Fixture f;
  LogCapture log;
  const auto sd = random_bytes(100, 11);
  const auto ea = ea_chain();
  EXPECT_EQ(f.restore(make_source(bytes_of("m"), {{attribute_type::kSecurityDescriptor, u"", sd},
                                                  {attribute_type::kExtendedAttributes, u"", ea}}),
                      f.path(u"f"), restore_option::kDefault | restore_option::kSecurity),
            0u);
  EXPECT_EQ(read_file(f.out / "f.$sec"), text_of(sd));
  EXPECT_EQ(read_file(f.out / "f.$ea"), text_of(ea));  // the raw attribute, unchanged
  // No set_xattr call at all, so nothing was even tried on the target.
  EXPECT_TRUE(f.target.calls.empty());
  EXPECT_EQ(log.count("Saving Security attribute as " + (f.out / "f.$sec").string() + " OK."), 1u);
  EXPECT_EQ(log.count("Saving EA attribute as " + (f.out / "f.$ea").string() + " OK."), 1u);
  EXPECT_EQ(log.count("Restoring Security"), 0u);  // nothing is tried where it cannot be kept

  // Without their option bits neither is written.
  Fixture g;
  // Without kSecurity or the EA bit, neither side file appears: the listing holds only out and f.
  EXPECT_EQ(g.restore(make_source(bytes_of("m"), {{attribute_type::kSecurityDescriptor, u"", sd},
                                                  {attribute_type::kExtendedAttributes, u"", ea}}),
                      g.path(u"f"), restore_option::kStreams),
            0u);
  EXPECT_EQ(g.listing().size(), 2u);
}

// On ntfs-3g both go to its special attributes, with the EA chain terminated. kReportParts adds
// one " OK." line per part.
TEST(FileRestorerTest, SecurityAndEaGoToNtfs3gAttributes) {
  Fixture f;
  f.target.ntfs3g = true;
  LogCapture log;
  const auto sd = random_bytes(100, 12);
  auto ea = ea_chain();
  EXPECT_EQ(f.restore(make_source(bytes_of("m"), {{attribute_type::kSecurityDescriptor, u"", sd},
                                                  {attribute_type::kExtendedAttributes, u"", ea}}),
                      f.path(u"f"), restore_option::kDefault | restore_option::kSecurity | restore_option::kReportParts),
            0u);
  const FakeTarget::Call* acl = f.target.find(ntfs3g_xattr::kAcl);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->value, sd);
  const FakeTarget::Call* eas = f.target.find(ntfs3g_xattr::kEa);
  ASSERT_NE(eas, nullptr);
  // The walk zeroes the last entry's next-offset at byte 12, so the stored EA differs from the raw
  // one in that word only.
  ea[12] = std::byte{0};  // the last entry ends the chain
  EXPECT_EQ(eas->value, ea);
  // Nothing beside the file: out and f only.
  EXPECT_EQ(f.listing().size(), 2u);
  EXPECT_EQ(log.count("Restoring Security of " + (f.out / "f").string() + " OK."), 1u);
  EXPECT_EQ(log.count("Restoring EA of " + (f.out / "f").string() + " OK."), 1u);

  // Refused, or too large: saved beside the file instead.
  Fixture g;
  g.target.ntfs3g = true;
  g.target.refuse = EACCES;
  EXPECT_EQ(g.restore(make_source(bytes_of("m"), {{attribute_type::kSecurityDescriptor, u"", sd},
                                                  {attribute_type::kExtendedAttributes, u"", random_bytes(70000, 1)}}),
                      g.path(u"f"), restore_option::kDefault | restore_option::kSecurity),
            0u);
  EXPECT_EQ(read_file(g.out / "f.$sec"), text_of(sd));
  EXPECT_EQ(fs::file_size(g.out / "f.$ea"), 70000u);
  // No kEa call at all shows the 70000-byte EA is sent beside without being tried.
  EXPECT_EQ(g.target.find(ntfs3g_xattr::kEa), nullptr);
}

// The walk follows next-offsets while each entry stays inside the data and the offset is nonzero.
// The last entry that fits gets its offset zeroed, and the length returned is where that entry
// ends.
TEST(EaChainTest, EndsAtTheLastEntryThatStaysInside) {
  struct Case {
    std::vector<uint32_t> words;  // the data as 32-bit words
    size_t length;
    std::vector<uint32_t> after;
  };
  // Trace for {4,4,4,4}: entries at 0, 4, 8 and 12. The one at 12 reaches 16, the end, so its word
  // becomes 0 and 16 is returned. For {8,0,100,0} the second entry overruns, so the first is
  // zeroed and 8 is returned.
  const Case cases[] = {
      {{8, 0, 8, 0}, 16, {8, 0, 0, 0}},          // the last entry fills the data
      {{8, 0, 100, 0}, 8, {0, 0, 100, 0}},       // the second runs out: the first ends the chain
      {{8, 0, 0, 7}, 8, {0, 0, 0, 7}},           // an offset of 0 ends the walk
      {{100, 1}, 0, {100, 1}},                   // not even the first entry: nothing changes
      {{0, 0}, 0, {0, 0}},
      {{4, 4, 4, 4}, 16, {4, 4, 4, 0}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> data(c.words.size() * 4);
    if (!data.empty()) std::memcpy(data.data(), c.words.data(), data.size());
    EXPECT_EQ(terminate_ea_chain(data), c.length);
    std::vector<uint32_t> after(c.words.size());
    if (!data.empty()) std::memcpy(after.data(), data.data(), data.size());
    EXPECT_EQ(after, c.after);
  }
  // Only three bytes are passed, less than a 4-byte word, so no offset is read and 0 is returned.
  std::vector<std::byte> odd(6, std::byte{6});  // a tail shorter than a word is never read
  EXPECT_EQ(terminate_ea_chain(std::span(odd).first(3)), 0u);
}

// ---- encrypted files ----

uint32_t u32_at(const std::string& s, size_t off) {
  // Reads a 32-bit value in native byte order at a byte offset of the raw dump.
  uint32_t v = 0;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

std::string utf16_tag(const std::string& s, size_t off) {
  // Takes the low byte of five UTF-16 units: four tag letters plus a trailing zero.
  std::string out;
  for (size_t i = 0; i < 5; ++i) out.push_back(static_cast<char>(s[off + 2 * i]));
  return out;
}

TEST(FileRestorerTest, EncryptedFilesAreDumpedInTheirRawForm) {
  // An encrypted source is dumped as one raw .$efs file. Neither the plain file nor named-stream
  // side files are written, and security still goes beside.
  Fixture f;
  f.target.ntfs3g = true;  // even there: the main data is not restored, so security goes beside
  LogCapture log;
  const auto metadata = random_bytes(600, 21);
  const auto data = random_bytes(70144, 22);  // readable up to the allocated size
  const auto named = bytes_of("0123456789");
  const auto sd = random_bytes(40, 23);
  Ref<FakeSource> source = make_ref<FakeSource>(data, 70000);
  source->attributes = make_ref<FakeAttributes>(std::vector<FakeAttribute>{
      {attribute_type::kData, u"", data, 70000},
      {attribute_type::kSecurityDescriptor, u"", sd},
      {attribute_type::kEncryptionMetadata, u"", metadata},
      {attribute_type::kData, u"s", named},
  });
  FileRestorer r(f.path(u"secret.doc"), restore_option::kDefault | restore_option::kSecurity, &f.target);
  r.open(source);
  // encrypted() is known right after open, from the encryption-metadata attribute in the list.
  EXPECT_TRUE(r.encrypted());
  EXPECT_EQ(r.restore(), 0u);
  // Neither the plain file nor the named stream's side file exists; both streams live inside the
  // dump.
  EXPECT_FALSE(fs::exists(f.out / "secret.doc"));
  EXPECT_FALSE(fs::exists(f.out / "secret.doc.$data.s"));  // the streams are in the raw form
  EXPECT_EQ(read_file(f.out / "secret.doc.$sec"), text_of(sd));
  EXPECT_EQ(log.count("Saving encrypted file to dump as " + (f.out / "secret.doc.$efs").string()), 1u);

  // The dump starts with a 20-byte header: the value 256, then the tag "ROBS".
  const std::string raw = read_file(f.out / "secret.doc.$efs");
  size_t at = 0;
  ASSERT_GE(raw.size(), 20u);
  EXPECT_EQ(u32_at(raw, 0), 256u);
  EXPECT_EQ(utf16_tag(raw, 4), std::string("ROBS\0", 5));
  at = 20;
  // The metadata stream: header with the name 0x1910, then a 16-byte segment header and the data.
  EXPECT_EQ(u32_at(raw, at), 30u);
  EXPECT_EQ(utf16_tag(raw, at + 4), std::string("NTFS\0", 5));
  EXPECT_EQ(u32_at(raw, at + 24), 2u);
  EXPECT_EQ(u32_at(raw, at + 28) & 0xFFFF, 0x1910u);
  at += 30;
  // One segment of 16 header bytes plus 1024 data bytes: the 600 metadata bytes, then 424 zeros.
  EXPECT_EQ(u32_at(raw, at), 16u + 1024u);
  EXPECT_EQ(utf16_tag(raw, at + 4), std::string("GURE\0", 5));
  EXPECT_EQ(raw.substr(at + 16, 600), text_of(metadata));
  EXPECT_EQ(raw.substr(at + 16 + 600, 424), std::string(424, '\0'));
  at += 16 + 1024;
  // Each data stream: header, then segments of 64 KiB whose data starts 512 bytes into their piece.
  struct Stream {
    std::u16string name;
    std::span<const std::byte> bytes;  // as they go into the raw form
  };
  // The main stream goes in with all 70144 allocated bytes, not the 70000 reported size.
  const Stream streams[] = {{u"", std::span(data).first(70144)}, {u"s", named}};
  for (const Stream& s : streams) {
    const size_t piece = at;
    // For the unnamed stream this is "::$DATA", 7 units, so the header is 28 + 14 = 42. For "s" it
    // is ":s:$DATA", giving 44.
    const std::u16string name_part = u":" + s.name + u":$DATA";
    const size_t header = 28 + 2 * name_part.size();
    EXPECT_EQ(u32_at(raw, at), header);
    EXPECT_EQ(u32_at(raw, at + 24), 2 * name_part.size());
    at += header;
    size_t done = 0;
    size_t segment_start = piece;
    while (done < s.bytes.size()) {
      const size_t length = std::min<size_t>(65536, s.bytes.size() - done);
      // Padding puts each segment's data 512 bytes past the segment's start. For the first main
      // segment that is 496 - 42 = 454; for later segments, which start at their own header, it is
      // 496.
      const size_t padding = 496 - (at - segment_start);
      EXPECT_EQ(utf16_tag(raw, at + 4), std::string("GURE\0", 5));
      EXPECT_EQ(u32_at(raw, at + 24), padding);
      EXPECT_EQ(u32_at(raw, at + 28), length);
      EXPECT_EQ(u32_at(raw, at + 32), length);
      // 70144 splits into 65536 and 4608, with exponents 16 and 13 per the size table.
      EXPECT_EQ(static_cast<uint8_t>(raw[at + 38]), efs_raw::size_exponent(static_cast<uint32_t>(length)));
      EXPECT_EQ(u32_at(raw, at + 40), 0x1010Bu);
      const size_t rounded = (length + 511) / 512 * 512;
      // Data is rounded up to 512. 4608 is already 9*512, so the second segment is 16 + 496 + 4608
      // bytes.
      EXPECT_EQ(u32_at(raw, at), 16 + padding + rounded);
      EXPECT_EQ(segment_start + 512, at + 16 + padding) << "data 512 bytes into the piece";
      EXPECT_EQ(raw.substr(at + 16 + padding, length), text_of(s.bytes.subspan(done, length)));
      at += 16 + padding + rounded;
      segment_start = at;
      done += length;
    }
  }
  // Nothing follows the last segment of the last stream.
  EXPECT_EQ(at, raw.size());

  // An existing target is a conflict, without overwrite, and nothing is dumped then.
  Fixture g;
  testing::write_file(g.out / "secret.doc", "old");
  EXPECT_EQ(g.restore(source, g.path(u"secret.doc"), restore_option::kDefault), error_code::kFileExists);
  EXPECT_FALSE(fs::exists(g.out / "secret.doc.$efs"));
}

// Exponents grow with the segment length: up to 1536 gives 11, 1537 to 3584 gives 12, 4608 gives
// 13, and 65024 to 65536 gives 16.
TEST(EfsRawTest, SizesAndPadding) {
  const std::pair<uint32_t, uint8_t> exponents[] = {{0, 11},    {1536, 11},  {1537, 12}, {3584, 12},
                                                    {4608, 13}, {65024, 16}, {65025, 16}, {65536, 16}};
  for (auto [length, e] : exponents) EXPECT_EQ(efs_raw::size_exponent(length), e) << length;
  // padding_for(h) is chosen so that h + 16 + padding lands on 512: 0+16+496 and 42+16+454.
  EXPECT_EQ(efs_raw::padding_for(0), 496u);
  EXPECT_EQ(efs_raw::padding_for(42), 454u);
  // 470+16 leaves too little room before 512, so the data moves to 1024: 470+16+538.
  EXPECT_EQ(efs_raw::padding_for(470), 538u);  // a long stream header: the data moves to the next 512
  // In both examples the allocated byte count is what gets dumped, and a negative size gives 0.
  EXPECT_EQ(efs_raw::stream_bytes(70000, 70144), 70144);
  EXPECT_EQ(efs_raw::stream_bytes(70000, 70010), 70010);
  EXPECT_EQ(efs_raw::stream_bytes(-5, 100), 0);
}

// Two encryption-metadata attributes make the source unopenable as an encrypted file. Nothing is
// created, so only "out" is listed.
TEST(FileRestorerTest, EncryptedFileWithoutItsStreamsIsNotDumped) {
  Fixture f;
  Ref<FakeSource> source = make_source(bytes_of("x"));
  source->attributes = make_ref<FakeAttributes>(std::vector<FakeAttribute>{
      {attribute_type::kEncryptionMetadata, u"", bytes_of("a")},
      {attribute_type::kEncryptionMetadata, u"", bytes_of("b")},
      {attribute_type::kData, u"", bytes_of("x")},
  });
  EXPECT_EQ(f.restore(source, f.path(u"e"), 0), restore_error::kCannotOpen);
  EXPECT_EQ(f.listing().size(), 1u);
}

// ---- times and attributes ----

uint64_t filetime(int64_t seconds, uint32_t ns) { return DateTime::from_unix(seconds, ns)->ticks(); }

// Sets modification time to the nanosecond and access time. Read-only clears every write bit while
// the read bits stay. No attribute call is made off ntfs-3g.
TEST(FileRestorerTest, TimesAndAttributes) {
  Fixture f;
  f.restore(make_source(bytes_of("t")), f.path(u"t"), 0);
  FileEntry e;
  e.flags = entry_flag::kModificationTimeValid | entry_flag::kAccessTimeValid | entry_flag::kAttributesValid;
  e.modification_time = filetime(1262394002, 123456700);
  e.access_time = filetime(1262390400, 0);
  e.attributes = 0x21;  // read-only, archive
  FileRestorer r(f.path(u"t"), 0, &f.target);
  EXPECT_EQ(r.set_times_and_attributes(e), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((f.out / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1262394002);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
  EXPECT_EQ(st.st_atim.tv_sec, 1262390400);
  // Read-only strips owner, group and other write bits alike.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_NE(st.st_mode & 0444, 0u);
  EXPECT_TRUE(f.target.calls.empty());

  // Only the valid time is set; a writable file stays writable.
  f.restore(make_source(bytes_of("u")), f.path(u"u"), 0);
  struct stat before {};
  ASSERT_EQ(::stat((f.out / "u").c_str(), &before), 0);
  FileEntry m;
  m.flags = entry_flag::kModificationTimeValid | entry_flag::kAttributesValid;
  m.modification_time = filetime(946684800, 0);
  m.attributes = 0x20;
  FileRestorer ru(f.path(u"u"), 0, &f.target);
  EXPECT_EQ(ru.set_times_and_attributes(m), 0u);
  ASSERT_EQ(::stat((f.out / "u").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(st.st_mode, before.st_mode);

  // A read-only folder keeps its write bits and gets its times.
  FileRestorer folder(f.path(u"d"), 0, &f.target);
  EXPECT_EQ(folder.create_folder(), 0u);
  // A second create_folder on the same path reports kAlreadyExists rather than 0.
  EXPECT_EQ(folder.create_folder(), error_code::kAlreadyExists);
  e.attributes = 0x100001;
  EXPECT_EQ(folder.set_times_and_attributes(e), 0u);
  ASSERT_EQ(::stat((f.out / "d").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1262394002);
  EXPECT_EQ(folder.remove_folder(), 0u);
  EXPECT_FALSE(fs::exists(f.out / "d"));

  // A missing target records its error.
  FileRestorer missing(f.path(u"nothing"), 0, &f.target);
  EXPECT_EQ(missing.set_times_and_attributes(e), error_code::kFileNotFound);
  EXPECT_EQ(missing.last_error(), error_code::kFileNotFound);
}

// On ntfs-3g the creation time is written as its 8 raw tick bytes. The attributes are written as 4
// bytes with the folder and compressed bits removed.
TEST(FileRestorerTest, TimesAndAttributesOnNtfs3g) {
  Fixture f;
  f.target.ntfs3g = true;
  f.restore(make_source(bytes_of("t")), f.path(u"t"), 0);
  FileEntry e;
  e.flags = entry_flag::kCreationTimeValid | entry_flag::kAttributesValid;
  e.creation_time = 0x01CA8B2E12345678;
  e.attributes = 0x100000 | 0x800 | 0x27;  // folder bit and compressed are not set by hand
  FileRestorer r(f.path(u"t"), 0, &f.target);
  EXPECT_EQ(r.set_times_and_attributes(e), 0u);
  const FakeTarget::Call* crtime = f.target.find(ntfs3g_xattr::kCrtime);
  ASSERT_NE(crtime, nullptr);
  uint64_t t = 0;
  ASSERT_EQ(crtime->value.size(), 8u);
  std::memcpy(&t, crtime->value.data(), 8);
  EXPECT_EQ(t, e.creation_time);
  const FakeTarget::Call* attrib = f.target.find(ntfs3g_xattr::kAttrib);
  ASSERT_NE(attrib, nullptr);
  ASSERT_EQ(attrib->value.size(), 4u);
  uint32_t a = 0;
  std::memcpy(&a, attrib->value.data(), 4);
  // 0x100000 | 0x800 | 0x27 arrives as 0x27.
  EXPECT_EQ(a, 0x27u);
}

// A FUSE type number is needed. Named ntfs-3g mounts pass on their name alone; "fuseblk" passes
// only when the third argument is true; other FUSE names and any other type number fail.
TEST(Ntfs3gDetectionTest, Rule) {
  constexpr int64_t kFuse = 0x65735546;
  EXPECT_TRUE(is_ntfs3g_mount(kFuse, "fuse.ntfs-3g", false));
  EXPECT_TRUE(is_ntfs3g_mount(kFuse, "fuse.lowntfs-3g", false));
  EXPECT_TRUE(is_ntfs3g_mount(kFuse, "fuseblk", true));
  EXPECT_FALSE(is_ntfs3g_mount(kFuse, "fuseblk", false));  // exfat-fuse and others
  EXPECT_FALSE(is_ntfs3g_mount(kFuse, "fuse.sshfs", true));
  EXPECT_FALSE(is_ntfs3g_mount(0xEF53, "fuse.ntfs-3g", true));
  TempDir tmp;
  // The real check on an ordinary temp folder finds no ntfs-3g.
  EXPECT_FALSE(linux_target_system().is_ntfs3g(tmp.path().string()));
}

// ---- fragment check ----

TEST(FileRestorerTest, FragmentCheckWarnsOnceAboutDataBeyondTheDrive) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> runs;  // position, length; length < 0: sparse
    std::string warning;                            // empty: none
  };
  // {4000,200} ends at byte 4199, past 4096, so the fragment warning names 4199. {3000,1096} ends
  // at 4095 and passes. In {-1,512},{5000,100} the sparse run is skipped, so the first real run at
  // 5000 gets the start warning.
  const Case cases[] = {
      {{{0, 1024}, {2048, 512}}, ""},
      {{{5000, 100}}, "Start postion of file (5000) is outside filesystem size (4096)"},
      {{{-1, 512}, {5000, 100}}, "Start postion of file (5000)"},
      {{{0, 1024}, {8192, 512}, {9000, 10}}, "Position of file fragment (8192) is outside filesystem size (4096)"},
      {{{4000, 200}}, "Position of file fragment (4199) is outside filesystem size (4096)"},
      {{{3000, 1096}}, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto image = std::make_shared<MemoryImage>();
    image->bytes = random_bytes(4096, 2);
    Ref<Reader> base = make_ref<MemoryReader>(nullptr, false, image);
    ExtentMap map;
    // A negative length is a sparse run of its absolute size. A negative position is sparse with
    // the given length.
    for (auto [pos, len] : c.runs) len < 0 || pos < 0 ? map.append_sparse(len < 0 ? -len : len) : map.append_plain(pos, len);
    // The map refers to positions up to 9000 while the base holds 4096 bytes; the reader is still
    // built, so the restorer's check is what reports it.
    Ref<ExtentReader> reader = ExtentReader::create(nullptr, false, base, map);
    ASSERT_TRUE(reader);
    LogCapture log;
    FileRestorer r(f.path(u"frag"), 0, &f.target);
    r.open(reader);
    r.restore();
    std::vector<std::string> warnings;
    // Only warning-flagged recover records count; success or failure lines of the short reads are
    // ignored.
    for (const auto& rec : recover_records(log))
      if ((rec.flags & logflag::kWarning) != 0) warnings.push_back(rec.text);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.warning;
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with(" while recovering " + (f.out / "frag").string() +
                                        ". Try to recover this file using all recognized partitions."))
          << warnings[0];
    }
  }
}

// ---- a real FAT volume ----

TEST(FileRestorerFixtureTest, LiveFilesOfAFatImageRestoreByteForByte) {
  // Finds the manifest entry of the FAT image; its file list holds the expected sizes, hashes and
  // paths.
  const std::string image_name = "fat16-volume";
  const nlohmann::json* image = nullptr;
  for (const auto& i : testing::fixture_manifest().at("images"))
    if (i.at("name") == image_name) image = &i;
  ASSERT_NE(image, nullptr);
  const std::string bytes = read_file(testing::fixture_image(image_name));
  std::vector<std::byte> data(bytes.size());
  std::memcpy(data.data(), bytes.data(), bytes.size());
  Ref<FileSystem> fsys = FileSystemRegistry::instance().open(make_memory_drive(std::move(data)), false);
  // Skipped, not failed, when no registered reader opens the image, and likewise below when none
  // lists a live file.
  if (!fsys) GTEST_SKIP() << "the FAT reader does not open " << image_name << " yet";

  // Every live file by its path (names joined with '/' up to the root folder).
  struct Found {
    FileEntry entry;
    DataId id;
  };
  // Every listed entry, deleted or folder too, is kept by id, so any live file's path can be
  // rebuilt through its parents.
  std::map<uint32_t, std::pair<uint32_t, std::string>> names;  // id -> parent, name
  std::map<uint32_t, Found> live;
  fsys->rewind();
  while (fsys->next()) {
    const FileEntry& e = fsys->entry();
    names[e.id] = {e.parent_id, to_utf8(fsys->name())};
    // Only existing regular files are restored; folders and metafiles are left out.
    if (e.exists() && !e.is_folder() && (e.flags & entry_flag::kMetafile) == 0) live[e.id] = {e, DataId(fsys->data_id())};
  }
  if (live.empty()) GTEST_SKIP() << "the FAT reader lists no files of " << image_name << " yet";
  std::map<std::string, uint32_t> by_path;
  for (const auto& [id, found] : live) {
    std::vector<std::string> elements;
    // Names are prepended while walking up to the root. The 64-step cap ends the walk even if
    // parent links form a cycle.
    for (uint32_t at = id; at != fsys->info().root_id && elements.size() < 64; at = names[at].first)
      elements.insert(elements.begin(), names[at].second);
    std::string path;
    for (const std::string& e : elements) path += "/" + e;
    by_path[path] = id;
  }

  TempDir tmp;
  int restored = 0;
  // Each non-deleted, non-folder file of the manifest must match a rebuilt path exactly.
  for (const auto& m : image->at("files")) {
    if (m.at("deleted").get<bool>() || m.at("folder").get<bool>()) continue;
    const std::string path = m.at("shown_path").get<std::string>();
    const auto it = by_path.find(path);
    ASSERT_NE(it, by_path.end()) << path;
    const Found& found = live.at(it->second);
    // The folders on the way, then the file.
    TargetPath target(tmp.path().string());
    // from starts at 1 to skip the leading slash. For "/A/B.TXT" the folder "A" is appended and
    // created, then "B.TXT" is appended and the loop ends.
    for (size_t from = 1; from < path.size();) {
      const size_t slash = std::min(path.find('/', from), path.size());
      target.append_name(to_utf16(path.substr(from, slash - from)));
      if (slash < path.size()) {
        // kAlreadyExists is fine, since files share folders.
        FileRestorer folder(target, 0, nullptr);
        const uint32_t made = folder.create_folder();
        EXPECT_TRUE(made == 0 || made == error_code::kAlreadyExists) << path;
      }
      from = slash + 1;
    }
    // A restorer is created for the data and another for the times, since set_times_and_attributes
    // works on a target that already exists.
    FileRestorer r(target, restore_option::kDefault, nullptr);
    // open reports the stream size, which must equal the manifest's size.
    EXPECT_EQ(r.open(*fsys, found.id), m.at("size").get<uint64_t>());
    ASSERT_EQ(r.restore(), 0u) << path;
    FileRestorer times(target, restore_option::kDefault, nullptr);
    EXPECT_EQ(times.set_times_and_attributes(found.entry), 0u);
    EXPECT_EQ(testing::sha256_hex(read_file(target.str())), m.at("sha256").get<std::string>()) << path;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The modification time converted to unix seconds must match the restored file's seconds.
    const auto mtime = DateTime::from_ticks(found.entry.modification_time).to_unix();
    ASSERT_TRUE(mtime);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime->seconds) << path;
    // Stops after eight files and expects exactly eight, so the manifest must list at least that
    // many live files.
    if (++restored == 8) break;
  }
  EXPECT_EQ(restored, 8);
}

}  // namespace
}  // namespace quorvan
