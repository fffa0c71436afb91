// The files in memory that the fuzz targets open their indexes through: they
// must behave as the real POSIX files do where the library can tell
// (outcomes of create and open, the hold on an open file, short reads,
// extension by zeros, identity, read-only handles), and fail exactly the
// planned transfer of the planned file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/index_state.h"
#include "btree/verify.h"
#include "karvo.h"
#include "memory_files.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace karvo::platform {
namespace {

namespace memory = memory_files;
namespace rel = reliability;
using Bytes = std::vector<uint8_t>;

class MemoryFiles : public ::testing::Test {
 protected:
  void SetUp() override { memory::Reset(); }
  void TearDown() override { EXPECT_EQ(memory::OpenHandles(), 0); }

  FileSystem& files_ = memory::Files();
};

TEST_F(MemoryFiles, CreateAndOpenOutcomes) {
  File file;
  EXPECT_EQ(files_.Open("missing", file), FileStatus::kNotFound);
  EXPECT_EQ(files_.OpenForReading("missing", file), FileStatus::kNotFound);
  EXPECT_EQ(files_.Create("", file), FileStatus::kNotFound);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(memory::FileBytes("missing").empty());

  memory::PutFile("a", {1, 2, 3});
  ASSERT_EQ(files_.Create("a", file), FileStatus::kOk);
  int64_t length = -1;
  ASSERT_TRUE(FileLength(file, length));
  EXPECT_EQ(length, 0) << "create did not empty the file";
  EXPECT_TRUE(FileClose(file));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(FileClose(file)) << "a second close of a closed handle";
}

TEST_F(MemoryFiles, HeldFileIsLockedAgainstOtherHandles) {
  memory::PutFile("a", {1, 2, 3});
  File held;
  ASSERT_EQ(files_.Open("a", held), FileStatus::kOk);
  File second;
  EXPECT_EQ(files_.Open("a", second), FileStatus::kLocked);
  EXPECT_EQ(files_.Create("a", second), FileStatus::kLocked);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(memory::FileBytes("a"), (Bytes{1, 2, 3})) << "a held file was emptied";
  // Reading takes no hold, and is not kept from a held file.
  File reader;
  ASSERT_EQ(files_.OpenForReading("a", reader), FileStatus::kOk);
  EXPECT_TRUE(FileClose(reader));
  EXPECT_TRUE(FileClose(held));
  ASSERT_EQ(files_.Create("a", second), FileStatus::kOk) << "close did not release the hold";
  EXPECT_TRUE(FileClose(second));
}

TEST_F(MemoryFiles, PositionedReadsAndWrites) {
  File file;
  ASSERT_EQ(files_.Create("a", file), FileStatus::kOk);
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(FileWriteAt(file, 2048, bytes.data(), bytes.size()));
  ASSERT_TRUE(FileWriteAt(file, 0, bytes.data(), 4));
  int64_t length = 0;
  ASSERT_TRUE(FileLength(file, length));
  EXPECT_EQ(length, 2056);
  Bytes got(8);
  ASSERT_TRUE(FileReadAt(file, 1, got.data(), 5));
  EXPECT_EQ(got, (Bytes{2, 3, 4, 0, 0, 0, 0, 0})) << "the gap is not zero bytes";
  struct Read {
    const char* name;
    int64_t offset;
    size_t n;
  };
  for (const Read& r : {Read{"across the end", 2050, 8}, Read{"at the end", 2056, 1},
                        Read{"past the end", 4096, 1}, Read{"negative offset", -1, 1}}) {
    EXPECT_FALSE(FileReadAt(file, r.offset, got.data(), r.n)) << r.name;
  }
  EXPECT_FALSE(FileWriteAt(file, -1024, bytes.data(), bytes.size()));
  EXPECT_FALSE(FileWriteAt(file, memory::kMaxFileLength, bytes.data(), 1));
  ASSERT_TRUE(FileSetLength(file, 3));
  EXPECT_EQ(memory::FileBytes("a"), (Bytes{1, 2, 3}));
  ASSERT_TRUE(FileSetLength(file, 5));
  EXPECT_EQ(memory::FileBytes("a"), (Bytes{1, 2, 3, 0, 0}));
  EXPECT_FALSE(FileSetLength(file, -1));
  EXPECT_TRUE(FileClose(file));
}

TEST_F(MemoryFiles, IdentityAndReadOnlyHandles) {
  memory::PutFile("a", {1});
  memory::PutFile("b", {2});
  File fa, fb, readA;
  ASSERT_EQ(files_.Open("a", fa), FileStatus::kOk);
  ASSERT_EQ(files_.Open("b", fb), FileStatus::kOk);
  ASSERT_EQ(files_.OpenForReading("a", readA), FileStatus::kOk);
  FileId ia, ib, ir;
  ASSERT_TRUE(FileIdentity(fa, ia));
  ASSERT_TRUE(FileIdentity(fb, ib));
  ASSERT_TRUE(FileIdentity(readA, ir));
  EXPECT_EQ(ia, ir);
  EXPECT_FALSE(ia == ib);
  const uint8_t byte = 9;
  EXPECT_FALSE(FileWriteAt(readA, 0, &byte, 1)) << "a read-only handle wrote";
  EXPECT_FALSE(FileSetLength(readA, 0)) << "a read-only handle cut the file";
  for (File* f : {&fa, &fb, &readA}) EXPECT_TRUE(FileClose(*f));
  // Re-creating keeps the identity, as truncating a file keeps its inode.
  File again;
  ASSERT_EQ(files_.Create("a", again), FileStatus::kOk);
  FileId ic;
  ASSERT_TRUE(FileIdentity(again, ic));
  EXPECT_EQ(ic, ia);
  EXPECT_TRUE(FileClose(again));
}

// One planned fault and what two writes and one read must then show. The number in the plan counts
// transfers of that kind from 1, and 0 plans none.
struct FaultCase {
  const char* name;
  rel::FaultPlan plan;
  Bytes fileAfter;  // after writing 1 2 3 4 at 0, then 5 6 7 8 at 4
  bool secondWriteOk;
  bool readOk;  // then reading the bytes back
  bool hit;     // the planned transfer came
};

// Files are kept with their memory for reuse (removed, or forgotten by
// Reset): a reused one must come back empty, with a new identity, and a
// removed file still held open keeps its bytes, as on POSIX.
TEST_F(MemoryFiles, RemovedAndResetFilesComeBackEmpty) {
  File file;
  ASSERT_EQ(files_.Create("a", file), FileStatus::kOk);
  const Bytes bytes = {1, 2, 3, 4};
  ASSERT_TRUE(FileWriteAt(file, 0, bytes.data(), bytes.size()));
  FileId first;
  ASSERT_TRUE(FileIdentity(file, first));
  EXPECT_TRUE(files_.Remove("a"));
  EXPECT_EQ(memory::Length("a"), -1);
  int64_t length = -1;
  ASSERT_TRUE(FileLength(file, length));
  EXPECT_EQ(length, 4) << "a removed file lost its bytes while held open";
  EXPECT_TRUE(FileClose(file));

  memory::PutFile("b", bytes);
  EXPECT_TRUE(files_.Remove("b"));
  ASSERT_EQ(files_.Create("b", file), FileStatus::kOk);
  ASSERT_TRUE(FileLength(file, length));
  EXPECT_EQ(length, 0);
  FileId second;
  ASSERT_TRUE(FileIdentity(file, second));
  EXPECT_NE(second.object, first.object);
  EXPECT_TRUE(FileClose(file));

  memory::Reset();
  EXPECT_EQ(memory::Length("b"), -1);
  EXPECT_TRUE(memory::FileBytes("b").empty());
  EXPECT_EQ(files_.Open("b", file), FileStatus::kNotFound);
  memory::PutFile("c", {});
  EXPECT_EQ(memory::Length("c"), 0);
  EXPECT_TRUE(memory::Contents("c").empty());
}

TEST_F(MemoryFiles, FailsThePlannedTransferOfThePlannedFileOnly) {
  using rel::Failure;
  using rel::Transfer;
  const FaultCase cases[] = {
      {"nothing planned", {Transfer::kWrite, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, true, true, false},
      {"2nd write, I/O error",
       {Transfer::kWrite, 2, Failure::kIoError},
       {1, 2, 3, 4},
       false,
       true,
       true},
      {"2nd write cut short",
       {Transfer::kWrite, 2, Failure::kShortTransfer},
       {1, 2, 3, 4, 5, 6},
       false,
       true,
       true},
      {"2nd write, disk full",
       {Transfer::kWrite, 2, Failure::kDiskFull},
       {1, 2, 3, 4},
       false,
       true,
       true},
      {"1st read",
       {Transfer::kRead, 1, Failure::kIoError},
       {1, 2, 3, 4, 5, 6, 7, 8},
       true,
       false,
       true},
      {"2nd read, never made",
       {Transfer::kRead, 2, Failure::kIoError},
       {1, 2, 3, 4, 5, 6, 7, 8},
       true,
       true,
       false},
  };
  const uint8_t first[] = {1, 2, 3, 4};
  const uint8_t second[] = {5, 6, 7, 8};
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    memory::Reset();
    memory::PutFile("other", {});
    memory::PutFile("a", {});
    File other, file;
    ASSERT_EQ(files_.Open("other", other), FileStatus::kOk);
    ASSERT_EQ(files_.Open("a", file), FileStatus::kOk);
    memory::Arm("a", c.plan);
    // Transfers of another file neither fail nor count.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(FileWriteAt(other, 0, first, 4));
    EXPECT_TRUE(FileWriteAt(file, 0, first, 4));
    EXPECT_EQ(FileWriteAt(file, 4, second, 4), c.secondWriteOk);
    EXPECT_EQ(memory::FileBytes("a"), c.fileAfter);
    Bytes got(c.fileAfter.size());
    EXPECT_EQ(FileReadAt(file, 0, got.data(), got.size()), c.readOk);
    EXPECT_EQ(memory::FaultHit(), c.hit);
    memory::Disarm();
    EXPECT_TRUE(FileClose(file));
    EXPECT_TRUE(FileClose(other));
  }
}

// The exports and the handle interface, driven alike: create, open, add the
// i-th key, close.
struct Host {
  const char* name;
  bool (*create)(const std::string& path);
  bool (*open)(const std::string& path);
  bool (*add)(int i);
  bool (*close)();
};

KarvoIndex* handle = nullptr;

std::string KeyText(int i) { return "key" + std::to_string(1000 + i); }

const Host kHosts[] = {
    {"exports",
     [](const std::string& path) { return BTCREATE(path.c_str(), 200, 1) == KARVO_TRUE; },
     [](const std::string& path) { return BTOPENINDEX(path.c_str()) == KARVO_TRUE; },
     [](int i) { return BTADDKEY(KeyText(i).c_str(), i) == KARVO_TRUE; },
     [] {
       BTCLOSEINDEX();  // gives the last position's result, not the close's
       return true;
     }},
    {"handle interface",
     [](const std::string& path) { return karvo_create(path.c_str(), 200, 1) == KARVO_OK; },
     [](const std::string& path) { return karvo_open(path.c_str(), 0, 0, &handle) == KARVO_OK; },
     [](int i) {
       const std::string key = KeyText(i);
       return karvo_add(handle, key.data(), key.size(), i) == KARVO_OK;
     },
     [] { return karvo_close(std::exchange(handle, nullptr)) == KARVO_OK; }},
};

// An index opened through files of one's choosing keeps itself and its
// journal there: nothing reaches the disk, and the journal a change of
// several blocks makes beside the index is made and removed among the files
// in memory. Once the real files are chosen again, an index is a file on
// disk again.
TEST_F(MemoryFiles, AnIndexAndItsJournalStayInTheFilesItWasOpenedThrough) {
  const testing::TempDir dir;
  const std::string path = dir.File("chosen.idx");
  const std::string journal = path + "-journal";
  for (const Host& host : kHosts) {
    SCOPED_TRACE(host.name);
    memory::Reset();
    api::UseFiles(&files_);
    ASSERT_TRUE(host.create(path));
    ASSERT_TRUE(host.open(path));
    // Order 2 at this key length: a split, which journals, comes soon.
    int added = 0;
    while (memory::Length(journal) < 0 && added < 50) ASSERT_TRUE(host.add(added++));
    EXPECT_GT(memory::Length(journal), 0) << "no journal among the files in memory";
    EXPECT_TRUE(host.close());
    const btree::VerifyReport report =
        btree::VerifyIndexFile(path, btree::VerifyScope::kWholeFile, files_);
    EXPECT_TRUE(report.ok() && report.entries == added) << "entries " << report.entries;
    EXPECT_EQ(memory::Length(journal), -1) << "the close left the journal";
    EXPECT_FALSE(std::filesystem::exists(path)) << "the index reached the disk";
    EXPECT_FALSE(std::filesystem::exists(journal)) << "the journal reached the disk";

    api::UseFiles(nullptr);
    memory::Reset();
    ASSERT_TRUE(host.create(path));
    EXPECT_EQ(testing::FileSize(path), 1024);
    EXPECT_EQ(memory::Length(path), -1);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace karvo::platform
