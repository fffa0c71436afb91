// The rollback journal of a change that overwrites more than one block: the
// images the change is about to overwrite, kept in `NAME-journal` beside the
// index while the change is written. A journal that is valid for an index
// (whole, checksummed, naming that index's file) means a change was cut off
// part-way; writing its images back gives the index as it was before.
//
// Layout (little-endian):
//   0   8   magic "KVJRNL01", "KVJRNL02" or "KVJRNL03"; the whole journal is
//           overwritten with zero bytes when the change is complete
//   8   4   number of images k
//   12  8   the index file's length before the change
//   20  2   length m of the index file's name (without directories)
//   22  m   the name
//   ..  k × (4 + 1024)   block number and old image of each block
//   with magic "KVJRNL02", the finish of the change:
//   ..  8   the index file's length once the change is finished
//   ..  4   number of blocks n the change writes
//   ..  n × (4 + 8)      block number and FinishedChecksum of its new image
//   with magic "KVJRNL03", the finish of the change in a form that a torn
//   write can be checked against:
//   ..  8   the index file's length once the change is finished
//   ..  4   number of node blocks n the change writes
//   ..  n × (4 + 8 + 8)  block number and SectorChecksum of each half of its
//                        new image
//   ..  42  the header fields the change writes
//   then, in every version:
//   ..  8   checksum of every byte before it
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/format.h"

namespace karvo::storage {

struct JournalImage {
  int32_t block = 0;
  Block image{};
};

// The image of block n among `images`; null when they hold none.
inline const JournalImage* FindImage(std::span<const JournalImage> images, int32_t n) {
  for (const JournalImage& j : images)
    if (j.block == n) return &j;
  return nullptr;
}

inline std::string JournalPath(std::string_view indexPath) {
  return std::string(indexPath) + "-journal";
}

// The file's name without its directories: what a journal names.
std::string_view FileNameOf(std::string_view path);

// What the file holds once the change of a journal is finished: its length
// and a checksum of each block the change writes (FinishedChecksum). An
// open that finds the file so has nothing to undo; without it, a journal
// that was never invalidated (a power loss after a flushed change) would
// undo a change its call reported done.
struct JournalFinish {
  bool known = false;  // false for a journal that does not record it
  int64_t length = 0;
  // Version 2: block number and FinishedChecksum of each block (the header
  // as block 1). Version 3: the node blocks only, with `halves` set.
  std::vector<std::pair<int32_t, uint64_t>> blocks;
  bool bySector = false;                        // version 3: the fields below are known
  std::vector<std::array<uint64_t, 2>> halves;  // SectorChecksum, per block
  std::array<uint8_t, kHeaderFieldsLength> header{};
};

// A torn write leaves each 512-byte half of a block whole on the devices we
// run on; a block is checked half by half.
inline constexpr int kSectorSize = kBlockSize / 2;
uint64_t SectorChecksum(std::span<const uint8_t> sector);

// The checksum of block n as a finished change leaves it: the whole image,
// or for the header (block 1) its fields, which a close writes again as
// they are.
uint64_t FinishedChecksum(int32_t n, std::span<const uint8_t> image);

// Bytes of the journal that restores `images` and `length`; into `out`,
// reusing its memory. This form records no finish: every valid one is
// rolled back (the form of the first journals, still read).
void EncodeJournal(std::string_view indexName, int64_t length, std::span<const JournalImage> images,
                   std::vector<uint8_t>& out);

// The same, recording the finish of the change: the file's length
// afterwards, its new blocks `written` and its new header.
void EncodeJournal(std::string_view indexName, int64_t length, std::span<const JournalImage> images,
                   int64_t lengthAfter, std::span<const JournalImage> written, const Block& header,
                   std::vector<uint8_t>& out);

// The current form: the same, checkable half by half against a torn write.
void EncodeJournalBySector(std::string_view indexName, int64_t length,
                           std::span<const JournalImage> images, int64_t lengthAfter,
                           std::span<const JournalImage> written, const Block& header,
                           std::vector<uint8_t>& out);

// Reads a journal; false when it is torn, foreign (names another file) or not
// a journal at all. A valid journal gives the length and images to restore,
// and into `finish` (when given) what the file holds once it is finished.
bool DecodeJournal(std::span<const uint8_t> bytes, std::string_view indexName, int64_t& length,
                   std::vector<JournalImage>& images, JournalFinish* finish = nullptr);

// Bytes that make a journal invalid when written over its start.
inline constexpr int kJournalMagicLength = 8;

}  // namespace karvo::storage
