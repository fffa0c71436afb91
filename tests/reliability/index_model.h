// An in-memory model of one index: its entries in key order, equal keys in
// the order they were added, and the current position kept as the set of
// places it may stand on (exact after a search or a move, any entry after a
// change, since an insertion or deletion leaves the position wherever its
// work ended). Tests and fuzz targets drive the exports and this model side
// by side; every result the exports give must be one the model allows.
// Header-only, so that fuzz targets can use it without the test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/entry_order.h"

namespace karvo::reliability {

inline constexpr int32_t kTrue = -1;
inline constexpr int32_t kFalse = 0;

// The byte a positioning export's key buffer is filled with before the
// call, to see which bytes the call wrote.
inline constexpr char kSentinel = static_cast<char>(0xA5);

// Caller text as the library stores it: up to its first zero byte, then cut
// to keyLength or padded with blanks.
// FitKey into `out`, whose memory is kept.
inline void FitKeyInto(std::string& out, std::string_view text, int keyLength) {
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  out.assign(static_cast<size_t>(keyLength), ' ');
  text.copy(out.data(), out.size());
}

inline std::string FitKey(std::string_view text, int keyLength) {
  std::string key;
  FitKeyInto(key, text, keyLength);
  return key;
}

// Text for messages: printable bytes as they are, others as \xNN.
inline std::string Printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

struct Entry {
  std::string key;  // fitted, keyLength bytes
  int32_t record = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// What a positioning export gave: its result and the whole key buffer
// (max(keyLength, 1) bytes, filled with kSentinel before the call).
struct Landing {
  int32_t result = -1;
  std::string buffer;
  friend bool operator==(const Landing&, const Landing&) = default;
};

// True when the n bytes at p all hold kSentinel.
inline bool AllSentinel(const char* p, size_t n) {
  static const std::string filled(4096, kSentinel);
  for (size_t part = 0; n > 0; p += part, n -= part) {
    part = std::min(n, filled.size());
    if (std::memcmp(p, filled.data(), part) != 0) return false;
  }
  return true;
}

// A key buffer as a miss leaves it: one zero byte, the rest as it was
// (max(keyLength, 1) bytes).
inline bool IsMissBuffer(const std::string& buffer, int keyLength) {
  return buffer.size() == static_cast<size_t>(std::max(keyLength, 1)) && buffer[0] == '\0' &&
         AllSentinel(buffer.data() + 1, buffer.size() - 1);
}

// The landing of a miss: -1 and the buffer of a miss.
inline bool IsMiss(const Landing& l, int keyLength) {
  return l.result == -1 && IsMissBuffer(l.buffer, keyLength);
}

inline std::string Describe(const Landing& l) {
  return "{" + std::to_string(l.result) + ", \"" + Printable(l.buffer) + "\"}";
}

class IndexModel {
 public:
  IndexModel(int keyLength, bool uniqueKeys, std::vector<Entry> entries = {})
      : keyLength_(keyLength), unique_(uniqueKeys), entries_(std::move(entries)) {
    // Room for the entries of a short script without growing.
    entries_.reserve(entries_.size() + 32);
    position_.reserve(entries_.capacity() + 1);
    position_.push_back(kNone);
  }

  int keyLength() const { return keyLength_; }
  bool uniqueKeys() const { return unique_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // ---- changes: each returns the status the export must return ----------
  int32_t Add(std::string_view text, int32_t record) {
    std::string key = FitKey(text, keyLength_);
    if (unique_ && Contains(key)) {
      SetPositionUnknown();
      return kFalse;
    }
    const size_t at = UpperBound(key);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    Entry{std::move(key), record});
    // Unknown among the entries as they are now, the new one included.
    SetPositionUnknown();
    return kTrue;
  }

  int32_t Delete(std::string_view text, int32_t record) {
    const std::string& key = Fitted(text);
    for (size_t i = LowerBound(key); i < entries_.size() && entries_[i].key == key; ++i) {
      if (entries_[i].record == record) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        SetPositionUnknown();
        return kTrue;
      }
    }
    SetPositionUnknown();
    return kFalse;
  }

  // ---- searches and moves --------------------------------------------------
  // BTFINDKEY: the record of the first entry with the key, or -1; the
  // position goes to that entry, or to the first greater one, or none.
  int32_t Find(std::string_view text) {
    const std::string& key = Fitted(text);
    const size_t at = LowerBound(key);
    SetPosition(at < entries_.size() ? static_cast<int>(at) : kNone);
    return at < entries_.size() && entries_[at].key == key ? entries_[at].record : -1;
  }

  // The positioning exports: "" when `seen` is a landing the model allows
  // (the position then narrows to the places that give it), else what was
  // expected.
  std::string First(const Landing& seen) { return LandOn(Size() > 0 ? 0 : kNone, seen); }
  std::string Last(const Landing& seen) { return LandOn(Size() - 1, seen); }
  std::string Next(const Landing& seen) {
    candidates_.clear();
    for (const int at : position_)
      candidates_.push_back(at == kNone ? (Size() > 0 ? 0 : kNone)
                                        : (at + 1 < Size() ? at + 1 : kNone));
    return Land(candidates_, seen);
  }
  std::string Previous(const Landing& seen) {
    candidates_.clear();
    for (const int at : position_) candidates_.push_back(at == kNone ? Size() - 1 : at - 1);
    return Land(candidates_, seen);
  }
  std::string NextKey(std::string_view text, const Landing& seen) {
    const size_t at = UpperBound(Fitted(text));
    return LandOn(at < entries_.size() ? static_cast<int>(at) : kNone, seen);
  }
  std::string PreviousKey(std::string_view text, const Landing& seen) {
    return LandOn(static_cast<int>(LowerBound(Fitted(text))) - 1, seen);
  }

  // What a positioning export gives while no index is open: -1 and one zero
  // byte; the position stays.
  Landing Closed() const { return Miss(); }

  // Opening another file, or a file created anew, leaves no position.
  void ClearPosition() { position_.assign(1, kNone); }
  // A position nothing can be said about: after an insertion or a deletion.
  void SetPositionUnknown() {
    position_.clear();
    position_.push_back(kNone);
    for (int i = 0; i < Size(); ++i) position_.push_back(i);
  }

 private:
  static constexpr int kNone = -1;

  int Size() const { return static_cast<int>(entries_.size()); }
  size_t LowerBound(const std::string& key) const {
    return karvo::testing::LowerBound(entries_, key);
  }
  size_t UpperBound(const std::string& key) const {
    return karvo::testing::UpperBound(entries_, key);
  }
  bool Contains(const std::string& key) const { return karvo::testing::HoldsKey(entries_, key); }

  void SetPosition(int at) { position_.assign(1, at); }

  // Caller text fitted as FitKey() does it, in a buffer kept for lookups.
  const std::string& Fitted(std::string_view text) {
    FitKeyInto(fitted_, text, keyLength_);
    return fitted_;
  }

  Landing Miss() const {
    std::string buffer(static_cast<size_t>(std::max(keyLength_, 1)), kSentinel);
    buffer[0] = '\0';
    return {-1, buffer};
  }
  Landing On(int at) const {
    if (at == kNone) return Miss();
    const Entry& e = entries_[static_cast<size_t>(at)];
    // Key length 0: a found entry writes nothing.
    return {e.record, keyLength_ == 0 ? std::string(1, kSentinel) : e.key};
  }

  // On(at) == seen, without building On(at): after a change every entry is
  // a candidate.
  bool Gives(int at, const Landing& seen) const {
    if (at == kNone) return IsMiss(seen, keyLength_);
    const Entry& e = entries_[static_cast<size_t>(at)];
    if (seen.result != e.record) return false;
    return keyLength_ == 0 ? seen.buffer.size() == 1 && seen.buffer[0] == kSentinel
                           : seen.buffer == e.key;
  }

  // Land() with one candidate.
  std::string LandOn(int at, const Landing& seen) {
    if (Gives(at, seen)) {
      position_.assign(1, at);
      return "";
    }
    candidates_.assign(1, at);
    return Land(candidates_, seen);
  }

  std::string Land(const std::vector<int>& candidates, const Landing& seen) {
    std::vector<int>& kept = kept_;
    kept.clear();
    for (const int at : candidates) {
      if (Gives(at, seen) && std::find(kept.begin(), kept.end(), at) == kept.end())
        kept.push_back(at);
    }
    if (!kept.empty()) {
      position_.swap(kept);
      return "";
    }
    std::string expected;
    for (size_t i = 0; i < candidates.size() && i < 4; ++i)
      expected += (i > 0 ? " or " : "") + Describe(On(candidates[i]));
    if (candidates.size() > 4)
      expected += " or one of " + std::to_string(candidates.size() - 4) + " more";
    return "gave " + Describe(seen) + ", expected " + expected;
  }

  int keyLength_;
  bool unique_;
  std::vector<Entry> entries_;
  std::vector<int> position_;  // kNone: no entry
  // Memory kept from call to call.
  std::vector<int> candidates_;
  std::vector<int> kept_;
  std::string fitted_;
};

}  // namespace karvo::reliability
