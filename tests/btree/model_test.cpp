// Seeded random sequences of exports compared call by call with an
// in-memory model: an ordered list of (key, record) that keeps equal keys
// in the order added, and the position the exports should have left.
//
// KARVO_SEED=<n> runs other sequences than the default seed's;
// KARVO_MODEL_STEPS=<n> sets the calls per sequence (a longer soak). A
// failure names the seed, the sequence and the step, so that it can be
// replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "karvo.h"
#include "support/entry_order.h"
#include "support/index_fixture.h"

namespace {

using karvo::testing::Fit;
using karvo::testing::HeaderOf;
using karvo::testing::engine::Landing;
using karvo::testing::engine::Nowhere;
using karvo::testing::engine::ScratchIndex;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct Entry {
  std::string key;  // fitted
  int32_t record;
};

// The index as it should be.
class Model {
 public:
  Model(int keyLength, bool unique) : keyLength_(keyLength), unique_(unique) {}

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  size_t LowerBound(const std::string& key) const {
    return karvo::testing::LowerBound(entries_, key);
  }
  size_t UpperBound(const std::string& key) const {
    return karvo::testing::UpperBound(entries_, key);
  }
  bool Holds(const std::string& key) const { return karvo::testing::HoldsKey(entries_, key); }

  bool Add(const std::string& key, int32_t record) {
    if (unique_ && Holds(key)) return false;
    entries_.insert(entries_.begin() + static_cast<long>(UpperBound(key)), {key, record});
    return true;
  }

  // The first entry with the key and the record; nullopt when there is none.
  std::optional<size_t> Find(const std::string& key, int32_t record) const {
    for (size_t at = LowerBound(key); at < entries_.size() && entries_[at].key == key; ++at) {
      if (entries_[at].record == record) return at;
    }
    return std::nullopt;
  }
  void Erase(size_t at) { entries_.erase(entries_.begin() + static_cast<long>(at)); }

  Landing At(std::optional<size_t> at) const {
    if (!at || *at >= entries_.size()) return Nowhere();
    return {entries_[*at].record, entries_[*at].key, false};
  }
  std::optional<size_t> IndexOf(const Landing& landing) const {
    for (size_t at = LowerBound(landing.written);
         at < entries_.size() && entries_[at].key == landing.written; ++at) {
      if (entries_[at].record == landing.result) return at;
    }
    return std::nullopt;
  }
  int keyLength() const { return keyLength_; }

 private:
  int keyLength_;
  bool unique_;
  std::vector<Entry> entries_;
};

// What the model knows about the current position.
struct Position {
  enum Kind {
    kKnown,       // `at` is the entry (nullopt: no position)
    kAfterAdd,    // somewhere consistent: the next move lands on a neighbour
    kUnreliable,  // after a deletion: moves may only report entries of the index
  } kind = kKnown;
  std::optional<size_t> at;
};

struct Config {
  int16_t keyLength;
  bool unique;
};
void PrintTo(const Config& c, std::ostream* out) {
  *out << "key length " << c.keyLength << (c.unique ? ", unique" : ", duplicates");
}

class Sequence {
 public:
  Sequence(const Config& config, uint64_t seed)
      : config_(config),
        random_(seed),
        index_(config.keyLength, config.unique),
        model_(config.keyLength, config.unique) {}

  void Run(uint64_t steps) {
    for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
      // Build up, delete most, build again, delete nearly everything.
      const double phase = static_cast<double>(step_) / static_cast<double>(steps);
      const Phase now = phase < 0.3    ? kBuild
                        : phase < 0.55 ? kDelete
                        : phase < 0.8  ? kBuild
                                       : kClear;
      SCOPED_TRACE(::testing::Message() << "step " << step_);
      OneStep(now);
      if (step_ % 500 == 499) CheckWholeIndex();
    }
    if (::testing::Test::HasFailure()) return;
    SCOPED_TRACE("at the end");
    CheckWholeIndex();
    Reopen();
  }

 private:
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  // Key text from a small alphabet, so that equal keys and splits are
  // frequent; sometimes with trailing blanks or longer than the key length,
  // which fitting must treat as the same key.
  std::string KeyText() {
    const int kl = config_.keyLength;
    std::string alphabet;
    size_t longest;
    if (kl <= 1) {
      alphabet = std::string(" Aa\xe9", 4);
      longest = 2;
    } else if (kl <= 3) {
      alphabet = "AB C";
      longest = 4;
    } else if (kl <= 10) {
      alphabet = config_.unique ? "ABCD" : "AB";
      longest = 6;
    } else {
      alphabet = "ABC";
      longest = config_.unique ? 5 : 3;
    }
    std::string text;
    const size_t length = Pick(static_cast<uint32_t>(longest) + 1);
    for (size_t k = 0; k < length; ++k)
      text += alphabet[Pick(static_cast<uint32_t>(alphabet.size()))];
    if (Chance(0.1)) text += std::string(1 + Pick(3), ' ');
    if (kl > 3 && Chance(0.1)) {
      // Longer than the key length: only its first keyLength bytes count.
      text.resize(static_cast<size_t>(kl), 'Q');
      text += alphabet.substr(0, Pick(3));
    }
    return text;
  }

  enum Phase { kBuild, kDelete, kClear };

  void OneStep(Phase phase) {
    // Percent of adds and deletes; the rest are reads and reopens.
    static constexpr uint32_t kAdds[] = {55, 5, 2};
    static constexpr uint32_t kDeletes[] = {8, 75, 85};
    const uint32_t roll = Pick(100);
    const uint32_t adds = kAdds[phase];
    const uint32_t deletes = kDeletes[phase];
    if (roll < adds) return Add();
    if (roll < adds + deletes) return Delete();
    const uint32_t rest = (roll - adds - deletes) * 37 / (100 - adds - deletes);  // 0 to 36
    if (rest < 8) return Find();
    if (rest < 12) return End(Chance(0.5));
    if (rest < 20) return KeyMove(Chance(0.5));
    if (rest < 35) return IndexMoves(1 + Pick(4));
    return Reopen();
  }

  // The position on entry `at`; past the last entry there is none.
  Position Known(size_t at) const {
    return {Position::kKnown, at < model_.size() ? std::optional<size_t>(at) : std::nullopt};
  }

  void Add() {
    const std::string text = KeyText();
    const std::string key = Fit(text, config_.keyLength);
    const int32_t record = nextRecord_++;
    SCOPED_TRACE(::testing::Message() << "add \"" << text << "\" " << record);
    const bool added = model_.Add(key, record);
    ASSERT_EQ(BTADDKEY(text.c_str(), record), added ? KARVO_TRUE : KARVO_FALSE);
    // A refused key leaves the position on the first entry with it.
    position_ = added ? Position{Position::kAfterAdd, {}} : Known(model_.LowerBound(key));
  }

  void Delete() {
    std::string text;
    int32_t record;
    if (model_.size() > 0 && Chance(0.8)) {
      const Entry& e = model_.entries()[Pick(static_cast<uint32_t>(model_.size()))];
      text = e.key;
      while (!text.empty() && text.back() == ' ' && Chance(0.5)) text.pop_back();
      record = e.record;
    } else {
      text = KeyText();
      record = static_cast<int32_t>(Pick(static_cast<uint32_t>(nextRecord_ + 10)));
    }
    const std::string key = Fit(text, config_.keyLength);
    SCOPED_TRACE(::testing::Message() << "delete \"" << text << "\" " << record);
    const std::optional<size_t> at = model_.Find(key, record);
    ASSERT_EQ(BTDELETEKEY(text.c_str(), record), at ? KARVO_TRUE : KARVO_FALSE);
    if (at) {
      model_.Erase(*at);
      position_ = {Position::kUnreliable, {}};
      // Moves right after a deletion, which may have shrunk the root.
      if (Chance(0.3)) IndexMoves(1 + Pick(5));
    } else {
      // A failed search ends on the first greater key; a failed walk over
      // the entries with the key ends after the last of them.
      position_ = Known(model_.UpperBound(key));
    }
  }

  void Find() {
    const std::string text = KeyText();
    const std::string key = Fit(text, config_.keyLength);
    SCOPED_TRACE(::testing::Message() << "find \"" << text << "\"");
    const size_t at = model_.LowerBound(key);
    const bool hit = model_.Holds(key);
    ASSERT_EQ(BTFINDKEY(text.c_str()), hit ? model_.entries()[at].record : -1);
    position_ = Known(at);
  }

  void End(bool first) {
    SCOPED_TRACE(first ? "first" : "last");
    const Landing got = first ? index_.First() : index_.Last();
    const std::optional<size_t> at =
        model_.size() == 0 ? std::nullopt : std::optional<size_t>(first ? 0 : model_.size() - 1);
    ASSERT_EQ(got, model_.At(at));
    position_ = {Position::kKnown, at};
  }

  void KeyMove(bool next) {
    const std::string text = KeyText();
    const std::string key = Fit(text, config_.keyLength);
    SCOPED_TRACE(::testing::Message()
                 << (next ? "next key \"" : "previous key \"") << text << "\"");
    std::optional<size_t> at;
    if (next) {
      at = model_.UpperBound(key);
    } else if (const size_t lower = model_.LowerBound(key); lower > 0) {
      at = lower - 1;
    }
    const Landing got = next ? index_.NextKey(text) : index_.PreviousKey(text);
    ASSERT_EQ(got, model_.At(at));
    position_ = {Position::kKnown, at && *at < model_.size() ? at : std::nullopt};
  }

  void IndexMoves(uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
      const bool next = Chance(0.5);
      SCOPED_TRACE(next ? "next index" : "previous index");
      const Landing got = next ? index_.Next() : index_.Previous();
      if (position_.kind == Position::kKnown) {
        const std::optional<size_t> at = Step(position_.at, next);
        ASSERT_EQ(got, model_.At(at));
        position_.at = at;
        continue;
      }
      if (got == Nowhere()) {
        position_ = {Position::kKnown, std::nullopt};  // an end was passed
        continue;
      }
      const std::optional<size_t> at = model_.IndexOf(got);
      ASSERT_TRUE(at.has_value()) << ::testing::PrintToString(got) << " is not in the index";
      if (position_.kind == Position::kAfterAdd) position_ = {Position::kKnown, at};
    }
  }

  std::optional<size_t> Step(std::optional<size_t> at, bool next) const {
    const size_t n = model_.size();
    if (n == 0) return std::nullopt;
    if (!at) return next ? 0 : n - 1;
    if (next) return *at + 1 < n ? std::optional<size_t>(*at + 1) : std::nullopt;
    return *at > 0 ? std::optional<size_t>(*at - 1) : std::nullopt;
  }

  // Closing and opening the same file keeps the position; the closed file
  // must be a sound index holding what the model holds.
  void Reopen() {
    SCOPED_TRACE("close and reopen");
    index_.Close();
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(index_.path());
    const bool built = std::none_of(
        report.findings.begin(), report.findings.end(),
        [](const std::string& f) { return f.find("verifier not built yet") != std::string::npos; });
    if (built) {
      std::string findings;
      for (const std::string& f : report.findings) findings += f + "\n";
      EXPECT_TRUE(report.ok()) << findings;
    }
    EXPECT_EQ(HeaderOf(index_.path()).keyCount, static_cast<int32_t>(model_.size()));
    index_.Open();
  }

  // Every entry, both ways, then the position is on the first entry.
  void CheckWholeIndex() {
    std::vector<Landing> expected;
    for (size_t at = 0; at < model_.size(); ++at) expected.push_back(model_.At(at));
    EXPECT_EQ(index_.Walk(), expected) << "forward walk";
    std::vector<Landing> backward;
    for (Landing l = index_.Last(); l != Nowhere() && backward.size() <= expected.size();
         l = index_.Previous()) {
      backward.push_back(l);
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, expected) << "backward walk";
    position_ = {Position::kKnown, std::nullopt};
  }

  Config config_;
  std::mt19937_64 random_;
  ScratchIndex index_;
  Model model_;
  Position position_;
  uint64_t step_ = 0;
  // Distinct record numbers identify entries; they start below zero so that
  // 0 and -1 are among them.
  int32_t nextRecord_ = -3;
};

class ModelTest : public ::testing::TestWithParam<Config> {};

TEST_P(ModelTest, ExportsAgreeWithTheModel) {
  const Config config = GetParam();
  const uint64_t base = EnvNumber("KARVO_SEED", 20250101);
  const uint64_t steps = EnvNumber("KARVO_MODEL_STEPS", 2500);
  const uint64_t seed =
      base * 1000003u + static_cast<uint64_t>(config.keyLength) * 2 + config.unique;
  SCOPED_TRACE(::testing::Message()
               << "KARVO_SEED=" << base << " (" << ::testing::PrintToString(config) << ")");
  Sequence(config, seed).Run(steps);
}

std::vector<Config> Configs() {
  std::vector<Config> configs;
  for (const int16_t keyLength : std::initializer_list<int16_t>{0, 1, 3, 10, 200, 247, 501}) {
    for (const bool unique : {false, true}) configs.push_back({keyLength, unique});
  }
  return configs;
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, ModelTest, ::testing::ValuesIn(Configs()),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           return "KeyLength" + std::to_string(info.param.keyLength) +
                                  (info.param.unique ? "Unique" : "Duplicates");
                         });

}  // namespace
