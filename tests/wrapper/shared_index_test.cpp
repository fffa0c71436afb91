// karvo::Index opened with OpenOptions::shared: another Index (its own
// handle and locks, as another process's) changes the file between this
// one's calls; a ReadTransaction keeps one state until its scope ends; the
// errors of a wait say how long it waited.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "karvo.hpp"
#include "support/test_support.h"

namespace {

using karvo::Entry;
using karvo::Index;
using karvo::OpenOptions;
using karvo::testing::TempDir;

OpenOptions Shared(int waitMs = 0, bool readOnly = false) {
  OpenOptions o;
  o.shared = true;
  o.wait_ms = waitMs;
  o.read_only = readOnly;
  return o;
}

// The error a call throws, or nothing.
std::optional<karvo::Error> Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const karvo::Error& e) {
    return e;
  }
  return std::nullopt;
}

std::vector<Entry> Everything(const Index& ix) { return std::vector<Entry>(ix.begin(), ix.end()); }

TEST(SharedIndex, AReaderSeesTheWritersChangesBetweenItsCalls) {
  TempDir dir;
  const std::string path = dir.File("shared.idx");
  Index::create(path, 4);
  Index writer = Index::open(path, Shared());
  Index reader = Index::open(path, Shared(0, true));
  EXPECT_TRUE(reader.shared());
  struct Step {
    std::function<void()> change;
    std::optional<int32_t> a, b;
    int64_t size;
  };
  const std::vector<Step> steps = {
      {[&] { writer.add("a", 1); }, 1, std::nullopt, 1},
      {[&] { writer.add("b", 2); }, 1, 2, 2},
      {[&] { writer.remove("a", 1); }, std::nullopt, 2, 1},
      {[&] {
         karvo::Transaction t = writer.transaction();
         writer.add("a", 3);
         writer.remove("b", 2);
         t.commit();
       },
       3, std::nullopt, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    steps[i].change();
    EXPECT_EQ(reader.find("a"), steps[i].a);
    EXPECT_EQ(reader.find("b"), steps[i].b);
    EXPECT_EQ(reader.size(), steps[i].size);
  }
}

TEST(SharedIndex, AReadTransactionKeepsOneStateUntilItsScopeEnds) {
  TempDir dir;
  const std::string path = dir.File("shared.idx");
  Index::create(path, 4);
  Index writer = Index::open(path, Shared(50));
  Index reader = Index::open(path, Shared(2000));
  writer.add("a", 1);
  {
    karvo::ReadTransaction view = reader.read_transaction();
    EXPECT_TRUE(view.active());
    const std::vector<Entry> before = Everything(reader);
    // The writer's commit waits for the view's end, then gives up, saying
    // how long it waited.
    const std::optional<karvo::Error> locked = Thrown([&] { writer.add("b", 2); });
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(locked->status(), KARVO_ERR_LOCKED);
    EXPECT_NE(locked->detail().find("waited"), std::string::npos) << locked->what();
    EXPECT_NE(std::string(locked->what()).find("(" + locked->detail() + ")"), std::string::npos);
    // A change inside it is refused; it goes on.
    const std::optional<karvo::Error> refused = Thrown([&] { reader.add("c", 3); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status(), KARVO_ERR_READ_TRANSACTION);
    EXPECT_EQ(Everything(reader), before);
    // Another transaction on the same Index meanwhile is refused.
    EXPECT_EQ(Thrown([&] { karvo::Transaction t = reader.transaction(); })->status(),
              KARVO_ERR_IN_TRANSACTION);
  }
  writer.add("b", 2);
  EXPECT_EQ(reader.find("b"), 2);

  // A moved one holds the view on; end() ends it, once.
  karvo::ReadTransaction first = reader.read_transaction();
  karvo::ReadTransaction moved = std::move(first);
  EXPECT_FALSE(first.active());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_EQ(Thrown([&] { writer.add("c", 3); })->status(), KARVO_ERR_LOCKED);
  first = std::move(moved);
  ASSERT_TRUE(first.active());
  first.end();
  EXPECT_EQ(Thrown([&] { first.end(); })->status(), KARVO_ERR_NO_TRANSACTION);
  writer.add("c", 3);
  EXPECT_EQ(reader.find("c"), 3);
}

TEST(SharedIndex, AnOpenRefusedForALockSaysHowLongItWaited) {
  TempDir dir;
  const std::string path = dir.File("held.idx");
  Index::create(path, 4);
  Index alone = Index::open(path);  // an open of the older kind holds it alone
  struct Case {
    int waitMs;
    std::string detail;  // how it begins
  };
  for (const Case& c : {Case{0, "did not wait: wait_ms waits for it"}, Case{30, "waited "}}) {
    SCOPED_TRACE(c.waitMs);
    const std::optional<karvo::Error> e = Thrown([&] { Index::open(path, Shared(c.waitMs)); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->status(), KARVO_ERR_LOCKED);
    EXPECT_EQ(e->detail().rfind(c.detail, 0), 0u) << e->detail();
    const std::string what = e->what();
    const std::string ending = "(" + e->detail() + ")";
    ASSERT_GE(what.size(), ending.size());
    EXPECT_EQ(what.substr(what.size() - ending.size()), ending);
    // Waited for at least as long as asked.
    if (c.waitMs > 0) {
      EXPECT_GE(std::stoi(e->detail().substr(7)), c.waitMs) << e->detail();
    }
  }
}

}  // namespace
