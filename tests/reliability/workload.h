// The workload the failed-I/O and crash-point tests run: additions in a
// scrambled order that split leaves and inner nodes up to a new root,
// deletions that borrow, merge and shrink the root, and additions again
// that take blocks from the free chain. Unique keys, so that every call's
// result is known in advance; the expected entries follow from the calls
// that returned TRUE.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "karvo.h"

namespace karvo::reliability {

struct Call {
  bool add = true;
  int key = 0;
  int32_t Record() const { return key * 10 + 1; }
  std::string Text() const {
    char text[8];
    std::snprintf(text, sizeof text, "k%03d", key);
    return text;
  }
  std::string Name() const { return (add ? "add " : "delete ") + Text(); }
};

inline std::vector<Call> Workload() {
  constexpr int kKeys = 40;
  std::vector<Call> calls;
  calls.reserve(size_t{2} * kKeys);  // room for every call below
  for (int i = 0; i < kKeys; ++i) calls.push_back({true, (i * 17) % kKeys});
  for (int i = 0; i < kKeys; i += 3) calls.push_back({false, (i * 7) % kKeys});
  for (int i = kKeys - 1; i >= kKeys / 2; i -= 2) calls.push_back({false, i});
  for (int i = 0; i < 6; ++i) calls.push_back({true, kKeys + i});
  return calls;
}

// Key and record of every entry expected in the index.
using Entries = std::map<std::string, int32_t>;

// The result a call must give on a sound index holding `entries`, which it
// updates when the call succeeds.
inline int32_t Expected(const Call& c, const Entries& entries) {
  const bool present = entries.count(c.Text()) != 0;
  return c.add != present ? KARVO_TRUE : KARVO_FALSE;
}

inline void ApplyCall(const Call& c, Entries& entries) {
  if (c.add)
    entries[c.Text()] = c.Record();
  else
    entries.erase(c.Text());
}

inline int32_t RunCall(const Call& c) {
  return c.add ? BTADDKEY(c.Text().c_str(), c.Record()) : BTDELETEKEY(c.Text().c_str(), c.Record());
}

// The entries of the open index in key order, by BTGETFIRSTKEY and
// BTGETNEXTINDEX; keys have their blank padding removed. Stops after
// `limit` entries, so that a damaged file cannot keep it going.
inline Entries ListEntries(int keyLength, size_t limit = 100000) {
  Entries out;
  std::vector<char> buffer(static_cast<size_t>(keyLength) + 1, 0);
  int32_t record = BTGETFIRSTKEY(buffer.data());
  while (buffer[0] != 0 && out.size() < limit) {
    std::string key(buffer.data(), static_cast<size_t>(keyLength));
    key.erase(key.find_last_not_of(' ') + 1);
    out[key] = record;
    std::fill(buffer.begin(), buffer.end(), 0);
    record = BTGETNEXTINDEX(buffer.data());
  }
  return out;
}

// Expected entries that the open index does not give back by BTFINDKEY.
inline int LostEntries(const Entries& expected) {
  int lost = 0;
  for (const auto& [key, record] : expected) lost += BTFINDKEY(key.c_str()) != record;
  return lost;
}

}  // namespace karvo::reliability
