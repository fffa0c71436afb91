// Creating, opening and closing index files at the block store: what each
// refused file is refused as, that nothing is left open or changed by a
// refusal, and the header kept current in the file while the index is open.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/block_store_internal.h"
#include "storage/lifecycle.h"
#include "support/file_damage.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace karvo::storage {
namespace {

using testing::BlockOf;
using testing::FileSize;
using testing::I32At;
using testing::PatchBytes;
using testing::PatchI32;
using testing::PatchU16;
using testing::ReadBytes;

// The exact bytes a file should hold right after its creation, as a vector so that it compares
// directly with what ReadBytes returns. They come from the library's own NewHeaderBlock, so a
// match shows that this block was written, not that its layout is right.
std::vector<uint8_t> NewHeader(int16_t keyLength, int16_t uniqueKeys) {
  const Block b = NewHeaderBlock(keyLength, uniqueKeys);
  return {b.begin(), b.end()};
}

class LifecycleTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even after a failed ASSERT has ended the test body, and before dir_ and
  // s_ are destroyed, so the index is closed while its directory object still exists.
  void TearDown() override { CloseIndex(s_); }

  // A new index with key length 10.
  std::string NewIndex(const std::string& name) {
    // Creation goes through s_, which closes any index it has open, so tests create their files
    // before they open one. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    std::string file = dir_.File(name);
    EXPECT_EQ(CreateIndex(s_, file.c_str(), 10, 0), CreateOutcome::kCreated);
    return file;
  }

  testing::TempDir dir_;
  BlockStore s_;
};

struct OpenCase {
  const char* name;
  // Makes the file to open from a new index with key length 10.
  std::function<void(const std::string& file)> make;
  OpenOutcome outcome;
};

TEST_F(LifecycleTest, OpenRefusesFilesThatAreNoUsableIndex) {
  // These helpers return the edit instead of making it, so that a table row can hold it until its
  // file exists. An ASSERT that fails inside one leaves only the lambda, and the case goes on.
  auto cut = [](int64_t length) {
    return [length](const std::string& f) { ASSERT_TRUE(testing::SetFileLength(f, length)); };
  };
  auto u16 = [](int at, uint16_t v) {
    return [at, v](const std::string& f) { PatchU16(f, at, v); };
  };
  auto i32 = [](int at, int32_t v) {
    return [at, v](const std::string& f) { PatchI32(f, at, v); };
  };
  auto text = [](int at, const char* t) {
    return [at, t](const std::string& f) {
      PatchBytes(f, at, std::vector<uint8_t>(t, t + std::strlen(t)));
    };
  };
  // Most rows spoil one thing in an otherwise sound file. The all-zero file also has order 0, yet
  // is expected as kNotAnIndex: the signature is judged before the header fields. Both foreign
  // files are at least 1024 bytes long, so they get past the length check.
  const OpenCase cases[] = {
      {"sound new index", nullptr, OpenOutcome::kOpened},
      {"missing file", [](const std::string& f) { std::filesystem::remove(f); },
       OpenOutcome::kNotFound},
      {"a directory",
       [](const std::string& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       },
       OpenOutcome::kCannotOpen},
      {"empty file", cut(0), OpenOutcome::kTooShort},
      {"header cut to 41 bytes", cut(41), OpenOutcome::kTooShort},
      {"header cut to 1023 bytes", cut(1023), OpenOutcome::kTooShort},
      {"all zero", [](const std::string& f) { testing::WriteBytes(f, std::vector<uint8_t>(1024)); },
       OpenOutcome::kNotAnIndex},
      {"text file",
       [](const std::string& f) { testing::WriteBytes(f, std::vector<uint8_t>(2000, 'z')); },
       OpenOutcome::kNotAnIndex},
      {"signature in lower case", text(26, "zeb btree ver 01"), OpenOutcome::kNotAnIndex},
      {"signature of another version", text(41, "2"), OpenOutcome::kNotAnIndex},
      {"zero byte inside the signature", [](const std::string& f) { testing::PatchU8(f, 33, 0); },
       OpenOutcome::kNotAnIndex},
      {"key length -1",
       [&](const std::string& f) {
         // 0xFFFF is -1 as a signed 16-bit number. The entry length is set to -1 + 8 = 7 to keep
         // the rule between the two fields, so that the key length itself has to be refused.
         u16(2, 0xFFFF)(f);
         u16(4, 7)(f);
       },
       OpenOutcome::kUnusableHeader},
      {"key length 502",
       [&](const std::string& f) {
         // One more than the longest key length that can be created, 501. The entry length 502 + 8
         // = 510 agrees with it and order 1 is positive, so neither of those fields explains the
         // refusal.
         u16(2, 502)(f);
         u16(4, 510)(f);
         u16(0, 1)(f);
       },
       OpenOutcome::kUnusableHeader},
      {"entry length not key length + 8", u16(4, 17), OpenOutcome::kUnusableHeader},
      {"order 0", u16(0, 0), OpenOutcome::kUnusableHeader},
      {"order -1", u16(0, 0xFFFF), OpenOutcome::kUnusableHeader},
      {"order too large for a block", u16(0, 29), OpenOutcome::kUnusableHeader},
      {"root node 0", i32(8, 0), OpenOutcome::kUnusableHeader},
      {"root node 1, the header", i32(8, 1), OpenOutcome::kUnusableHeader},
      {"root node past the format", i32(8, INT32_MAX), OpenOutcome::kUnusableHeader},
      {"next new node 2", i32(12, 2), OpenOutcome::kUnusableHeader},
      {"next new node negative", i32(12, INT32_MIN), OpenOutcome::kUnusableHeader},
      {"free list head 1", i32(16, 1), OpenOutcome::kUnusableHeader},
      {"free list head -1", i32(16, -1), OpenOutcome::kUnusableHeader},
      {"free list head past the format", i32(16, INT32_MAX), OpenOutcome::kUnusableHeader},
  };
  const std::string other = NewIndex("other.idx");
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = NewIndex("case.idx");
    if (c.make) c.make(file);
    // A missing file and a directory both count as having no bytes, so the comparison after the
    // open works for every row without trying to read them.
    auto contents = [&file] {
      return std::filesystem::is_regular_file(file) ? ReadBytes(file) : std::vector<uint8_t>{};
    };
    const std::vector<uint8_t> bytes = contents();
    // Another index is open first: a refused file must not be taken on the
    // strength of its header, and must leave nothing open.
    ASSERT_EQ(OpenIndex(s_, other.c_str()).outcome, OpenOutcome::kOpened);
    EXPECT_EQ(OpenIndex(s_, file.c_str()).outcome, c.outcome);
    EXPECT_EQ(IsOpen(s_), c.outcome == OpenOutcome::kOpened);
    // Closing comes before the second look at the bytes, so a header written back by the close
    // would be noticed as well as a change made by the open.
    CloseIndex(s_);
    EXPECT_EQ(contents(), bytes) << "opening changed the file";
    // The directory case leaves a directory under this name, and creating an index over a
    // directory fails, so the name has to be cleared before the next case.
    std::filesystem::remove_all(file);
  }
}

TEST_F(LifecycleTest, OpenTellsWhetherItReachedTheFileOpenedLast) {
  const std::string a = NewIndex("a.idx");
  const std::string b = NewIndex("b.idx");
  struct Step {
    const char* name;
    std::function<void()> before;
    const std::string* file;
    bool sameFile;
  };
  // The steps share one store and build on each other, so their order matters: each expectation
  // depends on which file the step before it opened. A close does not forget that file, but
  // opening b does, so a is then no longer the last one.
  const Step steps[] = {
      {"first open", nullptr, &a, false},
      {"a again", nullptr, &a, true},
      {"a after a close", [&] { CloseIndex(s_); }, &a, true},
      {"b", nullptr, &b, false},
      {"a after b", nullptr, &a, false},
      {"a after it was created anew",
       [&] { ASSERT_EQ(CreateIndex(s_, a.c_str(), 10, 0), CreateOutcome::kCreated); }, &a, false},
      {"a after another file took its name",
       [&] {
         // The last file opened was a, and the path stays the same, but the rename puts a
         // different file under it. Both were made as new indexes with key length 10, so neither
         // name nor contents tell them apart.
         CloseIndex(s_);
         std::filesystem::copy_file(b, a + ".new");
         std::filesystem::rename(a + ".new", a);
       },
       &a, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    const OpenResult opened = OpenIndex(s_, step.file->c_str());
    ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
    EXPECT_EQ(opened.sameFile, step.sameFile);
  }
}

TEST_F(LifecycleTest, OpenReadsTheHeaderAndForgetsTheLoadedNodes) {
  const std::string a = NewIndex("a.idx");
  const std::string b = NewIndex("b.idx");
  // Block n starts at (n - 1) * 1024, so writing these at offset 1024 makes them block 2 of each
  // file. They differ in bytes 0 and 5, which shows which file a loaded node came from.
  std::vector<uint8_t> rootA(1024, 0), rootB(1024, 0);
  rootA[0] = 1;
  rootA[5] = 'a';
  rootB[0] = 2;
  rootB[5] = 'b';
  PatchBytes(a, 1024, rootA);
  PatchBytes(b, 1024, rootB);
  PatchU16(b, 6, 1);  // b has unique keys

  ASSERT_EQ(OpenIndex(s_, a.c_str()).outcome, OpenOutcome::kOpened);
  NodeView view;
  ASSERT_TRUE(LoadNode(s_, 2, view));
  ASSERT_EQ(OpenIndex(s_, b.c_str()).outcome, OpenOutcome::kOpened);
  // Both files have a block 2, so the number alone cannot tell the nodes apart. The view taken
  // from a must stop counting as held once b is open.
  EXPECT_FALSE(Holds(s_, view));
  EXPECT_TRUE(UniqueKeys(s_));
  EXPECT_EQ(Fields(s_).fileLength, 2048);
  ASSERT_TRUE(LoadNode(s_, 2, view));
  EXPECT_EQ(std::vector<uint8_t>(view.bytes->begin(), view.bytes->end()), rootB);

  // The same file changed by other means between a close and an open.
  rootB[5] = 'c';
  // The same path is opened again here, the case in which keeping the loaded nodes would be most
  // tempting. Block 2 must still be read afresh, or the old 'b' would show.
  CloseIndex(s_);
  PatchBytes(b, 1024, rootB);
  ASSERT_EQ(OpenIndex(s_, b.c_str()).outcome, OpenOutcome::kOpened);
  ASSERT_TRUE(LoadNode(s_, 2, view));
  EXPECT_EQ((*view.bytes)[5], 'c');
}

struct CreateCase {
  int16_t keyLength;
  CreateOutcome outcome;
};

TEST_F(LifecycleTest, CreateRefusesKeyLengthsWithoutAnOrderAndTouchesNoFile) {
  // With 8 added for the entry length, -8 gives 0 and -9 gives -1, the points where an order
  // worked out from it would break down. 0 and 501 are the ends of the accepted range, and 502 is
  // the first length past it.
  const CreateCase cases[] = {
      {-32768, CreateOutcome::kBadKeyLength}, {-9, CreateOutcome::kBadKeyLength},
      {-8, CreateOutcome::kBadKeyLength},     {-1, CreateOutcome::kBadKeyLength},
      {502, CreateOutcome::kBadKeyLength},    {32767, CreateOutcome::kBadKeyLength},
      {0, CreateOutcome::kCreated},           {501, CreateOutcome::kCreated},
  };
  const std::string open = NewIndex("open.idx");
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.keyLength);
    const std::string existing = dir_.File("existing.idx");
    const std::string absent = dir_.File("absent.idx");
    // Both files are reset for every case, because an accepted create replaces one and makes the
    // other. At 3000 bytes the old contents are longer than a header block, so any tail left
    // behind would show.
    testing::WriteBytes(existing, std::vector<uint8_t>(3000, 'x'));
    std::filesystem::remove(absent);
    // An open index is closed first, whatever the outcome, with its header
    // written.
    ASSERT_EQ(OpenIndex(s_, open.c_str()).outcome, OpenOutcome::kOpened);
    AddToKeyCount(s_, 1);
    // Taken before the create closes the index. The file open.idx is kept across the cases, so its
    // count goes up by one each time, and a header written in an earlier case cannot pass for this
    // one.
    const int32_t keyCount = GetI32(Fields(s_).headerBuffer, kKeyCountOffset);

    EXPECT_EQ(CreateIndex(s_, absent.c_str(), c.keyLength, 0), c.outcome);
    EXPECT_FALSE(IsOpen(s_));
    EXPECT_EQ(I32At(BlockOf(open, 1), kKeyCountOffset), keyCount);
    EXPECT_EQ(CreateIndex(s_, existing.c_str(), c.keyLength, 0), c.outcome);
    if (c.outcome == CreateOutcome::kCreated) {
      EXPECT_EQ(ReadBytes(absent), NewHeader(c.keyLength, 0));
      EXPECT_EQ(ReadBytes(existing), NewHeader(c.keyLength, 0));
    } else {
      EXPECT_FALSE(std::filesystem::exists(absent));
      EXPECT_EQ(ReadBytes(existing), std::vector<uint8_t>(3000, 'x'));
    }
  }
}

TEST_F(LifecycleTest, CreateWritesOneHeaderBlockAndLeavesTheIndexClosed) {
  const std::string file = dir_.File("new.idx");
  ASSERT_EQ(CreateIndex(s_, file.c_str(), 20, 5), CreateOutcome::kCreated);
  EXPECT_FALSE(IsOpen(s_));
  EXPECT_EQ(ReadBytes(file), NewHeader(20, 5));
  // Key length 20 is acceptable, so these two failures come from the path: a parent directory that
  // does not exist, and a path that is itself a directory.
  EXPECT_EQ(CreateIndex(s_, dir_.File("no/such/dir.idx").c_str(), 20, 5),
            CreateOutcome::kCannotCreate);
  EXPECT_EQ(CreateIndex(s_, dir_.path().string().c_str(), 20, 5), CreateOutcome::kCannotCreate);
}

TEST_F(LifecycleTest, CreateOverTheOpenIndexReplacesIt) {
  const std::string file = NewIndex("a.idx");
  ASSERT_EQ(OpenIndex(s_, file.c_str()).outcome, OpenOutcome::kOpened);
  NodeView view;
  ASSERT_TRUE(LoadNode(s_, 2, view));
  // The image is a copy of the loaded bytes, and its changed count reaches the file only through
  // WriteNode. Together with the key count added below, the old index then has both a node and a
  // header that differ from a new one.
  NodeImage root{2, *view.bytes};
  SetCount(root.image, 1);
  ASSERT_TRUE(WriteNode(s_, root));
  AddToKeyCount(s_, 1);
  ASSERT_EQ(CreateIndex(s_, file.c_str(), 4, 1), CreateOutcome::kCreated);
  EXPECT_FALSE(IsOpen(s_));
  // Also shows that the old header was not written over the new one: that would bring back key
  // length 10 and a key count of 1.
  EXPECT_EQ(ReadBytes(file), NewHeader(4, 1));
  // The node loaded from the old contents is not taken for the new root.
  ASSERT_EQ(OpenIndex(s_, file.c_str()).outcome, OpenOutcome::kOpened);
  ASSERT_TRUE(LoadNode(s_, 2, view));
  EXPECT_EQ(NodeCount(view), 0);
  // The created file has only its 1024-byte header, and opening adds nothing to it. Loading block
  // 2 is what added the empty root, giving 2 * 1024 = 2048.
  EXPECT_EQ(FileSize(file), 2048);
}

TEST_F(LifecycleTest, CloseWritesTheHeaderOnceAndThenNothing) {
  const std::string file = NewIndex("a.idx");
  ASSERT_EQ(OpenIndex(s_, file.c_str()).outcome, OpenOutcome::kOpened);
  SetRootNode(s_, 7);
  AddToNodesInUse(s_, 2);
  EXPECT_TRUE(CloseIndex(s_));
  EXPECT_FALSE(IsOpen(s_));
  const std::vector<uint8_t> header = BlockOf(file, 1);
  EXPECT_EQ(I32At(header, kRootNodeOffset), 7);
  // A new index already counts one node in use, so adding 2 gives 3.
  EXPECT_EQ(testing::U16At(header, kNodesInUseOffset), 3);
  EXPECT_EQ(header,
            std::vector<uint8_t>(Fields(s_).headerBuffer.begin(), Fields(s_).headerBuffer.end()));

  // The buffer still holds root 7 after the close, so a second write of the header would replace
  // this 2 with 7.
  testing::PatchI32(file, kRootNodeOffset, 2);
  EXPECT_TRUE(CloseIndex(s_));
  EXPECT_EQ(I32At(BlockOf(file, 1), kRootNodeOffset), 2) << "a second close wrote";
}

TEST_F(LifecycleTest, SyncHeaderWritesChangedFieldsWhileTheIndexStaysOpen) {
  const std::string file = NewIndex("a.idx");
  testing::PatchU8(file, 600, 0x77);  // reserved bytes are not the library's
  ASSERT_EQ(OpenIndex(s_, file.c_str()).outcome, OpenOutcome::kOpened);
  // Byte 600 was changed before the open and is in the store's buffer, but this one is changed
  // after it and is not. Writing the whole buffer back would undo it, so the sync has to stop at
  // the header's fields.
  testing::PatchU8(file, 601, 0x66);
  SetRootNode(s_, 9);
  // These two go straight into the buffer without a setter, so they reach the file only if the
  // sync takes its values from the buffer.
  PutI32(Fields(s_).headerBuffer, kNextNewNodeOffset, 10);
  PutI32(Fields(s_).headerBuffer, kFreeListHeadOffset, 4);
  AddToNodesInUse(s_, 5);
  AddToKeyCount(s_, 300);
  ASSERT_TRUE(SyncHeader(s_));
  const std::vector<uint8_t> header = BlockOf(file, 1);
  EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + kHeaderFieldsLength),
            std::vector<uint8_t>(Fields(s_).headerBuffer.begin(),
                                 Fields(s_).headerBuffer.begin() + kHeaderFieldsLength));
  EXPECT_EQ(I32At(header, kKeyCountOffset), 300);
  EXPECT_EQ(header[600], 0x77);
  EXPECT_EQ(header[601], 0x66);
  EXPECT_TRUE(IsOpen(s_));
  // The header now names blocks 9 and 10, but syncing it does not make the file longer to hold
  // them.
  EXPECT_EQ(FileSize(file), 1024);
}

TEST_F(LifecycleTest, SyncHeaderWritesNothingUnchangedAndReportsAFailedWrite) {
  const std::string file = NewIndex("a.idx");
  ASSERT_EQ(OpenIndex(s_, file.c_str()).outcome, OpenOutcome::kOpened);
  // The store keeps its handle, but the descriptor behind it is now open for reading only, so a
  // write through it fails.
  testing::ReopenDescriptor(platform::DescriptorOf(Fields(s_).fileHandle), file, O_RDONLY);
  EXPECT_TRUE(SyncHeader(s_)) << "nothing changed, so nothing had to be written";
  AddToKeyCount(s_, 1);
  const Status synced = SyncHeader(s_);
  EXPECT_TRUE(synced.failed());
  EXPECT_TRUE(Fields(s_).writeFailed);
  EXPECT_EQ(synced.fault, Fault::kIoFailed);
  // Once writes work again the header goes back as the file held it, then
  // the changed field is written, and the close is clean.
  testing::ReopenDescriptor(platform::DescriptorOf(Fields(s_).fileHandle), file, O_RDWR);
  EXPECT_TRUE(SyncHeader(s_));
  EXPECT_FALSE(Fields(s_).writeFailed);
  EXPECT_TRUE(CloseIndex(s_));
  std::vector<uint8_t> counted = NewHeader(10, 0);
  // The count is stored low byte first, so 1 changes a single byte. The failed sync neither lost
  // the addition nor made it count twice.
  counted[kKeyCountOffset] = 1;
  EXPECT_EQ(ReadBytes(file), counted);
}

}  // namespace
}  // namespace karvo::storage
