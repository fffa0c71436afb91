// One suite over every file system an index can be opened through: the real
// files, the failing files with nothing planned to fail, and the files in
// memory. Where the library can tell them apart (the outcome of an open, the
// holds that keep two opens of one file apart, reads past the end, growth
// by zeros, identity, removal, the file system an open records), they must
// agree, or a fault test or a fuzz target would test another library than
// the one a host runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_files.h"
#include "platform/file.h"
#include "reliability/failing_file.h"
#include "support/test_support.h"

namespace karvo::platform {
namespace {

// Holds the function, not its result, so building the table calls none of the file systems; the
// fixture makes the call.
struct Kind {
  const char* name;
  FileSystem& (*files)();
};

const Kind kKinds[] = {
    {"real", RealFiles},
    {"failing", reliability::FailingFiles},
    {"memory", memory_files::Files},
};

// The three kinds run the same tests, each with a fresh directory. A test must close every File it
// opens, for TearDown counts the handles left in the memory files.
class FileSystems : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // The memory files and the fault plan are global and outlast a test, so both are cleared
    // before the next one.
    memory_files::Reset();
    reliability::Disarm();
  }
  void TearDown() override { EXPECT_EQ(memory_files::OpenHandles(), 0); }

  // A file of `length` zero bytes, made through the file system under test.
  void Make(const std::string& path, int64_t length) {
    // An ASSERT here leaves only Make, not the test that called it. The file is closed again so
    // that no handle of Make's own stands in the way of the opens that follow.
    File f;
    ASSERT_EQ(files_.Create(path.c_str(), f), FileStatus::kOk);
    ASSERT_TRUE(FileSetLength(f, length));
    ASSERT_TRUE(FileClose(f));
  }

  FileSystem& files_ = GetParam().files();
  const testing::TempDir dir_;
  const std::string a_ = dir_.File("a.idx");
  const std::string b_ = dir_.File("b.idx");
};

TEST_P(FileSystems, OpensOfAMissingFileFindNothing) {
  using Opener = FileStatus (FileSystem::*)(const char*, File&);
  // Calls through these member pointers are still virtual, so they reach the file system under
  // test.
  const Opener openers[] = {&FileSystem::Open, &FileSystem::OpenShared, &FileSystem::OpenForReading,
                            &FileSystem::OpenBeside};
  for (const Opener open : openers) {
    File f;
    EXPECT_EQ((files_.*open)(a_.c_str(), f), FileStatus::kNotFound);
    EXPECT_FALSE(f.IsOpen());
  }
}

TEST_P(FileSystems, EveryOpenRecordsItsFileSystem) {
  Make(a_, 0);
  File held, reader, beside, created;
  ASSERT_EQ(files_.Open(a_.c_str(), held), FileStatus::kOk);
  ASSERT_EQ(files_.OpenForReading(a_.c_str(), reader), FileStatus::kOk);
  ASSERT_EQ(files_.OpenBeside(a_.c_str(), beside), FileStatus::kOk);
  // Names no file system: the new file has to take it from held, which the loop below checks.
  ASSERT_EQ(FileCreateBeside(b_.c_str(), held, created), FileStatus::kOk);
  for (File* f : {&held, &reader, &beside, &created}) {
    EXPECT_EQ(&FilesOf(*f), &files_);
    EXPECT_TRUE(FileClose(*f));
    EXPECT_TRUE(FileClose(*f)) << "a second close of a closed file";
  }
}

TEST_P(FileSystems, PositionedTransfersGrowTheFileByZeros) {
  File f;
  ASSERT_EQ(files_.Create(a_.c_str(), f), FileStatus::kOk);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  // The file is empty, so bytes 0 to 7 are a gap and the length becomes 8 + 4 = 12. The 0xAA
  // filling below shows that the zeros really come from the read.
  ASSERT_TRUE(FileWriteAt(f, 8, bytes.data(), bytes.size()));
  int64_t length = -1;
  ASSERT_TRUE(FileLength(f, length));
  EXPECT_EQ(length, 12);
  std::vector<uint8_t> got(12, 0xAA);
  ASSERT_TRUE(FileReadAt(f, 0, got.data(), got.size()));
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  // Bytes 10 and 11 exist but 12 and 13 do not: a read that cannot be whole must give false.
  EXPECT_FALSE(FileReadAt(f, 10, got.data(), 4)) << "a read past the end came back whole";
  EXPECT_FALSE(FileReadAt(f, -1, got.data(), 1));
  ASSERT_TRUE(FileSetLength(f, 2));
  ASSERT_TRUE(FileLength(f, length));
  EXPECT_EQ(length, 2);
  EXPECT_TRUE(FileClose(f));

  // Creating again empties it.
  ASSERT_EQ(files_.Create(a_.c_str(), f), FileStatus::kOk);
  // The file was 2 bytes long before this second Create, so 0 shows that it was emptied.
  ASSERT_TRUE(FileLength(f, length));
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(FileClose(f));

  File reader;
  ASSERT_EQ(files_.OpenForReading(a_.c_str(), reader), FileStatus::kOk);
  EXPECT_FALSE(FileWriteAt(reader, 0, bytes.data(), bytes.size())) << "wrote through a reader";
  EXPECT_TRUE(FileClose(reader));
}

// Which second open a first open of the same file leaves possible.
TEST_P(FileSystems, HoldsKeepOpensOfOneFileApart) {
  enum How : uint8_t { kOpen, kShared, kReading, kCreate };
  // Indexed by How, so the order must match the enum.
  const char* const kHow[] = {"open", "open shared", "open for reading", "create"};
  struct Case {
    How first;
    How second;
    FileStatus expected;
  };
  // An open keeps out a second open, a shared open and a create. Shared opens admit one another
  // but not a plain open. Readers get in beside both and hold up neither.
  const Case cases[] = {
      {kOpen, kOpen, FileStatus::kLocked},   {kOpen, kShared, FileStatus::kLocked},
      {kOpen, kCreate, FileStatus::kLocked}, {kOpen, kReading, FileStatus::kOk},
      {kShared, kShared, FileStatus::kOk},   {kShared, kOpen, FileStatus::kLocked},
      {kShared, kReading, FileStatus::kOk},  {kReading, kOpen, FileStatus::kOk},
      {kReading, kShared, FileStatus::kOk},
  };
  const auto open = [&](How how, File& f) {
    switch (how) {
      case kOpen: return files_.Open(a_.c_str(), f);
      case kShared: return files_.OpenShared(a_.c_str(), f);
      case kReading: return files_.OpenForReading(a_.c_str(), f);
      case kCreate: return files_.Create(a_.c_str(), f);
    }
    // Reached by no value of How; it gives the lambda a result on every path.
    return FileStatus::kFailed;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kHow[c.first]) + " then " + kHow[c.second]);
    // Made anew for each case, so that the length check at the end starts from 1024 bytes.
    Make(a_, 1024);
    File first, second;
    ASSERT_EQ(open(c.first, first), FileStatus::kOk);
    EXPECT_EQ(open(c.second, second), c.expected);
    EXPECT_EQ(second.IsOpen(), c.expected == FileStatus::kOk);
    FileId one, other;
    if (second.IsOpen()) {
      ASSERT_TRUE(FileIdentity(first, one) && FileIdentity(second, other));
      EXPECT_EQ(one, other) << "two opens of one file are not the same file";
    }
    // Also runs when the second open was refused, since closing a File that is not open gives
    // true.
    EXPECT_TRUE(FileClose(second));
    int64_t length = -1;
    // Matters most for open then create: a create that emptied the file before finding it locked
    // would leave 0 here.
    ASSERT_TRUE(FileLength(first, length));
    EXPECT_EQ(length, 1024) << "a refused open emptied the file";
    EXPECT_TRUE(FileClose(first));
  }
}

TEST_P(FileSystems, FilesBesideAreMadeOnlyUnderANewName) {
  Make(a_, 1024);
  Make(b_, 0);
  File index, beside;
  ASSERT_EQ(files_.Open(a_.c_str(), index), FileStatus::kOk);
  // Refused although b_ is empty: the name being there is enough, whatever the file holds.
  EXPECT_EQ(files_.CreateBeside(b_.c_str(), index, beside), FileStatus::kExists);
  EXPECT_FALSE(beside.IsOpen());
  ASSERT_TRUE(files_.Remove(b_.c_str()));
  EXPECT_TRUE(files_.Remove(b_.c_str())) << "removing what is gone";
  File gone;
  EXPECT_EQ(files_.OpenForReading(b_.c_str(), gone), FileStatus::kNotFound);
  // The same call as the refused one; with the name gone it must now succeed.
  ASSERT_EQ(files_.CreateBeside(b_.c_str(), index, beside), FileStatus::kOk);
  FileId one, other;
  ASSERT_TRUE(FileIdentity(index, one) && FileIdentity(beside, other));
  // Both files are open at this point, so their identities must differ. The holds test checks the
  // other side, two opens of one file.
  EXPECT_FALSE(one == other);
  FileOwner mine;
  ASSERT_TRUE(FileOwnerOf(beside, mine));
  // A file made beside the index belongs to the user the file system reports as current.
  EXPECT_EQ(mine.user, files_.CurrentUser());
  EXPECT_TRUE(FileClose(beside));
  EXPECT_TRUE(FileClose(index));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystems, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           // Becomes the end of the test's name, so each name in kKinds must be
                           // unique and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace karvo::platform
