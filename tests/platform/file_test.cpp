// The file functions: create and open outcomes, positioned reads and writes
// that report every short transfer, file identity, and the exclusive lock
// that keeps a second handle or process from opening or emptying a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/other_process.h"
#include "support/test_support.h"

namespace karvo::platform {
namespace {

using testing::ReadBytes;
using testing::WriteBytes;

// gtest builds a new fixture for each test, so every test has its own directory and can reuse
// names such as "a".
class FileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

struct PathCase {
  const char* name;
  std::string path;
  // The statuses expected from FileCreate and FileOpen, kept apart although they agree in the
  // present cases.
  FileStatus create;
  FileStatus open;
};

TEST_F(FileTest, CreateAndOpenOutcomes) {
  const std::string plain = dir_.File("plain");
  WriteBytes(plain, {1, 2, 3});
  // A path that runs through a plain file counts as not found, just like one through a missing
  // directory. A directory itself does exist, so it gives kFailed instead.
  const PathCase cases[] = {
      {"missing directory", dir_.File("none/x"), FileStatus::kNotFound, FileStatus::kNotFound},
      {"below a plain file", plain + "/x", FileStatus::kNotFound, FileStatus::kNotFound},
      {"a directory", dir_.path().string(), FileStatus::kFailed, FileStatus::kFailed},
      {"empty name", "", FileStatus::kNotFound, FileStatus::kNotFound},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One handle serves both calls, so the checks also show that a failed call leaves it closed
    // and usable for the next.
    File file;
    EXPECT_EQ(FileCreate(c.path.c_str(), file), c.create);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(FileOpen(c.path.c_str(), file), c.open);
    EXPECT_FALSE(file.IsOpen());
  }
  File file;
  EXPECT_EQ(FileOpen(dir_.File("missing").c_str(), file), FileStatus::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing"))) << "open created a file";
}

TEST_F(FileTest, CreateEmptiesAnExistingFile) {
  const std::string path = dir_.File("a");
  WriteBytes(path, std::vector<uint8_t>(5000, 'x'));
  File file;
  ASSERT_EQ(FileCreate(path.c_str(), file), FileStatus::kOk);
  // Starts at -1 so that the 0 expected below must have come from FileLength.
  int64_t length = -1;
  ASSERT_TRUE(FileLength(file, length));
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(FileClose(file));
  EXPECT_EQ(testing::FileSize(path), 0);
}

TEST_F(FileTest, PositionedReadsAndWrites) {
  const std::string path = dir_.File("a");
  File file;
  ASSERT_EQ(FileCreate(path.c_str(), file), FileStatus::kOk);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  // A write past the end extends the file; the gap reads as zero bytes.
  ASSERT_TRUE(FileWriteAt(file, 2048, bytes.data(), bytes.size()));
  // Writing at the start afterwards must not shorten the file: its length stays 2048 + 8 = 2056.
  ASSERT_TRUE(FileWriteAt(file, 0, bytes.data(), 4));
  int64_t length = 0;
  ASSERT_TRUE(FileLength(file, length));
  EXPECT_EQ(length, 2056);

  std::vector<uint8_t> got(8, 0xEE);
  ASSERT_TRUE(FileReadAt(file, 2048, got.data(), got.size()));
  EXPECT_EQ(got, bytes);
  // Bytes 1 to 5 of the file are 2, 3, 4 and two zeros from the gap. The last three bytes of the
  // buffer keep 6, 7, 8 from the read before, which shows that no more than n bytes are written to
  // it.
  ASSERT_TRUE(FileReadAt(file, 1, got.data(), 5));
  EXPECT_EQ(got, (std::vector<uint8_t>{2, 3, 4, 0, 0, 6, 7, 8}));

  struct Failing {
    const char* name;
    int64_t offset;
    size_t n;
  };
  // A read that gets only part of its bytes fails as a whole: at offset 2050 just 6 of the 8
  // wanted bytes exist.
  const Failing reads[] = {
      {"past the end", 4000, 8},
      {"at the end", 2056, 1},
      {"running over the end", 2050, 8},
      {"negative offset", -1, 1},
  };
  for (const Failing& r : reads) {
    std::vector<uint8_t> buffer(8, 0);
    EXPECT_FALSE(FileReadAt(file, r.offset, buffer.data(), r.n)) << r.name;
  }
  // A refused write must leave the length as it was, which the next lines check.
  EXPECT_FALSE(FileWriteAt(file, -1024, bytes.data(), bytes.size()));
  ASSERT_TRUE(FileLength(file, length));
  EXPECT_EQ(length, 2056);
  EXPECT_TRUE(FileClose(file));
  EXPECT_EQ(ReadBytes(path).size(), 2056u);
}

TEST_F(FileTest, CloseReleasesTheHandleOnce) {
  File file;
  ASSERT_EQ(FileCreate(dir_.File("a").c_str(), file), FileStatus::kOk);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_TRUE(FileClose(file));
  EXPECT_FALSE(file.IsOpen());
  // Closing a handle that is already closed does nothing and still reports success.
  EXPECT_TRUE(FileClose(file));
}

TEST_F(FileTest, IdentityTellsFilesApart) {
  const std::string a = dir_.File("a");
  const std::string b = dir_.File("b");
  // Both files hold the same byte, so identity cannot be told from the contents. Below, two
  // separate handles on one file must compare equal.
  WriteBytes(a, {1});
  WriteBytes(b, {1});
  File fa, fb, readA;
  ASSERT_EQ(FileOpen(a.c_str(), fa), FileStatus::kOk);
  ASSERT_EQ(FileOpen(b.c_str(), fb), FileStatus::kOk);
  // Reading needs no lock, so a held file can still be inspected.
  ASSERT_EQ(FileOpenForReading(a.c_str(), readA), FileStatus::kOk);
  FileId ia, ib, ir;
  ASSERT_TRUE(FileIdentity(fa, ia));
  ASSERT_TRUE(FileIdentity(fb, ib));
  ASSERT_TRUE(FileIdentity(readA, ir));
  EXPECT_EQ(ia, ir);
  EXPECT_FALSE(ia == ib);
  uint8_t byte = 0;
  EXPECT_FALSE(FileWriteAt(readA, 0, &byte, 1)) << "a read-only handle wrote";
  FileClose(fa);
  FileClose(fb);
  FileClose(readA);
}

// While one handle holds a file, a second one, in this process or another,
// can neither open nor empty it; once released, it can.
TEST_F(FileTest, HeldFileIsLockedAgainstOtherHandles) {
  const std::string path = dir_.File("a");
  const std::vector<uint8_t> contents(3000, 'x');
  struct Holder {
    const char* name;
    bool otherProcess;
  };
  // Both rounds use the same path. The first ends with the file emptied, so each round writes the
  // contents again before taking the lock.
  for (const Holder holder : {Holder{"this process", false}, Holder{"another process", true}}) {
    SCOPED_TRACE(holder.name);
    WriteBytes(path, contents);
    File held;
    std::unique_ptr<testing::OtherProcess> other;
    if (holder.otherProcess) {
      // The first callback takes the lock and returns whether it got it; the second gives it up.
      // holding() must be true before the attempts below, or they might find the file still free.
      other = std::make_unique<testing::OtherProcess>(
          [&] { return FileOpen(path.c_str(), held) == FileStatus::kOk; },
          [&] { FileClose(held); });
      ASSERT_TRUE(other->holding());
    } else {
      ASSERT_EQ(FileOpen(path.c_str(), held), FileStatus::kOk);
    }

    File second;
    EXPECT_EQ(FileOpen(path.c_str(), second), FileStatus::kLocked);
    // FileCreate empties a file it can have, so it must be refused before it truncates anything.
    // The 3000 bytes compared below would show a truncation that came ahead of the lock.
    EXPECT_EQ(FileCreate(path.c_str(), second), FileStatus::kLocked);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(ReadBytes(path), contents) << "a locked file was changed";

    // Finish ends the other process's hold; in this process closing the handle does the same. Only
    // then can the create below succeed.
    if (other)
      ASSERT_TRUE(other->Finish());
    else
      FileClose(held);
    ASSERT_EQ(FileCreate(path.c_str(), second), FileStatus::kOk);
    EXPECT_EQ(testing::FileSize(path), 0);
    // Releases the file so that the holder of the next round can open it.
    FileClose(second);
  }
}

}  // namespace
}  // namespace karvo::platform
