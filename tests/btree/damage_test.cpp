// Damaged files and bad arguments: each ends the export with its failure
// result, never hangs or runs past the path, and leaves the file exactly as
// it was.
#include <gtest/gtest.h>

#include <functional>

#include "karvo.h"
#include "support/file_damage.h"
#include "support/index_fixture.h"

namespace {

using karvo::testing::ChildOffset;
using karvo::testing::FileChange;
using karvo::testing::PatchByte;
using karvo::testing::PatchI32;
using karvo::testing::ReadBytes;
using karvo::testing::engine::GetFirst;
using karvo::testing::engine::GetLast;
using karvo::testing::engine::GetNext;
using karvo::testing::engine::GetNextKey;
using karvo::testing::engine::GetPrevious;
using karvo::testing::engine::GetPreviousKey;
using karvo::testing::engine::Landing;
using karvo::testing::engine::Nowhere;
using karvo::testing::engine::ScratchIndex;

constexpr int kKeyLength = 200;  // order 2

// The fixture: K, M, P, S, J with records 1, 2, 3, 4, 9 give the root block
// 4 holding M over the leaves 2 (J, K) and 3 (P, S); the file is 4 blocks.
void AddFixture(const ScratchIndex& index) {
  index.AddAll({{"K", 1}, {"M", 2}, {"P", 3}, {"S", 4}, {"J", 9}});
}

// A call and its failure result: -1 (with one zero byte in the key buffer)
// or FALSE.
struct Call {
  const char* name;
  std::function<Landing()> run;
  Landing failure;
};

Landing Status(int32_t result) { return {result, "(status)", false}; }
Landing Found(int32_t result) { return {result, "(find)", false}; }

Call Find(const char* key) {
  return {"find", [key] { return Found(BTFINDKEY(key)); }, Found(-1)};
}
Call Add(const char* key) {
  return {"add", [key] { return Status(BTADDKEY(key, 99)); }, Status(KARVO_FALSE)};
}
Call Delete(const char* key, int32_t record) {
  return {"delete", [key, record] { return Status(BTDELETEKEY(key, record)); },
          Status(KARVO_FALSE)};
}
Call Position(const char* name, Landing (*move)(int)) {
  return {name, [move] { return move(kKeyLength); }, Nowhere()};
}
Call NextKey(const char* key) {
  return {"next key", [key] { return GetNextKey(key, kKeyLength); }, Nowhere()};
}
Call PreviousKey(const char* key) {
  return {"previous key", [key] { return GetPreviousKey(key, kKeyLength); }, Nowhere()};
}

// Every call whose path runs through the root's first child, and every call
// whose path runs through its last child. A failing call clears the
// position, so the INDEX moves start from an end.
const std::vector<Call>& LeftCalls() {
  static const std::vector<Call> calls = {
      Find("A"),
      Add("A"),
      Delete("J", 9),
      Position("first", GetFirst),
      NextKey("A"),
      PreviousKey("A"),
      Position("next", GetNext),
  };
  return calls;
}
const std::vector<Call>& RightCalls() {
  static const std::vector<Call> calls = {
      Find("Z"),
      Add("Z"),
      Delete("S", 4),
      Position("last", GetLast),
      NextKey("Z"),
      PreviousKey("Z"),
      Position("previous", GetPrevious),
  };
  return calls;
}

struct Damage {
  const char* name;
  std::function<void(const std::string&)> breakIt;
  std::vector<Call> calls;
};

void ExpectEveryCallFailsAndWritesNothing(const Damage& d) {
  SCOPED_TRACE(d.name);
  ScratchIndex index(kKeyLength, false);
  AddFixture(index);
  index.Close();
  d.breakIt(index.path());
  const std::vector<uint8_t> before = ReadBytes(index.path());
  index.Open();
  for (const Call& call : d.calls) {
    EXPECT_EQ(call.run(), call.failure) << call.name;
  }
  index.Close();
  EXPECT_EQ(FileChange(before, ReadBytes(index.path())), "");
}

auto SetChild(int32_t block, int j, int32_t value) {
  return [=](const std::string& file) { PatchI32(file, block, ChildOffset(kKeyLength, j), value); };
}
auto SetCount(int32_t block, uint8_t count) {
  return [=](const std::string& file) { PatchByte(file, block, 0, count); };
}

// Child pointers that lead back to their own node or to an ancestor would
// take a descent round and round; it stops at the depth of the path.
TEST(Damage, ChildPointerLoopsEndTheCall) {
  const Damage cases[] = {
      {"root's first child is the root", SetChild(4, 0, 4), LeftCalls()},
      {"root's last child is the root", SetChild(4, 1, 4), RightCalls()},
      {"first leaf's child 0 names the root", SetChild(2, 0, 4), LeftCalls()},
      {"last leaf's last child names the root",
       SetChild(3, 2, 4),
       {Find("Z"), Add("Z"), Position("last", GetLast), NextKey("Z"), PreviousKey("Z")}},
  };
  for (const Damage& d : cases) ExpectEveryCallFailsAndWritesNothing(d);
}

// A leaf whose entry has a right child is damaged; deleting or adding there
// must not treat the child as a subtree. Fails now: the delete takes an entry
// of another subtree as the successor and the add stores its key in the
// wrong subtree, both reporting TRUE.
TEST(Damage, LeafEntryWithAChildIsRefused) {
  const Damage cases[] = {
      {"last leaf's last child names the root", SetChild(3, 2, 4), {Delete("S", 4)}},
      {"first leaf's entry 1 has the other leaf as right child",
       SetChild(2, 1, 3),
       {Delete("J", 9), Add("JA")}},
  };
  for (const Damage& d : cases) ExpectEveryCallFailsAndWritesNothing(d);
}

// Blocks the file cannot hold as nodes: refused where they are met.
TEST(Damage, RefusedBlocksEndTheCall) {
  const Damage cases[] = {
      {"root's first child far past the end", SetChild(4, 0, 50), LeftCalls()},
      {"root's last child far past the end", SetChild(4, 1, 50), RightCalls()},
      {"root's first child names the header block", SetChild(4, 0, 1), LeftCalls()},
      {"root's first child is negative", SetChild(4, 0, -7), LeftCalls()},
      {"a leaf's count is above 2 x order", SetCount(2, 5), LeftCalls()},
      {"the root's count is above 2 x order", SetCount(4, 200), LeftCalls()},
  };
  for (const Damage& d : cases) ExpectEveryCallFailsAndWritesNothing(d);
}

// A child that names the first block past the end of the file is as
// damaged as one further out: no call may create the block for it. Fails
// now: the block is created as an empty leaf and BTADDKEY stores A in it.
TEST(Damage, ChildNamingTheNextNewBlockIsRefusedNotCreated) {
  ExpectEveryCallFailsAndWritesNothing(
      {"root's first child names block 5, one past the end", SetChild(4, 0, 5), LeftCalls()});
}

// A deletion that meets damage while it repairs an underflowing leaf: the
// leaf must not be left written short while the call reports failure.
TEST(Damage, RepairThatMeetsDamageWritesNothing) {
  const Damage cases[] = {
      {"sibling past the end", SetChild(4, 1, 50), {Delete("J", 9)}},
      {"sibling holds more than 2 x order", SetCount(3, 5), {Delete("J", 9)}},
      {"sibling holds fewer than order", SetCount(3, 1), {Delete("J", 9)}},
  };
  for (const Damage& d : cases) ExpectEveryCallFailsAndWritesNothing(d);
}

// A split that could not get its new block would leave half a split
// behind; the blocks are checked before the first write.
TEST(Damage, SplitWithoutAUsableNewBlockWritesNothing) {
  const auto header = [](size_t offset, int32_t value) {
    return [=](const std::string& file) { PatchI32(file, 1, offset, value); };
  };
  const Damage cases[] = {
      {"free chain head is a block of the tree", header(16, 3), {Add("C")}},
      {"free chain head far past the end", header(16, 50), {Add("C")}},
      {"next new node is a block of the tree", header(12, 3), {Add("C")}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    ScratchIndex index(kKeyLength, false);
    AddFixture(index);
    index.AddAll({{"A", 5}, {"B", 6}});  // leaf 2 is full: A, B, J, K
    index.Close();
    d.breakIt(index.path());
    const std::vector<uint8_t> before = ReadBytes(index.path());
    index.Open();
    for (const Call& call : d.calls) EXPECT_EQ(call.run(), call.failure) << call.name;
    index.Close();
    EXPECT_EQ(FileChange(before, ReadBytes(index.path())), "");
  }
}

// A null key is a failed call that changes nothing: the file stays and so
// does the position.
TEST(Damage, NullKeyFailsAndKeepsThePosition) {
  const Call cases[] = {
      {"find", [] { return Found(BTFINDKEY(nullptr)); }, Found(-1)},
      {"add", [] { return Status(BTADDKEY(nullptr, 1)); }, Status(KARVO_FALSE)},
      {"delete", [] { return Status(BTDELETEKEY(nullptr, 1)); }, Status(KARVO_FALSE)},
      {"next key",
       [] {
         char buffer[kKeyLength + 1];
         buffer[0] = 'x';
         const int32_t r = BTGETNEXTKEY(nullptr, buffer);
         return Landing{r, std::string(buffer, 1), false};
       },
       Nowhere()},
      {"previous key",
       [] {
         char buffer[kKeyLength + 1];
         buffer[0] = 'x';
         const int32_t r = BTGETPREVIOUSKEY(nullptr, buffer);
         return Landing{r, std::string(buffer, 1), false};
       },
       Nowhere()},
  };
  ScratchIndex index(kKeyLength, false);
  AddFixture(index);
  for (const Call& call : cases) {
    SCOPED_TRACE(call.name);
    index.Close();
    const std::vector<uint8_t> before = ReadBytes(index.path());
    index.Open();
    ASSERT_EQ(BTFINDKEY("M"), 2);
    EXPECT_EQ(call.run(), call.failure);
    EXPECT_EQ(index.Next(), index.On("P", 3)) << "the position moved";
    index.Close();
    EXPECT_EQ(FileChange(before, ReadBytes(index.path())), "");
    index.Open();
  }
}

// A null key buffer is a failed guarded copy: -1, and BTCLOSEINDEX then
// reports -1 as the last positioning result.
TEST(Damage, NullKeyBufferFailsTheCopy) {
  const std::pair<const char*, std::function<int32_t()>> cases[] = {
      {"first", [] { return BTGETFIRSTKEY(nullptr); }},
      {"last", [] { return BTGETLASTKEY(nullptr); }},
      {"next", [] { return BTGETNEXTINDEX(nullptr); }},
      {"previous", [] { return BTGETPREVIOUSINDEX(nullptr); }},
      {"next key", [] { return BTGETNEXTKEY("K", nullptr); }},
      {"previous key", [] { return BTGETPREVIOUSKEY("P", nullptr); }},
  };
  ScratchIndex index(kKeyLength, false);
  AddFixture(index);
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(index.First(), index.On("J", 9));
    EXPECT_EQ(call(), -1);
    index.Close();
    EXPECT_EQ(BTCLOSEINDEX(), -1);
    index.Open();
  }
}

}  // namespace
