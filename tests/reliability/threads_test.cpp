// Eight threads make 10,000 mixed calls each on one open index: additions,
// deletions and searches of keys of their own, which no other thread
// touches, so every result is known; traversals through the shared position,
// whose results need only be entries of the index or none; and, in one
// thread, BTOPENINDEX of the open index, which closes and reopens it between
// two calls of the others. Run under ThreadSanitizer by scripts/test.sh;
// afterwards the file passes the verifier and holds exactly the entries each
// thread's own calls left.
#include <gtest/gtest.h>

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
           (got == -1 ? buffer[0] == 0 : std::string(buffer, kKeyLength).rfind(KeyOf(got / 100000, got % 100000), 0) == 0);
    } else {
      call = "reopen";
      ok = BTOPENINDEX(path.c_str()) == KARVO_TRUE;
    }
    if (!ok) return "thread " + std::to_string(thread) + ", call " + std::to_string(i) + ": " + call;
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

}  // namespace
