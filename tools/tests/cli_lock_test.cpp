// How the subcommands share an index with other processes: readers side by
// side under the shared lock, a reader against a writer (refused, or waited
// for with --wait), a file this user may only read, a file whose host died,
// and the reason every open failure gives.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "karvo.h"
#include "platform/file.h"
#include "storage/journal.h"

namespace karvo::cli_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// k1 .. k2000, record i for ki: a three-level tree of key length 10.
std::string Lines() {
  std::string lines;
  for (int i = 1; i <= 2000; ++i)
    lines += "k" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  return lines;
}

void MakeIndex(const std::string& path) {
  ASSERT_EQ(Karvo({"import", path, "--key-length", "10", "--fill", "60"}, WithInput(Lines())).exit,
            0);
}

// The subcommands that only read, each with a run that succeeds on the
// index of MakeIndex.
std::vector<std::vector<std::string>> Readers(const std::string& index,
                                              const std::string& scratch) {
  return {
      {"find", index, "k1234"},
      {"find", index, "--batch", scratch + "/keys.txt"},
      {"list", index, "--from", "k5", "--limit", "3"},
      {"export", index},
      {"stat", index},
      {"check", index},
      {"inspect", index, "--block", "2"},
      {"repair", index, "--output", scratch + "/repaired.idx", "--force"},
  };
}

// Eight processes of each reader at once, three rounds: every one succeeds
// with what the reader prints alone.
TEST(CliLock, ParallelReadersAllSucceed) {
  TempDir dir;
  const std::string index = dir.File("shared.idx");
  MakeIndex(index);
  const std::string folder = std::filesystem::path(index).parent_path().string();
  WriteFile(folder + "/keys.txt", "k1\nk2\nk2000\nnone\n");
  const std::string image = ReadFile(index);
  for (const std::vector<std::string>& args : Readers(index, folder)) {
    SCOPED_TRACE(Joined(args));
    const bool writesOutput = args[0] == "repair";
    const RunResult alone = Karvo(args);
    ASSERT_LE(alone.exit, 1) << alone.err;
    for (int round = 0; round < 3; ++round) {
      std::vector<Started> runs;
      for (int i = 0; i < 8; ++i) {
        std::vector<std::string> a = args;
        // Eight repairs write eight files.
        if (writesOutput) a[3] = folder + "/repaired" + std::to_string(i) + ".idx";
        runs.push_back(StartKarvo(a));
      }
      for (Started& run : runs) {
        const RunResult r = FinishKarvo(run);
        EXPECT_EQ(r.exit, alone.exit) << r.err;
        EXPECT_EQ(r.err, alone.err);
        if (!writesOutput) {
          EXPECT_EQ(r.out, alone.out);
        }
      }
    }
  }
  EXPECT_EQ(ReadFile(index), image);
}

// Readers hold the shared lock together: while the test holds it too, every
// reader runs and a writer is refused; a writer given --wait goes ahead once
// the last reader has let go.
TEST(CliLock, ReadersShareTheLockAndKeepWritersOut) {
  TempDir dir;
  const std::string index = dir.File("shared.idx");
  MakeIndex(index);
  const std::string folder = std::filesystem::path(index).parent_path().string();
  WriteFile(folder + "/keys.txt", "k1\n");
  platform::File reader;
  ASSERT_EQ(platform::FileOpenShared(index.c_str(), reader), platform::FileStatus::kOk);
  for (const std::vector<std::string>& args : Readers(index, folder)) {
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 0) << args[0] << ": " << r.err;
  }
  RunResult r = Karvo({"add", index, "new", "1"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "karvo: " + index +
                       ": another process holds the index open (--wait MS waits for it)\n");

  Started adding = StartKarvo({"add", index, "new", "1", "--wait", "60000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(StillRunning(adding)) << "the writer did not wait for the reader";
  platform::FileClose(reader);
  r = FinishKarvo(adding);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Karvo({"find", index, "new"}).out, "1\n");
}

// While a writer holds the index: every subcommand is refused at once with
// the reason; with --wait MS it is refused after MS milliseconds, saying it
// waited; and a run that waits long enough goes ahead when the writer ends.
TEST(CliLock, WaitingForAWriter) {
  TempDir dir;
  const std::string index = dir.File("held.idx");
  MakeIndex(index);
  const std::string folder = std::filesystem::path(index).parent_path().string();
  WriteFile(folder + "/keys.txt", "k1\n");
  WriteFile(folder + "/more.tsv", "more\t7\n");
  platform::File writer;
  ASSERT_EQ(platform::FileOpen(index.c_str(), writer), platform::FileStatus::kOk);

  struct Case {
    std::vector<std::string> args;
    std::string reason;  // after "karvo: INDEX: "
    std::string out;     // printed once the writer has gone
  };
  const std::string readerHeld = "another process holds the index open to change it";
  const std::string writerHeld = "another process holds the index open";
  const std::vector<Case> cases = {
      {{"find", index, "k7"}, readerHeld, "7\n"},
      {{"list", index, "--from", "k7", "--limit", "1"}, readerHeld, "k7        \t7\n"},
      {{"stat", index, "--json"}, readerHeld, ""},
      {{"check", index}, readerHeld, index + ": sound: 2001 entries"},
      {{"inspect", index, "--block", "1"}, readerHeld, "header (block 1"},
      {{"export", index, "--format", "dump"}, readerHeld, "VERSION=3\n"},
      {{"repair", index, "--output", folder + "/r.idx", "--force"}, readerHeld, "recovered 2001"},
      {{"add", index, "k7", "70"}, writerHeld, ""},
      {{"delete", index, "k7", "70"}, writerHeld, ""},
      {{"import", index, folder + "/more.tsv", "--append"},
       writerHeld + "; not replaced",
       "1 entry appended"},
      {{"create", folder + "/held.idx", "--key-length", "4", "--force"},
       writerHeld + "; not replaced",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = Karvo(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "karvo: " + index + ": " + c.reason + " (--wait MS waits for it)\n");

    std::vector<std::string> waiting = c.args;
    waiting.insert(waiting.end(), {"--wait", "150"});
    const Clock::time_point start = Clock::now();
    r = Karvo(waiting);
    const int64_t took = MsSince(start);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "karvo: " + index + ": " + c.reason + "; waited 150 ms for it\n");
    EXPECT_GE(took, 150);
  }

  // A reader and a writer that wait, then the writer the test plays ends.
  Started finding = StartKarvo({"find", index, "k7", "--wait", "60000"});
  Started adding = StartKarvo({"add", index, "late", "8", "--wait=60000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(StillRunning(finding));
  EXPECT_TRUE(StillRunning(adding));
  const Clock::time_point released = Clock::now();
  platform::FileClose(writer);
  RunResult r = FinishKarvo(finding);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  r = FinishKarvo(adding);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_LT(MsSince(released), 30000);
  EXPECT_EQ(Karvo({"find", index, "late"}).out, "8\n");

  // Let go, every case runs, on the index with "late" in it (the writers
  // last: create replaces the index).
  for (const Case& c : cases) {
    const RunResult done = Karvo(c.args);
    EXPECT_LE(done.exit, 1) << c.args[0] << ": " << done.err;
    EXPECT_NE(done.out.find(c.out), std::string::npos) << c.args[0] << ": " << done.out;
  }
}

// A handle of the library opened for sharing, as another process's shared
// writer or reader keeps it, closed at the end of the scope.
struct SharedHandle {
  KarvoIndex* handle = nullptr;
  SharedHandle(const std::string& path, unsigned flags) {
    EXPECT_EQ(karvo_open(path.c_str(), KARVO_OPEN_SHARED | flags, 0, &handle), KARVO_OK);
  }
  ~SharedHandle() { karvo_close(handle); }
};

// Beside an index that shared handles hold open, every subcommand that only
// reads runs, and sees each commit made before it starts; a read
// transaction of another holder shares the file with them. The subcommands
// that change an index open it alone, as before, and are refused.
TEST(CliLock, ReadersRunBesideSharedHandles) {
  TempDir dir;
  const std::string index = dir.File("shared.idx");
  MakeIndex(index);
  const std::string folder = std::filesystem::path(index).parent_path().string();
  WriteFile(folder + "/keys.txt", "k1\nk2\n");
  SharedHandle writer(index, 0);
  SharedHandle viewer(index, KARVO_OPEN_READ_ONLY);
  ASSERT_NE(writer.handle, nullptr);
  ASSERT_NE(viewer.handle, nullptr);
  ASSERT_EQ(karvo_add(writer.handle, "new", 3, 9), KARVO_OK);
  ASSERT_EQ(karvo_begin_read(viewer.handle), KARVO_OK);
  for (const std::vector<std::string>& args : Readers(index, folder)) {
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 0) << Joined(args) << ": " << r.err;
  }
  EXPECT_EQ(Karvo({"find", index, "new"}).out, "9\n");
  EXPECT_NE(Karvo({"check", index}).out.find(index + ": sound: 2001 entries"), std::string::npos);
  ASSERT_EQ(karvo_commit(viewer.handle), KARVO_OK);
  ASSERT_EQ(karvo_delete(writer.handle, "new", 3, 9), KARVO_OK);
  EXPECT_EQ(Karvo({"find", index, "new"}).exit, 1);

  const RunResult refused = Karvo({"add", index, "other", "1"});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(refused.err, "karvo: " + index +
                             ": another process holds the index open (--wait MS waits for it)\n");
}

// A batch of look-ups fed through a pipe holds the index only while it has
// lines to look up: a shared writer commits while it waits for more, and
// the lines after see the commit.
TEST(CliLock, ABatchFedThroughAPipeLetsWritersCommitWhileItWaits) {
  TempDir dir;
  const std::string index = dir.File("fed.idx");
  MakeIndex(index);
  const std::string fifo = std::filesystem::path(index).parent_path().string() + "/keys";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The batch waits for its turn too: its open may come while the writer's
  // open holds the file alone to stamp it.
  Started finding = StartKarvo({"find", index, "--batch", fifo, "--wait", "60000"});
  FILE* keys = std::fopen(fifo.c_str(), "w");
  ASSERT_NE(keys, nullptr);
  ASSERT_GE(std::fputs("k1\n", keys), 0);
  ASSERT_EQ(std::fflush(keys), 0);
  // The batch waits for its second line. The writer's open (which stamps
  // the file) and its commit wait for the readers in flight: they get in
  // only once the batch lets go.
  KarvoIndex* writer = nullptr;
  ASSERT_EQ(karvo_open(index.c_str(), KARVO_OPEN_SHARED, 60000, &writer), KARVO_OK)
      << karvo_error_detail(nullptr);
  EXPECT_EQ(karvo_add(writer, "new", 3, 9), KARVO_OK) << karvo_error_detail(writer);
  EXPECT_GE(std::fputs("new\n", keys), 0);
  EXPECT_EQ(std::fclose(keys), 0);
  const RunResult r = FinishKarvo(finding);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "k1        \t1\nnew       \t9\n");
  karvo_close(writer);
}

// A shared writer whose turn to commit is pending (the test holds the lock
// such a writer holds while the readers in flight finish) keeps every new
// reader out: refused at once, or after --wait, saying so; one that waits
// runs once the writer's turn is over.
TEST(CliLock, AWriterWhoseTurnIsPendingKeepsNewReadersOut) {
  TempDir dir;
  const std::string index = dir.File("pending.idx");
  MakeIndex(index);
  const std::string folder = std::filesystem::path(index).parent_path().string();
  WriteFile(folder + "/keys.txt", "k1\n");
  platform::File writer;
  ASSERT_EQ(platform::FileOpenForSharing(index.c_str(), true, writer), platform::FileStatus::kOk);
  ASSERT_EQ(
      platform::SetShareLock(writer, platform::ShareLock::kPending, platform::LockMode::kExclusive),
      platform::FileStatus::kOk);
  const std::string held =
      "karvo: " + index + ": another process holds the index open to change it";
  for (const std::vector<std::string>& args : Readers(index, folder)) {
    SCOPED_TRACE(Joined(args));
    RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, held + " (--wait MS waits for it)\n");
    std::vector<std::string> waiting = args;
    waiting.insert(waiting.end(), {"--wait", "100"});
    r = Karvo(waiting);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, held + "; waited 100 ms for it\n");
  }
  Started finding = StartKarvo({"find", index, "k7", "--wait", "60000"});
  Started checking = StartKarvo({"check", index, "--wait", "60000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(StillRunning(finding));
  EXPECT_TRUE(StillRunning(checking));
  platform::FileClose(writer);
  RunResult r = FinishKarvo(finding);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  r = FinishKarvo(checking);
  EXPECT_EQ(r.exit, 0) << r.err;
}

// The inotify events on a file while `run` runs: whether it was opened for
// writing (a close after writing access) or changed.
struct Touched {
  bool readOnlyClose = false;
  bool writableClose = false;
  bool modified = false;
  bool created = false;  // something new in the directory (a journal, say)
};

Touched Watch(const std::string& file, const std::function<void()>& run) {
  Touched t;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return t;
  ::inotify_add_watch(fd, file.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY | IN_ATTRIB);
  const std::string folder = std::filesystem::path(file).parent_path().string();
  ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  run();
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->mask & IN_CLOSE_NOWRITE) t.readOnlyClose = true;
      if (e->mask & IN_CLOSE_WRITE) t.writableClose = true;
      if (e->mask & (IN_MODIFY | IN_ATTRIB)) t.modified = true;
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) t.created = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  return t;
}

// A file of mode 0444: every reader reads it, opening it for reading only
// (inotify tells a close of a file opened for writing from one opened to
// read, which holds for root too) and writing nothing. A writer is refused
// with the reason, which only a user without root's privilege can see.
TEST(CliLock, ReadOnlyFileIsReadAndNeverWritten) {
  TempDir dir;
  const std::string index = dir.File("ro.idx");
  MakeIndex(index);
  const std::string folder = std::filesystem::path(index).parent_path().string();
  WriteFile(folder + "/keys.txt", "k1\nk3\n");
  ASSERT_EQ(::chmod(index.c_str(), 0444), 0);
  const std::string image = ReadFile(index);
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);

  const std::vector<std::vector<std::string>> cases = {
      {"find", index, "k3"},
      {"find", index, "--batch", folder + "/keys.txt", "--all"},
      {"list", index, "--reverse", "--limit", "2"},
      {"export", index},
      {"stat", index},
      {"check", index},
      {"inspect", index},
      {"repair", index, "--output", folder + "/copy.idx", "--force"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Joined(args));
    RunResult r;
    const Touched t = Watch(index, [&] { r = Karvo(args); });
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(t.readOnlyClose) << "no read-only open seen";
    EXPECT_FALSE(t.writableClose) << "opened for writing";
    EXPECT_FALSE(t.modified);
    if (args[0] != "repair") {
      EXPECT_FALSE(t.created) << "a file was created beside it";
    }
  }
  EXPECT_EQ(Karvo({"find", index, "k3"}).out, "3\n");
  EXPECT_EQ(Karvo({"list", index, "--reverse", "--limit", "2"}).out,
            "k999      \t999\nk998      \t998\n");
  EXPECT_EQ(ReadFile(index), image);
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode & 07777, 0444u);

  if (::geteuid() == 0) {
    std::printf("note: running as root, which may write a 0444 file: the refusal of a writer "
                "is not tested\n");
    return;
  }
  const RunResult r = Karvo({"add", index, "new", "1"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "karvo: " + index +
                       ": cannot be opened for changing it: no permission to write "
                       "it (the subcommands that only read can read it)\n");
  EXPECT_EQ(ReadFile(index), image);
}

// A file whose host died: a journal beside it (a change cut off part-way) or
// the open mark in its header. check, stat, inspect and repair read it as it
// stands and say what the next writer's open does, changing nothing; find,
// list and export, which may write the file here, mend it as a writer's open
// would and say so, then read it.
TEST(CliLock, FileWhoseHostDied) {
  TempDir dir;
  const std::string sound = dir.File("sound.idx");
  MakeIndex(sound);
  const std::string folder = std::filesystem::path(sound).parent_path().string();
  struct Case {
    std::string name;
    bool journal;
    std::string what;  // what check, stat, inspect and repair say is there
    std::string then;  // and what the next writer's open does
  };
  const std::vector<Case> cases = {
      {"journal", true, "a change was cut off part-way", "open rolls it back"},
      {"mark", false, "its last host ended without closing it",
       "the next writer's open recounts keyCount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = folder + "/" + c.name + ".idx";
    std::string bytes = ReadFile(sound);
    std::string journal;
    if (c.journal) {
      std::vector<storage::JournalImage> images(1);
      images[0].block = 1;
      std::copy_n(bytes.begin(), storage::kBlockSize, images[0].image.begin());
      std::vector<uint8_t> encoded;
      storage::EncodeJournal(c.name + ".idx", static_cast<int64_t>(bytes.size()), images, encoded);
      journal.assign(encoded.begin(), encoded.end());
      WriteFile(storage::JournalPath(index), journal);
    } else {
      bytes.replace(42, 4, "KVOP");
    }
    WriteFile(index, bytes);

    struct Reader {
      std::vector<std::string> args;
      bool noteOnStderr;
    };
    const std::vector<Reader> readers = {
        {{"check", index}, false},
        {{"stat", index}, true},
        {{"inspect", index, "--block", "1"}, false},
        {{"inspect", index, "--block", "2"}, true},
        {{"repair", index, "--output", folder + "/fixed.idx", "--force"}, false},
    };
    for (const Reader& reader : readers) {
      const RunResult r = Karvo(reader.args);
      EXPECT_EQ(r.exit, 0) << reader.args[0] << ": " << r.err;
      const std::string& said = reader.noteOnStderr ? r.err : r.out;
      const size_t at = said.find(c.what);
      EXPECT_NE(at, std::string::npos) << reader.args[0] << ": " << said;
      if (at != std::string::npos) {
        EXPECT_NE(said.find(c.then, at), std::string::npos) << reader.args[0] << ": " << said;
      }
    }
    EXPECT_NE(Karvo({"check", index}).out.find(index + ": sound: 2000 entries"), std::string::npos);
    EXPECT_EQ(ReadFile(index), bytes);
    if (c.journal) {
      EXPECT_EQ(ReadFile(storage::JournalPath(index)), journal);
    }

    // The first reader that may write the file mends it; then it reads.
    const RunResult mended = Karvo({"find", index, "k1"});
    EXPECT_EQ(mended.exit, 0) << mended.err;
    EXPECT_EQ(mended.out, "1\n");
    EXPECT_NE(mended.err.find(c.journal ? "rolled back" : "recounted"), std::string::npos)
        << mended.err;
    EXPECT_FALSE(std::filesystem::exists(storage::JournalPath(index)));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"find", index, "k1"}, {"list", index}, {"export", index}}) {
      const RunResult r = Karvo(args);
      EXPECT_EQ(r.exit, 0) << args[0];
      EXPECT_EQ(r.err, "") << args[0];
    }
    const RunResult checked = Karvo({"check", index});
    EXPECT_EQ(checked.exit, 0);
    EXPECT_NE(checked.out.rfind(index + ": sound: 2000 entries", 0), std::string::npos)
        << checked.out;
  }
}

// Something at the journal's name that is not the index owner's journal (a
// link) stops every subcommand with the reason and is left; a journal made
// for another state of the file is never applied, and a writer removes it,
// saying so.
TEST(CliLock, AJournalNameSomeoneElseUsed) {
  TempDir dir;
  const std::string index = dir.File("v.idx");
  MakeIndex(index);
  const std::string bytes = ReadFile(index);
  const std::string journal = storage::JournalPath(index);
  const std::string precious = dir.File("precious.txt");
  WriteFile(precious, "secret");
  std::filesystem::create_symlink(precious, journal);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"find", index, "k1"}, {"add", index, "new", "1"}}) {
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 2) << args[0];
    EXPECT_EQ(r.err, "karvo: " + index +
                         ": not used: something other than a regular file (a link, a pipe, a "
                         "device) has the name of its journal; it is left as it is\n")
        << args[0];
  }
  EXPECT_EQ(ReadFile(precious), "secret");
  EXPECT_EQ(ReadFile(index), bytes);
  std::filesystem::remove(journal);

  // A journal of the file as it stood before its last close.
  std::vector<storage::JournalImage> images(1);
  images[0].block = 1;
  std::copy_n(bytes.begin(), storage::kBlockSize, images[0].image.begin());
  images[0].image[22] ^= 1;  // another keyCount: another state
  std::vector<uint8_t> encoded;
  storage::EncodeJournal("v.idx", static_cast<int64_t>(bytes.size()), images, encoded);
  WriteFile(journal, std::string(encoded.begin(), encoded.end()));
  const RunResult added = Karvo({"add", index, "new", "1"});
  EXPECT_EQ(added.exit, 0) << added.err;
  EXPECT_NE(added.err.find("note: " + index + ": a journal beside it was made for another state"),
            std::string::npos)
      << added.err;
  EXPECT_FALSE(std::filesystem::exists(journal));
  const RunResult checked = Karvo({"check", index});
  EXPECT_NE(checked.out.rfind(index + ": sound: 2001 entries", 0), std::string::npos)
      << checked.out;
}

// Replacing an index (import --force) removes a journal its host left beside
// it: rolled back onto the new index, it would write the old file's blocks
// into it.
TEST(CliLock, ReplacingAnIndexRemovesItsJournal) {
  TempDir dir;
  const std::string index = dir.File("old.idx");
  MakeIndex(index);
  std::vector<storage::JournalImage> images(1);
  images[0].block = 1;
  const std::string bytes = ReadFile(index);
  std::copy_n(bytes.begin(), storage::kBlockSize, images[0].image.begin());
  std::vector<uint8_t> encoded;
  storage::EncodeJournal("old.idx", static_cast<int64_t>(bytes.size()), images, encoded);
  WriteFile(storage::JournalPath(index), std::string(encoded.begin(), encoded.end()));
  const std::string input = dir.File("new.txt");
  WriteFile(input, "a\t1\nb\t2\n");
  // The same kind of index: the journal would pass for one of it.
  const RunResult r = Karvo({"import", index, input, "--key-length", "10", "--force"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(storage::JournalPath(index)));
  ASSERT_EQ(Karvo({"add", index, "c", "3"}).exit, 0);
  const RunResult checked = Karvo({"check", index});
  EXPECT_NE(checked.out.rfind(index + ": sound: 3 entries", 0), std::string::npos) << checked.out;
}

// Every reason an open gives, from readers and writers alike: one line
// "karvo: FILE: reason", exit 2.
TEST(CliLock, ReasonsForFilesThatCannotBeOpened) {
  TempDir dir;
  const std::string folder = std::filesystem::path(dir.File("x")).parent_path().string();
  const std::string missing = folder + "/missing.idx";
  const std::string directory = folder + "/folder.idx";
  std::filesystem::create_directory(directory);
  const std::string text = folder + "/text.idx";
  WriteFile(text, std::string(2048, 'x'));
  const std::string shortFile = folder + "/short.idx";
  WriteFile(shortFile, "x");
  const std::string noRead = folder + "/noread.idx";
  MakeIndex(noRead);
  ::chmod(noRead.c_str(), 0);
  const bool root = ::geteuid() == 0;

  struct Case {
    std::string file;
    std::string reason;        // of the subcommands that go through the library
    std::string rawReason;     // of stat, check, inspect, repair: "-" when they read it
    std::string appendReason;  // of import --append, which checks the file first
  };
  const std::vector<Case> cases = {
      {missing, "no such file", "", "no such file (--append adds to an existing index)"},
      {directory, "cannot be opened: it is a directory", "", "is not a regular file; not replaced"},
      {text, "not an index file (signature differs)", "-",
       "is not an index file; it is never replaced"},
      {shortFile, "shorter than one 1024-byte block", "-",
       "is not an index file; it is never replaced"},
      {noRead, "cannot be opened: no permission to read it", "",
       "cannot be opened to check that it is an index; not replaced"},
  };
  for (const Case& c : cases) {
    if (c.file == noRead && root) {
      std::printf("note: running as root, which reads a file of mode 0: not tested\n");
      continue;
    }
    const std::vector<std::vector<std::string>> runs = {
        {"find", c.file, "k"},
        {"list", c.file},
        {"export", c.file},
        {"add", c.file, "k", "1"},
        {"delete", c.file, "k", "1"},
        {"import", c.file, "--append"},
        {"stat", c.file},
        {"check", c.file},
        {"inspect", c.file},
        {"repair", c.file, "--output", folder + "/out.idx"},
    };
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args[0] + " " + c.file);
      const bool raw =
          args[0] == "stat" || args[0] == "check" || args[0] == "inspect" || args[0] == "repair";
      // The raw readers judge a file that opens by what they find in it
      // (the damage tests cover those).
      if (raw && c.rawReason == "-") continue;
      const RunResult r = Karvo(args);
      EXPECT_EQ(r.exit, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "karvo: " + c.file + ": " +
                           (args[0] == "import" ? c.appendReason : c.reason) + "\n");
    }
  }
}

}  // namespace
}  // namespace karvo::cli_test
