// Processes killed with SIGKILL. A child adds and deletes entries and tells
// the parent, through a pipe, each call it is about to make and each result
// it got; the parent kills it, either once it has stopped between two calls
// or at a random moment while it works, then reopens the file. The file must
// always open, and every entry whose addition returned TRUE before the kill,
// and whose deletion did not, must be found; a deleted one must not. After a
// kill between calls the file passes the verifier and holds exactly those
// entries. What kills during the work left is printed for the record.
//
// The random choices come from a seed that is printed; KARVO_KILL_SEED sets it
// to replay a run, KARVO_KILL_ROUNDS the number of kills (100).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "btree/verify.h"
#include "karvo.h"
#include "reliability/workload.h"
#include "support/test_support.h"

namespace {

namespace rel = karvo::reliability;
using karvo::btree::VerifyIndexFile;
using karvo::testing::TempDir;

constexpr int16_t kKeyLength = 200;  // order 2: splits and merges come soon
constexpr int kKeys = 300;

// One message from the child: a call it is about to make, or its result.
struct Message {
  uint8_t kind;  // kIntent, kResult, kStopped
  uint8_t add;
  uint16_t key;
  int32_t result;
};
constexpr uint8_t kIntent = 1, kResult = 2, kStopped = 3;

rel::Call CallOf(const Message& m) { return {m.add != 0, m.key}; }

void Send(int fd, const Message& m) {
  while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

// The child: opens the index and makes random calls, `calls` of them and
// then waits to be killed, or (calls < 0) until it is killed. Never returns.
[[noreturn]] void Child(const std::string& path, uint64_t seed, int calls, int out) {
  std::mt19937_64 random(seed);
  if (BTOPENINDEX(path.c_str()) != KARVO_TRUE) ::_exit(3);
  for (int i = 0; calls < 0 || i < calls; ++i) {
    const rel::Call c{random() % 3 != 0, static_cast<int>(random() % kKeys)};
    Send(out, {kIntent, c.add, static_cast<uint16_t>(c.key), 0});
    Send(out, {kResult, c.add, static_cast<uint16_t>(c.key), rel::RunCall(c)});
  }
  Send(out, {kStopped, 0, 0, 0});
  for (;;) ::pause();
}

uint64_t Seed() {
  if (const char* text = std::getenv("KARVO_KILL_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

int Rounds() {
  if (const char* text = std::getenv("KARVO_KILL_ROUNDS")) return std::atoi(text);
  return 100;
}

TEST(Kill, NoEntryReportedDoneIsLost) {
  const uint64_t seed = Seed();
  std::cout << "KARVO_KILL_SEED=" << seed << "\n";
  std::mt19937_64 random(seed);
  TempDir dir;
  // Kills between calls all go to one file, which lives on from kill to
  // kill; each kill during the work gets a fresh file.
  const std::string lasting = dir.File("lasting.idx");
  ASSERT_EQ(BTCREATE(lasting.c_str(), kKeyLength, 1), KARVO_TRUE);
  rel::Entries lastingEntries;

  int during = 0, insideACall = 0, duringSound = 0;
  for (int round = 0; round < Rounds(); ++round) {
    const bool between = round % 2 == 0;
    const std::string path = between ? lasting : dir.File("during.idx");
    if (!between) {
      ASSERT_EQ(BTCREATE(path.c_str(), kKeyLength, 1), KARVO_TRUE);
    }
    rel::Entries fresh;
    rel::Entries& entries = between ? lastingEntries : fresh;
    SCOPED_TRACE((between ? "kill between calls, round " : "kill during the work, round ") +
                 std::to_string(round));

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int calls = between ? static_cast<int>(random() % 200) : -1;
    const uint64_t childSeed = random();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      Child(path, childSeed, calls, pipeFds[1]);
    }
    ::close(pipeFds[1]);

    // Read until the child has stopped, or until a random moment.
    std::optional<rel::Call> inFlight;
    auto take = [&](const Message& m) {
      if (m.kind == kIntent) {
        inFlight = CallOf(m);
      } else if (m.kind == kResult) {
        EXPECT_TRUE(m.result == KARVO_TRUE || m.result == KARVO_FALSE);
        if (m.result == KARVO_TRUE) rel::ApplyCall(CallOf(m), entries);
        inFlight.reset();
      }
    };
    Message m{};
    if (between) {
      while (::read(pipeFds[0], &m, sizeof m) == sizeof m && m.kind != kStopped) take(m);
      ASSERT_EQ(m.kind, kStopped) << "the child ended early";
    } else {
      ASSERT_EQ(::read(pipeFds[0], &m, sizeof m), static_cast<ssize_t>(sizeof m));
      take(m);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed but ended";
    while (::read(pipeFds[0], &m, sizeof m) == sizeof m) take(m);
    ::close(pipeFds[0]);

    const karvo::btree::VerifyReport report = VerifyIndexFile(path);
    ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE) << "the file no longer opens";
    if (inFlight) {
      // The call that was cut off may or may not have made its change.
      const int32_t record = BTFINDKEY(inFlight->Text().c_str());
      entries.erase(inFlight->Text());
      if (record != -1) entries[inFlight->Text()] = record;
    }
    EXPECT_EQ(rel::LostEntries(entries), 0);
    if (between) {
      EXPECT_TRUE(report.ok()) << report.findings.front();
      EXPECT_EQ(rel::ListEntries(kKeyLength), entries);
    } else {
      ++during;
      insideACall += inFlight.has_value();
      duringSound += report.ok();
    }
    BTCLOSEINDEX();
  }
  std::cout << Rounds() << " kills: " << Rounds() - during << " between calls, all sound; "
            << during << " during the work, " << insideACall << " of them inside a call, "
            << duringSound
            << " left a file that passes the verifier; no entry reported done was lost\n";
}

// A process that holds an index keeps every other process from opening or
// re-creating it; once it is killed, the file opens again.
TEST(Kill, AKilledHolderLetsTheIndexGo) {
  TempDir dir;
  const std::string path = dir.File("held.idx");
  ASSERT_EQ(BTCREATE(path.c_str(), 10, 0), KARVO_TRUE);
  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  ASSERT_EQ(BTADDKEY("kept", 7), KARVO_TRUE);
  BTCLOSEINDEX();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char held = BTOPENINDEX(path.c_str()) == KARVO_TRUE ? '1' : '0';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  char held = '0';
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, '1');
  EXPECT_EQ(BTOPENINDEX(path.c_str()), KARVO_FALSE);
  EXPECT_EQ(BTCREATE(path.c_str(), 10, 0), KARVO_FALSE);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);

  ASSERT_EQ(BTOPENINDEX(path.c_str()), KARVO_TRUE);
  EXPECT_EQ(BTFINDKEY("kept"), 7);
  BTCLOSEINDEX();
  EXPECT_TRUE(VerifyIndexFile(path).ok());
}

}  // namespace
