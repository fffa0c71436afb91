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
  ++moves_;
  std::sort(images_.begin(), images_.end(),
            [](const JournalImage& a, const JournalImage& b) { return a.block < b.block; });
  Rebuild(std::max(kFirstTableSize, places_.size()));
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
}

}  // namespace karvo::storage
