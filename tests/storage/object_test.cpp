/*
 * Exercises the reference-counted Object base: how fourcc packs four characters and renders them
 * as text, and how Ref copies, moves, resets, detaches and adopts change the count. It also checks
 * that make_valid discards an object that reports itself invalid, and which objects query hands
 * back for a memory drive and its reader. Probe sets a caller's flag in its destructor, so each
 * test can see exactly when the last reference goes.
 */
#include "storage/object.h"

#include <gtest/gtest.h>

#include "storage/drive.h"
#include "storage/fourcc.h"
#include "storage/memory_drive.h"
#include "support/fault_reader.h"

namespace quorvan {
namespace {

// The first character lands in the highest byte; the assert's own value shows this for each of the
// four positions.
static_assert(fourcc("BASE") == 0x42415345);
static_assert(fourcc("IDE ") == 0x49444520);

class Probe : public Object {
 public:
  // valid is handed to set_valid, so make_valid can be given an object that reports itself
  // invalid.
  Probe(bool* destroyed, bool valid = true) : destroyed_(destroyed) { set_valid(valid); }

 protected:
  // Protected, so a Probe goes away only through its references; it writes through destroyed_,
  // which must outlive the Probe.
  ~Probe() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(ObjectTest, FourccTextRoundTrip) {
  EXPECT_EQ(fourcc_text(kind::kDrva), "DRVA");
  EXPECT_EQ(fourcc_text(kind::kIde), "IDE ");
  // Bytes outside printable text, here 0x00 and 0x01, come back as '?', while 0x41 and 0x42 stay
  // letters.
  EXPECT_EQ(fourcc_text(0x41000142), "A??B");
}

TEST(ObjectTest, RefCountsFollowCopiesMovesAndResets) {
  bool destroyed = false;
  {
    Ref<Probe> a = make_ref<Probe>(&destroyed);
    EXPECT_EQ(a->ref_count(), 1u);  // the creator's reference, adopted
    Ref<Probe> b = a;
    EXPECT_EQ(a->ref_count(), 2u);
    Ref<Object> base = std::move(b);  // a move hands the reference on
    EXPECT_FALSE(b);
    EXPECT_EQ(a->ref_count(), 2u);
    base.reset();
    EXPECT_EQ(a->ref_count(), 1u);
    Probe* raw = a.detach();
    EXPECT_FALSE(a);
    EXPECT_FALSE(destroyed);
    Ref<Probe> again = Ref<Probe>::adopt(raw);  // takes the detached reference back
    // add_ref and release return the count after the change; when again leaves the scope the count
    // falls from 1 to 0 and the Probe is destroyed.
    EXPECT_EQ(again->add_ref(), 2u);
    EXPECT_EQ(again->release(), 1u);
  }
  EXPECT_TRUE(destroyed);
}

TEST(ObjectTest, FactoryReleasesInvalidObjects) {
  bool destroyed = false;
  // An object built invalid gives an empty Ref and is destroyed at once rather than kept alive.
  EXPECT_FALSE(make_valid<Probe>(&destroyed, false));
  EXPECT_TRUE(destroyed);
  destroyed = false;
  auto ok = make_valid<Probe>(&destroyed, true);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_valid());
  EXPECT_EQ(ok->class_code(), class_code::kPlain);
}

TEST(ObjectTest, QueryCodesOfDrivesAndReaders) {
  auto drive = make_memory_drive(std::vector<std::byte>(1024));
  auto reader = drive->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(reader);
  struct Case {
    Object* object;
    uint32_t code;
    Object* expected;
  } cases[] = {
      {drive.get(), 1, drive.get()},         {drive.get(), 2, drive.get()},
      {drive.get(), 3, nullptr},             {drive.get(), 16, reader.get()},
      {drive.get(), 0x10001, nullptr},       {reader.get(), 1, reader.get()},
      {reader.get(), 3, reader.get()},       {reader.get(), 0x10001, reader.get()},
      {reader.get(), 2, drive.get()},        {reader.get(), 16, nullptr},
      {reader.get(), 0, nullptr},
  };
  // The table shows that code 16 on the drive returns the very reader opened above, that code 2 on
  // the reader returns its drive, and that codes nobody answers give null.
  for (const auto& c : cases) EXPECT_EQ(c.object->query(c.code).get(), c.expected) << c.code;
  EXPECT_EQ(ref_cast<Reader>(drive->query(17))->is_writable(), true);
  EXPECT_FALSE(ref_cast<Reader>(drive->query(1)));
  EXPECT_EQ(drive->class_code(), class_code::kPlain);
  EXPECT_EQ(reader->class_code(), class_code::kHandleReader);
  auto device = make_ref<testing::FaultSectorDevice>(nullptr, std::vector<std::byte>(512), DriveControl{});
  EXPECT_EQ(device->class_code(), class_code::kSectorReader);
}

}  // namespace
}  // namespace quorvan
