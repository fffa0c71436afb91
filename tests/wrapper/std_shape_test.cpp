// The C++ wrapper used as a standard-library container, built as C++17: find
// giving an iterator, contains, count, insert, erase, reverse walks,
// structured bindings, iterators that are values, record numbers that do not
// narrow, and what each of them does once the Index is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "karvo.hpp"
#include "support/test_support.h"
#include "support/verify_file.h"

namespace {

static_assert(__cplusplus == 201703L, "this test keeps the wrapper usable from C++17");

using karvo::Entry;
using karvo::Index;
using karvo::testing::TempDir;

// Whether add / insert / remove / contains accept a record number of type R.
template <typename R, typename = void>
struct TakesRecord : std::false_type {};
template <typename R>
struct TakesRecord<
    R, std::void_t<decltype(std::declval<Index&>().add("k", std::declval<R>())),
                   decltype(std::declval<Index&>().insert("k", std::declval<R>())),
                   decltype(std::declval<Index&>().remove("k", std::declval<R>())),
                   decltype(std::declval<const Index&>().contains("k", std::declval<R>()))>>
    : std::true_type {};
// Whether add accepts the value of this expression: add(k, 1LL << 40).
template <typename R, typename = void>
struct AddTakes : std::false_type {};
template <typename R>
struct AddTakes<R, std::void_t<decltype(std::declval<Index&>().add("k", std::declval<R>()))>>
    : std::true_type {};

static_assert(TakesRecord<int32_t>::value && TakesRecord<int16_t>::value &&
              TakesRecord<uint16_t>::value && TakesRecord<int8_t>::value);
static_assert(!AddTakes<decltype(1LL << 40)>::value, "add(k, 1LL << 40) compiles");
static_assert(!TakesRecord<int64_t>::value && !TakesRecord<uint32_t>::value &&
              !TakesRecord<uint64_t>::value && !TakesRecord<double>::value &&
              !TakesRecord<bool>::value);

static_assert(std::is_same_v<std::iterator_traits<Index::iterator>::iterator_category,
                             std::forward_iterator_tag>);
static_assert(
    std::is_convertible_v<decltype(std::declval<const Index&>().find("k")), Index::iterator>,
    "find() is const and gives an iterator");

class StdShape : public ::testing::Test {
 protected:
  // Three-byte keys with repeats, added in this order: "b" 1, "a" 2, "b" 3,
  // "d" 4, "b" 5; in key order a/2 b/1 b/3 b/5 d/4.
  void SetUp() override {
    Index::create(file_, 3, false);
    ix_ = Index::open(file_);
    for (const auto& [key, record] : std::vector<std::pair<std::string, int32_t>>{
             {"b", 1}, {"a", 2}, {"b", 3}, {"d", 4}, {"b", 5}})
      ASSERT_TRUE(ix_.add(key, record));
  }
  void TearDown() override {
    ix_.close();
    for (const std::string& finding : karvo::testing::VerifierFindings(file_))
      ADD_FAILURE() << finding;
  }

  std::vector<Entry> Everything() const { return std::vector<Entry>(ix_.begin(), ix_.end()); }

  TempDir dir_;
  std::string file_ = dir_.File("s.idx");
  Index ix_;
};

const std::vector<Entry> kInOrder = {{"a  ", 2}, {"b  ", 1}, {"b  ", 3}, {"b  ", 5}, {"d  ", 4}};

TEST_F(StdShape, FindContainsAndCount) {
  const Index& ix = ix_;
  struct Case {
    const char* key;
    std::optional<Entry> first;
    std::size_t count;
  };
  const Case cases[] = {
      {"a", Entry{"a  ", 2}, 1}, {"b  ", Entry{"b  ", 1}, 3}, {"d", Entry{"d  ", 4}, 1},
      {"c", std::nullopt, 0},    {"", std::nullopt, 0},       {"zzz", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Index::iterator it = ix.find(c.key);
    EXPECT_EQ(it == ix.end(), !c.first.has_value());
    if (c.first) {
      EXPECT_EQ(*it, *c.first);
      // The found iterator walks on from there.
      const auto from = std::find(kInOrder.begin(), kInOrder.end(), *c.first);
      EXPECT_EQ(std::vector<Entry>(it, ix.end()), std::vector<Entry>(from, kInOrder.end()));
    }
    EXPECT_EQ(ix.contains(c.key), c.first.has_value());
    EXPECT_EQ(ix.count(c.key), c.count);
    auto [b, e] = ix.equal_range(c.key);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(b, e)), c.count);
    EXPECT_EQ(b == e, c.count == 0);
    // What find() used to answer as std::optional<int32_t> it still answers.
    const std::optional<int32_t> record =
        c.first ? std::optional<int32_t>(c.first->record) : std::nullopt;
    EXPECT_TRUE(ix.find(c.key) == record);
    EXPECT_EQ(ix.find(c.key).has_value(), record.has_value());
    EXPECT_EQ(static_cast<bool>(ix.find(c.key)), record.has_value());
    EXPECT_EQ(ix.find(c.key).value_or(-9), record.value_or(-9));
    if (record) {
      EXPECT_TRUE(ix.find(c.key) == *record);
      EXPECT_EQ(ix.find(c.key).value(), *record);
    } else {
      EXPECT_TRUE(ix.find(c.key) != 2);
      EXPECT_THROW(ix.find(c.key).value(), std::bad_optional_access);
    }
  }
  EXPECT_TRUE(ix.contains("b", 5));
  EXPECT_FALSE(ix.contains("b", 4));
}

// Iterators are values: a copy keeps its entry while the original moves on,
// and steps on from it by itself; iterators on the same entry compare equal.
TEST_F(StdShape, IteratorCopiesAreIndependent) {
  EXPECT_TRUE(ix_.begin() == ix_.begin());
  EXPECT_TRUE(ix_.find("b") == ix_.lower_bound("b"));
  EXPECT_TRUE(ix_.upper_bound("b") == ix_.find("d"));
  EXPECT_TRUE(ix_.upper_bound("d") == ix_.end());

  auto a = ix_.begin();
  auto b = a;
  ++a;
  ++a;
  EXPECT_EQ(*b, kInOrder[0]);
  EXPECT_EQ(*a, kInOrder[2]);
  const auto c = b++;  // the old position, then b moves on
  EXPECT_EQ(*c, kInOrder[0]);
  EXPECT_EQ(*b, kInOrder[1]);
  ++b;
  EXPECT_TRUE(a == b);
  // Each copy walks the rest by itself, interleaved.
  std::vector<Entry> fromA, fromC;
  for (auto x = a, y = c; x != ix_.end() || y != ix_.end();) {
    if (x != ix_.end()) fromA.push_back(*x++);
    if (y != ix_.end()) fromC.push_back(*y++);
  }
  EXPECT_EQ(fromA, std::vector<Entry>(kInOrder.begin() + 2, kInOrder.end()));
  EXPECT_EQ(fromC, kInOrder);

  // Algorithms that keep copies and pass over the range more than once.
  EXPECT_EQ(std::distance(ix_.begin(), ix_.end()), ix_.size());
  EXPECT_EQ(*std::max_element(ix_.begin(), ix_.end(),
                              [](const Entry& x, const Entry& y) { return x.record < y.record; }),
            (Entry{"b  ", 5}));
  EXPECT_EQ(*std::adjacent_find(ix_.begin(), ix_.end(),
                                [](const Entry& x, const Entry& y) { return x.key == y.key; }),
            (Entry{"b  ", 1}));
  EXPECT_EQ(*std::next(ix_.begin(), 3), kInOrder[3]);
  EXPECT_THROW(*ix_.end(), std::out_of_range);
  EXPECT_THROW((void)ix_.end()->record, std::out_of_range);
}

TEST_F(StdShape, ReverseWalks) {
  const std::vector<Entry> backwards(ix_.rbegin(), ix_.rend());
  EXPECT_EQ(backwards, std::vector<Entry>(kInOrder.rbegin(), kInOrder.rend()));
  std::vector<Entry> ranged;
  for (const Entry& e : ix_.backward()) ranged.push_back(e);
  EXPECT_EQ(ranged, backwards);
  auto r = ix_.rbegin();
  const auto copy = r;
  ++r;
  EXPECT_EQ(*copy, kInOrder.back());
  EXPECT_EQ(*std::next(copy), *r);
}

TEST_F(StdShape, InsertGivesTheEntryAndWhetherItWasAdded) {
  auto [it, added] = ix_.insert("c", 7);
  EXPECT_TRUE(added);
  EXPECT_EQ(*it, (Entry{"c  ", 7}));
  EXPECT_EQ(*++it, (Entry{"d  ", 4}));
  const auto again = ix_.insert(Entry{"b  ", 9});
  EXPECT_TRUE(again.second);
  EXPECT_EQ(*again.first, (Entry{"b  ", 9}));
  EXPECT_EQ(*std::next(again.first), (Entry{"c  ", 7})) << "a new entry goes after its equals";

  const std::string unique = dir_.File("u.idx");
  Index::create(unique, 3, true);
  Index u = Index::open(unique);
  ASSERT_TRUE(u.insert("k", 1).second);
  const auto refused = u.insert("k", 2);
  EXPECT_FALSE(refused.second);
  EXPECT_EQ(*refused.first, (Entry{"k  ", 1})) << "the entry that holds the key";
  EXPECT_EQ(u.size(), 1);
  u.close();
  EXPECT_TRUE(karvo::testing::VerifierFindings(unique).empty());
}

// erase(iterator) inside a walk, the standard loop: every entry chosen goes,
// the others are met once each, in order.
TEST_F(StdShape, EraseInsideAWalk) {
  for (int32_t r = 10; r < 300; ++r)
    ASSERT_TRUE(ix_.add(std::string(1, static_cast<char>('e' + r % 7)), r));
  std::vector<Entry> expected = Everything();
  std::vector<Entry> kept;
  const auto chosen = [](const Entry& e) { return e.record % 3 == 0; };
  for (auto it = ix_.begin(); it != ix_.end();) {
    if (chosen(*it)) {
      it = ix_.erase(it);
    } else {
      kept.push_back(*it);
      ++it;
    }
  }
  expected.erase(std::remove_if(expected.begin(), expected.end(), chosen), expected.end());
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(Everything(), expected);
  EXPECT_EQ(ix_.size(), static_cast<int64_t>(expected.size()));

  // Backwards too, and the last one gives end().
  for (auto it = ix_.rbegin(); it != ix_.rend();) it = ix_.erase(it);
  EXPECT_TRUE(ix_.empty());
  EXPECT_THROW(ix_.erase(ix_.end()), std::invalid_argument);
}

// Among identical key/record pairs, erase() removes the one the iterator is
// on, not the first: k/1, k/2, k/1 with the iterator on the last leaves
// k/1, k/2.
TEST_F(StdShape, EraseRemovesTheVeryEntryItIsOn) {
  for (const int32_t r : {1, 2, 1}) ASSERT_TRUE(ix_.add("k", r));
  auto it = ix_.lower_bound("k");
  std::advance(it, 2);
  ASSERT_EQ(*it, (Entry{"k  ", 1}));
  EXPECT_TRUE(ix_.erase(it) == ix_.end());
  std::vector<Entry> left;
  for (const Entry& e : ix_.equal_range("k")) left.push_back(e);
  EXPECT_EQ(left, (std::vector<Entry>{{"k  ", 1}, {"k  ", 2}}));
}

TEST_F(StdShape, IteratorWhoseEntryWasRemovedGoesOnFromItsKey) {
  auto onB3 = std::next(ix_.begin(), 2);
  ASSERT_EQ(*onB3, (Entry{"b  ", 3}));
  auto copy = onB3;
  ++onB3;  // moves the cursor the two share: `copy` must find its entry again
  ASSERT_TRUE(ix_.remove("b", 3));
  ++copy;  // its entry is gone: it goes on from the first entry with its key
  EXPECT_EQ(*copy, (Entry{"b  ", 1}));
  ASSERT_TRUE(ix_.remove("b", 1));
  ASSERT_TRUE(ix_.remove("b", 5));
  ++copy;
  EXPECT_EQ(*copy, (Entry{"d  ", 4}));
}

TEST_F(StdShape, BatchesOfACursor) {
  karvo::Cursor c = ix_.cursor();
  std::vector<Entry> met;
  for (std::vector<Entry> b = c.next_batch(2); !b.empty(); b = c.next_batch(2))
    met.insert(met.end(), b.begin(), b.end());
  EXPECT_EQ(met, kInOrder);
  EXPECT_EQ(c.entry(), std::nullopt);
  EXPECT_EQ(c.previous_batch(3), (std::vector<Entry>{kInOrder[4], kInOrder[3], kInOrder[2]}));
  EXPECT_EQ(c.entry(), kInOrder[2]);
  EXPECT_EQ(c.next(), kInOrder[3]);
  EXPECT_TRUE(c.next_batch(0).empty());
}

// Everything an Index offers throws once it is closed, iterators and found
// results included, whether they step their own cursor or need a new one.
TEST_F(StdShape, AClosedIndexThrows) {
  auto walking = ix_.begin();
  auto copied = walking;
  ++walking;  // `copied` now needs a cursor of its own to step
  auto found = ix_.find("b");
  karvo::Cursor cursor = ix_.cursor();
  ix_.close();
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"a walking iterator", [&] { ++walking; }},
      {"a copy left behind", [&] { ++copied; }},
      {"a found iterator", [&] { ++found; }},
      {"a cursor's batch", [&] { cursor.next_batch(4); }},
      {"find", [&] { ix_.find("b"); }},
      {"contains", [&] { ix_.contains("b"); }},
      {"count", [&] { ix_.count("b"); }},
      {"insert", [&] { ix_.insert("b", 1); }},
      {"erase", [&] { ix_.erase(copied); }},
      {"rbegin", [&] { ix_.rbegin(); }},
      {"equal_range", [&] { ix_.equal_range("b"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const karvo::Error& e) {
      EXPECT_EQ(e.status(), KARVO_ERR_BAD_HANDLE) << e.what();
    }
  }
  // The entries they were on are still theirs to read.
  EXPECT_EQ(*copied, kInOrder[0]);
  EXPECT_EQ(found->record, 1);
}

}  // namespace
