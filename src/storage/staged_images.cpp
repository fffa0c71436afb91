#include "storage/staged_images.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace karvo::storage {

namespace {
constexpr size_t kFirstTableSize = 64;
}  // namespace

void StagedImages::Place(size_t k) {
  size_t at = Hash(images_[k].block);
  while (places_[at] != 0) at = (at + 1) & (places_.size() - 1);
  places_[at] = static_cast<uint32_t>(k + 1);
}

void StagedImages::Rebuild(size_t tableSize) {
  std::vector<uint32_t> places(tableSize, 0);
  places_.swap(places);
  for (size_t k = 0; k < images_.size(); ++k) Place(k);
}

void StagedImages::Add(int32_t n, const Block& image) {
  if (2 * (images_.size() + 1) > places_.size())
    Rebuild(std::max(kFirstTableSize, places_.size() * 2));
  if (images_.size() == images_.capacity()) ++moves_;
  images_.push_back({n, image});
  Place(images_.size() - 1);
}

void StagedImages::Reserve(size_t count) {
  if (count <= images_.capacity()) return;
  ++moves_;
  try {
    images_.reserve(count);
  } catch (const std::bad_alloc&) {
    // Grown as it goes instead.
  } catch (const std::length_error&) {
  }
}

void StagedImages::DropFrom(int32_t first) {
  ++moves_;
  std::erase_if(images_, [&](const JournalImage& j) { return j.block >= first; });
  Rebuild(std::max(kFirstTableSize, places_.size()));
}

void StagedImages::SortByBlock() {
  const auto byBlock = [](const JournalImage& a, const JournalImage& b) {
    return a.block < b.block;
  };
  if (std::is_sorted(images_.begin(), images_.end(), byBlock)) return;
  ++moves_;
  // The block numbers are sorted, not the images: sorting kilobyte images
  // moves each of them about log2(n) times, where following the cycles of
  // the sorted order moves each once. Without memory for the order, the
  // images are sorted where they stand.
  try {
    order_.resize(images_.size());
  } catch (const std::bad_alloc&) {
    std::sort(images_.begin(), images_.end(), byBlock);
    Refill();
    return;
  }
  for (uint32_t k = 0; k < order_.size(); ++k) order_[k] = k;
  std::sort(order_.begin(), order_.end(),
            [&](uint32_t a, uint32_t b) { return images_[a].block < images_[b].block; });
  // order_[k] names the image that goes to place k; a place filled is
  // marked by pointing at itself.
  for (size_t start = 0; start < order_.size(); ++start) {
    if (order_[start] == start) continue;
    const JournalImage first = images_[start];
    size_t at = start;
    while (order_[at] != start) {
      const size_t from = order_[at];
      images_[at] = images_[from];
      order_[at] = static_cast<uint32_t>(at);
      at = from;
    }
    images_[at] = first;
    order_[at] = static_cast<uint32_t>(at);
  }
  Refill();
}

void StagedImages::Refill() {
  std::fill(places_.begin(), places_.end(), uint32_t{0});
  for (size_t k = 0; k < images_.size(); ++k) Place(k);
}

void StagedImages::Clear() {
  if (!images_.empty()) ++moves_;
  // Only the places in use are emptied: a table grown by one large
  // transaction is not swept by every small change after it.
  // Each image's place is searched for by its number, which emptying the
  // places before it in the probe run does not move.
  for (size_t k = 0; k < images_.size(); ++k) {
    size_t at = Hash(images_[k].block);
    while (places_[at] != k + 1) at = (at + 1) & (places_.size() - 1);
    places_[at] = 0;
  }
  images_.clear();
}

void StagedImages::Release() {
  ++moves_;
  std::vector<JournalImage>().swap(images_);
  std::vector<uint32_t>().swap(places_);
  std::vector<uint32_t>().swap(order_);
}

}  // namespace karvo::storage
