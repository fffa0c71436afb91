// The C++ wrapper: ownership of the one open index, results as values
// (record -1 included), failures as exceptions, and a model-based run of
// adds, removes and walks against a sorted vector.
#include "karvo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#endif

#include "btree/verify.h"
#include "support/test_support.h"

namespace {

using karvo::Entry;
using karvo::Index;
using karvo::testing::TempDir;

void ExpectSound(const std::string& file) {
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(file);
  for (const std::string& finding : report.findings) ADD_FAILURE() << file << ": " << finding;
}

Index CreateAndOpen(const std::string& file, int keyLength, bool unique = false) {
  Index::create(file, keyLength, unique);
  return Index::open(file);
}

TEST(WrapperLifecycle, CreateOpenCloseOnDestruction) {
  TempDir dir;
  const std::string file = dir.File("a.idx");
  {
    Index ix = CreateAndOpen(file, 6, true);
    EXPECT_TRUE(ix.is_open());
    EXPECT_EQ(ix.key_length(), 6);
    EXPECT_TRUE(ix.unique_keys());
    EXPECT_EQ(ix.path(), file);
    EXPECT_TRUE(ix.add("alpha", 1));
  }
  // The destructor closed it: the file can be opened again, and holds the key.
  Index ix = Index::open(file);
  EXPECT_EQ(ix.find("alpha"), 1);
  EXPECT_EQ(ix.first(), (Entry{"alpha ", 1}));
  ix.close();
  EXPECT_FALSE(ix.is_open());
  ix.close();  // twice is fine
  ExpectSound(file);
}

TEST(WrapperLifecycle, OneOpenIndexPerProcess) {
  TempDir dir;
  const std::string a = dir.File("a.idx");
  const std::string b = dir.File("b.idx");
  Index::create(b, 4);
  Index first = CreateAndOpen(a, 4);
  ASSERT_TRUE(first.add("k", 7));

  EXPECT_THROW(Index::open(b), karvo::Error);
  EXPECT_THROW(Index::open(a), karvo::Error);
  // Creating would close the open index under its owner: refused, nothing touched.
  EXPECT_THROW(Index::create(b, 9), karvo::Error);
  EXPECT_THROW(Index::create(a, 4), karvo::Error);
  EXPECT_EQ(first.find("k"), 7);
  EXPECT_EQ(first.first(), (Entry{"k   ", 7}));

  first.close();
  Index second = Index::open(b);
  EXPECT_EQ(second.key_length(), 4);
  EXPECT_FALSE(second.first().has_value());
  ExpectSound(a);
  ExpectSound(b);
}

TEST(WrapperLifecycle, MoveTransfersOwnership) {
  TempDir dir;
  const std::string file = dir.File("a.idx");
  Index a = CreateAndOpen(file, 3);
  Index b(std::move(a));
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_THROW(a.add("x", 1), karvo::Error);
  EXPECT_THROW(a.first(), karvo::Error);
  EXPECT_THROW((void)a.key_length(), karvo::Error);
  a.close();  // closes nothing: b still owns the index
  EXPECT_TRUE(b.add("x", 1));

  Index c;
  c = std::move(b);
  EXPECT_FALSE(b.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.find("x"), 1);
  c = Index();  // move-assigning over an open Index closes it
  EXPECT_FALSE(c.is_open());
  Index again = Index::open(file);
  EXPECT_EQ(again.find("x"), 1);
}

TEST(WrapperLifecycle, RefusedCreateAndOpen) {
  TempDir dir;
  const std::string file = dir.File("a.idx");
  EXPECT_THROW(Index::create(file, -1), std::invalid_argument);
  EXPECT_THROW(Index::create(file, 502), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THROW(Index::create(dir.File("no/such/dir.idx"), 4), karvo::Error);
  EXPECT_THROW(Index::create(std::string("a\0b", 3), 4), std::invalid_argument);

  EXPECT_THROW(Index::open(dir.File("missing.idx")), karvo::Error);
  karvo::testing::WriteBytes(dir.File("junk.idx"), std::vector<uint8_t>(2048, 'x'));
  EXPECT_THROW(Index::open(dir.File("junk.idx")), karvo::Error);
  // A refused open leaves no Index open.
  Index::create(file, 501);
  Index ix = Index::open(file);
  EXPECT_EQ(ix.key_length(), 501);
}

// Record number -1 is an entry like any other in every result of the wrapper,
// and a miss is still a miss, for every kind of key length.
TEST(WrapperResults, RecordMinusOneIsAnEntry) {
  for (int keyLength : {0, 1, 2, 10}) {
    SCOPED_TRACE("keyLength " + std::to_string(keyLength));
    TempDir dir;
    Index ix = CreateAndOpen(dir.File("a.idx"), keyLength);
    const std::string m = ix.fit("m");
    EXPECT_FALSE(ix.find("m").has_value());
    EXPECT_FALSE(ix.first().has_value());
    ASSERT_TRUE(ix.add("m", -1));
    EXPECT_EQ(ix.find("m"), -1);
    EXPECT_EQ(ix.first(), (Entry{m, -1}));
    EXPECT_EQ(ix.last(), (Entry{m, -1}));
    EXPECT_FALSE(ix.next().has_value());
    EXPECT_EQ(ix.previous(), (Entry{m, -1}));  // from no position: the last entry
    EXPECT_FALSE(ix.previous().has_value());
    if (keyLength >= 1) {
      EXPECT_FALSE(ix.find("z").has_value());
      EXPECT_EQ(ix.next(), (Entry{m, -1}));    // that miss left no position
      EXPECT_FALSE(ix.find("a").has_value());  // stops on "m", which is not "a"
      EXPECT_FALSE(ix.next().has_value());     // ... and leaves the position there
      EXPECT_EQ(ix.next_key("a"), (Entry{m, -1}));
      EXPECT_EQ(ix.previous_key("z"), (Entry{m, -1}));
      EXPECT_FALSE(ix.next_key("m").has_value());
      EXPECT_FALSE(ix.previous_key("m").has_value());
    }
    EXPECT_TRUE(ix.contains("m", -1));
    EXPECT_FALSE(ix.contains("m", 5));
    EXPECT_TRUE(ix.remove("m", -1));
    EXPECT_FALSE(ix.find("m").has_value());
    EXPECT_FALSE(ix.remove("m", -1));
  }
}

TEST(WrapperResults, FindAmongDuplicatesWithMinusOne) {
  TempDir dir;
  Index ix = CreateAndOpen(dir.File("a.idx"), 2);
  for (int32_t r : {-1, 5, -1}) ASSERT_TRUE(ix.add("BE", r));
  ASSERT_TRUE(ix.add("AN", 2));
  EXPECT_EQ(ix.find("BE"), -1);
  // find leaves the position on the entry found.
  EXPECT_EQ(ix.next(), (Entry{"BE", 5}));
  EXPECT_EQ(ix.find("AN"), 2);
  EXPECT_EQ(ix.next(), (Entry{"BE", -1}));
  EXPECT_FALSE(ix.find("B").has_value());  // "B " is not "BE"
  EXPECT_EQ(ix.next(), (Entry{"BE", 5}));  // after a miss: from the first greater entry
}

TEST(WrapperResults, AddAndRemoveOutcomes) {
  TempDir dir;
  Index unique = CreateAndOpen(dir.File("u.idx"), 4, true);
  EXPECT_TRUE(unique.add("ab", 1));
  EXPECT_FALSE(unique.add("ab", 2));    // present key
  EXPECT_FALSE(unique.add("ab  ", 3));  // the same fitted key
  EXPECT_TRUE(unique.add("abc", 4));
  EXPECT_FALSE(unique.remove("ab", 2));  // absent pair
  EXPECT_FALSE(unique.remove("zz", 1));
  EXPECT_TRUE(unique.remove("ab", 1));
  EXPECT_EQ(unique.first(), (Entry{"abc ", 4}));
  EXPECT_FALSE(unique.next().has_value());
  unique.close();
  ExpectSound(dir.File("u.idx"));
}

// Walking by key, over four entries added as BE 1, AN 2, BE 3, DO 4.
TEST(WrapperResults, WalkByDistinctKey) {
  TempDir dir;
  Index ix = CreateAndOpen(dir.File("a.idx"), 2);
  ASSERT_TRUE(ix.add("BE", 1));
  ASSERT_TRUE(ix.add("AN", 2));
  ASSERT_TRUE(ix.add("BE", 3));
  ASSERT_TRUE(ix.add("DO", 4));
  struct Case {
    bool forward;
    const char* from;
    std::optional<Entry> lands;
  };
  const Case cases[] = {
      {true, "AN", Entry{"BE", 1}},  {true, "BE", Entry{"DO", 4}},
      {true, "B", Entry{"BE", 1}},   {true, "DO", std::nullopt},
      {true, "", Entry{"AN", 2}},    {false, "DO", Entry{"BE", 3}},
      {false, "BE", Entry{"AN", 2}}, {false, "AN", std::nullopt},
      {false, "ZZ", Entry{"DO", 4}}, {false, "BEYOND", Entry{"AN", 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.forward ? "next_key " : "previous_key ") + c.from);
    EXPECT_EQ(c.forward ? ix.next_key(c.from) : ix.previous_key(c.from), c.lands);
  }
  // Each distinct key once, feeding each key back in.
  std::vector<std::string> keys;
  for (auto e = ix.first(); e; e = ix.next_key(e->key)) keys.push_back(e->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"AN", "BE", "DO"}));
}

TEST(WrapperResults, KeysAreFittedAndZeroBytesRefused) {
  TempDir dir;
  const std::string file = dir.File("a.idx");
  Index ix = CreateAndOpen(file, 3);
  EXPECT_EQ(ix.fit("a"), "a  ");
  EXPECT_EQ(ix.fit("abcdef"), "abc");
  ASSERT_TRUE(ix.add("abcdef", 1));
  ASSERT_TRUE(ix.add("x", 2));
  EXPECT_EQ(ix.find("abc"), 1);
  EXPECT_EQ(ix.find("abcxyz"), 1);
  EXPECT_EQ(ix.find("x  "), 2);
  EXPECT_EQ(ix.last(), (Entry{"x  ", 2}));
  EXPECT_EQ(ix.last()->key.size(), 3u);

  // A zero byte would end the text early and name another key.
  const std::string withZero("x\0z", 3);
  EXPECT_THROW(ix.add(withZero, 3), std::invalid_argument);
  EXPECT_THROW(ix.remove(withZero, 2), std::invalid_argument);
  EXPECT_THROW(ix.find(withZero), std::invalid_argument);
  EXPECT_THROW(ix.next_key(withZero), std::invalid_argument);
  EXPECT_THROW(ix.previous_key(withZero), std::invalid_argument);
  EXPECT_THROW(ix.contains(withZero, 2), std::invalid_argument);
  EXPECT_EQ(ix.find("x"), 2);
  EXPECT_TRUE(ix.remove("x", 2));
  EXPECT_FALSE(ix.find("x").has_value());
  ix.close();
  ExpectSound(file);
}

#if !defined(_WIN32)
// Holds the process's file size limit at `bytes` for the life of the object,
// so that writes past it fail (EFBIG) instead of reaching the disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

// A write that fails is an exception, never a quiet FALSE. A block that
// could not be added to the end of the file is cut off again, so once there
// is room the index takes changes.
TEST(WrapperFailures, FailedWriteIsAnError) {
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique keys" : "duplicate keys");
    TempDir dir;
    const std::string file = dir.File("a.idx");
    Index ix = CreateAndOpen(file, 10, unique);
    {
      // Only the header fits: the root block cannot be written.
      FileSizeLimit limit(1024);
      EXPECT_THROW(ix.add("a", 1), karvo::Error);
      EXPECT_THROW(ix.add("b", 2), karvo::Error);
    }
    EXPECT_FALSE(ix.remove("a", 1));  // absent pair
    EXPECT_FALSE(ix.find("a").has_value());
    EXPECT_TRUE(ix.add("c", 3));
    ix.close();
    Index reopened = Index::open(file);
    EXPECT_TRUE(reopened.add("new", 1));
    EXPECT_EQ(reopened.find("c"), 3);
    EXPECT_EQ(reopened.find("new"), 1);
    reopened.close();
    ExpectSound(file);
  }
}

// A split that cannot get its new block changes nothing: every entry is
// still there, and once there is room the same add goes through.
TEST(WrapperFailures, FailedSplitKeepsEveryEntry) {
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique keys" : "duplicate keys");
    TempDir dir;
    const std::string file = dir.File("a.idx");
    Index ix = CreateAndOpen(file, 10, unique);
    int added = 0;
    {
      // Header and root fit; the first split needs block 3 and fails.
      FileSizeLimit limit(2 * 1024);
      for (;; ++added) {
        char key[16];
        std::snprintf(key, sizeof key, "k%04d", added);
        bool ok = false;
        try {
          ok = ix.add(key, added);
        } catch (const karvo::Error&) {
          break;
        }
        ASSERT_TRUE(ok) << added;
        ASSERT_LT(added, 1000) << "no write ever failed";
      }
    }
    EXPECT_EQ(added, 56);  // a full root of order 28
    EXPECT_EQ(std::filesystem::file_size(file), 2u * 1024);
    for (int i = 0; i < added; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%04d", i);
      EXPECT_EQ(ix.find(key), i);
    }
    if (unique) {
      EXPECT_FALSE(ix.add("k0002", 9));  // present key
    }
    EXPECT_TRUE(ix.add("k0056", 56));
    ix.close();
    Index reopened = Index::open(file);
    EXPECT_TRUE(reopened.add("new", 1));
    EXPECT_EQ(reopened.find("k0055"), 55);
    EXPECT_EQ(reopened.find("k0056"), 56);
    reopened.close();
    ExpectSound(file);
  }
}
#endif

// Random adds and removes, checked against a vector kept in key order (equal
// keys in the order added) after every step of the run and by full walks.
struct ModelCase {
  int keyLength;
  bool unique;
  int operations;
};

class WrapperModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(WrapperModel, MatchesSortedVector) {
  const ModelCase c = GetParam();
  const char* seedText = std::getenv("KARVO_SEED");
  const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))
                                 : 20240611u + static_cast<uint32_t>(c.keyLength);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set KARVO_SEED to repeat)");
  std::mt19937 random(seed);
  TempDir dir;
  const std::string file = dir.File("model.idx");
  Index ix = CreateAndOpen(file, c.keyLength, c.unique);

  std::vector<Entry> model;  // sorted by key; stable among equal keys
  const auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  const auto randomKey = [&] {
    // Few distinct keys so that duplicates and misses are common; some short
    // (padded) and some long (cut).
    std::string key(random() % static_cast<unsigned>(c.keyLength + 3), 'a');
    for (char& ch : key) ch = static_cast<char>('a' + random() % 3);
    return key;
  };
  const auto randomRecord = [&] { return static_cast<int32_t>(random() % 7) - 1; };  // -1..5

  for (int step = 0; step < c.operations; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::string key = randomKey();
    int32_t record = randomRecord();
    const bool adding = random() % 3 != 0;
    if (!adding && !model.empty() && random() % 2 == 0) {
      // Remove a pair that is there, so that long keys get removed too.
      const Entry& target = model[random() % model.size()];
      key = target.key;
      record = target.record;
    }
    const std::string fitted = ix.fit(key);
    const auto range = std::equal_range(model.begin(), model.end(), Entry{fitted, 0}, byKey);
    if (adding) {
      const bool expectAdded = !c.unique || range.first == range.second;
      ASSERT_EQ(ix.add(key, record), expectAdded);
      if (expectAdded) model.insert(range.second, Entry{fitted, record});
    } else {
      const auto hit = std::find_if(range.first, range.second,
                                    [&](const Entry& e) { return e.record == record; });
      ASSERT_EQ(ix.remove(key, record), hit != range.second);
      if (hit != range.second) model.erase(hit);
    }
    const auto now = std::equal_range(model.begin(), model.end(), Entry{fitted, 0}, byKey);
    const std::optional<int32_t> expected =
        now.first == now.second ? std::nullopt : std::optional<int32_t>(now.first->record);
    ASSERT_EQ(ix.find(key), expected);
  }

  std::vector<Entry> forward;
  for (auto e = ix.first(); e; e = ix.next()) forward.push_back(*e);
  EXPECT_EQ(forward, model);
  std::vector<Entry> backward;
  for (auto e = ix.last(); e; e = ix.previous()) backward.push_back(*e);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, model);
  ix.close();
  ExpectSound(file);
}

INSTANTIATE_TEST_SUITE_P(Configurations, WrapperModel,
                         ::testing::Values(ModelCase{0, false, 400}, ModelCase{1, false, 3000},
                                           ModelCase{3, true, 3000}, ModelCase{3, false, 3000},
                                           ModelCase{250, false, 1500}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                           return "keyLength" + std::to_string(info.param.keyLength) +
                                  (info.param.unique ? "Unique" : "Duplicates");
                         });

}  // namespace
