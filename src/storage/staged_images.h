// The new images a change holds until its commit, with the image of any
// block found in constant time: a transaction of a million changes stages
// tens of thousands of blocks, and every load and write of it asks first
// whether its block is among them. The images stand in one array in the
// order they were staged; a table of block numbers, open addressing with
// linear probing, gives each one's place.
// Not thread-safe: the block store's state, serialised by the api layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/journal.h"

namespace karvo::storage {

class StagedImages {
 public:
  // The image staged for block n; null when there is none.
  JournalImage* Find(int32_t n) {
    if (places_.empty()) return nullptr;
    for (size_t at = Hash(n);; at = (at + 1) & (places_.size() - 1)) {
      const uint32_t place = places_[at];
      if (place == 0) return nullptr;
      if (images_[place - 1].block == n) return &images_[place - 1];
    }
  }

  // Adds the image of a block not staged yet. Throws std::bad_alloc, with
  // nothing added, when memory runs out.
  void Add(int32_t n, const Block& image);

  // Keeps room for `count` images, so that a transaction that writes its
  // images out at a budget never holds a copy of the array while it grows;
  // without memory for it, the array grows as it needs.
  void Reserve(size_t count);

  // Drops every image of a block at or past `first`.
  void DropFrom(int32_t first);

  // Puts the images in the order of their blocks.
  void SortByBlock();

  // Empties the set; its memory stays for the next change.
  void Clear();
  // Empties the set and gives back its memory.
  void Release();

  size_t size() const { return images_.size(); }
  bool empty() const { return images_.empty(); }
  std::span<const JournalImage> All() const { return images_; }
  auto begin() const { return images_.begin(); }
  auto end() const { return images_.end(); }
  const JournalImage& front() const { return images_.front(); }

  // Counts the times the images may have moved in memory or gone (the
  // array grew, was sorted, cut or emptied): a pointer to an image holds
  // only while the count stays what it was when the pointer was taken. A
  // new image's own place and an image changed in place move nothing.
  uint64_t Moves() const { return moves_; }

 private:
  size_t Hash(int32_t n) const {
    // Fibonacci hashing spreads runs of neighbouring block numbers.
    return static_cast<size_t>(
               (static_cast<uint64_t>(static_cast<uint32_t>(n)) * 0x9E3779B97F4A7C15ULL) >> 32) &
           (places_.size() - 1);
  }
  // Enters image k's place in the table. REQUIRES: a free slot.
  void Place(size_t k);
  void Rebuild(size_t tableSize);
  // Enters every image's place again in the table as it is, for images
  // that changed places among themselves.
  void Refill();

  std::vector<JournalImage> images_;
  uint64_t moves_ = 0;
  // Each image's place in images_ plus one, 0 for none; a power of two in
  // size, at most half full.
  std::vector<uint32_t> places_;
  // Scratch of SortByBlock, kept for the next commit.
  std::vector<uint32_t> order_;
};

}  // namespace karvo::storage
