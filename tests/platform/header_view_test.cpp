// Mapped views of a file's first bytes: they follow every write of the file
// through any descriptor, refuse what they cannot map, read as gone (and
// never fault) once the file is emptied underneath, and give their place in
// the table of views back when unmapped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "support/test_support.h"

namespace karvo::platform {
namespace {

using testing::WriteBytes;

class HeaderViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    WriteBytes(path_, bytes);
    ASSERT_EQ(FileOpenForSharing(path_.c_str(), false, file_), FileStatus::kOk);
  }
  void TearDown() override { FileClose(file_); }
  // Another open of the file, as another process's would be.
  int OtherDescriptor() const { return ::open(path_.c_str(), O_RDWR | O_CLOEXEC); }

  testing::TempDir dir_;
  std::string path_ = dir_.File("index");
  File file_;
};

TEST_F(HeaderViewTest, FollowsWritesOfAnotherDescriptor) {
  HeaderView view;
  ASSERT_TRUE(MapHeader(file_, 1024, view));
  uint8_t got[16] = {};
  ASSERT_TRUE(ReadHeaderView(view, 26, got, sizeof got));
  EXPECT_EQ(got[0], static_cast<uint8_t>(26 * 7));
  const int other = OtherDescriptor();
  ASSERT_GE(other, 0);
  const uint8_t stamp[4] = {0xde, 0xad, 0xbe, 0xef};
  ASSERT_EQ(::pwrite(other, stamp, sizeof stamp, 1020), 4);
  ASSERT_TRUE(ReadHeaderView(view, 1020, got, 4));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(stamp, stamp + 4));
  ::close(other);
  UnmapHeader(file_, view);
  EXPECT_FALSE(view.IsMapped());
}

TEST_F(HeaderViewTest, ReadsOutsideTheViewAreRefused) {
  HeaderView view;
  ASSERT_TRUE(MapHeader(file_, 1024, view));
  uint8_t got[8];
  EXPECT_TRUE(ReadHeaderView(view, 1016, got, 8));
  EXPECT_FALSE(ReadHeaderView(view, 1017, got, 8));
  EXPECT_FALSE(ReadHeaderView(view, 1025, got, 0));
  EXPECT_FALSE(ReadHeaderView(view, SIZE_MAX, got, 2));
  UnmapHeader(file_, view);
  EXPECT_FALSE(ReadHeaderView(view, 0, got, 1));
}

TEST_F(HeaderViewTest, RefusesWhatItCannotMap) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    size_t fileBytes;
    size_t n;
  };
  const Case cases[] = {
      {"no bytes asked", 4096, 0},
      {"more than a page", page + 1, page + 1},
      {"a file shorter than asked", 100, 1024},
      {"an empty file", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path_, std::vector<uint8_t>(c.fileBytes, 'x'));
    HeaderView view;
    view.slot = 3;
    EXPECT_FALSE(MapHeader(file_, c.n, view));
    EXPECT_FALSE(view.IsMapped());
    EXPECT_EQ(view.slot, -1);
  }
  File closed;
  closed.files = &RealFiles();
  HeaderView view;
  EXPECT_FALSE(MapHeader(closed, 1, view));
  EXPECT_FALSE(view.IsMapped());
}

// The file emptied by another descriptor: each read afterwards is false,
// and none faults.
TEST_F(HeaderViewTest, AFileEmptiedUnderneathReadsAsGone) {
  HeaderView view;
  ASSERT_TRUE(MapHeader(file_, 1024, view));
  uint8_t got[32];
  ASSERT_TRUE(ReadHeaderView(view, 0, got, sizeof got));
  const int other = OtherDescriptor();
  ASSERT_GE(other, 0);
  ASSERT_EQ(::ftruncate(other, 0), 0);
  EXPECT_FALSE(ReadHeaderView(view, 0, got, sizeof got));
  EXPECT_FALSE(ReadHeaderView(view, 100, got, sizeof got)) << "a second read trusted the page";
  // Written again, the file does not bring a replaced view back.
  ASSERT_EQ(::pwrite(other, "again", 5, 0), 5);
  EXPECT_FALSE(ReadHeaderView(view, 0, got, 5));
  ::close(other);
  UnmapHeader(file_, view);
  // A new view sees the file as it now is.
  ASSERT_TRUE(MapHeader(file_, 5, view));
  ASSERT_TRUE(ReadHeaderView(view, 0, got, 5));
  EXPECT_EQ(std::string(got, got + 5), "again");
  UnmapHeader(file_, view);
}

// The table of views is bounded: once full, a map is refused, and every
// unmap gives its place back, however many views come and go.
TEST_F(HeaderViewTest, UnmappingGivesThePlaceBack) {
  std::vector<HeaderView> views;
  for (int i = 0; i < 100000; ++i) {
    HeaderView view;
    if (!MapHeader(file_, 64, view)) break;
    views.push_back(view);
  }
  ASSERT_FALSE(views.empty());
  ASSERT_LT(views.size(), 100000u) << "the table of views has no bound";
  const size_t full = views.size();
  HeaderView extra;
  EXPECT_FALSE(MapHeader(file_, 64, extra));
  for (int round = 0; round < 3; ++round) {
    UnmapHeader(file_, views.back());
    views.pop_back();
    ASSERT_TRUE(MapHeader(file_, 64, extra)) << "round " << round;
    views.push_back(extra);
    EXPECT_FALSE(MapHeader(file_, 64, extra));
  }
  for (HeaderView& view : views) UnmapHeader(file_, view);
  views.clear();
  for (size_t i = 0; i < 2 * full; ++i) {
    HeaderView view;
    ASSERT_TRUE(MapHeader(file_, 64, view)) << "map " << i << " after unmapping all";
    uint8_t got;
    ASSERT_TRUE(ReadHeaderView(view, 1, &got, 1));
    EXPECT_EQ(got, 7);
    UnmapHeader(file_, view);
  }
}

}  // namespace
}  // namespace karvo::platform
