// Files opened for sharing: their byte-range locks between two Files of one
// process and between processes, how they and the opens that hold a file
// alone exclude each other, and a forked child's copies, which must hold
// nothing of the parent's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

class ShareLockTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteBytes(path_, std::vector<uint8_t>(2048, 'x')); }
  testing::TempDir dir_;
  std::string path_ = dir_.File("index");
};

struct LockCase {
  const char* name;
  ShareLock heldLock;
  LockMode heldMode;
  ShareLock askedLock;
  LockMode askedMode;
  FileStatus expected;
};

const LockCase kLockCases[] = {
    {"readers share kShared", ShareLock::kShared, LockMode::kShared, ShareLock::kShared,
     LockMode::kShared, FileStatus::kOk},
    {"a writer waits for a reader", ShareLock::kShared, LockMode::kShared, ShareLock::kShared,
     LockMode::kExclusive, FileStatus::kLocked},
    {"a reader waits for a writer", ShareLock::kShared, LockMode::kExclusive, ShareLock::kShared,
     LockMode::kShared, FileStatus::kLocked},
    {"one writer at a time", ShareLock::kReserved, LockMode::kExclusive, ShareLock::kReserved,
     LockMode::kExclusive, FileStatus::kLocked},
    {"a pending writer stops a new reader", ShareLock::kPending, LockMode::kExclusive,
     ShareLock::kPending, LockMode::kShared, FileStatus::kLocked},
    {"the writer's turn leaves readers of kShared", ShareLock::kReserved, LockMode::kExclusive,
     ShareLock::kShared, LockMode::kShared, FileStatus::kOk},
    {"ranges are apart", ShareLock::kPending, LockMode::kExclusive, ShareLock::kShared,
     LockMode::kExclusive, FileStatus::kOk},
    {"kOpen is shared by every sharing open", ShareLock::kOpen, LockMode::kShared, ShareLock::kOpen,
     LockMode::kShared, FileStatus::kOk},
};

TEST_F(ShareLockTest, LocksBetweenTwoHolders) {
  for (const bool otherProcess : {false, true}) {
    for (const LockCase& c : kLockCases) {
      SCOPED_TRACE(std::string(c.name) + (otherProcess ? ", other process" : ", same process"));
      File held;
      std::unique_ptr<testing::OtherProcess> other;
      auto hold = [&] {
        return FileOpenForSharing(path_.c_str(), true, held) == FileStatus::kOk &&
               SetShareLock(held, c.heldLock, c.heldMode) == FileStatus::kOk;
      };
      if (otherProcess) {
        other = std::make_unique<testing::OtherProcess>(hold, [&] { FileClose(held); });
        ASSERT_TRUE(other->holding());
      } else {
        ASSERT_TRUE(hold());
      }
      File asking;
      ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, asking), FileStatus::kOk);
      EXPECT_EQ(SetShareLock(asking, c.askedLock, c.askedMode), c.expected);
      // Let go of by its holder (or its holder's end), the range is free.
      if (other)
        ASSERT_TRUE(other->Finish());
      else
        ASSERT_EQ(SetShareLock(held, c.heldLock, LockMode::kNone), FileStatus::kOk);
      EXPECT_EQ(SetShareLock(asking, c.askedLock, c.askedMode), FileStatus::kOk);
      FileClose(asking);
      FileClose(held);
    }
  }
}

TEST_F(ShareLockTest, RefusedLockKeepsWhatWasHeld) {
  File reader;
  File writer;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, reader), FileStatus::kOk);
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, writer), FileStatus::kOk);
  ASSERT_EQ(SetShareLock(reader, ShareLock::kShared, LockMode::kShared), FileStatus::kOk);
  ASSERT_EQ(SetShareLock(writer, ShareLock::kShared, LockMode::kShared), FileStatus::kOk);
  // The writer's raise to exclusive fails; it still holds kShared shared,
  // so a third holder cannot take it exclusive once the reader is gone.
  EXPECT_EQ(SetShareLock(writer, ShareLock::kShared, LockMode::kExclusive), FileStatus::kLocked);
  ASSERT_EQ(SetShareLock(reader, ShareLock::kShared, LockMode::kNone), FileStatus::kOk);
  EXPECT_EQ(SetShareLock(reader, ShareLock::kShared, LockMode::kExclusive), FileStatus::kLocked);
  EXPECT_EQ(SetShareLock(writer, ShareLock::kShared, LockMode::kExclusive), FileStatus::kOk);
  FileClose(reader);
  FileClose(writer);
}

// A writer's commit: holding kReserved, it takes kPending and kShared in one
// step, or, with a reader in the way, nothing more than it held; letting go
// frees all three.
TEST_F(ShareLockTest, WriterLocksTakenAndLetGoOfTogether) {
  File writer;
  File other;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, writer), FileStatus::kOk);
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, other), FileStatus::kOk);
  ASSERT_EQ(SetShareLock(writer, ShareLock::kReserved, LockMode::kExclusive), FileStatus::kOk);

  ASSERT_EQ(SetShareLock(other, ShareLock::kShared, LockMode::kShared), FileStatus::kOk);
  EXPECT_EQ(TakeWriterLocks(writer), FileStatus::kLocked);
  EXPECT_EQ(SetShareLock(other, ShareLock::kPending, LockMode::kShared), FileStatus::kOk)
      << "a refused take kept kPending";
  EXPECT_EQ(SetShareLock(other, ShareLock::kPending, LockMode::kNone), FileStatus::kOk);
  EXPECT_EQ(SetShareLock(other, ShareLock::kReserved, LockMode::kExclusive), FileStatus::kLocked)
      << "a refused take let go of kReserved";
  ASSERT_EQ(SetShareLock(other, ShareLock::kShared, LockMode::kNone), FileStatus::kOk);

  ASSERT_EQ(TakeWriterLocks(writer), FileStatus::kOk);
  for (const ShareLock lock : {ShareLock::kPending, ShareLock::kReserved, ShareLock::kShared}) {
    SCOPED_TRACE(static_cast<int>(lock));
    EXPECT_EQ(SetShareLock(other, lock, LockMode::kShared), FileStatus::kLocked);
  }
  LetGoOfWriterLocks(writer);
  for (const ShareLock lock : {ShareLock::kPending, ShareLock::kReserved, ShareLock::kShared}) {
    SCOPED_TRACE(static_cast<int>(lock));
    EXPECT_EQ(SetShareLock(other, lock, LockMode::kExclusive), FileStatus::kOk);
    EXPECT_EQ(SetShareLock(other, lock, LockMode::kNone), FileStatus::kOk);
  }
  // The writer's kOpen stays: a legacy open is still refused.
  File legacy;
  EXPECT_EQ(FileOpen(path_.c_str(), legacy), FileStatus::kLocked);
  FileClose(other);
  FileClose(writer);
}

// Asking whether kPending is free takes nothing: only another File's
// exclusive hold of it is in the way, a shared one or the asker's own never,
// and a writer can take it exclusive right after any number of questions.
TEST_F(ShareLockTest, AskingAboutALockTakesNothing) {
  File asker;
  File other;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), false, asker), FileStatus::kOk);
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, other), FileStatus::kOk);
  const struct {
    const char* name;
    LockMode othersHold;
    FileStatus answer;
  } cases[] = {
      {"nobody holds it", LockMode::kNone, FileStatus::kOk},
      {"another File holds it shared", LockMode::kShared, FileStatus::kOk},
      {"another File holds it exclusive", LockMode::kExclusive, FileStatus::kLocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetShareLock(other, ShareLock::kPending, c.othersHold), FileStatus::kOk);
    EXPECT_EQ(ShareLockFree(asker, ShareLock::kPending), c.answer);
    ASSERT_EQ(SetShareLock(other, ShareLock::kPending, LockMode::kNone), FileStatus::kOk);
    EXPECT_EQ(SetShareLock(other, ShareLock::kPending, LockMode::kExclusive), FileStatus::kOk)
        << "the question left a lock behind";
    ASSERT_EQ(SetShareLock(other, ShareLock::kPending, LockMode::kNone), FileStatus::kOk);
  }
  ASSERT_EQ(SetShareLock(asker, ShareLock::kShared, LockMode::kShared), FileStatus::kOk);
  EXPECT_EQ(ShareLockFree(asker, ShareLock::kShared), FileStatus::kOk) << "its own lock";
  FileClose(other);
  FileClose(asker);
}

// A File that is not open takes nothing, as SetShareLock refuses it; one
// opened for reading only cannot hold a writer's locks.
TEST_F(ShareLockTest, WriterLocksOfAFileThatCannotWrite) {
  File closed;
  closed.files = &RealFiles();
  EXPECT_EQ(TakeWriterLocks(closed), FileStatus::kFailed);
  LetGoOfWriterLocks(closed);
  File reader;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), false, reader), FileStatus::kOk);
  EXPECT_EQ(TakeWriterLocks(reader), FileStatus::kFailed);
  File other;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, other), FileStatus::kOk);
  EXPECT_EQ(SetShareLock(other, ShareLock::kPending, LockMode::kExclusive), FileStatus::kOk);
  FileClose(other);
  FileClose(reader);
}

// The opens that hold a file alone, and those that share it, exclude each
// other both ways, in this process and between processes; an open without a
// lock (FileOpenForReading) goes beside either.
enum class Legacy : uint8_t { kOpen, kOpenShared, kCreate, kForReading };

FileStatus OpenLegacy(Legacy how, const std::string& path, File& out) {
  switch (how) {
    case Legacy::kOpen: return FileOpen(path.c_str(), out);
    case Legacy::kOpenShared: return FileOpenShared(path.c_str(), out);
    case Legacy::kCreate: return FileCreate(path.c_str(), out);
    case Legacy::kForReading: return FileOpenForReading(path.c_str(), out);
  }
  return FileStatus::kFailed;
}

struct LegacyCase {
  const char* name;
  Legacy how;
  FileStatus expected;
};

const LegacyCase kLegacyCases[] = {
    {"FileOpen", Legacy::kOpen, FileStatus::kLocked},
    {"FileOpenShared", Legacy::kOpenShared, FileStatus::kLocked},
    {"FileCreate", Legacy::kCreate, FileStatus::kLocked},
    {"FileOpenForReading", Legacy::kForReading, FileStatus::kOk},
};

TEST_F(ShareLockTest, LegacyAndSharingOpensExcludeEachOther) {
  for (const bool otherProcess : {false, true}) {
    for (const LegacyCase& c : kLegacyCases) {
      for (const bool legacyFirst : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (legacyFirst ? " first" : " second") +
                     (otherProcess ? ", other process" : ", same process"));
        WriteBytes(path_, std::vector<uint8_t>(2048, 'x'));
        File held;
        std::unique_ptr<testing::OtherProcess> other;
        auto hold = [&] {
          return (legacyFirst ? OpenLegacy(c.how, path_, held)
                              : FileOpenForSharing(path_.c_str(), true, held)) == FileStatus::kOk;
        };
        if (otherProcess) {
          other = std::make_unique<testing::OtherProcess>(hold, [&] { FileClose(held); });
          ASSERT_TRUE(other->holding());
        } else {
          ASSERT_TRUE(hold());
        }
        File second;
        for (const bool writable : {true, false}) {
          const FileStatus got = legacyFirst ? FileOpenForSharing(path_.c_str(), writable, second)
                                             : OpenLegacy(c.how, path_, second);
          EXPECT_EQ(got, c.expected) << (writable ? "writable" : "read-only");
          FileClose(second);
          if (!legacyFirst) break;
        }
        // A refused open closed its descriptor without taking away the
        // holder's lock: the file is held as before.
        if (c.expected == FileStatus::kLocked && !otherProcess) {
          testing::OtherProcess probe(
              [&] {
                File again;
                return (legacyFirst ? FileOpenForSharing(path_.c_str(), true, again)
                                    : FileOpen(path_.c_str(), again)) == FileStatus::kLocked;
              },
              nullptr);
          EXPECT_TRUE(probe.holding()) << "the holder lost its lock";
        }
        if (other)
          ASSERT_TRUE(other->Finish());
        else
          FileClose(held);
        // Read once nothing is held: any close of the file by this process
        // would take its record lock away.
        const bool emptiedByHolder = legacyFirst && c.how == Legacy::kCreate;
        EXPECT_EQ(testing::FileSize(path_), emptiedByHolder ? 0 : 2048)
            << "a held file was emptied";
      }
    }
  }
}

// A process holding a file through FileOpen still holds it after a sharing
// open of the same file in the process was refused and closed: a record
// lock goes with any close of the file, unless the close is put away.
TEST_F(ShareLockTest, RefusedSharingOpenLeavesTheRecordLock) {
  File held;
  ASSERT_EQ(FileOpen(path_.c_str(), held), FileStatus::kOk);
  File sharing;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), false, sharing), FileStatus::kLocked);
  testing::OtherProcess other(
      [&] {
        File f;
        return FileOpenForSharing(path_.c_str(), true, f) == FileStatus::kLocked &&
               FileOpen(path_.c_str(), f) == FileStatus::kLocked;
      },
      nullptr);
  EXPECT_TRUE(other.holding());
  FileClose(held);
}

// A forked child's copy of a sharing File shares the parent's locks until it
// is replaced: after the fork handlers ran, the parent's close lets go of
// everything, even while the child lives on, and nothing the child does
// with its copy reaches the file.
TEST_F(ShareLockTest, ForkedChildHoldsNothingOfTheParents) {
  File held;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, held), FileStatus::kOk);
  ASSERT_EQ(SetShareLock(held, ShareLock::kReserved, LockMode::kExclusive), FileStatus::kOk);
  int done[2];
  int go[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  HoldFilesForFork();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LetGoOfFilesAfterFork(true);
    ::close(go[1]);
    ::close(done[0]);
    // The child's copy: letting go of its locks, or writing through it,
    // must not touch the parent's.
    (void)SetShareLock(held, ShareLock::kReserved, LockMode::kNone);
    const uint8_t junk[4] = {1, 2, 3, 4};
    (void)FileWriteAt(held, 0, junk, sizeof junk);
    (void)!::write(done[1], "1", 1);
    char c;
    while (::read(go[0], &c, 1) < 0) {
    }
    FileAbandon(held);
    ::_exit(0);
  }
  LetGoOfFilesAfterFork(false);
  ::close(done[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  File second;
  ASSERT_EQ(FileOpenForSharing(path_.c_str(), true, second), FileStatus::kOk);
  EXPECT_EQ(SetShareLock(second, ShareLock::kReserved, LockMode::kExclusive), FileStatus::kLocked)
      << "the child let go of the parent's lock";
  FileClose(held);
  EXPECT_EQ(SetShareLock(second, ShareLock::kReserved, LockMode::kExclusive), FileStatus::kOk)
      << "the child keeps the parent's lock";
  FileClose(second);
  ::close(go[1]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_EQ(ReadBytes(path_), std::vector<uint8_t>(2048, 'x'));
  ::close(done[0]);
}

}  // namespace
}  // namespace karvo::platform
