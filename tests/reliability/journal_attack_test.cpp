// The journal beside an index as someone else may have left it: links,
// pipes, another user's or unreadable files, journals of another state of
// the file; readers of a file whose host died; faults a handle gets past.
// The cases with two users run as root, in children that drop to the user
// nobody (65534); without root they are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using karvo::testing::ReadBytes;
using karvo::testing::TempDir;
using karvo::testing::WriteBytes;

constexpr uid_t kNobody = 65534;
constexpr size_t kBlock = 1024;

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%05d", i);
  return text;
}

// Every entry of the index, key and record, read through a handle.
using Entries = std::map<std::string, int32_t>;
KarvoStatus ReadEntries(const std::string& path, unsigned flags, Entries& out) {
  out.clear();
  KarvoIndex* ix = nullptr;
  const KarvoStatus opened = karvo_open(path.c_str(), flags, 0, &ix);
  if (opened != KARVO_OK) return opened;
  KarvoCursor* cursor = nullptr;
  if (karvo_cursor_open(ix, &cursor) != KARVO_OK) return KARVO_ERR_IO;
  for (KarvoStatus at = karvo_cursor_move(cursor, KARVO_MOVE_FIRST, nullptr, 0); at == KARVO_OK;
       at = karvo_cursor_move(cursor, KARVO_MOVE_NEXT, nullptr, 0)) {
    char key[8];
    int32_t record = 0;
    karvo_cursor_entry(cursor, key, sizeof key, &record);
    out.emplace(std::string(key, 8), record);
  }
  karvo_cursor_close(cursor);
  int64_t counted = 0;
  karvo_info(ix, nullptr, nullptr, &counted);
  if (counted != static_cast<int64_t>(out.size())) return KARVO_ERR_DAMAGED;
  return karvo_close(ix);
}

Entries Expected(int from, int to) {
  Entries e;
  for (int i = from; i < to; ++i) e.emplace(Key(i) + "  ", i);
  return e;
}

KarvoStatus AddKeys(const std::string& path, int from, int to) {
  KarvoIndex* ix = nullptr;
  if (const KarvoStatus opened = karvo_open(path.c_str(), 0, 0, &ix); opened != KARVO_OK)
    return opened;
  for (int i = from; i < to; ++i) {
    const std::string k = Key(i);
    if (const KarvoStatus added = karvo_add(ix, k.data(), k.size(), i); added != KARVO_OK) {
      karvo_close(ix);
      return added;
    }
  }
  return karvo_close(ix);
}

// The same file but for the open mark, which a close clears.
std::vector<uint8_t> WithoutMark(std::vector<uint8_t> bytes) {
  std::fill_n(bytes.begin() + 42, 4, uint8_t{0});
  return bytes;
}

bool Sound(const std::string& path) {
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(path);
  return report.ok() && report.entries == report.header.keyCount;
}

// A change of several blocks cut off after its blocks were written and before
// its header: the file as it stood before (`before`, holding keys 0 to n-1),
// as the cut leaves it (`cut`), and the journal the change left (`journal`).
// Made by a real change: with KARVO_SYNC=1 the journal of the last change
// stays in place until the close.
struct CutOff {
  std::vector<uint8_t> before, cut, journal;
  int keys = 0;  // entries before the change
};

CutOff MakeCutOff(const std::string& path) {
  CutOff c;
  EXPECT_EQ(karvo_create(path.c_str(), 8, 1), KARVO_OK);
  EXPECT_EQ(AddKeys(path, 0, 120), KARVO_OK);
  ::setenv("KARVO_SYNC", "1", 1);
  KarvoIndex* ix = nullptr;
  EXPECT_EQ(karvo_open(path.c_str(), 0, 0, &ix), KARVO_OK);
  ::unsetenv("KARVO_SYNC");
  for (int i = 120; i < 400; ++i) {
    const std::vector<uint8_t> before = ReadBytes(path);
    const std::string k = Key(i);
    EXPECT_EQ(karvo_add(ix, k.data(), k.size(), i), KARVO_OK);
    const std::vector<uint8_t> after = ReadBytes(path);
    if (after.size() > before.size()) {  // a split: a journaled change of several blocks
      c.before = before;
      c.cut = after;
      std::copy_n(before.begin(), kBlock, c.cut.begin());
      c.journal = ReadBytes(path + "-journal");
      c.keys = i;
      break;
    }
  }
  karvo_close(ix);
  EXPECT_FALSE(c.journal.empty());
  return c;
}

// Runs `body` in a child acting as the user nobody; its exit status is the
// number of failed expectations, 99 when it could not become nobody.
int AsNobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user (nobody)"

// What another user may put at the journal's name: nothing of it is
// followed, waited on, written or rolled back; every open says why and
// leaves it; the index stays as it was.
TEST(HostileJournal, WhatStandsAtTheJournalNameIsNeverFollowedWaitedOnOrApplied) {
  TempDir dir;
  const std::string index = dir.File("v.idx");
  const CutOff cut = MakeCutOff(index);
  const std::string journal = index + "-journal";
  const std::string precious = dir.File("precious.txt");
  const std::vector<uint8_t> secret(100, 'p');
  const std::string valid = dir.File("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool rootOnly = false;
  };
  const Case cases[] = {
      {"a link to another file", [&] { fs::create_symlink(precious, journal); }},
      {"a link to a journal that would apply",
       [&] {
         WriteBytes(valid, cut.journal);
         fs::create_symlink(valid, journal);
       }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(journal.size(), sizeof address.sun_path);
         std::copy(journal.begin(), journal.end(), address.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
      {"a journal that would apply, of another user",
       [&] {
         WriteBytes(journal, cut.journal);
         ASSERT_EQ(::chown(journal.c_str(), kNobody, kNobody), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    WriteBytes(precious, secret);
    WriteBytes(index, cut.cut);
    c.plant();
    for (const unsigned flags : {0u, KARVO_OPEN_READ_ONLY}) {
      KarvoIndex* ix = nullptr;
      EXPECT_EQ(karvo_open(index.c_str(), flags, 0, &ix), KARVO_ERR_JOURNAL) << flags;
      EXPECT_EQ(ix, nullptr);
    }
    EXPECT_EQ(BTOPENINDEX(index.c_str()), KARVO_FALSE);
    EXPECT_EQ(karvo_last_error(), KARVO_ERR_JOURNAL);
    EXPECT_EQ(ReadBytes(index), cut.cut);
    EXPECT_EQ(ReadBytes(precious), secret);
    EXPECT_TRUE(fs::exists(fs::symlink_status(journal))) << "left as it is";
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(index);
    ASSERT_FALSE(report.notes.empty());
    EXPECT_NE(report.notes.back().find("is refused"), std::string::npos) << report.notes.back();
    fs::remove(journal);
  }
}

// A link planted while the index is open: the next change that needs a
// journal is refused, writing nothing through it, and the index stays sound.
TEST(HostileJournal, ALinkPlantedWhileOpenIsNotWrittenThrough) {
  TempDir dir;
  const std::string index = dir.File("v.idx");
  ASSERT_EQ(karvo_create(index.c_str(), 8, 1), KARVO_OK);
  const std::string precious = dir.File("precious.txt");
  const std::vector<uint8_t> secret(100, 'p');
  WriteBytes(precious, secret);
  KarvoIndex* ix = nullptr;
  ASSERT_EQ(karvo_open(index.c_str(), 0, 0, &ix), KARVO_OK);
  fs::create_symlink(precious, index + "-journal");
  KarvoStatus last = KARVO_OK;
  int added = 0;
  for (; added < 400 && last == KARVO_OK; ++added) {
    const std::string k = Key(added);
    last = karvo_add(ix, k.data(), k.size(), added);
  }
  EXPECT_EQ(last, KARVO_ERR_IO) << "a split needs a journal";
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  EXPECT_EQ(ReadBytes(precious), secret);
  EXPECT_TRUE(Sound(index));
}

// A pipe, a socket or a device given as the index itself is refused at
// once, by readers too.
TEST(HostileJournal, AnIndexPathThatIsNoRegularFileIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.File("f.idx");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(20);  // a blocking open would hang here
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    for (const unsigned flags : {0u, KARVO_OPEN_READ_ONLY}) {
      KarvoIndex* ix = nullptr;
      EXPECT_EQ(karvo_open(path.c_str(), flags, 0, &ix), KARVO_ERR_CANNOT_OPEN) << path;
    }
  }
  EXPECT_EQ(karvo_create(fifo.c_str(), 8, 1), KARVO_ERR_CANNOT_OPEN);
  ::alarm(0);
}

// A new journal has the index's permission bits whatever the umask, and one
// whose change is done holds no key.
TEST(HostileJournal, AJournalIsNoMoreReadableThanItsIndex) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
      SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(mode));
      const std::string index = dir.File("m.idx");
      const std::string journal = index + "-journal";
      ::umask(0);
      ASSERT_EQ(karvo_create(index.c_str(), 8, 1), KARVO_OK);
      ASSERT_EQ(::chmod(index.c_str(), mode), 0);
      ::umask(mask);
      ::setenv("KARVO_SYNC", "1", 1);
      KarvoIndex* ix = nullptr;
      ASSERT_EQ(karvo_open(index.c_str(), 0, 0, &ix), KARVO_OK);
      ::unsetenv("KARVO_SYNC");
      const std::string k = Key(1);
      ASSERT_EQ(karvo_add(ix, k.data(), k.size(), 1), KARVO_OK);
      struct stat st {};
      ASSERT_EQ(::stat(journal.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, mode);
      karvo_close(ix);
    }
  }
  ::umask(saved);
  // Without KARVO_SYNC a journal is overwritten with zero bytes once its
  // change is in the file.
  const std::string index = dir.File("e.idx");
  ASSERT_EQ(karvo_create(index.c_str(), 8, 1), KARVO_OK);
  KarvoIndex* ix = nullptr;
  ASSERT_EQ(karvo_open(index.c_str(), 0, 0, &ix), KARVO_OK);
  for (int i = 0; i < 200; ++i) {
    const std::string k = Key(i);
    ASSERT_EQ(karvo_add(ix, k.data(), k.size(), i), KARVO_OK);
  }
  const std::vector<uint8_t> left = ReadBytes(index + "-journal");
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(std::count(left.begin(), left.end(), uint8_t{0}), static_cast<long>(left.size()));
  karvo_close(ix);
}

// A journal is rolled back only onto the state of the file it was made for:
// a restored backup, a later state or a file of another name is left as it
// is, its journal never applied (a writer removes one made for this name).
TEST(HostileJournal, AJournalAppliesOnlyToTheStateItWasMadeFor) {
  TempDir dir;
  const std::string index = dir.File("a.idx");
  const CutOff cut = MakeCutOff(index);
  const std::string backupPath = dir.File("backup.idx");
  ASSERT_EQ(karvo_create(backupPath.c_str(), 8, 1), KARVO_OK);
  ASSERT_EQ(AddKeys(backupPath, 0, 40), KARVO_OK);
  const std::vector<uint8_t> backup = ReadBytes(backupPath);
  WriteBytes(index, cut.before);
  ASSERT_EQ(AddKeys(index, cut.keys, cut.keys + 30), KARVO_OK);
  const std::vector<uint8_t> later = ReadBytes(index);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* file;
    bool applies;
    Entries entries;
  };
  const Case cases[] = {
      {"the state it was made for", &cut.cut, true, Expected(0, cut.keys)},
      {"a restored backup", &backup, false, Expected(0, 40)},
      {"a later state", &later, false, Expected(0, cut.keys + 30)},
  };
  for (const Case& c : cases) {
    for (const unsigned flags : {0u, KARVO_OPEN_READ_ONLY}) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? ", read-only" : ""));
      WriteBytes(index, *c.file);
      WriteBytes(index + "-journal", cut.journal);
      EXPECT_EQ(karvo::btree::VerifyIndexFile(index).journal, c.applies);
      Entries seen;
      ASSERT_EQ(ReadEntries(index, flags, seen), KARVO_OK);
      EXPECT_EQ(seen, c.entries);
      EXPECT_TRUE(Sound(index));
      EXPECT_EQ(WithoutMark(ReadBytes(index)), WithoutMark(c.applies ? cut.before : *c.file));
      // Applied, or stale and opened by a writer, it goes; a reader that
      // finds it stale writes nothing.
      EXPECT_EQ(fs::exists(index + "-journal"), flags != 0 && !c.applies);
    }
  }
  // Beside a file of another name it is no journal of that file.
  const std::string other = dir.File("b.idx");
  WriteBytes(other, cut.cut);
  WriteBytes(other + "-journal", cut.journal);
  EXPECT_FALSE(karvo::btree::VerifyIndexFile(other).journal);
  EXPECT_EQ(ReadBytes(other + "-journal"), cut.journal);
}

// Every path to one file finds the same journal: it is named after the real
// file, whichever link the host used.
TEST(HostileJournal, EveryPathToTheFileFindsTheSameJournal) {
  TempDir dir;
  const std::string real = dir.File("real.idx");
  const CutOff cut = MakeCutOff(real);
  const std::string link = dir.File("current.idx");
  fs::create_symlink(real, link);
  WriteBytes(real, cut.before);
  ::setenv("KARVO_SYNC", "1", 1);
  KarvoIndex* ix = nullptr;
  ASSERT_EQ(karvo_open(link.c_str(), 0, 0, &ix), KARVO_OK);
  ::unsetenv("KARVO_SYNC");
  for (int i = cut.keys; i < cut.keys + 100; ++i) {
    const std::string k = Key(i);
    ASSERT_EQ(karvo_add(ix, k.data(), k.size(), i), KARVO_OK);
  }
  EXPECT_TRUE(fs::exists(real + "-journal"));
  EXPECT_FALSE(fs::exists(link + "-journal"));
  karvo_close(ix);
  // A change cut off through the link is rolled back by an open of the file.
  for (const std::string& opened : {real, link}) {
    SCOPED_TRACE(opened);
    WriteBytes(real, cut.cut);
    WriteBytes(real + "-journal", cut.journal);
    Entries seen;
    ASSERT_EQ(ReadEntries(opened, 0, seen), KARVO_OK);
    EXPECT_EQ(seen, Expected(0, cut.keys));
    EXPECT_EQ(WithoutMark(ReadBytes(real)), WithoutMark(cut.before));
  }
}

// A journal another user left that this one cannot read: a writer's open is
// refused with the reason, the tree is not changed as it stands.
TEST(HostileJournal, AJournalThatCannotBeReadStopsEveryOpen) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  const std::string index = dir.File("g.idx");
  const CutOff cut = MakeCutOff(index);
  WriteBytes(index, cut.cut);
  WriteBytes(index + "-journal", cut.journal);
  ASSERT_EQ(::chmod(dir.File("").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(index.c_str(), 0666), 0);
  ASSERT_EQ(::chmod((index + "-journal").c_str(), 0600), 0);
  EXPECT_EQ(AsNobody([&] {
              int failed = 0;
              for (const unsigned flags : {0u, KARVO_OPEN_READ_ONLY}) {
                KarvoIndex* ix = nullptr;
                failed += karvo_open(index.c_str(), flags, 0, &ix) != KARVO_ERR_JOURNAL;
              }
              return failed;
            }),
            0);
  EXPECT_EQ(ReadBytes(index), cut.cut);
  EXPECT_EQ(ReadBytes(index + "-journal"), cut.journal);
}

// A reader of a file whose host died reads it exactly: one that may write it
// mends it first; one that may not (another user's file in a directory it
// cannot write) reads it as the journal restores it, counts in memory and
// writes nothing.
TEST(ReadersRecover, AReaderReadsAFileWhoseHostDiedExactly) {
  TempDir dir;
  const std::string index = dir.File("r.idx");
  const CutOff cut = MakeCutOff(index);
  std::vector<uint8_t> marked = cut.before;
  std::copy_n("KVOP", 4, marked.begin() + 42);
  std::fill_n(marked.begin() + 22, 4, uint8_t{0});  // keyCount lags
  struct Case {
    const char* name;
    const std::vector<uint8_t>* file;
    bool journal;
  };
  const Case cases[] = {
      {"a change cut off", &cut.cut, true},
      {"the open mark", &marked, false},
  };
  for (const Case& c : cases) {
    for (const bool mayWrite : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (mayWrite ? "" : ", by a reader that may not write"));
      if (!mayWrite && ::geteuid() != 0) continue;  // needs a second user
      WriteBytes(index, *c.file);
      if (c.journal) WriteBytes(index + "-journal", cut.journal);
      if (mayWrite) {
        Entries seen;
        ASSERT_EQ(ReadEntries(index, KARVO_OPEN_READ_ONLY, seen), KARVO_OK);
        EXPECT_EQ(seen, Expected(0, cut.keys));
        EXPECT_FALSE(fs::exists(index + "-journal"));
        EXPECT_TRUE(Sound(index)) << "mended as a writer's open would";
        continue;
      }
      ASSERT_EQ(::chmod(dir.File("").c_str(), 0755), 0);
      ASSERT_EQ(::chmod(index.c_str(), 0644), 0);
      const Entries expected = Expected(0, cut.keys);
      EXPECT_EQ(AsNobody([&] {
                  Entries seen;
                  return ReadEntries(index, KARVO_OPEN_READ_ONLY, seen) != KARVO_OK ||
                         seen != expected;
                }),
                0);
      EXPECT_EQ(ReadBytes(index), *c.file) << "nothing written";
      if (c.journal) {
        EXPECT_EQ(ReadBytes(index + "-journal"), cut.journal);
      }
      fs::remove(index + "-journal");
    }
  }
}

// An empty index whose first extension was cut short (a file-size limit
// during its first find) keeps part of its root block: the open mends it.
TEST(FaultsThatPass, AnEmptyIndexWhoseRootWasCutShortIsMended) {
  TempDir dir;
  const std::string index = dir.File("e.idx");
  ASSERT_EQ(karvo_create(index.c_str(), 8, 1), KARVO_OK);
  std::vector<uint8_t> bytes = ReadBytes(index);
  bytes.resize(kBlock + 300, 0);
  WriteBytes(index, bytes);
  Entries seen;
  EXPECT_EQ(ReadEntries(index, KARVO_OPEN_READ_ONLY, seen), KARVO_OK);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(AddKeys(index, 0, 50), KARVO_OK);
  EXPECT_TRUE(Sound(index));
}

// A full disk refuses a split; the change is undone, and the close succeeds
// and leaves no open mark.
TEST(FaultsThatPass, ACloseAfterAFullDiskIsCleanAndLeavesNoMark) {
  TempDir dir;
  const std::string index = dir.File("f.idx");
  ASSERT_EQ(karvo_create(index.c_str(), 8, 1), KARVO_OK);
  ASSERT_EQ(AddKeys(index, 0, 300), KARVO_OK);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  KarvoIndex* ix = nullptr;
  ASSERT_EQ(karvo_open(index.c_str(), 0, 0, &ix), KARVO_OK);
  rlimit limit = saved;
  limit.rlim_cur = static_cast<rlim_t>(fs::file_size(index));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  KarvoStatus last = KARVO_OK;
  for (int i = 300; i < 900 && last == KARVO_OK; ++i) {
    const std::string k = Key(i);
    last = karvo_add(ix, k.data(), k.size(), i);
  }
  EXPECT_EQ(last, KARVO_ERR_IO);
  EXPECT_EQ(karvo_close(ix), KARVO_OK);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(index);
  EXPECT_TRUE(report.ok());
  EXPECT_FALSE(report.openMark);
  EXPECT_EQ(report.entries, report.header.keyCount);
}

}  // namespace
