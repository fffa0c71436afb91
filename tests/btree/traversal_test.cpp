// The six positioning exports: where each lands, what it writes into the
// key buffer (the key's bytes and nothing after them, or one zero byte) and
// how the INDEX moves go on from the position the others leave.
#include <gtest/gtest.h>

#include <functional>

#include "karvo.h"
#include "support/index_fixture.h"

namespace {

using karvo::testing::engine::Landing;
using karvo::testing::engine::Nowhere;
using karvo::testing::engine::ScratchIndex;

struct Step {
  const char* call;
  std::function<Landing(const ScratchIndex&)> run;
  Landing expected;
};

void RunSteps(const ScratchIndex& index, const std::vector<Step>& steps) {
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "step " << k + 1 << ": " << steps[k].call);
    EXPECT_EQ(steps[k].run(index), steps[k].expected);
  }
}

Landing First(const ScratchIndex& x) { return x.First(); }
Landing Last(const ScratchIndex& x) { return x.Last(); }
Landing Next(const ScratchIndex& x) { return x.Next(); }
Landing Previous(const ScratchIndex& x) { return x.Previous(); }
auto NextKey(const std::string& key) {
  return [key](const ScratchIndex& x) { return x.NextKey(key); };
}
auto PreviousKey(const std::string& key) {
  return [key](const ScratchIndex& x) { return x.PreviousKey(key); };
}

// Two-byte keys BE 1, AN 2, BE 3, DO 4, added in that order, read back in a
// sequence where every call goes on from the position the one before left.
TEST(Traversal, WorkedSequenceOverEqualAndDistinctKeys) {
  ScratchIndex index(2, false);
  index.AddAll({{"BE", 1}, {"AN", 2}, {"BE", 3}, {"DO", 4}});
  const auto on = [&](const char* key, int32_t record) { return index.On(key, record); };
  RunSteps(index, {
                      {"first", First, on("AN", 2)},
                      {"next", Next, on("BE", 1)},
                      {"next", Next, on("BE", 3)},
                      {"next", Next, on("DO", 4)},
                      {"next past the end", Next, Nowhere()},
                      {"next from no position", Next, on("AN", 2)},
                      {"last", Last, on("DO", 4)},
                      {"previous", Previous, on("BE", 3)},
                      {"next key after AN", NextKey("AN"), on("BE", 1)},
                      {"next key after BE", NextKey("BE"), on("DO", 4)},
                      {"next key after B, fitted to 'B '", NextKey("B"), on("BE", 1)},
                      {"next key after DO", NextKey("DO"), Nowhere()},
                      {"previous key before DO", PreviousKey("DO"), on("BE", 3)},
                      {"previous key before BE", PreviousKey("BE"), on("AN", 2)},
                      {"previous key before AN", PreviousKey("AN"), Nowhere()},
                      {"previous key before ZZ", PreviousKey("ZZ"), on("DO", 4)},
                  });
}

TEST(Traversal, EmptyIndexGivesNothingFromEveryExport) {
  ScratchIndex index(6, false);
  RunSteps(index, {
                      {"first", First, Nowhere()},
                      {"last", Last, Nowhere()},
                      {"next", Next, Nowhere()},
                      {"previous", Previous, Nowhere()},
                      {"next key", NextKey("A"), Nowhere()},
                      {"previous key", PreviousKey("A"), Nowhere()},
                  });
  EXPECT_EQ(BTCLOSEINDEX(), -1);
}

TEST(Traversal, SingleEntryIsBothEndsAndMovesWrapThroughNoPosition) {
  ScratchIndex index(3, false);
  index.AddAll({{"K", 5}});
  const Landing k = index.On("K", 5);
  RunSteps(index, {
                      {"first", First, k},
                      {"last", Last, k},
                      {"next past the end", Next, Nowhere()},
                      {"next from no position", Next, k},
                      {"previous past the beginning", Previous, Nowhere()},
                      {"previous from no position", Previous, k},
                  });
}

// Passing either end clears the position, and from no position each INDEX
// move starts at its own end, whichever end was passed.
TEST(Traversal, INDEXMovesStartAtTheirOwnEndAfterPassingEither) {
  ScratchIndex index(4, false);
  index.AddAll({{"b", 2}, {"a", 1}, {"c", 3}});
  const auto on = [&](const char* key, int32_t record) { return index.On(key, record); };
  RunSteps(index, {
                      {"next from c, the entry just added", Next, Nowhere()},
                      {"next from no position", Next, on("a", 1)},
                      {"last", Last, on("c", 3)},
                      {"next past the end", Next, Nowhere()},
                      {"previous after passing the end", Previous, on("c", 3)},
                      {"first", First, on("a", 1)},
                      {"previous past the beginning", Previous, Nowhere()},
                      {"next after passing the beginning", Next, on("a", 1)},
                      {"previous past the beginning again", Previous, Nowhere()},
                      {"previous from no position", Previous, on("c", 3)},
                  });
}

// The KEY variants pass over every entry with the given key, and a key that
// is not in the index lands on its neighbours.
TEST(Traversal, KEYVariantsAroundAbsentAndRepeatedKeys) {
  ScratchIndex index(3, false);
  index.AddAll({{"B", 1}, {"D", 2}, {"D", 3}, {"D", 4}, {"F", 5}});
  const auto on = [&](const char* key, int32_t record) { return index.On(key, record); };
  RunSteps(index, {
                      {"next key after a key below all", NextKey("A"), on("B", 1)},
                      {"previous key before a key below all", PreviousKey("A"), Nowhere()},
                      {"next key after an absent key", NextKey("C"), on("D", 2)},
                      {"previous key before an absent key", PreviousKey("C"), on("B", 1)},
                      {"next key after a repeated key", NextKey("D"), on("F", 5)},
                      {"previous key before the key after it", PreviousKey("E"), on("D", 4)},
                      {"next key after a key above all", NextKey("G"), Nowhere()},
                      {"previous key before a key above all", PreviousKey("G"), on("F", 5)},
                      {"a longer key is cut first", NextKey("DZZZ"), on("F", 5)},
                      {"the position stays on what it reported", Previous, on("D", 4)},
                  });
}

// A stored record number of -1 comes back as -1, like a miss, but the key
// buffer gets the key.
TEST(Traversal, RecordMinusOneWritesTheKey) {
  ScratchIndex index(3, false);
  index.AddAll({{"abc", -1}, {"abd", 7}});
  RunSteps(index, {
                      {"first", First, index.On("abc", -1)},
                      {"next", Next, index.On("abd", 7)},
                      {"previous", Previous, index.On("abc", -1)},
                      {"previous key before abd", PreviousKey("abd"), index.On("abc", -1)},
                  });
  EXPECT_EQ(BTCLOSEINDEX(), -1);
}

// With key length 0 every key is empty: entries stand in the order added, a
// found entry writes nothing into the key buffer and a miss one zero byte.
TEST(Traversal, EmptyKeysStandInTheOrderAdded) {
  ScratchIndex index(0, false);
  std::vector<Landing> expected;
  for (int32_t r = 0; r < 250; ++r) {  // more than one node holds
    const int32_t record = (r * 37) % 250 - 5;
    EXPECT_EQ(BTADDKEY(r % 2 ? "x" : "", record), KARVO_TRUE);
    expected.push_back({record, "", false});
  }
  EXPECT_EQ(index.Walk(), expected);
  EXPECT_EQ(index.Next(), index.On("", expected.front().result)) << "wraps to the first";
  EXPECT_EQ(index.Last(), index.On("", expected.back().result));
  EXPECT_EQ(index.NextKey("anything"), Nowhere());
  EXPECT_EQ(index.PreviousKey(""), Nowhere());
}

}  // namespace
