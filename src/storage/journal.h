// The rollback journal of a change that overwrites more than one block: the
// images the change is about to overwrite, kept in `NAME-journal` beside the
// index while the change is written. A journal that is valid for an index
// (whole, checksummed, naming that index's file) means a change was cut off
// part-way; writing its images back gives the index as it was before.
//
// Layout (little-endian):
//   0   8   magic "KVJRNL01"; zeroed when the change is complete
//   8   4   number of images k
//   12  8   the index file's length before the change
//   20  2   length m of the index file's name (without directories)
//   22  m   the name
//   ..  k × (4 + 1024)   block number and old image of each block
//   ..  8   checksum of every byte before it
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/format.h"

namespace karvo::storage {

struct JournalImage {
  int32_t block = 0;
  Block image{};
};

inline std::string JournalPath(std::string_view indexPath) {
  return std::string(indexPath) + "-journal";
}

// The file's name without its directories: what a journal names.
std::string_view FileNameOf(std::string_view path);

// Bytes of the journal that restores `images` and `length`; into `out`,
// reusing its memory.
void EncodeJournal(std::string_view indexName, int64_t length, std::span<const JournalImage> images,
                   std::vector<uint8_t>& out);

// Reads a journal; false when it is torn, foreign (names another file) or not
// a journal at all. A valid journal gives the length and images to restore.
bool DecodeJournal(std::span<const uint8_t> bytes, std::string_view indexName, int64_t& length,
                   std::vector<JournalImage>& images);

// Bytes that make a journal invalid when written over its start.
inline constexpr int kJournalMagicLength = 8;

}  // namespace karvo::storage
