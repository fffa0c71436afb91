// The C++ wrapper: ownership of the one open index, results as values
// (record -1 included), failures as exceptions, and a model-based run of
// adds, removes and walks against a sorted vector.
#include "karvo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

Index CreateAndOpen(const std::string& file, int keyLength, bool unique = false,
                    karvo::OpenOptions options = {}) {
  Index::create(file, keyLength, unique);
  return Index::open(file, options);
}

// Opened so that keys longer than the key length are cut, as the wrapper did
// before it refused them by default.
constexpr karvo::OpenOptions kFitKeys{.fit_keys = true};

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

// Each Index has a handle of its own: several are open at once. (The wrapper
// over the thirteen exports allowed one; that limit is gone.) The same file
// is still held by one writer at a time.
TEST(WrapperLifecycle, SeveralIndexesAtOnce) {
  TempDir dir;
  const std::string a = dir.File("a.idx");
  const std::string b = dir.File("b.idx");
  Index::create(b, 4);
  Index first = CreateAndOpen(a, 4);
  ASSERT_TRUE(first.add("k", 7));
  Index second = Index::open(b);
  ASSERT_TRUE(second.add("k", 8));
  EXPECT_EQ(first.find("k"), 7);
  EXPECT_EQ(second.find("k"), 8);

  for (const std::function<void()>& refused :
       std::vector<std::function<void()>>{[&] { Index::open(a); }, [&] { Index::create(a, 4); },
                                          [&] {
                                            Index::open(a, {true, 0});
                                          }}) {
    try {
      refused();
      ADD_FAILURE() << "a held file was opened or created";
    } catch (const karvo::Error& e) {
      EXPECT_EQ(e.status(), KARVO_ERR_LOCKED) << e.what();
    }
  }
  EXPECT_EQ(first.first(), (Entry{"k   ", 7}));
  second.close();
  Index::create(b, 9);  // no longer held: emptied with a new key length
  Index third = Index::open(b);
  EXPECT_EQ(third.key_length(), 9);
  EXPECT_EQ(third.size(), 0);
  EXPECT_EQ(first.size(), 1);
  first.close();
  third.close();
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
    Index ix = CreateAndOpen(dir.File("a.idx"), keyLength, false, kFitKeys);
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
  Index ix = CreateAndOpen(dir.File("a.idx"), 2, false, kFitKeys);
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
  Index ix = CreateAndOpen(file, 3, false, kFitKeys);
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
      FileSizeLimit limit(rlim_t{2} * 1024);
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
  Index ix = CreateAndOpen(file, c.keyLength, c.unique, kFitKeys);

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

// ---- the handle interface: many indexes, readers, cursors, reasons -------

// A sorted model of one index: entries in key order, equal keys in the
// order added.
struct Model {
  std::vector<Entry> entries;
  bool unique = false;

  std::pair<std::vector<Entry>::iterator, std::vector<Entry>::iterator> Range(
      const std::string& fitted) {
    return std::equal_range(entries.begin(), entries.end(), Entry{fitted, 0},
                            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }
  bool Add(const std::string& fitted, int32_t record) {
    const auto range = Range(fitted);
    if (unique && range.first != range.second) return false;
    entries.insert(range.second, Entry{fitted, record});
    return true;
  }
  bool Remove(const std::string& fitted, int32_t record) {
    const auto range = Range(fitted);
    const auto hit =
        std::find_if(range.first, range.second, [&](const Entry& e) { return e.record == record; });
    if (hit == range.second) return false;
    entries.erase(hit);
    return true;
  }
};

std::vector<Entry> Walk(const Index& ix) { return std::vector<Entry>(ix.begin(), ix.end()); }

std::vector<Entry> WalkBackward(const Index& ix) {
  std::vector<Entry> out;
  for (const Entry& e : ix.backward()) out.push_back(e);
  std::reverse(out.begin(), out.end());
  return out;
}

// Two indexes open at once, changed in turns, each against its own model:
// neither sees the other's changes, and each one's walks, bounds and counts
// match its model.
TEST(WrapperHandles, TwoIndexesInterleavedAgainstModels) {
  TempDir dir;
  struct Side {
    int keyLength;
    bool unique;
    Index ix;
    Model model;
  };
  Side sides[2] = {{3, false, CreateAndOpen(dir.File("a.idx"), 3, false), {}},
                   {5, true, CreateAndOpen(dir.File("b.idx"), 5, true), {}}};
  sides[1].model.unique = true;
  std::mt19937 random(7);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    Side& s = sides[random() % 2];
    std::string key(1 + random() % static_cast<unsigned>(s.keyLength), 'a');
    for (char& ch : key) ch = static_cast<char>('a' + random() % 3);
    const int32_t record = static_cast<int32_t>(random() % 5) - 1;
    const std::string fitted = s.ix.fit(key);
    if (random() % 3 != 0) {
      ASSERT_EQ(s.ix.add(key, record), s.model.Add(fitted, record));
    } else {
      ASSERT_EQ(s.ix.remove(key, record), s.model.Remove(fitted, record));
    }
    if (step % 100 == 0) {
      for (Side& each : sides) {
        ASSERT_EQ(Walk(each.ix), each.model.entries);
        ASSERT_EQ(each.ix.size(), static_cast<int64_t>(each.model.entries.size()));
      }
    }
    // Bounds and the equal range of the key just changed.
    const auto range = s.model.Range(fitted);
    std::vector<Entry> equal;
    for (const Entry& e : s.ix.equal_range(key)) equal.push_back(e);
    ASSERT_EQ(equal, std::vector<Entry>(range.first, range.second));
    const auto lower = s.ix.lower_bound(key);
    ASSERT_EQ(lower == s.ix.end(), range.first == s.model.entries.end());
    if (lower != s.ix.end()) {
      ASSERT_EQ(*lower, *range.first);
    }
    const auto upper = s.ix.upper_bound(key);
    ASSERT_EQ(upper == s.ix.end(), range.second == s.model.entries.end());
    if (upper != s.ix.end()) {
      ASSERT_EQ(*upper, *range.second);
    }
  }
  for (Side& s : sides) {
    EXPECT_EQ(Walk(s.ix), s.model.entries);
    EXPECT_EQ(WalkBackward(s.ix), s.model.entries);
    s.ix.close();
  }
  ExpectSound(dir.File("a.idx"));
  ExpectSound(dir.File("b.idx"));
}

// Readers share a file and refuse changes; a writer waits for them to go.
TEST(WrapperHandles, ReadersAndAWaitingWriter) {
  TempDir dir;
  const std::string file = dir.File("a.idx");
  {
    Index writer = CreateAndOpen(file, 4);
    ASSERT_TRUE(writer.add("k", 1));
    // A reader waits for the writer, which leaves after a while.
    std::thread leaves([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      writer.close();
    });
    Index reader = Index::open(file, {true, 5000});
    leaves.join();
    EXPECT_TRUE(reader.read_only());
    EXPECT_EQ(reader.find("k"), 1);
  }
  Index one = Index::open(file, {true, 0});
  Index two = Index::open(file, {true, 0});
  EXPECT_EQ(Walk(one), Walk(two));
  const auto started = std::chrono::steady_clock::now();
  try {
    Index::open(file, {false, 150});
    ADD_FAILURE() << "a writer opened a file readers hold";
  } catch (const karvo::Error& e) {
    EXPECT_EQ(e.status(), KARVO_ERR_LOCKED);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100))
      << "did not wait";
  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    one.close();
    two.close();
  });
  Index writer = Index::open(file, {false, 5000});
  leave.join();
  EXPECT_TRUE(writer.add("k2", 2));
  EXPECT_EQ(writer.size(), 2);
}

// Every error a real case gives reaches the host as a karvo::Error with the
// reason, and what() names it.
TEST(WrapperHandles, ErrorsCarryTheReason) {
  TempDir dir;
  const std::string index = dir.File("a.idx");
  const std::string folder = dir.File("folder");
  const std::string foreign = dir.File("foreign.txt");
  std::filesystem::create_directory(folder);
  karvo::testing::WriteBytes(foreign, std::vector<uint8_t>(3000, 'x'));
  Index::create(index, 3);
  Index::create(dir.File("b.idx"), 3);
  Index reader = Index::open(dir.File("b.idx"), {true, 0});
  std::optional<Index> held;
  Index closed;
  struct Case {
    const char* name;
    std::function<void()> call;
    KarvoStatus status;
  };
  const Case cases[] = {
      {"missing file", [&] { Index::open(dir.File("missing.idx")); }, KARVO_ERR_NO_SUCH_FILE},
      {"a directory", [&] { Index::open(folder); }, KARVO_ERR_CANNOT_OPEN},
      {"a foreign file", [&] { Index::open(foreign); }, KARVO_ERR_NOT_AN_INDEX},
      {"a held file",
       [&] {
         held.emplace(Index::open(index));
         Index::open(index);
       },
       KARVO_ERR_LOCKED},
      {"creating a held file", [&] { Index::create(index, 3); }, KARVO_ERR_LOCKED},
      {"a reader asked to add", [&] { reader.add("a", 1); }, KARVO_ERR_READ_ONLY},
      {"a reader asked to remove", [&] { reader.remove("a", 1); }, KARVO_ERR_READ_ONLY},
      {"an overlong key to add", [&] { held->add("abcd", 1); }, KARVO_ERR_KEY_TOO_LONG},
      {"an overlong key to find", [&] { held->find("abcd"); }, KARVO_ERR_KEY_TOO_LONG},
      {"an overlong key to remove", [&] { held->remove("abcd", 1); }, KARVO_ERR_KEY_TOO_LONG},
      {"an overlong lower bound", [&] { held->lower_bound("abcd"); }, KARVO_ERR_KEY_TOO_LONG},
      {"an overlong equal range", [&] { held->equal_range("abcd"); }, KARVO_ERR_KEY_TOO_LONG},
      {"an overlong seek", [&] { held->cursor().seek_le("abcd"); }, KARVO_ERR_KEY_TOO_LONG},
      {"a closed Index", [&] { closed.add("a", 1); }, KARVO_ERR_BAD_HANDLE},
      {"an empty Cursor", [&] { karvo::Cursor().first(); }, KARVO_ERR_BAD_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const karvo::Error& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
      EXPECT_NE(std::string(e.what()).find(karvo_status_message(c.status)), std::string::npos)
          << e.what();
    }
  }
  // Nothing was changed by the refused calls; fitting keys cuts instead.
  held.reset();
  EXPECT_EQ(Index::open(index).size(), 0);
  Index fits = Index::open(index, kFitKeys);
  EXPECT_TRUE(fits.add("abcd", 1));
  EXPECT_EQ(fits.find("abcz"), 1);
  EXPECT_EQ(fits.first(), (Entry{"abc", 1}));
  std::vector<Entry> equal;
  for (const Entry& e : fits.equal_range("abcq")) equal.push_back(e);
  EXPECT_EQ(equal, (std::vector<Entry>{{"abc", 1}}));
}

// A cursor of a closed Index throws; freeing it afterwards is fine.
TEST(WrapperHandles, CursorsOfAClosedIndex) {
  TempDir dir;
  Index ix = CreateAndOpen(dir.File("a.idx"), 2);
  ASSERT_TRUE(ix.add("a", 1));
  ASSERT_TRUE(ix.add("b", 2));
  karvo::Cursor cursor = ix.cursor();
  auto it = ix.begin();
  EXPECT_EQ(cursor.first(), (Entry{"a ", 1}));
  ix.close();
  EXPECT_THROW(cursor.next(), karvo::Error);
  EXPECT_THROW(++it, karvo::Error);
}

// Walks (iterators and cursors, both directions) that remove and add entries
// around their position at random, with repeated keys: each step lands on
// the entry that follows the last one met among the entries there are then,
// so nothing is skipped or met twice. The entry the walk is on is removed
// only when it is the last of its key.
TEST(WrapperHandles, WalksThroughChangesNeverSkipOrRepeat) {
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    TempDir dir;
    Index ix = CreateAndOpen(dir.File("a.idx"), 2);
    // The model keeps each entry with the order it was added, which orders
    // equal keys; record numbers are unique so entries can be told apart.
    struct Item {
      std::string key;
      int32_t record;
    };
    std::vector<Item> model;
    const auto before = [](const Item& a, const Item& b) {
      return a.key != b.key ? a.key < b.key : a.record < b.record;
    };
    int32_t next = 0;
    std::mt19937 random(forward ? 11 : 12);
    const auto randomKey = [&] {
      return std::string{static_cast<char>('a' + random() % 8),
                         static_cast<char>('a' + random() % 3)};
    };
    const auto add = [&](const std::string& key) {
      const Item item{key, next++};
      ASSERT_TRUE(ix.add(key, item.record));
      model.insert(std::upper_bound(model.begin(), model.end(), item, before), item);
    };
    for (int i = 0; i < 200; ++i) add(randomKey());
    const auto remove = [&](std::size_t i) {
      ASSERT_TRUE(ix.remove(model[i].key, model[i].record));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // The entry the model says comes after `last` in the walk's direction.
    const auto expectedAfter = [&](const std::optional<Item>& last) -> std::optional<Entry> {
      if (forward) {
        auto it =
            last ? std::upper_bound(model.begin(), model.end(), *last, before) : model.begin();
        if (it == model.end()) return std::nullopt;
        return Entry{it->key, it->record};
      }
      auto it = last ? std::lower_bound(model.begin(), model.end(), *last, before) : model.end();
      if (it == model.begin()) return std::nullopt;
      --it;
      return Entry{it->key, it->record};
    };

    std::optional<Item> last;
    std::size_t met = 0;
    karvo::Range walk = forward ? karvo::Range(ix.begin(), ix.end()) : ix.backward();
    for (const Entry& e : walk) {
      ASSERT_EQ(std::optional<Entry>(e), expectedAfter(last)) << "after " << met << " entries";
      ASSERT_LT(++met, 2000u) << "the walk does not end";
      last = Item{e.key, e.record};
      const std::size_t here = static_cast<std::size_t>(
          std::lower_bound(model.begin(), model.end(), *last, before) - model.begin());
      const bool lastOfKey = std::count_if(model.begin(), model.end(),
                                           [&](const Item& m) { return m.key == e.key; }) == 1;
      switch (random() % 4) {
        case 0:
          if (lastOfKey) remove(here);
          break;
        case 1:
          if (model.size() > 1) {
            const std::size_t other = random() % model.size();
            if (other != here) remove(other);
          }
          break;
        default: break;
      }
      if (random() % 3 == 0) add(randomKey());
      if (random() % 4 == 0) add(e.key);  // the same key: after the walk's entry
    }
    EXPECT_EQ(expectedAfter(last), std::nullopt) << "the walk ended early";
    EXPECT_GT(met, 100u);
    ix.close();
    ExpectSound(dir.File("a.idx"));
  }
}

}  // namespace
