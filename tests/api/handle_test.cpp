// The handle interface: several indexes at once, readers that share, waiting
// for a lock, and the status every case gives, for handles and for the
// thirteen exports' last error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "storage/journal.h"
#include "support/index_image.h"
#include "support/other_process.h"
#include "support/test_support.h"

namespace {

using karvo::testing::ReadBytes;
using karvo::testing::TempDir;
using karvo::testing::WriteBytes;

KarvoStatus Add(KarvoIndex* ix, const std::string& key, int32_t record) {
  // The length goes with the key, so the library need not look for a terminating zero.
  return karvo_add(ix, key.data(), key.size(), record);
}
KarvoStatus Delete(KarvoIndex* ix, const std::string& key, int32_t record) {
  return karvo_delete(ix, key.data(), key.size(), record);
}
int32_t Find(KarvoIndex* ix, const std::string& key) {
  int32_t record = -1;
  const KarvoStatus status = karvo_find(ix, key.data(), key.size(), &record);
  // Folds status and record into one number: the record if found, -2 + 1 = -1 if not found, and -2
  // for any other status. This is clear only while the stored records are not negative, as in
  // these tests.
  return status == KARVO_OK ? record : -2 + (status == KARVO_NOT_FOUND);
}

class HandleTest : public ::testing::Test {
 protected:
  std::string Created(const std::string& name, int keyLength, bool unique) {
    std::string path = dir_.File(name);
    EXPECT_EQ(karvo_create(path.c_str(), keyLength, unique ? 1 : 0), KARVO_OK);
    return path;
  }
  KarvoIndex* Opened(const std::string& path, unsigned flags = 0) {
    // Starts as null and is returned as it is after a failed open, since EXPECT does not stop the
    // test. The 0 passed for the wait makes a locked file fail at once.
    KarvoIndex* ix = nullptr;
    EXPECT_EQ(karvo_open(path.c_str(), flags, 0, &ix), KARVO_OK) << path;
    return ix;
  }
  TempDir dir_;
};

// Two indexes of different kinds open at once, changed in turns: each ends
// exactly as its own model, and both files pass the verifier.
TEST_F(HandleTest, TwoIndexesAtOnceEachMatchItsModel) {
  // One index with the model it must match. A multimap serves both kinds, because the index that
  // is not unique may hold a key several times, even with the same record.
  struct Side {
    std::string path;
    bool unique;
    KarvoIndex* ix = nullptr;
    std::multimap<std::string, int32_t> model;
  };
  Side sides[2] = {{Created("a.idx", 8, true), true, nullptr, {}},
                   {Created("b.idx", 3, false), false, nullptr, {}}};
  for (Side& s : sides) s.ix = Opened(s.path);
  // A fixed seed gives the same operations in each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int op = 0; op < 4000; ++op) {
    Side& s = sides[rng() % 2];
    // The key ranges are small, 900 and 60, so that adds often meet a key already present and
    // deletes often find their entry.
    const std::string key = "k" + std::to_string(rng() % (s.unique ? 900 : 60));
    const std::string fitted = key.substr(0, s.unique ? 8 : 3);
    // Just five record numbers, so repeated keys also get equal records, and deletes often name a
    // key that is there with a record that is not.
    const auto record = static_cast<int32_t>(rng() % 5);
    if (rng() % 3 != 0) {
      const bool present = s.model.count(fitted) != 0;
      if (key.size() > (s.unique ? 8u : 3u)) {
        ASSERT_EQ(Add(s.ix, key, record), KARVO_ERR_KEY_TOO_LONG);
        continue;
      }
      // In a unique index the key alone decides: a second add is refused even with a different
      // record, and the model then stays as it is.
      ASSERT_EQ(Add(s.ix, key, record), s.unique && present ? KARVO_KEY_PRESENT : KARVO_OK);
      if (!(s.unique && present)) s.model.emplace(fitted, record);
    } else if (key.size() <= (s.unique ? 8u : 3u)) {
      // A delete must match key and record, so the model looks through the entries of the key for
      // the record.
      auto [first, last] = s.model.equal_range(fitted);
      auto it = first;
      while (it != last && it->second != record) ++it;
      ASSERT_EQ(Delete(s.ix, key, record), it != last ? KARVO_OK : KARVO_NOT_FOUND);
      // Erasing by iterator removes one entry, as the delete does. Erasing by key would drop all
      // entries of that key from the model.
      if (it != last) s.model.erase(it);
    }
  }
  for (Side& s : sides) {
    // Starts at -1, which no model size equals, so a call that left it unset would fail the
    // comparison.
    int64_t entries = -1;
    ASSERT_EQ(karvo_info(s.ix, nullptr, nullptr, &entries), KARVO_OK);
    EXPECT_EQ(entries, static_cast<int64_t>(s.model.size()));
    for (const auto& [key, record] : s.model) {
      if (s.unique) {
        EXPECT_EQ(Find(s.ix, key), record) << key;
      } else {
        // A key may have several records and the test does not fix which one a find returns. 0 or
        // more means that one was found, as Find reports failures as negative numbers.
        EXPECT_GE(Find(s.ix, key), 0) << key;
      }
    }
    ASSERT_EQ(karvo_close(s.ix), KARVO_OK);
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(s.path);
    EXPECT_TRUE(report.ok()) << report.findings.front();
    // The verifier counts the entries in the closed file, a check apart from the count the open
    // handle gave.
    EXPECT_EQ(report.entries, static_cast<int64_t>(s.model.size()));
  }
}

TEST_F(HandleTest, ReadersShareTheIndexAndExcludeAWriter) {
  const std::string path = Created("r.idx", 6, true);
  // Taken before the first open, so that the comparison after both readers have closed covers
  // opening, looking up, refused changes and closing.
  const std::vector<uint8_t> fresh = ReadBytes(path);
  KarvoIndex* reader = Opened(path, KARVO_OPEN_READ_ONLY);
  KarvoIndex* other = Opened(path, KARVO_OPEN_READ_ONLY);
  // A new index reads as empty without its root being written.
  EXPECT_EQ(Find(reader, "x"), -1);
  EXPECT_EQ(Add(reader, "x", 1), KARVO_ERR_READ_ONLY);
  EXPECT_EQ(Delete(other, "x", 1), KARVO_ERR_READ_ONLY);
  KarvoIndex* writer = nullptr;
  // Two readers hold the file and the wait is 0, so the writer is turned away at once and its
  // handle stays null.
  EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &writer), KARVO_ERR_LOCKED);
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(karvo_close(reader), KARVO_OK);
  EXPECT_EQ(karvo_close(other), KARVO_OK);
  EXPECT_EQ(ReadBytes(path), fresh) << "readers wrote";

  writer = Opened(path);
  ASSERT_EQ(Add(writer, "abc", 7), KARVO_OK);
  KarvoIndex* late = nullptr;
  // The exclusion works both ways: a reader cannot join while a writer holds the index.
  EXPECT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &late), KARVO_ERR_LOCKED);
  ASSERT_EQ(karvo_close(writer), KARVO_OK);

  // A file the user may only read.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  reader = Opened(path, KARVO_OPEN_READ_ONLY);
  EXPECT_EQ(Find(reader, "abc"), 7);
  EXPECT_EQ(karvo_close(reader), KARVO_OK);
}

// A writer waits for a reader in another process to let go.
TEST_F(HandleTest, AWriterWaitsForAReaderToLetGo) {
  const std::string path = Created("w.idx", 6, true);
  // The child writes a byte once it holds the index. Without this signal the parent could open
  // first, and the check for KARVO_ERR_LOCKED would depend on timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KarvoIndex* ix = nullptr;
    // The child leaves through _exit, so it does not run the rest of the tests or the exit
    // handlers it inherited. Code 3 tells the parent that the open failed.
    if (karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &ix) != KARVO_OK) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    ::usleep(300 * 1000);
    karvo_close(ix);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has its lock. The child then keeps it for 300 ms.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  KarvoIndex* writer = nullptr;
  EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &writer), KARVO_ERR_LOCKED);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(karvo_open(path.c_str(), 0, 10000, &writer), KARVO_OK);
  // Shows that the open really waited. The bound is well under 300 ms because part of the child's
  // pause has passed before the clock starts.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(Add(writer, "after", 1), KARVO_OK);
  EXPECT_EQ(karvo_close(writer), KARVO_OK);
  // Collects the child, so it does not stay behind as a zombie, and checks that its own open
  // succeeded.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every reason an open gives, each from a real case.
TEST_F(HandleTest, EachOpenFailureSaysWhy) {
  const std::string index = Created("i.idx", 6, true);
  {
    KarvoIndex* ix = Opened(index);
    ASSERT_EQ(Add(ix, "abc", 1), KARVO_OK);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
  }
  const std::string text = dir_.File("notes.txt");
  WriteBytes(text, std::vector<uint8_t>(2000, 'a'));
  const std::string folder = dir_.File("folder");
  std::filesystem::create_directory(folder);
  // A copy of the index as its host left it mid-change: a journal beside it.
  const std::string journaled = dir_.File("j.idx");
  WriteBytes(journaled, ReadBytes(index));
  {
    std::vector<karvo::storage::JournalImage> images(1);
    images[0].block = 1;
    const std::vector<uint8_t> header = karvo::testing::BlockOf(journaled, 1);
    std::copy(header.begin(), header.end(), images[0].image.begin());
    std::vector<uint8_t> bytes;
    karvo::storage::EncodeJournal("j.idx", 2048, images, bytes);
    WriteBytes(journaled + "-journal", bytes);
  }
  // A copy with the open mark: its host changed it and never closed it.
  const std::string marked = dir_.File("m.idx");
  {
    std::vector<uint8_t> bytes = ReadBytes(index);
    std::copy_n("KVOP", 4, bytes.begin() + 42);
    WriteBytes(marked, bytes);
  }
  KarvoIndex* holder = Opened(index);
  struct Case {
    const char* name;
    std::string path;
    unsigned flags;
    KarvoStatus expected;
  };
  const Case cases[] = {
      {"no such file", dir_.File("missing.idx"), 0, KARVO_ERR_NO_SUCH_FILE},
      {"a directory", folder, 0, KARVO_ERR_CANNOT_OPEN},
      {"not an index", text, 0, KARVO_ERR_NOT_AN_INDEX},
      {"held by another handle", index, 0, KARVO_ERR_LOCKED},
      {"held, read-only", index, KARVO_OPEN_READ_ONLY, KARVO_ERR_LOCKED},
      // A reader that may write the file mends it as a writer would.
      {"a journal, read-only", journaled, KARVO_OPEN_READ_ONLY, KARVO_OK},
      {"the open mark, read-only", marked, KARVO_OPEN_READ_ONLY, KARVO_OK},
      {"the open mark, a writer recounts", marked, 0, KARVO_OK},
      {"a journal, a writer rolls back", journaled, 0, KARVO_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KarvoIndex* ix = nullptr;
    EXPECT_EQ(karvo_open(c.path.c_str(), c.flags, 0, &ix), c.expected);
    EXPECT_EQ(ix != nullptr, c.expected == KARVO_OK);
    if (ix != nullptr) {
      EXPECT_EQ(karvo_close(ix), KARVO_OK);
    }
    EXPECT_STRNE(karvo_status_message(c.expected), "unknown status");
  }
  EXPECT_EQ(karvo_close(holder), KARVO_OK);
}

// With no descriptor left (RLIMIT_NOFILE reached, in a child), every open
// and create says so, not that the file is not one or lacks permission; once
// a descriptor is free the same calls work and other failures keep their words.
TEST_F(HandleTest, AnOpenWithNoDescriptorLeftSaysTooManyOpenFiles) {
  const std::string index = Created("d.idx", 6, true);
  const std::string folder = dir_.File("folder");
  std::filesystem::create_directory(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit few = {32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(100);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    struct Call {
      const char* name;
      std::function<KarvoStatus()> run;
    };
    const Call calls[] = {
        {"karvo_open",
         [&] {
           KarvoIndex* ix = nullptr;
           return karvo_open(index.c_str(), 0, 0, &ix);
         }},
        {"karvo_open read-only",
         [&] {
           KarvoIndex* ix = nullptr;
           return karvo_open(index.c_str(), KARVO_OPEN_READ_ONLY, 0, &ix);
         }},
        {"karvo_create", [&] { return karvo_create(dir_.File("n.idx").c_str(), 6, 1); }},
        {"BTOPENINDEX",
         [&] { return BTOPENINDEX(index.c_str()) == KARVO_FALSE ? karvo_last_error() : KARVO_OK; }},
    };
    int code = 0;
    for (const Call& c : calls) {
      const KarvoStatus status = c.run();
      if (status != KARVO_ERR_CANNOT_OPEN ||
          std::string(karvo_status_message(status)).find("too many open files") ==
              std::string::npos) {
        std::fprintf(stderr, "%s: %d %s\n", c.name, status, karvo_status_message(status));
        code |= 1;
      }
    }
    for (int fd : fillers) ::close(fd);
    KarvoIndex* ix = nullptr;
    if (karvo_open(folder.c_str(), 0, 0, &ix) != KARVO_ERR_CANNOT_OPEN ||
        std::string(karvo_status_message(KARVO_ERR_CANNOT_OPEN)) !=
            "the file cannot be opened or created (no permission, not a file, or its directory "
            "does not exist)")
      code |= 2;
    if (karvo_open(index.c_str(), 0, 0, &ix) != KARVO_OK || karvo_close(ix) != KARVO_OK) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every reason a call on a handle gives.
TEST_F(HandleTest, EachCallFailureSaysWhy) {
  const std::string path = Created("c.idx", 4, true);
  KarvoIndex* ix = Opened(path);
  // Key "1007" gets record 7, which later cases rely on. An entry takes 4 + 8 = 12 bytes, so a
  // block holds at most 84 and 300 entries need more than one level.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Add(ix, std::to_string(1000 + i), i), KARVO_OK);
  // The pointer is kept after the close, because two cases below pass it and expect
  // KARVO_ERR_BAD_HANDLE.
  KarvoIndex* closed = Opened(Created("gone.idx", 4, false));
  ASSERT_EQ(karvo_close(closed), KARVO_OK);
  int32_t record = 0;
  struct Case {
    const char* name;
    std::function<KarvoStatus()> call;
    KarvoStatus expected;
  };
  // A key shorter than 4 bytes is padded and looked up, but one of 5 bytes is refused, not cut.
  // The open with flags 8 fails for its flags although ix holds the file, so the flags are checked
  // before the lock. 502 is one more than the longest key length.
  const Case cases[] = {
      {"found", [&] { return karvo_find(ix, "1007", 4, &record); }, KARVO_OK},
      {"not found", [&] { return karvo_find(ix, "9999", 4, &record); }, KARVO_NOT_FOUND},
      {"short key padded", [&] { return karvo_find(ix, "x", 1, &record); }, KARVO_NOT_FOUND},
      {"key too long", [&] { return karvo_find(ix, "10070", 5, &record); }, KARVO_ERR_KEY_TOO_LONG},
      {"present in a unique index", [&] { return Add(ix, "1007", 1); }, KARVO_KEY_PRESENT},
      {"delete of an absent entry", [&] { return Delete(ix, "1007", 99); }, KARVO_NOT_FOUND},
      {"null key with a length", [&] { return karvo_add(ix, nullptr, 2, 1); },
       KARVO_ERR_BAD_ARGUMENT},
      {"null record pointer", [&] { return karvo_find(ix, "1007", 4, nullptr); },
       KARVO_ERR_BAD_ARGUMENT},
      {"null handle", [&] { return Add(nullptr, "a", 1); }, KARVO_ERR_BAD_HANDLE},
      {"closed handle", [&] { return Add(closed, "a", 1); }, KARVO_ERR_BAD_HANDLE},
      {"closing a closed handle", [&] { return karvo_close(closed); }, KARVO_ERR_BAD_HANDLE},
      {"bad open flags",
       [&] {
         KarvoIndex* other = nullptr;
         return karvo_open(path.c_str(), 8u, 0, &other);
       },
       KARVO_ERR_BAD_ARGUMENT},
      {"bad key length", [&] { return karvo_create(dir_.File("k.idx").c_str(), 502, 0); },
       KARVO_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Record 7 shows that neither the refused add with record 1 nor the delete with record 99
  // touched the entry.
  EXPECT_EQ(Find(ix, "1007"), 7) << "a failed call changed the index";
  ASSERT_EQ(karvo_close(ix), KARVO_OK);

  // A damaged block met by a lookup is a reason of its own, not "not found".
  std::vector<uint8_t> bytes = ReadBytes(path);
  // The header is at the start of the file, so its byte 8 is also byte 8 of the whole. Block n
  // starts at (n - 1) * 1024, where the node keeps its count.
  const int32_t root = karvo::testing::I32At(bytes, 8);
  bytes[static_cast<size_t>(root - 1) * 1024] = 0xFF;  // a count no node can have
  WriteBytes(path, bytes);
  // The open succeeds with the damaged root; the find below is the call that reads it and reports
  // the damage.
  ix = Opened(path);
  EXPECT_EQ(karvo_find(ix, "1007", 4, &record), KARVO_ERR_DAMAGED);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
}

// The thirteen exports keep their results; karvo_last_error says why, per
// thread.
TEST_F(HandleTest, TheExportsLastErrorSaysWhyPerThread) {
  const std::string path = Created("e.idx", 4, true);
  char key[8];
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    KarvoStatus why;
  };
  // The cases build on each other and must keep this order. The first two need no index open, and
  // the failed open leaves it so. "abcd" is then stored with record 5, so adding it again meets a
  // present key and deleting it with record 6 finds no such entry.
  const Case cases[] = {
      {"find, no index open", [] { return BTFINDKEY("a"); }, -1, KARVO_ERR_NO_INDEX_OPEN},
      {"open, no such file", [&] { return BTOPENINDEX(dir_.File("none.idx").c_str()); },
       KARVO_FALSE, KARVO_ERR_NO_SUCH_FILE},
      {"open", [&] { return BTOPENINDEX(path.c_str()); }, KARVO_TRUE, KARVO_OK},
      {"add", [] { return BTADDKEY("abcd", 5); }, KARVO_TRUE, KARVO_OK},
      {"add, present", [] { return BTADDKEY("abcd", 6); }, KARVO_FALSE, KARVO_KEY_PRESENT},
      {"delete, absent", [] { return BTDELETEKEY("abcd", 6); }, KARVO_FALSE, KARVO_NOT_FOUND},
      {"find", [] { return BTFINDKEY("abcd"); }, 5, KARVO_OK},
      {"find, missing", [] { return BTFINDKEY("zz"); }, -1, KARVO_NOT_FOUND},
      {"first, null buffer", [] { return BTGETFIRSTKEY(nullptr); }, -1, KARVO_ERR_BAD_ARGUMENT},
      {"next key past the end", [&] { return BTGETNEXTKEY("abcd", key); }, -1, KARVO_NOT_FOUND},
      {"create, bad key length", [&] { return BTCREATE(dir_.File("x.idx").c_str(), 600, 0); },
       KARVO_FALSE, KARVO_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(karvo_last_error(), c.why);
  }
  // The exports still hold this index from the third case, and opening the same path again
  // succeeds all the same.
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  (void)BTFINDKEY("zz");
  // The find in the other thread succeeds and sets that thread's status to KARVO_OK. The join
  // makes sure it has run before this thread's status is read.
  std::thread([] { (void)BTFINDKEY("abcd"); }).join();
  EXPECT_EQ(karvo_last_error(), KARVO_NOT_FOUND) << "another thread's call changed it";
  BTCLOSEINDEX();
}

// A forked child holds copies of the parent's handles: they refuse every
// call, and closing them writes nothing.
TEST_F(HandleTest, AForkedChildsHandlesRefuseAndWriteNothing) {
  const std::string path = Created("f.idx", 4, true);
  KarvoIndex* ix = Opened(path);
  ASSERT_EQ(Add(ix, "aaaa", 1), KARVO_OK);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed gtest check in the child would not reach the parent, so each check sets its own
    // bit. An exit status of 5, for example, would mean that the add and the close went wrong.
    int code = 0;
    if (Add(ix, "kid", 2) != KARVO_ERR_BAD_HANDLE) code |= 1;
    int32_t record = 0;
    if (karvo_find(ix, "aaaa", 4, &record) != KARVO_ERR_BAD_HANDLE) code |= 2;
    // Closing is the one call that succeeds on an inherited handle, so a child can let go of its
    // copy.
    if (karvo_close(ix) != KARVO_OK) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's handle goes on working after the child has closed its copy.
  EXPECT_EQ(Add(ix, "bbbb", 3), KARVO_OK);
  EXPECT_EQ(Find(ix, "kid"), -1);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
  EXPECT_TRUE(report.ok()) << report.findings.front();
  // "aaaa" and "bbbb"; an entry written by the child would make it 3.
  EXPECT_EQ(report.entries, 2);
}

// Whether another process, forked now, is refused the index (its writer's
// open gives KARVO_ERR_LOCKED).
bool AnotherProcessIsRefused(const std::string& path) {
  karvo::testing::OtherProcess other(
      [&] {
        KarvoIndex* ix = nullptr;
        return karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &ix) == KARVO_ERR_LOCKED;
      },
      [] {});
  return other.holding() && other.Finish();
}

// A child keeps copies of the parent's descriptors for as long as it likes;
// the parent closes its handle and opens the index again at once all the
// same, and the index stays its own: the child, or any other process, is
// refused it.
TEST_F(HandleTest, AParentReopensAtOnceWhatItsChildStillHasACopyOf) {
  struct Case {
    const char* name;
    std::function<pid_t()> fork;
  };
  const Case cases[] = {
      {"fork(), its handlers run", [] { return ::fork(); }},
      // As a host's raw system call, or a spawn that runs no fork handlers
      // before it executes a program, leaves the child: with every copy.
      {"a fork that runs no fork handlers",
       [] { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Created(std::string("p") + c.name[0] + ".idx", 4, true);
    KarvoIndex* ix = Opened(path);
    ASSERT_EQ(Add(ix, "aaaa", 1), KARVO_OK);
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = c.fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      (void)!::write(ready[1], "r", 1);
      char byte;
      (void)!::read(go[0], &byte, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(go[0]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    ix = nullptr;
    EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK) << "blocked by the child's copy";
    EXPECT_TRUE(AnotherProcessIsRefused(path));
    if (ix != nullptr) {
      EXPECT_EQ(Add(ix, "bbbb", 2), KARVO_OK);
      EXPECT_EQ(karvo_close(ix), KARVO_OK);
    }
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
    EXPECT_TRUE(report.ok()) << report.findings.front();
    EXPECT_EQ(report.entries, 2);
  }
}

// The lock of an index belongs to the process, which the system takes away
// when the process closes any descriptor of the file: the library's other
// opens of a file its handle holds, refused or done, leave other processes
// refused all the same.
TEST_F(HandleTest, TheProcessKeepsItsLockThroughItsOtherOpensOfTheFile) {
  struct Case {
    const char* name;
    unsigned holderFlags;
    std::function<void(const std::string&)> meanwhile;
  };
  const Case cases[] = {
      {"a writer; a reader refused", 0,
       [](const std::string& path) {
         KarvoIndex* other = nullptr;
         EXPECT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &other), KARVO_ERR_LOCKED);
       }},
      {"a writer; a second writer refused, after waiting", 0,
       [](const std::string& path) {
         KarvoIndex* other = nullptr;
         EXPECT_EQ(karvo_open(path.c_str(), 0, 30, &other), KARVO_ERR_LOCKED);
       }},
      {"a writer; the verifier reads the file", 0,
       [](const std::string& path) { (void)karvo::btree::VerifyIndexFile(path); }},
      {"a reader; another reader opened and closed", KARVO_OPEN_READ_ONLY,
       [](const std::string& path) {
         KarvoIndex* other = nullptr;
         ASSERT_EQ(karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &other), KARVO_OK);
         EXPECT_EQ(karvo_close(other), KARVO_OK);
       }},
      {"a reader; a writer refused", KARVO_OPEN_READ_ONLY,
       [](const std::string& path) {
         KarvoIndex* other = nullptr;
         EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &other), KARVO_ERR_LOCKED);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Created("k.idx", 4, true);
    KarvoIndex* holder = Opened(path, c.holderFlags);
    c.meanwhile(path);
    // A writer is refused another process's reader; a reader another
    // process's writer.
    karvo::testing::OtherProcess other(
        [&] {
          KarvoIndex* ix = nullptr;
          const unsigned flags = c.holderFlags == 0 ? KARVO_OPEN_READ_ONLY : 0;
          return karvo_open(path.c_str(), flags, 0, &ix) == KARVO_ERR_LOCKED;
        },
        [] {});
    EXPECT_TRUE(other.holding()) << "another process opened it";
    EXPECT_TRUE(other.Finish());
    EXPECT_EQ(karvo_close(holder), KARVO_OK);
  }
}

// ---- cursors -------------------------------------------------------------

using Entry = std::pair<std::string, int32_t>;

// The entry a cursor is on after a move, or {"-", status} when it is not.
Entry Moved(KarvoCursor* c, KarvoMove move, const std::string& key = "") {
  const KarvoStatus status = karvo_cursor_move(c, move, key.data(), key.size());
  if (status != KARVO_OK) return {"-", status};
  char bytes[8] = {};
  int32_t record = 0;
  EXPECT_EQ(karvo_cursor_entry(c, bytes, sizeof bytes, &record), KARVO_OK);
  // Takes two bytes because the cursor tests use key length 2. The next line strips the padding,
  // so "b " compares equal to "b".
  std::string text(bytes, 2);
  text.erase(text.find_last_not_of(' ') + 1);
  return {text, record};
}

TEST_F(HandleTest, CursorMovesLandWhereTheyPromise) {
  KarvoIndex* ix = Opened(Created("m.idx", 2, false));
  // In key order: b/1 b/2 d/3 d/4 f/5.
  for (const Entry& e : std::vector<Entry>{{"d", 3}, {"b", 1}, {"f", 5}, {"b", 2}, {"d", 4}})
    ASSERT_EQ(Add(ix, e.first, e.second), KARVO_OK);
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  struct Case {
    KarvoMove move;
    const char* key;
    Entry lands;
  };
  // In the cases, a new cursor's NEXT lands on the first entry. PREVIOUS_KEY from d/3 gives b/2,
  // the last record of the key before it. SEEK_GE "d" takes the first d and SEEK_LE "d" the last.
  // After a move finds nothing the cursor is on no entry, and a step back then lands on the last
  // one, f/5, even when it had run off the front.
  const Entry none{"-", KARVO_NOT_FOUND};
  // In order: each from where the one before left the cursor.
  const Case cases[] = {
      {KARVO_MOVE_NEXT, "", {"b", 1}},         {KARVO_MOVE_NEXT, "", {"b", 2}},
      {KARVO_MOVE_NEXT_KEY, "", {"d", 3}},     {KARVO_MOVE_PREVIOUS_KEY, "", {"b", 2}},
      {KARVO_MOVE_LAST, "", {"f", 5}},         {KARVO_MOVE_NEXT, "", none},
      {KARVO_MOVE_PREVIOUS, "", {"f", 5}},     {KARVO_MOVE_SEEK_GE, "d", {"d", 3}},
      {KARVO_MOVE_SEEK_GE, "c", {"d", 3}},     {KARVO_MOVE_SEEK_GT, "d", {"f", 5}},
      {KARVO_MOVE_SEEK_LE, "d", {"d", 4}},     {KARVO_MOVE_SEEK_LE, "c", {"b", 2}},
      {KARVO_MOVE_SEEK_LT, "d", {"b", 2}},     {KARVO_MOVE_SEEK_LT, "b", none},
      {KARVO_MOVE_SEEK_GT, "f", none},         {KARVO_MOVE_SEEK_LE, "z", {"f", 5}},
      {KARVO_MOVE_FIRST, "", {"b", 1}},        {KARVO_MOVE_PREVIOUS, "", none},
      {KARVO_MOVE_PREVIOUS_KEY, "", {"f", 5}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Moved(c, cases[i].move, cases[i].key), cases[i].lands);
  }
  EXPECT_EQ(karvo_cursor_move(c, KARVO_MOVE_SEEK_GE, "abc", 3), KARVO_ERR_KEY_TOO_LONG);
  EXPECT_EQ(karvo_cursor_move(c, static_cast<KarvoMove>(99), nullptr, 0), KARVO_ERR_BAD_ARGUMENT);
  // The index is closed while its cursor is still open. The cursor then refuses to move but must
  // still be closed by its own call.
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(karvo_cursor_move(c, KARVO_MOVE_FIRST, nullptr, 0), KARVO_ERR_BAD_HANDLE)
      << "a cursor of a closed handle";
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
}

// Walks that delete each entry they meet, add entries behind them (never to
// be met) and ahead of them (to be met), in both directions and with two
// records per key: every entry is met exactly once, in order.
TEST_F(HandleTest, ACursorWalkingThroughChangesNeverSkipsOrRepeats) {
  // Each direction uses its own file, so the second walk does not meet what the first one left.
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    const std::string path = Created(forward ? "f.idx" : "b.idx", 2, false);
    KarvoIndex* ix = Opened(path);
    std::vector<Entry> expected;
    for (int k = 0; k < 300; ++k) {
      // Gives 300 different keys in rising order: k = 27 makes "Bb", with records 54 and 55.
      // Letters sort between "!" and "~", which leaves room at both ends.
      const std::string key{static_cast<char>('A' + k / 26 % 20), static_cast<char>('a' + k % 26)};
      for (int32_t r : {2 * k, 2 * k + 1}) {
        ASSERT_EQ(Add(ix, key, r), KARVO_OK);
        expected.emplace_back(key, r);
      }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<Entry> added;
    KarvoCursor* c = nullptr;
    ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
    std::vector<Entry> met;
    for (Entry e = Moved(c, forward ? KARVO_MOVE_FIRST : KARVO_MOVE_LAST); e.first != "-";
         e = Moved(c, forward ? KARVO_MOVE_NEXT : KARVO_MOVE_PREVIOUS)) {
      met.push_back(e);
      // The walk should meet 600 first entries and 57 added ahead, 657 in all. A cursor that went
      // round in circles would pass 2000 and stop here.
      ASSERT_LT(met.size(), 2000u) << "the walk does not end";
      // Removes the entry the cursor stands on, so the next move must find its way from a place
      // that no longer exists, even when the tree has changed shape.
      ASSERT_EQ(Delete(ix, e.first, e.second), KARVO_OK);
      if (met.size() % 5 == 0) {
        // Behind the cursor: "!" sorts before every key, "~" after.
        ASSERT_EQ(Add(ix, forward ? "!" : "~", 9000), KARVO_OK);
      }
      // Stops at 400, while the cursor is still among the 600 first entries. Later adds could fall
      // among the entries being walked, where ahead and behind are no longer clear.
      if (met.size() % 7 == 0 && met.size() < 400) {
        // Step 7 going forward adds ("~7", 10007) and step 77 adds ("~7", 10077). Keys repeat, but
        // the records stay unique and rise with each add.
        const Entry ahead{
            forward ? "~" + std::to_string(met.size() % 10) : "!" + std::to_string(met.size() % 10),
            10000 + static_cast<int32_t>(met.size())};
        ASSERT_EQ(Add(ix, ahead.first, ahead.second), KARVO_OK);
        added.push_back(ahead);
      }
    }
    for (const Entry& e : added) expected.push_back(e);
    // Orders by key, then by record. Records of one key were added in rising order, so this is
    // also the order in which they went in.
    std::sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    if (!forward) std::reverse(expected.begin(), expected.end());
    // One comparison covers skipped, repeated and misplaced entries, and an entry added behind the
    // cursor would show here as well.
    EXPECT_EQ(met, expected);
    EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
    ASSERT_EQ(karvo_close(ix), KARVO_OK);
    // What is left is the entries added behind the cursor, one for each fifth step; the tree has
    // shrunk from over 600 entries and must still be sound.
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
    EXPECT_TRUE(report.ok()) << report.findings.front();
  }
}

// ---- batch reads -----------------------------------------------------------

// One batch read of up to n entries with two-byte keys, as entries with the
// blanks cut; `status` is the call's.
struct Batch {
  KarvoStatus status;
  std::vector<Entry> entries;
};

Batch ReadBatch(KarvoCursor* c, KarvoMove move, size_t n) {
  std::vector<char> keys(n * 2, '?');
  std::vector<int32_t> records(n, -7);
  size_t got = 99;
  Batch b{karvo_cursor_read(c, move, keys.data(), records.data(), n, &got), {}};
  EXPECT_LE(got, n);
  for (size_t i = 0; i < got && i < n; ++i) {
    std::string text(keys.data() + 2 * i, 2);
    text.erase(text.find_last_not_of(' ') + 1);
    b.entries.emplace_back(text, records[i]);
  }
  return b;
}

// An index of 600 entries over several nodes, two per key, and the entries in
// key order.
std::vector<Entry> FillPairs(KarvoIndex* ix) {
  std::vector<Entry> all;
  for (int k = 0; k < 300; ++k) {
    const std::string key{static_cast<char>('A' + k / 26 % 20), static_cast<char>('a' + k % 26)};
    for (int32_t r : {2 * k, 2 * k + 1}) {
      EXPECT_EQ(Add(ix, key, r), KARVO_OK);
      all.emplace_back(key, r);
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

// A loop of batch reads meets every entry once, in order, for batches of
// every size against the node size; each batch leaves the cursor on its
// last entry; the call after the end says so and leaves the cursor off the
// index, from where the next call starts again.
TEST_F(HandleTest, BatchReadsMeetEveryEntryOnce) {
  KarvoIndex* ix = Opened(Created("r.idx", 2, false));
  const std::vector<Entry> all = FillPairs(ix);
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  for (const bool forward : {true, false}) {
    std::vector<Entry> expected = all;
    if (!forward) std::reverse(expected.begin(), expected.end());
    const KarvoMove move = forward ? KARVO_MOVE_NEXT : KARVO_MOVE_PREVIOUS;
    for (const size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{599}, size_t{600},
                           size_t{601}, size_t{5000}}) {
      SCOPED_TRACE(std::string(forward ? "forward" : "backward") + ", batches of " +
                   std::to_string(n));
      std::vector<Entry> met;
      for (Batch b = ReadBatch(c, move, n); b.status != KARVO_NOT_FOUND;
           b = ReadBatch(c, move, n)) {
        ASSERT_EQ(b.status, KARVO_OK);
        ASSERT_FALSE(b.entries.empty());
        ASSERT_LE(met.size(), all.size()) << "the walk does not end";
        met.insert(met.end(), b.entries.begin(), b.entries.end());
        // The cursor is on the batch's last entry.
        char key[2];
        int32_t record = 0;
        ASSERT_EQ(karvo_cursor_entry(c, key, sizeof key, &record), KARVO_OK);
        EXPECT_EQ(std::string(key, 2), b.entries.back().first);
        EXPECT_EQ(record, b.entries.back().second);
        if (b.entries.size() < n) {
          // Short: the end was reached, and the next call says so.
          EXPECT_EQ(met.size(), all.size());
        }
      }
      EXPECT_EQ(met, expected);
      EXPECT_EQ(karvo_cursor_entry(c, nullptr, 0, nullptr), KARVO_NOT_FOUND);
    }
  }
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
}

// Batch reads and single moves share one position: a read goes on from the
// entry a move landed on, a move from the entry a read ended on; the arrays
// may be left out; an empty index gives nothing.
TEST_F(HandleTest, BatchReadsAndMovesShareThePosition) {
  KarvoIndex* ix = Opened(Created("s.idx", 2, false));
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  const Batch empty = ReadBatch(c, KARVO_MOVE_NEXT, 4);
  EXPECT_EQ(empty.status, KARVO_NOT_FOUND);
  EXPECT_TRUE(empty.entries.empty());
  const std::vector<Entry> all = FillPairs(ix);
  const auto at = [&](const std::string& key, int32_t record) {
    return static_cast<size_t>(std::find(all.begin(), all.end(), Entry{key, record}) - all.begin());
  };

  EXPECT_EQ(Moved(c, KARVO_MOVE_SEEK_GE, "Bc"), (Entry{"Bc", 56}));
  Batch b = ReadBatch(c, KARVO_MOVE_NEXT, 3);
  ASSERT_EQ(b.status, KARVO_OK);
  const size_t from = at("Bc", 56);
  EXPECT_EQ(b.entries, std::vector<Entry>(all.begin() + from + 1, all.begin() + from + 4));
  EXPECT_EQ(Moved(c, KARVO_MOVE_NEXT), all[from + 4]);
  b = ReadBatch(c, KARVO_MOVE_PREVIOUS, 2);
  ASSERT_EQ(b.status, KARVO_OK);
  EXPECT_EQ(b.entries, (std::vector<Entry>{all[from + 3], all[from + 2]}));

  // Without the arrays: only the count and the position.
  size_t got = 0;
  EXPECT_EQ(karvo_cursor_read(c, KARVO_MOVE_NEXT, nullptr, nullptr, 10, &got), KARVO_OK);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(Moved(c, KARVO_MOVE_NEXT), all[from + 13]);
  int32_t records[4] = {};
  EXPECT_EQ(karvo_cursor_read(c, KARVO_MOVE_PREVIOUS, nullptr, records, 4, &got), KARVO_OK);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(records[3], all[from + 9].second);
  char keys[2 * 3];
  EXPECT_EQ(karvo_cursor_read(c, KARVO_MOVE_NEXT, keys, nullptr, 3, &got), KARVO_OK);
  EXPECT_EQ(std::string(keys + 4, 2), all[from + 12].first);

  // A batch that reaches the end stops on the last entry.
  EXPECT_EQ(Moved(c, KARVO_MOVE_LAST), all.back());
  EXPECT_EQ(Moved(c, KARVO_MOVE_PREVIOUS), all[all.size() - 2]);
  b = ReadBatch(c, KARVO_MOVE_NEXT, 8);
  EXPECT_EQ(b.status, KARVO_OK);
  EXPECT_EQ(b.entries, std::vector<Entry>{all.back()});
  EXPECT_EQ(Moved(c, KARVO_MOVE_PREVIOUS), all[all.size() - 2]);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
}

// Changes between batches: each batch goes on from the entry the one before
// ended on, as a single move does, whatever was deleted or added meanwhile.
TEST_F(HandleTest, BatchReadsGoOnThroughChanges) {
  const std::string path = Created("c.idx", 2, false);
  KarvoIndex* ix = Opened(path);
  std::vector<Entry> expected = FillPairs(ix);
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  std::vector<Entry> met;
  for (Batch b = ReadBatch(c, KARVO_MOVE_NEXT, 9); b.status == KARVO_OK;
       b = ReadBatch(c, KARVO_MOVE_NEXT, 9)) {
    ASSERT_LT(met.size(), 2000u) << "the walk does not end";
    met.insert(met.end(), b.entries.begin(), b.entries.end());
    // Every entry read is deleted, one is added behind the walk and one ahead.
    for (const Entry& e : b.entries) ASSERT_EQ(Delete(ix, e.first, e.second), KARVO_OK);
    ASSERT_EQ(Add(ix, "!", 9000), KARVO_OK);
    if (met.size() < 400) {
      const Entry ahead{"~" + std::to_string(met.size() % 10),
                        10000 + static_cast<int32_t>(met.size())};
      ASSERT_EQ(Add(ix, ahead.first, ahead.second), KARVO_OK);
      expected.push_back(ahead);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(met, expected);
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
  EXPECT_TRUE(report.ok()) << report.findings.front();
}

// Refused calls write nothing, move nothing and say why.
TEST_F(HandleTest, BatchReadRefusals) {
  KarvoIndex* ix = Opened(Created("b.idx", 2, false));
  ASSERT_EQ(Add(ix, "a", 1), KARVO_OK);
  ASSERT_EQ(Add(ix, "b", 2), KARVO_OK);
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  ASSERT_EQ(Moved(c, KARVO_MOVE_FIRST), (Entry{"a", 1}));
  char keys[4] = {'?', '?', '?', '?'};
  int32_t records[2] = {-7, -7};
  struct Case {
    const char* name;
    KarvoCursor* cursor;
    KarvoMove move;
    size_t n;
    bool withGot;
    KarvoStatus status;
  };
  const Case cases[] = {
      {"no count", c, KARVO_MOVE_NEXT, 2, false, KARVO_ERR_BAD_ARGUMENT},
      {"n 0", c, KARVO_MOVE_NEXT, 0, true, KARVO_ERR_BAD_ARGUMENT},
      {"n times the key length past the address space", c, KARVO_MOVE_NEXT, SIZE_MAX / 2 + 1, true,
       KARVO_ERR_BAD_ARGUMENT},
      {"a move that is not a step", c, KARVO_MOVE_FIRST, 2, true, KARVO_ERR_BAD_ARGUMENT},
      {"a seek", c, KARVO_MOVE_SEEK_GE, 2, true, KARVO_ERR_BAD_ARGUMENT},
      {"a move out of range", c, static_cast<KarvoMove>(99), 2, true, KARVO_ERR_BAD_ARGUMENT},
      {"no cursor", nullptr, KARVO_MOVE_NEXT, 2, true, KARVO_ERR_BAD_HANDLE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t got = 5;
    EXPECT_EQ(karvo_cursor_read(k.cursor, k.move, keys, records, k.n, k.withGot ? &got : nullptr),
              k.status);
    if (k.withGot) {
      EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(std::string(keys, 4), "????");
    EXPECT_EQ(records[0], -7);
  }
  EXPECT_EQ(Moved(c, KARVO_MOVE_NEXT), (Entry{"b", 2})) << "a refused read moved the cursor";
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  size_t got = 5;
  EXPECT_EQ(karvo_cursor_read(c, KARVO_MOVE_NEXT, keys, records, 2, &got), KARVO_ERR_BAD_HANDLE)
      << "a cursor of a closed handle";
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
}

// A damaged node met in the middle of a batch: the entries before it are
// written and counted, the call fails with the reason and the cursor is off
// the index.
TEST_F(HandleTest, BatchReadStopsAtADamagedNode) {
  const std::string path = Created("d.idx", 2, false);
  KarvoIndex* ix = Opened(path);
  const std::vector<Entry> all = FillPairs(ix);
  ASSERT_EQ(karvo_close(ix), KARVO_OK);
  // Every node but the root and its first child (the first leaf) gets a
  // count no node can have.
  std::vector<uint8_t> bytes = ReadBytes(path);
  const auto i32 = [&](size_t at) {
    return static_cast<int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                static_cast<uint32_t>(bytes[at + 3]) << 24);
  };
  const int32_t root = i32(8);
  const int32_t firstLeaf = i32(static_cast<size_t>(root - 1) * 1024 + 1);
  ASSERT_GT(firstLeaf, 0) << "the root is a leaf: too few entries";
  const auto blocks = static_cast<int32_t>(bytes.size() / 1024);
  for (int32_t b = 2; b <= blocks; ++b)
    if (b != root && b != firstLeaf) bytes[static_cast<size_t>(b - 1) * 1024] = 255;
  WriteBytes(path, bytes);

  ix = Opened(path);
  KarvoCursor* c = nullptr;
  ASSERT_EQ(karvo_cursor_open(ix, &c), KARVO_OK);
  const Batch b = ReadBatch(c, KARVO_MOVE_NEXT, all.size());
  EXPECT_EQ(b.status, KARVO_ERR_DAMAGED);
  ASSERT_FALSE(b.entries.empty());
  EXPECT_LT(b.entries.size(), all.size());
  EXPECT_EQ(
      b.entries,
      std::vector<Entry>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(b.entries.size())));
  EXPECT_EQ(karvo_cursor_entry(c, nullptr, 0, nullptr), KARVO_NOT_FOUND);
  EXPECT_EQ(karvo_cursor_close(c), KARVO_OK);
  karvo_close(ix);
}

}  // namespace
