// The frame every export shares: what each does with no index open, the
// last positioning result behind BTCLOSEINDEX and WEP, null pointers, the
// bytes a positioning export writes into keyBuffer, and calls from several
// threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/index_state.h"
#include "btree/verify.h"
#include "karvo.h"
#include "support/index_image.h"
#include "support/test_support.h"

namespace {

using karvo::api::State;
using karvo::testing::CallWithKeyBuffer;
using karvo::testing::KeyOutput;
using karvo::testing::ReadBytes;

// Built by count, because a "\0" literal would convert to an empty string, which here stands for
// nothing written.
const std::string kZeroByte(1, '\0');

// Fixture for tests that go through the one index state the exports share; closing it after each
// test keeps an open index from reaching the next one.
class ExportFrameTest : public ::testing::Test {
 protected:
  void TearDown() override { BTCLOSEINDEX(); }

  // Creates and opens an index holding these keys, record i + 1 for key i.
  std::string OpenWith(const std::string& name, int16_t keyLength,
                       const std::vector<std::string>& keys) {
    // Checks use EXPECT because ASSERT needs a function returning void. Tests call this again with
    // the same name, and the create then starts an empty index over the old file.
    std::string file = dir_.File(name);
    EXPECT_EQ(BTCREATE(file.c_str(), keyLength, 0), KARVO_TRUE);
    EXPECT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
    for (size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(BTADDKEY(keys[i].c_str(), static_cast<int32_t>(i + 1)), KARVO_TRUE);
    return file;
  }

  karvo::testing::TempDir dir_;
};

// One export called with no index open. The call gets a key buffer, which exports without a key
// output ignore.
struct NoIndexCase {
  const char* name;
  std::function<int32_t(char*)> call;
  int32_t result;
  bool writesZeroByte;    // a positioning export: one zero byte, lastResult -1
  KarvoStatus lastError;  // the reason karvo_last_error gives afterwards
};

TEST_F(ExportFrameTest, WithNoIndexOpenEveryExportEndsAtOnce) {
  // BTCLOSEINDEX is the one call here that is no failure: it returns the last result, set to 77
  // before each call, and reports KARVO_OK.
  const NoIndexCase cases[] = {
      {"BTADDKEY", [](char*) { return BTADDKEY("b", 9); }, KARVO_FALSE, false,
       KARVO_ERR_NO_INDEX_OPEN},
      {"BTDELETEKEY", [](char*) { return BTDELETEKEY("b", 1); }, KARVO_FALSE, false,
       KARVO_ERR_NO_INDEX_OPEN},
      {"BTFINDKEY", [](char*) { return BTFINDKEY("b"); }, -1, false, KARVO_ERR_NO_INDEX_OPEN},
      {"BTGETFIRSTKEY", [](char* k) { return BTGETFIRSTKEY(k); }, -1, true,
       KARVO_ERR_NO_INDEX_OPEN},
      {"BTGETLASTKEY", [](char* k) { return BTGETLASTKEY(k); }, -1, true, KARVO_ERR_NO_INDEX_OPEN},
      {"BTGETNEXTINDEX", [](char* k) { return BTGETNEXTINDEX(k); }, -1, true,
       KARVO_ERR_NO_INDEX_OPEN},
      {"BTGETPREVIOUSINDEX", [](char* k) { return BTGETPREVIOUSINDEX(k); }, -1, true,
       KARVO_ERR_NO_INDEX_OPEN},
      {"BTGETNEXTKEY", [](char* k) { return BTGETNEXTKEY("a", k); }, -1, true,
       KARVO_ERR_NO_INDEX_OPEN},
      {"BTGETPREVIOUSKEY", [](char* k) { return BTGETPREVIOUSKEY("z", k); }, -1, true,
       KARVO_ERR_NO_INDEX_OPEN},
      {"BTCLOSEINDEX", [](char*) { return BTCLOSEINDEX(); }, 77, false, KARVO_OK},
  };
  // A position inside an index that was then closed: none of the calls may
  // move it or write to the file.
  const std::string file = OpenWith("a.idx", 4, {"b", "d", "f"});
  // The find puts the position on "d"; closing leaves it in the state, where the loop can see
  // whether a call moves it.
  ASSERT_EQ(BTFINDKEY("d"), 2);
  BTCLOSEINDEX();
  const std::vector<uint8_t> bytes = ReadBytes(file);
  // A reference, so the loop reads the live tree, while depth and entry below are copies of the
  // values before the calls.
  const auto& tree = State().tree;
  const int16_t depth = tree.depth;
  const int16_t entry = tree.currentEntry;
  // With depth 0 there would be no position to disturb, and the checks below would prove little.
  ASSERT_GE(depth, 1);

  for (const NoIndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker no call produces by itself: it turns to -1 after a positioning export and stays 77
    // after the others.
    State().lastResult = 77;
    const KeyOutput out = CallWithKeyBuffer(c.call);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.written, c.writesZeroByte ? kZeroByte : "");
    EXPECT_EQ(karvo_last_error(), c.lastError);
    EXPECT_EQ(State().lastResult, c.writesZeroByte ? -1 : 77);
    EXPECT_EQ(tree.depth, depth);
    EXPECT_EQ(tree.currentEntry, entry);
  }
  EXPECT_EQ(ReadBytes(file), bytes);
}

TEST_F(ExportFrameTest, CloseAndExitReturnTheLastPositioningResult) {
  OpenWith("empty.idx", 4, {});
  char key[4];
  EXPECT_EQ(BTGETFIRSTKEY(key), -1);
  EXPECT_EQ(BTCLOSEINDEX(), -1);

  // WEP gives the low 16 bits, as a signed 16-bit value.
  struct Case {
    int32_t record;
    int16_t exitResult;
  };
  // 70,000 - 65,536 = 4464. The low half of 0x8000 has its sign bit set and reads as -32768;
  // 0x7FFF0001 keeps only its low half, 1.
  const Case cases[] = {{5, 5}, {70'000, 4464}, {0x8000, -32768}, {-2, -2}, {0x7FFF0001, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const std::string file = dir_.File("one.idx");
    // Creating over the file of the round before starts again from no entries, which the count of
    // 2 below relies on.
    ASSERT_EQ(BTCREATE(file.c_str(), 4, 0), KARVO_TRUE);
    ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
    ASSERT_EQ(BTADDKEY("k", c.record), KARVO_TRUE);
    // "k" sorts before "m", so this is the positioning result that must outlast the add and the
    // find that follow.
    ASSERT_EQ(BTGETFIRSTKEY(key), c.record);
    // Status exports leave the result alone.
    ASSERT_EQ(BTADDKEY("m", 1), KARVO_TRUE);
    ASSERT_EQ(BTFINDKEY("m"), 1);
    EXPECT_EQ(WEP(0), c.exitResult);
    // The exit procedure closed the index and wrote its header.
    EXPECT_EQ(BTADDKEY("n", 1), KARVO_FALSE);
    // The header's entry count at byte 22 covers "k" and "m"; "n" was refused because the index
    // was already closed.
    EXPECT_EQ(karvo::testing::I32At(ReadBytes(file), 22), 2);
    // The full 32-bit record comes back, so WEP shortens only its own return value and not the
    // stored result.
    EXPECT_EQ(BTCLOSEINDEX(), c.record);
  }
}

TEST_F(ExportFrameTest, NullPointersGiveTheFailureResultAndChangeNothing) {
  const std::string file = OpenWith("a.idx", 4, {"b", "d", "f"});
  // Closed and reopened, the file holds its final header: a close after
  // calls that change nothing writes the same bytes again.
  BTCLOSEINDEX();
  ASSERT_EQ(BTOPENINDEX(file.c_str()), KARVO_TRUE);
  // Sets the position that the failing calls must leave alone; BTGETNEXTINDEX checks it further
  // down.
  ASSERT_EQ(BTFINDKEY("d"), 2);
  const std::vector<uint8_t> bytes = ReadBytes(file);

  struct Case {
    const char* name;
    std::function<int32_t(char*)> call;
    int32_t result;
    std::string written;
  };
  // The index stays open throughout, so BTOPENINDEX and BTCREATE with a null path must also leave
  // it open and unchanged.
  const Case keyCases[] = {
      {"BTADDKEY", [](char*) { return BTADDKEY(nullptr, 7); }, KARVO_FALSE, ""},
      {"BTDELETEKEY", [](char*) { return BTDELETEKEY(nullptr, 2); }, KARVO_FALSE, ""},
      {"BTFINDKEY", [](char*) { return BTFINDKEY(nullptr); }, -1, ""},
      {"BTGETNEXTKEY", [](char* k) { return BTGETNEXTKEY(nullptr, k); }, -1, kZeroByte},
      {"BTGETPREVIOUSKEY", [](char* k) { return BTGETPREVIOUSKEY(nullptr, k); }, -1, kZeroByte},
      {"BTCREATE", [](char*) { return BTCREATE(nullptr, 4, 0); }, KARVO_FALSE, ""},
      {"BTOPENINDEX", [](char*) { return BTOPENINDEX(nullptr); }, KARVO_FALSE, ""},
  };
  for (const Case& c : keyCases) {
    SCOPED_TRACE(c.name);
    const KeyOutput out = CallWithKeyBuffer(c.call);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.written, c.written);
  }
  EXPECT_EQ(ReadBytes(file), bytes);
  // The index is still open and the position still on "d".
  EXPECT_EQ(CallWithKeyBuffer([](char* k) { return BTGETNEXTINDEX(k); }).written, "f   ");
  EXPECT_EQ(BTFINDKEY("b"), 1);

  // Calls such as the next key after "c" would find an entry, so it is the null buffer alone that
  // makes them fail. The result of -1 is still recorded as the last one.
  const std::function<int32_t()> bufferCases[] = {
      [] { return BTGETFIRSTKEY(nullptr); },     [] { return BTGETLASTKEY(nullptr); },
      [] { return BTGETNEXTINDEX(nullptr); },    [] { return BTGETPREVIOUSINDEX(nullptr); },
      [] { return BTGETNEXTKEY("c", nullptr); }, [] { return BTGETPREVIOUSKEY("e", nullptr); },
  };
  for (const auto& call : bufferCases) {
    State().lastResult = 77;
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(State().lastResult, -1);
  }
  // Returns the -1 left by the last null-buffer call, and the header it writes matches the bytes
  // already in the file.
  EXPECT_EQ(BTCLOSEINDEX(), -1);
  EXPECT_EQ(ReadBytes(file), bytes);
}

struct OutputCase {
  const char* name;
  int16_t keyLength;
  std::string stored;
  std::string written;
};

TEST_F(ExportFrameTest, AFoundEntryWritesExactlyKeyLengthBytes) {
  // Lengths count bytes, not characters: "\xC3\xA9" fills two of three bytes and gets one blank.
  // With key length 0 the entry is still found and its record returned, though the buffer stays
  // untouched.
  const OutputCase cases[] = {
      {"padded with blanks", 10, "ab", "ab        "},
      {"cut to the key length", 4, "abcdefgh", "abcd"},
      {"exactly the key length", 4, "wxyz", "wxyz"},
      {"bytes above 0x7F", 3, "\xC3\xA9", "\xC3\xA9 "},
      {"longest key", 501, std::string(600, 'q'), std::string(501, 'q')},
      {"key length 0 writes nothing", 0, "anything", ""},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWith("k.idx", c.keyLength, {c.stored});
    // The only key has record 1, so the result shows the entry was found even where no bytes are
    // written.
    const KeyOutput out = CallWithKeyBuffer([](char* k) { return BTGETFIRSTKEY(k); });
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.written, c.written);
    BTCLOSEINDEX();
  }
}

// Several threads add, find and list at once; every call runs whole, so
// nothing is lost and the file stays sound.
TEST_F(ExportFrameTest, CallsFromSeveralThreadsRunOneAtATime) {
  const std::string file = OpenWith("t.idx", 8, {});
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 300;
  // Each thread counts in its own element, and the vector is sized before any thread starts, so
  // the counters need no lock.
  std::vector<int> misses(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &misses] {
      for (int i = 0; i < kKeysEach; ++i) {
        char key[16];
        // The loop number comes first, so keys of different threads interleave: "0007-0" to
        // "0007-3" are neighbours and the threads work in the same part of the tree.
        std::snprintf(key, sizeof key, "%04d-%d", i, t);
        // Distinct for each thread and step: thread 2 at step 7 stores 20,007.
        const int32_t record = t * 10'000 + i;
        if (BTADDKEY(key, record) != KARVO_TRUE) ++misses[static_cast<size_t>(t)];
        if (BTFINDKEY(key) != record) ++misses[static_cast<size_t>(t)];
        char buffer[8];
        // Moves the shared position between the other threads' calls. The result goes unchecked,
        // since another thread may just have added a later key.
        BTGETLASTKEY(buffer);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(misses[static_cast<size_t>(t)], 0) << t;

  int listed = 0;
  std::string previous;
  char buffer[8];
  // No stored record is negative, so -1 can only mean the end of the walk.
  for (int32_t r = BTGETFIRSTKEY(buffer); r != -1; r = BTGETNEXTINDEX(buffer)) {
    // The export writes 8 bytes without a terminator, so the length must be given.
    const std::string key(buffer, 8);
    EXPECT_LE(previous, key);
    previous = key;
    ++listed;
  }
  EXPECT_EQ(listed, kThreads * kKeysEach);
  // The verifier reads the file, so the index is closed first to have its header written; the
  // header must then count all 4 * 300 = 1200 keys.
  BTCLOSEINDEX();
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(file);
  EXPECT_TRUE(report.ok()) << report.findings.front();
  EXPECT_EQ(report.header.keyCount, kThreads * kKeysEach);
}

}  // namespace
