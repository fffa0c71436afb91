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
//
// A transaction that writes its images out before its commit keeps an
// appended journal instead ("KVJRNL04"): a header, then records of one
// fixed length written one by one, each checksummed on its own with the
// header's salt and its sequence number, so that a torn last record is
// where the journal ends and no record of an older journal in the same
// file is ever taken for one of it. It is read a record at a time.
//   header:
//   0   8   magic "KVJRNL04"; zero bytes over it make the journal invalid
//   8   8   salt, new for every journal
//   16  8   the index file's length when the transaction began
//   24  2   length m of the index file's name (without directories)
//   26  m   the name
//   ..  1024  block 1 as the file held it when the transaction began
//   ..  8   checksum of every byte of the header before it
//   then records of kJournalRecordLength bytes, the k-th (from 1) at
//   header length + (k - 1) × kJournalRecordLength:
//   0   1   kind: 1, the old image of a block; 2, the commit
//   1   4   sequence number k
//   5   4   block number (1 for the commit)
//   9   1024  the block's image before the transaction; for the commit, the
//           header it writes
//   1033 8  checksum of the salt and of the 1033 bytes before it
// The commit's record follows the last old image, on the disk before the
// commit writes the header: until then the file's header is the one the
// journal's header holds, and afterwards each of its bytes is that one's or
// the commit's, so that a journal beside any other state of the file is
// known as stale.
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

// The most images (old ones, and blocks a change writes) a journal of the
// forms read whole may hold.
inline constexpr uint32_t kMaxJournalImages = 512;

// Bytes that make a journal invalid when written over its start.
inline constexpr int kJournalMagicLength = 8;

// ---- the appended journal -------------------------------------------------

inline constexpr size_t kJournalRecordLength = 1 + 4 + 4 + kBlockSize + 8;
// The longest header an index's name allows.
inline constexpr size_t kMaxAppendedHeaderLength = 26 + 0xFFFF + kBlockSize + 8;

// Whether `start` (a journal's first bytes) opens an appended journal.
bool IsAppendedJournal(std::span<const uint8_t> start);

struct AppendedHeader {
  uint64_t salt = 0;
  int64_t length = 0;       // of the index file when the transaction began
  Block oldHeader{};        // block 1 as the file held it then
  size_t headerLength = 0;  // where the first record starts
};

// The header's bytes, into `out`.
void EncodeAppendedHeader(std::string_view indexName, const AppendedHeader& h,
                          std::vector<uint8_t>& out);

// Reads the header from the journal's first bytes (at most
// kMaxAppendedHeaderLength of them): false when it is torn, names another
// file or records a length no index has.
bool DecodeAppendedHeader(std::span<const uint8_t> bytes, std::string_view indexName,
                          AppendedHeader& out);

// Where the k-th record (from 1) of the journal with header `h` starts.
inline int64_t RecordOffset(const AppendedHeader& h, uint32_t k) {
  return static_cast<int64_t>(h.headerLength) +
         static_cast<int64_t>(k - 1) * static_cast<int64_t>(kJournalRecordLength);
}

// The k-th record, the old image of block `image.block`, into `out`.
void EncodeImageRecord(uint64_t salt, uint32_t k, const JournalImage& image, uint8_t* out);

// Reads the k-th record: false when it is not one (torn, of another salt
// or place, or naming a block outside `length`, the index's length when the
// transaction began). The image goes to `out`.
bool DecodeImageRecord(std::span<const uint8_t, kJournalRecordLength> bytes, uint64_t salt,
                       uint32_t k, int64_t length, JournalImage& out);

// The k-th record as the commit's, which writes `header`; and reading it
// back (false when the record is not a commit of this journal).
void EncodeCommitRecord(uint64_t salt, uint32_t k, const Block& header, uint8_t* out);
bool DecodeCommitRecord(std::span<const uint8_t, kJournalRecordLength> bytes, uint64_t salt,
                        uint32_t k, Block& header);

}  // namespace karvo::storage
