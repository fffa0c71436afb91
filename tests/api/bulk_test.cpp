// karvo_bulk_build through the public header: the index it writes (shape,
// header, entries in the order given, the verifier's word on it), and what
// bad input and an occupied destination come to: a status, and the
// destination holding exactly what it held before, with nothing left
// beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "karvo.h"
#include "support/index_fixture.h"
#include "support/test_support.h"
#include "support/verify_file.h"

namespace karvo::testing {
namespace {

namespace fs = std::filesystem;

// Pairs as a host hands them over: keys packed at their key length.
struct Pairs {
  int keyLength = 0;
  std::vector<uint8_t> keys;
  std::vector<int32_t> records;
  size_t size() const { return records.size(); }
  void Add(const std::string& key, int32_t record) {
    std::string fitted = key;
    fitted.resize(static_cast<size_t>(keyLength), ' ');
    keys.insert(keys.end(), fitted.begin(), fitted.end());
    records.push_back(record);
  }
};

// n pairs in key order, every `repeat` of them with one key (record i for
// pair i, so that the order among equal keys shows), keys written as
// zero-padded numbers so that their text order is their numeric order.
Pairs Sorted(int keyLength, size_t n, size_t repeat = 1) {
  Pairs p;
  p.keyLength = keyLength;
  for (size_t i = 0; i < n; ++i) {
    std::string key = std::to_string(i / repeat);
    key.insert(0, std::max<size_t>(0, 10 - key.size()), '0');
    if (static_cast<int>(key.size()) > keyLength) key = key.substr(key.size() - keyLength);
    p.Add(key, static_cast<int32_t>(i));
  }
  return p;
}

KarvoStatus Build(const std::string& path, const Pairs& p, bool unique, unsigned flags = 0) {
  return karvo_bulk_build(path.c_str(), p.keyLength, unique ? 1 : 0, p.keys.data(), 0,
                          p.records.data(), p.size(), flags);
}

// Levels from the root down to the leaves, following child 0.
int HeightOf(const std::string& path) {
  int height = 0;
  for (int32_t block = HeaderOf(path).rootNode; block != 0 && height < 40;
       block = NodeAt(path, block).child0)
    ++height;
  return height;
}

// The entries as the file should hold them, in the order given (keys
// without their blanks, as EntriesInOrder shows them).
std::vector<std::pair<std::string, int32_t>> Expected(const Pairs& p) {
  std::vector<std::pair<std::string, int32_t>> out;
  for (size_t i = 0; i < p.size(); ++i)
    out.emplace_back(
        Trimmed(std::string(p.keys.begin() + static_cast<ptrdiff_t>(i) * p.keyLength,
                            p.keys.begin() + static_cast<ptrdiff_t>(i + 1) * p.keyLength)),
        p.records[i]);
  return out;
}

// The names in a directory, to show that a build left nothing beside the
// destination.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- what a build writes ----------------------------------------------------

struct ShapeCase {
  const char* name;
  int keyLength;
  size_t n;
  size_t repeat;  // pairs per key
  bool unique;
  int height;      // levels of the tree (1: the root is a leaf)
  int64_t blocks;  // of the file, the header included
};

// Key length 16 has order 21 (42 entries a node), 501 has order 1 (2),
// 0 and 1 have order 49 (98).
const ShapeCase kShapes[] = {
    {"empty: the header alone, as a create writes it", 16, 0, 1, false, 1, 1},
    {"one pair", 16, 1, 1, true, 1, 2},
    {"one full leaf", 16, 42, 1, true, 1, 2},
    {"one past a leaf: two leaves and a root", 16, 43, 1, true, 2, 4},
    {"three levels", 16, 5000, 1, true, 3, 1 + 117 + 3 + 1},
    {"key length 0: every key equal, in the order given", 0, 500, 500, false, 2, 1 + 6 + 1},
    {"key length 1", 1, 99, 10, false, 2, 4},
    {"key length 501: many levels of two-entry nodes", 501, 1000, 1, true, 7,
     1 + 334 + 112 + 38 + 13 + 5 + 2 + 1},
    {"equal keys across nodes keep their order", 16, 3000, 700, false, 3, 1 + 70 + 2 + 1},
};

TEST(BulkBuild, WritesAValidIndexOfThePairsInTheOrderGiven) {
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("b.idx");
    const Pairs p = Sorted(c.keyLength, c.n, c.repeat);
    ASSERT_EQ(Build(path, p, c.unique), KARVO_OK);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"b.idx"});
    EXPECT_EQ(VerifierFindings(path), std::vector<std::string>{});
    const HeaderImage h = HeaderOf(path);
    EXPECT_EQ(h.keyLength, c.keyLength);
    EXPECT_EQ(h.uniqueKeys, c.unique ? 1 : 0);
    EXPECT_EQ(h.keyCount, static_cast<int32_t>(c.n));
    EXPECT_EQ(h.freeListHead, 0);
    const int64_t blocks = FileSize(path) / KARVO_BLOCK_SIZE;
    EXPECT_EQ(FileSize(path) % KARVO_BLOCK_SIZE, 0);
    EXPECT_EQ(blocks, c.blocks);
    // The root is written last, and the next new node comes after it.
    EXPECT_EQ(h.rootNode, c.n == 0 ? 2 : blocks);
    EXPECT_EQ(h.nextNewNode, h.rootNode + 1);
    EXPECT_EQ(h.nodesInUse, c.n == 0 ? 1 : blocks - 1);
    if (c.n > 0) {
      EXPECT_EQ(HeightOf(path), c.height);
    }
    EXPECT_EQ(EntriesInOrder(path), Expected(p));

    // The library opens it and goes on changing it like any other index.
    KarvoIndex* ix = nullptr;
    ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
    int64_t entries = -1;
    int keyLength = -1, unique = -1;
    EXPECT_EQ(karvo_info(ix, &keyLength, &unique, &entries), KARVO_OK);
    EXPECT_EQ(entries, static_cast<int64_t>(c.n));
    EXPECT_EQ(karvo_add(ix, "zzzz", c.keyLength >= 4 ? 4 : 0, 7), KARVO_OK);
    EXPECT_EQ(karvo_close(ix), KARVO_OK);
    EXPECT_EQ(VerifierFindings(path), std::vector<std::string>{});
  }
}

// Keys taken at a stride (here: records of a host's own layout, the key
// first), byte for byte the same index as packed keys give.
TEST(BulkBuild, KeysAtAStrideGiveTheSameIndex) {
  TempDir dir;
  const Pairs p = Sorted(16, 300);
  std::vector<uint8_t> wide;
  for (size_t i = 0; i < p.size(); ++i) {
    wide.insert(wide.end(), p.keys.begin() + static_cast<ptrdiff_t>(i) * 16,
                p.keys.begin() + static_cast<ptrdiff_t>(i + 1) * 16);
    wide.insert(wide.end(), 8, 0xEE);
  }
  ASSERT_EQ(Build(dir.File("packed.idx"), p, true), KARVO_OK);
  ASSERT_EQ(karvo_bulk_build(dir.File("wide.idx").c_str(), 16, 1, wide.data(), 24, p.records.data(),
                             p.size(), KARVO_OPEN_DURABLE),
            KARVO_OK);
  EXPECT_EQ(ReadBytes(dir.File("wide.idx")), ReadBytes(dir.File("packed.idx")));
}

// ---- what is refused --------------------------------------------------------

struct BadCase {
  const char* name;
  KarvoStatus expected;
  // Makes the call on `path` with these good pairs, or bad ones.
  KarvoStatus (*call)(const std::string& path, const Pairs& good);
};

const BadCase kBad[] = {
    {"path null", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string&, const Pairs& p) {
       return karvo_bulk_build(nullptr, 16, 0, p.keys.data(), 0, p.records.data(), p.size(), 0);
     }},
    {"key length 502", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& p) {
       return karvo_bulk_build(path.c_str(), 502, 0, p.keys.data(), 0, p.records.data(), 1, 0);
     }},
    {"key length -1", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& p) {
       return karvo_bulk_build(path.c_str(), -1, 0, p.keys.data(), 0, p.records.data(), 1, 0);
     }},
    {"stride shorter than a key", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& p) {
       return karvo_bulk_build(path.c_str(), 16, 0, p.keys.data(), 15, p.records.data(), 2, 0);
     }},
    {"keys null", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& p) {
       return karvo_bulk_build(path.c_str(), 16, 0, nullptr, 0, p.records.data(), p.size(), 0);
     }},
    {"records null", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& p) {
       return karvo_bulk_build(path.c_str(), 16, 0, p.keys.data(), 0, nullptr, p.size(), 0);
     }},
    {"an unknown flag", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& p) {
       return karvo_bulk_build(path.c_str(), 16, 0, p.keys.data(), 0, p.records.data(), p.size(),
                               8u);
     }},
    {"the last two keys out of order", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& good) {
       Pairs p = good;
       std::swap_ranges(p.keys.end() - 32, p.keys.end() - 16, p.keys.end() - 16);
       return Build(path, p, false);
     }},
    {"the first two keys out of order", KARVO_ERR_BAD_ARGUMENT,
     [](const std::string& path, const Pairs& good) {
       Pairs p = good;
       std::swap_ranges(p.keys.begin(), p.keys.begin() + 16, p.keys.begin() + 16);
       return Build(path, p, false);
     }},
    {"a key repeated in an index of unique keys", KARVO_KEY_PRESENT,
     [](const std::string& path, const Pairs& good) {
       Pairs p = good;
       const auto key = p.keys.begin() + ptrdiff_t{16} * 1000;
       std::copy(key, key + 16, key + 16);
       return Build(path, p, true);
     }},
    {"more pairs than keyCount holds", KARVO_ERR_FULL,
     [](const std::string& path, const Pairs& p) {
       return karvo_bulk_build(path.c_str(), 16, 0, p.keys.data(), 0, p.records.data(),
                               size_t{1} << 31, 0);
     }},
};

// Each refusal, first with nothing at the destination (nothing is left
// there or beside it), then with an index there (it keeps every byte).
TEST(BulkBuild, BadInputLeavesTheDestinationAsItWas) {
  const Pairs good = Sorted(16, 2000);
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("b.idx");
    EXPECT_EQ(c.call(path, good), c.expected);
    EXPECT_EQ(Names(dir), std::vector<std::string>{});

    ASSERT_EQ(Build(path, Sorted(16, 50), false), KARVO_OK);
    const std::vector<uint8_t> before = ReadBytes(path);
    EXPECT_EQ(c.call(path, good), c.expected);
    EXPECT_EQ(FileChange(before, ReadBytes(path)), "");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"b.idx"});
  }
}

// ---- the destination --------------------------------------------------------

TEST(BulkBuild, ReplacesAnIndexAndItsJournalButNothingElse) {
  TempDir dir;
  const std::string path = dir.File("b.idx");
  const Pairs p = Sorted(16, 100);

  // An index, with a journal its host left: both go, the new index keeps
  // the old one's permission bits.
  ASSERT_EQ(karvo_create(path.c_str(), 8, 1), KARVO_OK);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  WriteFile(path + "-journal", "a journal of the old index");
  ASSERT_EQ(Build(path, p, true), KARVO_OK);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"b.idx"});
  EXPECT_EQ(HeaderOf(path).keyLength, 16);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // An empty file is taken as the place of a new index.
  WriteFile(dir.File("empty.idx"), "");
  EXPECT_EQ(Build(dir.File("empty.idx"), p, true), KARVO_OK);
  EXPECT_EQ(EntriesInOrder(dir.File("empty.idx")), Expected(p));

  // A symbolic link goes on naming the index, which is rebuilt where it is.
  fs::create_symlink("b.idx", dir.File("link.idx"));
  const Pairs q = Sorted(16, 7);
  ASSERT_EQ(Build(dir.File("link.idx"), q, true), KARVO_OK);
  EXPECT_TRUE(fs::is_symlink(dir.File("link.idx")));
  EXPECT_EQ(EntriesInOrder(path), Expected(q));
}

struct OccupiedCase {
  const char* name;
  void (*occupy)(const TempDir& dir, const std::string& path);
  KarvoStatus expected;
};

const OccupiedCase kOccupied[] = {
    {"a file that is not an index",
     [](const TempDir&, const std::string& path) { WriteFile(path, std::string(3000, 'x')); },
     KARVO_ERR_NOT_AN_INDEX},
    {"a file shorter than a block",
     [](const TempDir&, const std::string& path) { WriteFile(path, "short"); },
     KARVO_ERR_NOT_AN_INDEX},
    {"a directory", [](const TempDir&, const std::string& path) { fs::create_directory(path); },
     KARVO_ERR_CANNOT_OPEN},
    {"a directory that is not there", [](const TempDir&, const std::string&) {},
     KARVO_ERR_CANNOT_OPEN},
    {"a pipe",
     [](const TempDir&, const std::string& path) {
       ASSERT_EQ(std::system(("mkfifo '" + path + "'").c_str()), 0);
     },
     KARVO_ERR_CANNOT_OPEN},
};

TEST(BulkBuild, WhatIsNotAnIndexIsNeverReplaced) {
  const Pairs p = Sorted(16, 100);
  for (const OccupiedCase& c : kOccupied) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool missingDirectory = std::strstr(c.name, "not there") != nullptr;
    const std::string path = missingDirectory ? dir.File("gone/b.idx") : dir.File("b.idx");
    c.occupy(dir, path);
    const std::vector<std::string> names = Names(dir);
    const std::vector<uint8_t> before =
        fs::is_regular_file(path) ? ReadBytes(path) : std::vector<uint8_t>{};
    EXPECT_EQ(Build(path, p, false), c.expected);
    EXPECT_EQ(Names(dir), names);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(ReadBytes(path), before);
    }
  }
}

// An index a handle or the exports hold is not replaced under them.
TEST(BulkBuild, AnIndexHeldOpenIsLocked) {
  TempDir dir;
  const std::string path = dir.File("b.idx");
  ASSERT_EQ(Build(path, Sorted(16, 10), false), KARVO_OK);
  const std::vector<uint8_t> before = ReadBytes(path);

  KarvoIndex* reader = nullptr;
  ASSERT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &reader), KARVO_OK);
  EXPECT_EQ(Build(path, Sorted(16, 500), false), KARVO_ERR_LOCKED);
  EXPECT_EQ(karvo_close(reader), KARVO_OK);

  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  EXPECT_EQ(Build(path, Sorted(16, 500), false), KARVO_ERR_LOCKED);
  BTCLOSEINDEX();

  EXPECT_EQ(ReadBytes(path), before);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"b.idx"});
  EXPECT_EQ(Build(path, Sorted(16, 500), false), KARVO_OK);
}

// A file at the new file's name, whoever put it there (a link, another
// build's), is passed over and left alone.
TEST(BulkBuild, FilesAtTheNewFilesNameAreLeftAlone) {
  TempDir dir;
  const std::string path = dir.File("b.idx");
  WriteFile(dir.File("target"), "someone else's");
  for (int i = 1; i <= 3; ++i) fs::create_symlink("target", path + ".bulk" + std::to_string(i));
  ASSERT_EQ(Build(path, Sorted(16, 100), false), KARVO_OK);
  EXPECT_EQ(ReadFile(dir.File("target")), "someone else's");
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::is_symlink(path + ".bulk" + std::to_string(i)));
  EXPECT_EQ(EntriesInOrder(path), Expected(Sorted(16, 100)));
}

}  // namespace
}  // namespace karvo::testing
