// Eight threads make 10,000 mixed calls each on one open index: additions,
// deletions and searches of keys of their own, which no other thread
// touches, so every result is known; traversals through the shared position,
// whose results need only be entries of the index or none; and, in one
// thread, BTOPENINDEX of the open index, which closes and reopens it between
// two calls of the others. Run under ThreadSanitizer by scripts/test.sh;
// afterwards the file passes the verifier and holds exactly the entries each
// thread's own calls left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "reliability/workload.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::testing::TempDir;

constexpr int kThreads = 8;
constexpr int kCalls = 10000;
constexpr int kKeysPerThread = 200;
constexpr int16_t kKeyLength = 10;

std::string KeyOf(int thread, int k) {
  char text[16];
  std::snprintf(text, sizeof text, "t%d-%04d", thread, k);
  return text;
}
int32_t RecordOf(int thread, int k) { return thread * 100000 + k; }
// A record number some thread may have stored: its thread and key in range.
bool PlausibleRecord(int32_t r) {
  return r == -1 || (r >= 0 && r / 100000 < kThreads && r % 100000 < kKeysPerThread);
}

// One thread's calls; returns the first wrong result, or "".
std::string Work(int thread, const std::string& path, uint64_t seed, rel::Entries& own) {
  std::mt19937_64 random(seed);
  char buffer[kKeyLength + 1];
  for (int i = 0; i < kCalls; ++i) {
    const int k = static_cast<int>(random() % kKeysPerThread);
    const std::string key = KeyOf(thread, k);
    const bool present = own.count(key) != 0;
    const int what = static_cast<int>(random() % 100);
    std::string call;
    bool ok = true;
    if (what < 35) {
      call = "add " + key;
      const int32_t got = BTADDKEY(key.c_str(), RecordOf(thread, k));
      ok = got == (present ? KARVO_FALSE : KARVO_TRUE);
      if (got == KARVO_TRUE) own[key] = RecordOf(thread, k);
    } else if (what < 60) {
      call = "delete " + key;
      const int32_t got = BTDELETEKEY(key.c_str(), RecordOf(thread, k));
      ok = got == (present ? KARVO_TRUE : KARVO_FALSE);
      if (got == KARVO_TRUE) own.erase(key);
    } else if (what < 80) {
      call = "find " + key;
      ok = BTFINDKEY(key.c_str()) == (present ? RecordOf(thread, k) : -1);
    } else if (what < 99 || thread != 0) {
      // The shared position: any entry of the index, or none.
      call = "traversal";
      int32_t got;
      switch (what % 6) {
        case 0: got = BTGETFIRSTKEY(buffer); break;
        case 1: got = BTGETLASTKEY(buffer); break;
        case 2: got = BTGETNEXTINDEX(buffer); break;
        case 3: got = BTGETPREVIOUSINDEX(buffer); break;
        case 4: got = BTGETNEXTKEY(key.c_str(), buffer); break;
        default: got = BTGETPREVIOUSKEY(key.c_str(), buffer); break;
      }
      ok = PlausibleRecord(got) &&
           (got == -1
                ? buffer[0] == 0
                : std::string(buffer, kKeyLength).rfind(KeyOf(got / 100000, got % 100000), 0) == 0);
    } else {
      call = "reopen";
      ok = BTOPENINDEX(path.c_str()) == KARVO_TRUE;
    }
    if (!ok)
      return "thread " + std::to_string(thread) + ", call " + std::to_string(i) + ": " + call;
  }
  return "";
}

TEST(Threads, MixedCallsOnOneIndexGiveTheirResultsAndLeaveItSound) {
  TempDir dir;
  const std::string path = dir.File("shared.idx");
  ASSERT_EQ(BTCREATE(path.c_str(), kKeyLength, 1), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  std::vector<rel::Entries> own(kThreads);
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  const uint64_t seed = std::random_device{}();
  std::cout << "thread seeds from " << seed << "\n";
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { problems[t] = Work(t, path, seed + t, own[t]); });
  for (std::thread& th : threads) th.join();
  for (const std::string& p : problems) EXPECT_EQ(p, "");
  BTCLOSEINDEX();

  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
  EXPECT_TRUE(report.ok()) << report.findings.front();
  rel::Entries all;
  for (const rel::Entries& e : own) all.insert(e.begin(), e.end());
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  EXPECT_EQ(rel::ListEntries(kKeyLength), all);
  BTCLOSEINDEX();
}

// Handles: two indexes, each used by two threads at once (adds, finds,
// deletes and cursor walks of their own keys), while the exports' one index
// is used by a fifth: each handle's lock serialises its own calls only.
TEST(Handles, TwoIndexesFromManyThreadsEachEndExact) {
  TempDir dir;
  std::string paths[2] = {dir.File("h0.idx"), dir.File("h1.idx")};
  KarvoIndex* handles[2] = {};
  for (int h = 0; h < 2; ++h) {
    ASSERT_EQ(karvo_create(paths[h].c_str(), kKeyLength, 1), KARVO_OK);
    ASSERT_EQ(karvo_open(paths[h].c_str(), 0, 0, &handles[h]), KARVO_OK);
  }
  const std::string exportsPath = dir.File("e.idx");
  ASSERT_EQ(BTCREATE(exportsPath.c_str(), kKeyLength, 1), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(exportsPath.c_str()), KARVO_TRUE);
  constexpr int kWorkers = 4;
  std::vector<std::string> problems(kWorkers + 1);
  std::vector<std::thread> threads;
  threads.reserve(kWorkers + 1);  // the workers and the exports' thread
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      KarvoIndex* ix = handles[w % 2];
      for (int k = 0; k < 400; ++k) {
        const std::string key = KeyOf(w, k);
        if (karvo_add(ix, key.data(), key.size(), RecordOf(w, k)) != KARVO_OK)
          problems[w] = "add " + key;
        int32_t record = -1;
        if (karvo_find(ix, key.data(), key.size(), &record) != KARVO_OK || record != RecordOf(w, k))
          problems[w] = "find " + key;
        if (k % 3 == 0 && karvo_delete(ix, key.data(), key.size(), RecordOf(w, k)) != KARVO_OK)
          problems[w] = "delete " + key;
      }
      KarvoCursor* c = nullptr;
      if (karvo_cursor_open(ix, &c) != KARVO_OK) problems[w] = "cursor";
      int met = 0;
      for (KarvoStatus s = karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0); s == KARVO_OK;
           s = karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0))
        ++met;
      if (met < 266) problems[w] = "the walk met " + std::to_string(met);
      karvo_cursor_close(c);
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 400; ++k)
      if (BTADDKEY(KeyOf(9, k).c_str(), k) != KARVO_TRUE) problems[kWorkers] = "export add";
  });
  for (std::thread& th : threads) th.join();
  for (const std::string& p : problems) EXPECT_EQ(p, "");
  for (int h = 0; h < 2; ++h) {
    int64_t entries = 0;
    ASSERT_EQ(karvo_info(handles[h], nullptr, nullptr, &entries), KARVO_OK);
    EXPECT_EQ(entries, 2 * 266);
    ASSERT_EQ(karvo_close(handles[h]), KARVO_OK);
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(paths[h]);
    EXPECT_TRUE(report.ok()) << report.findings.front();
  }
  BTCLOSEINDEX();
}

// fork() while other threads open and close handles: the fork handlers let
// go of exactly the locks they took, in both processes. In each child, a
// handle the parent had open refuses, and the child's own open and close of
// the index work, so no lock of the library was left held by the fork.
TEST(Handles, ForksWhileOtherThreadsOpenAndCloseLeaveEveryLockSound) {
  TempDir dir;
  const std::string path = dir.File("f.idx");
  ASSERT_EQ(karvo_create(path.c_str(), kKeyLength, 1), KARVO_OK);
  KarvoIndex* writer = nullptr;
  ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &writer), KARVO_OK);
  ASSERT_EQ(karvo_add(writer, "k", 1, 7), KARVO_OK);
  ASSERT_EQ(karvo_close(writer), KARVO_OK);

  constexpr int kOpeners = 3;
  std::atomic<bool> stop{false};
  std::atomic<KarvoIndex*> lastOpened{nullptr};
  std::vector<std::string> problems(kOpeners);
  std::vector<std::thread> openers;
  openers.reserve(kOpeners);
  for (int o = 0; o < kOpeners; ++o) {
    openers.emplace_back([&, o] {
      while (!stop.load()) {
        KarvoIndex* ix = nullptr;
        if (karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &ix) != KARVO_OK) {
          problems[o] = "open";
          return;
        }
        lastOpened.store(ix);
        int32_t record = -1;
        if (karvo_find(ix, "k", 1, &record) != KARVO_OK || record != 7) problems[o] = "find";
        if (karvo_close(ix) != KARVO_OK) problems[o] = "close";
      }
    });
  }
  for (int f = 0; f < 40; ++f) {
    KarvoIndex* seen = lastOpened.load();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      int32_t record = -1;
      if (seen != nullptr && karvo_find(seen, "k", 1, &record) != KARVO_ERR_BAD_HANDLE) code |= 1;
      KarvoIndex* own = nullptr;
      if (karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &own) != KARVO_OK) code |= 2;
      if (karvo_find(own, "k", 1, &record) != KARVO_OK || record != 7) code |= 4;
      if (karvo_close(own) != KARVO_OK) code |= 8;
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "fork " << f;
  }
  stop.store(true);
  for (std::thread& th : openers) th.join();
  for (const std::string& p : problems) EXPECT_EQ(p, "");
}

}  // namespace
