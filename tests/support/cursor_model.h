// A model of an index with cursors, for the tests and the handle fuzz target
// to compare the library with: entries in key order, equal keys in the order
// they were added, and cursors that stand on an entry or in the gap a deleted
// entry left. A gap is kept as a ghost of the deleted entry, which takes its
// key's place in the order until no cursor stands on it, so that an entry
// added there falls before or after it exactly as by key and age.
// Header-only, so that fuzz targets can use it without the test framework.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/entry_order.h"

namespace karvo::testing {

class CursorModel {
 public:
  struct Item {
    std::string key;
    int32_t record = 0;
    bool ghost = false;
    uint64_t id = 0;
  };
  using Entry = std::pair<std::string, int32_t>;

  // A new cursor, off the index; its number.
  size_t OpenCursor() {
    cursors_.push_back(kOff);
    return cursors_.size() - 1;
  }

  void Add(const std::string& key, int32_t record) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(UpperBound(items_, key)),
                  Item{key, record, false, ++lastId_});
  }

  // Deletes the first entry with key and record; false when there is none.
  bool Delete(const std::string& key, int32_t record) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (!items_[i].ghost && items_[i].key == key && items_[i].record == record) {
        Remove(i);
        return true;
      }
    }
    return false;
  }

  // Deletes the entry cursor c is on; false when it is not on one.
  bool DeleteAt(size_t c) {
    const std::optional<size_t> at = IndexOf(cursors_[c]);
    if (!at || items_[*at].ghost) return false;
    Remove(*at);
    return true;
  }

  enum class Move { kFirst, kLast, kNext, kPrevious };

  // The entry the move lands on, or nothing (the cursor is then off).
  std::optional<Entry> MoveCursor(size_t c, Move move) {
    const std::optional<size_t> at = IndexOf(cursors_[c]);
    std::optional<size_t> to;
    const bool forward = move == Move::kFirst || move == Move::kNext;
    const bool fromEnd = move == Move::kFirst || move == Move::kLast || !at;
    if (forward) {
      for (size_t i = fromEnd ? 0 : *at + 1; i < items_.size() && !to; ++i)
        if (!items_[i].ghost) to = i;
    } else {
      for (size_t i = fromEnd ? items_.size() : *at; i-- > 0 && !to;)
        if (!items_[i].ghost) to = i;
    }
    cursors_[c] = to ? items_[*to].id : kOff;
    std::optional<Entry> landed;
    if (to) landed = Entry{items_[*to].key, items_[*to].record};
    DropGhosts();
    return landed;
  }

  // The entry cursor c is on, or nothing when it is off or in a gap.
  std::optional<Entry> EntryAt(size_t c) const {
    const std::optional<size_t> at = IndexOf(cursors_[c]);
    if (!at || items_[*at].ghost) return std::nullopt;
    return Entry{items_[*at].key, items_[*at].record};
  }

  // Every entry in order.
  std::vector<Entry> Entries() const {
    std::vector<Entry> out;
    for (const Item& item : items_)
      if (!item.ghost) out.emplace_back(item.key, item.record);
    return out;
  }

  // The entry `steps` entries from cursor c's place (forward when steps > 0,
  // 1 being the entry NEXT would give), or nothing.
  std::optional<Entry> Near(size_t c, int steps) const {
    const std::optional<size_t> at = IndexOf(cursors_[c]);
    if (!at) return std::nullopt;
    size_t i = *at;
    for (int left = steps > 0 ? steps : -steps; left > 0;) {
      if (steps > 0 ? i + 1 >= items_.size() : i == 0) return std::nullopt;
      i = steps > 0 ? i + 1 : i - 1;
      if (!items_[i].ghost) --left;
    }
    return Entry{items_[i].key, items_[i].record};
  }

  void CloseCursor(size_t c) {
    cursors_[c] = kOff;
    DropGhosts();
  }

 private:
  static constexpr uint64_t kOff = 0;

  std::optional<size_t> IndexOf(uint64_t id) const {
    if (id == kOff) return std::nullopt;
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].id == id) return i;
    return std::nullopt;
  }

  // A deleted entry a cursor stands on stays as a ghost.
  void Remove(size_t i) {
    items_[i].ghost = true;
    DropGhosts();
  }

  void DropGhosts() {
    std::erase_if(items_, [&](const Item& item) {
      return item.ghost && std::find(cursors_.begin(), cursors_.end(), item.id) == cursors_.end();
    });
  }

  std::vector<Item> items_;
  std::vector<uint64_t> cursors_;
  uint64_t lastId_ = 0;
};

}  // namespace karvo::testing
