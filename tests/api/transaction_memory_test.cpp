// A change inside a transaction for which memory runs out: the k-th
// allocation from the start of the call fails, for every k the call
// reaches. The call gives KARVO_OK, or an error that takes the whole
// transaction with it (its later changes and its commit give
// KARVO_ERR_ROLLED_BACK, the handle sees the index as at begin); never an
// exception through the C interface, and the file stays as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "btree/verify.h"
#include "karvo.h"
#include "support/test_support.h"

namespace {

// Allocations left before one fails; negative: none fails.
thread_local long allocationsLeft = -1;

void* Allocate(size_t n) {
  if (allocationsLeft >= 0 && allocationsLeft-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The program's allocations, counted for the test.
void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using karvo::testing::TempDir;

std::string KeyOf(int k) { return "k" + std::to_string(1000 + k); }

int64_t Entries(KarvoIndex* ix) {
  int64_t entries = -1;
  EXPECT_EQ(karvo_info(ix, nullptr, nullptr, &entries), KARVO_OK);
  return entries;
}

struct Case {
  const char* name;
  // The change whose allocations fail, on the handle and its cursor (on
  // the last entry); it changes the count of entries by `delta` when it
  // works.
  KarvoStatus (*call)(KarvoIndex*, KarvoCursor*);
  int delta;
};

const Case kCases[] = {
    {"an add that splits",
     [](KarvoIndex* ix, KarvoCursor*) { return karvo_add(ix, KeyOf(100).data(), 5, 100); }, 1},
    {"a delete that merges",
     [](KarvoIndex* ix, KarvoCursor*) { return karvo_delete(ix, KeyOf(3).data(), 5, 3); }, -1},
    {"a cursor delete", [](KarvoIndex*, KarvoCursor* c) { return karvo_cursor_delete(c); }, -1},
};

TEST(TransactionMemory, AChangeWithoutMemoryRollsItsTransactionBackWhole) {
  TempDir dir;
  const std::string path = dir.File("memory.idx");
  constexpr int kBefore = 30;
  constexpr int kInside = 10;
  for (const Case& cs : kCases) {
    int runs = 0, failed = 0;
    for (long k = 0;; ++k) {
      SCOPED_TRACE(std::string(cs.name) + ", allocation " + std::to_string(k));
      // Key length 200, order 2: the changes split and merge up the tree.
      ASSERT_EQ(karvo_create(path.c_str(), 200, 1), KARVO_OK);
      KarvoIndex* ix = nullptr;
      ASSERT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
      for (int i = 0; i < kBefore; ++i) ASSERT_EQ(karvo_add(ix, KeyOf(i).data(), 5, i), KARVO_OK);
      KarvoCursor* c = nullptr;  // a cursor whose place the changes keep
      ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
      ASSERT_EQ(karvo_begin(ix), KARVO_OK);
      for (int i = kBefore; i < kBefore + kInside; ++i)
        ASSERT_EQ(karvo_add(ix, KeyOf(i).data(), 5, i), KARVO_OK);
      ASSERT_EQ(karvo_cursor_move(c, KARVO_MOVE_LAST, nullptr, 0), KARVO_OK);

      allocationsLeft = k;
      const KarvoStatus got = cs.call(ix, c);
      const bool hit = allocationsLeft < 0;
      allocationsLeft = -1;
      int64_t expected = kBefore + kInside + cs.delta;
      if (got == KARVO_OK) {
        EXPECT_EQ(karvo_commit(ix), KARVO_OK);
      } else {
        ++failed;
        expected = kBefore;
        EXPECT_TRUE(got == KARVO_ERR_NO_MEMORY || got == KARVO_ERR_IO) << got;
        EXPECT_EQ(Entries(ix), kBefore) << "the handle sees the index as at begin";
        EXPECT_EQ(karvo_cursor_move(c, KARVO_MOVE_NEXT, nullptr, 0), KARVO_ERR_ROLLED_BACK);
        EXPECT_EQ(karvo_add(ix, KeyOf(101).data(), 5, 101), KARVO_ERR_ROLLED_BACK);
        EXPECT_EQ(karvo_commit(ix), KARVO_ERR_ROLLED_BACK);
        EXPECT_EQ(karvo_commit(ix), KARVO_ERR_NO_TRANSACTION) << "the transaction is over";
      }
      EXPECT_EQ(Entries(ix), expected);
      EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
      ASSERT_EQ(karvo_close(ix), KARVO_OK);
      const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
      EXPECT_TRUE(report.ok()) << report.findings.front();
      EXPECT_EQ(report.entries, expected);
      if (!hit || ::testing::Test::HasFailure()) break;
      ++runs;
    }
    EXPECT_GT(failed, 0) << cs.name;
    std::cout << cs.name << " inside a transaction, allocation k failing, k = 0 to " << runs - 1
              << ": " << failed << " gave an error and rolled the transaction back whole, "
              << runs - failed << " went through\n";
  }
}

}  // namespace
