/*
 * Turns block images of an index into journal bytes and back, in memory only; file access is left
 * to the callers. One shape is a single buffer closed by one checksum, built through EncodeImages
 * and taken apart by DecodeJournal. The other is an appended journal: a header, then records of
 * fixed size with a checksum each. Both the buffer and the appended header are tied to one index
 * by its name, checked after the checksum. A record carries no name: it must be decoded with the
 * same salt and place number k it was encoded with.
 */
#include "storage/journal.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace karvo::storage {
namespace {

// The last digit selects the layout after the images: 01 has none, 02 adds the finished length and
// one checksum per block, 03 adds checksums per half block and the header bytes themselves.
constexpr char kMagic[kJournalMagicLength + 1] = "KVJRNL01";
constexpr char kMagicWithFinish[kJournalMagicLength + 1] = "KVJRNL02";
constexpr char kMagicBySector[kJournalMagicLength + 1] = "KVJRNL03";
// Block number, then the checksums of its first and second half.
constexpr size_t kSectorBlockLength = 4 + 8 + 8;

// Magic (8 bytes), image count (4, at 8), file length (8, at 12) and name length (2, at 20); the
// name follows at 22.
constexpr size_t kFixedLength = 22;
constexpr size_t kImageLength = 4 + kBlockSize;
constexpr size_t kChecksumLength = 8;
// A change overwrites a few blocks per level of a tree at most 21 levels
// high; anything longer is not one of our journals.
constexpr uint32_t kMaxImages = kMaxJournalImages;
// Block number and its FinishedChecksum.
constexpr size_t kFinishedBlockLength = 4 + 8;

// The result is stored in journals, so changing any step makes the existing ones undecodable.
uint64_t Checksum(std::span<const uint8_t> bytes) {
  // FNV-1a over 64-bit words, then over the tail bytes.
  uint64_t h = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * kPrime;
    // Multiplication carries differences only towards the high bits; the shift brings them back
    // down, so that later words mix with them.
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * kPrime;
  return h;
}

// SectorChecksum of each half of a block, the two computed side by side:
// each step of one waits on the multiplication before it, so two chains at
// once take about the time of one.
std::array<uint64_t, 2> HalvesChecksums(std::span<const uint8_t> block) {
  // Without this the loop would have to handle tail bytes as Checksum does, and the results would
  // no longer equal SectorChecksum. Seed, prime and shift must stay the same as in Checksum for
  // the same reason.
  static_assert(kSectorSize % 8 == 0, "the halves hold whole words");
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t a = 0xcbf29ce484222325ULL;
  uint64_t b = a;
  const uint8_t* first = block.data();
  const uint8_t* second = block.data() + kSectorSize;
  for (size_t i = 0; i < static_cast<size_t>(kSectorSize); i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, first + i, 8);
    std::memcpy(&y, second + i, 8);
    a = (a ^ x) * kPrime;
    b = (b ^ y) * kPrime;
    a ^= a >> 29;
    b ^= b >> 29;
  }
  return {a, b};
}

// An overload of the format.h function for size_t offsets. A literal offset such as 12 is an int
// and picks the other one; both write the same little-endian bytes.
void PutU64(std::span<uint8_t> b, size_t at, uint64_t v) {
  for (int k = 0; k < 8; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}
uint64_t GetU64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(b[at + static_cast<size_t>(k)]) << (8 * k);
  return v;
}

}  // namespace

// Either kind of slash ends the directory part; a path without one is returned whole, and one that
// ends in a slash gives an empty name. The result points into the caller's string.
std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

uint64_t SectorChecksum(std::span<const uint8_t> sector) { return Checksum(sector); }

uint64_t FinishedChecksum(int32_t n, std::span<const uint8_t> image) {
  // For the header only bytes 0 to 41 count, so a different open mark, stamp or pending record
  // does not change the sum. Other images must hold a full block.
  return Checksum(n == 1 ? image.first(kHeaderFieldsLength) : image.first(kBlockSize));
}

namespace {

// The journal's bytes up to its images, and the images; `extra` bytes more
// before the checksum, which the caller fills from the returned offset.
size_t EncodeImages(std::string_view indexName, int64_t length,
                    std::span<const JournalImage> images, const char* magic, size_t extra,
                    std::vector<uint8_t>& out) {
  // The length field has two bytes, so a longer name is cut to 65535 bytes.
  const size_t nameLength = std::min<size_t>(indexName.size(), 0xFFFF);
  // Sized once for the whole journal, so the callers only fill in place. An 8-byte name, two
  // images and no extra give 22 + 8 + 2 * 1028 + 8 = 2094 bytes.
  out.resize(kFixedLength + nameLength + images.size() * kImageLength + extra + kChecksumLength);
  std::span<uint8_t> b(out);
  std::memcpy(b.data(), magic, kJournalMagicLength);
  PutU32(b, 8, static_cast<uint32_t>(images.size()));
  PutU64(b, 12, static_cast<uint64_t>(length));
  PutU16(b, 20, static_cast<uint16_t>(nameLength));
  std::memcpy(b.data() + kFixedLength, indexName.data(), nameLength);
  size_t at = kFixedLength + nameLength;
  for (const JournalImage& j : images) {
    PutI32(b, static_cast<int>(at), j.block);
    std::memcpy(b.data() + at + 4, j.image.data(), kBlockSize);
    at += kImageLength;
  }
  return at;
}

}  // namespace

void EncodeJournal(std::string_view indexName, int64_t length, std::span<const JournalImage> images,
                   std::vector<uint8_t>& out) {
  const size_t at = EncodeImages(indexName, length, images, kMagic, 0, out);
  std::span<uint8_t> b(out);
  // The checksum covers every byte before it, the magic and the name included.
  PutU64(b, at, Checksum(b.first(at)));
}

void EncodeJournal(std::string_view indexName, int64_t length, std::span<const JournalImage> images,
                   int64_t lengthAfter, std::span<const JournalImage> written, const Block& header,
                   std::vector<uint8_t>& out) {
  // The header counts as a finished block too, and is put first; `written` should therefore not
  // contain block 1 again.
  const size_t finished = written.size() + 1;
  size_t at = EncodeImages(indexName, length, images, kMagicWithFinish,
                           8 + 4 + finished * kFinishedBlockLength, out);
  std::span<uint8_t> b(out);
  PutU64(b, at, static_cast<uint64_t>(lengthAfter));
  PutU32(b, static_cast<int>(at + 8), static_cast<uint32_t>(finished));
  at += 12;
  auto put = [&](int32_t n, std::span<const uint8_t> image) {
    PutI32(b, static_cast<int>(at), n);
    PutU64(b, at + 4, FinishedChecksum(n, image));
    at += kFinishedBlockLength;
  };
  put(1, header);
  for (const JournalImage& j : written) put(j.block, j.image);
  PutU64(b, at, Checksum(b.first(at)));
}

void EncodeJournalBySector(std::string_view indexName, int64_t length,
                           std::span<const JournalImage> images, int64_t lengthAfter,
                           std::span<const JournalImage> written, const Block& header,
                           std::vector<uint8_t>& out) {
  // With one written block the extra part is 12 + 20 + 42 = 74 bytes. The header is not in the
  // count here, since its fields are stored as bytes rather than as a checksum.
  size_t at = EncodeImages(indexName, length, images, kMagicBySector,
                           8 + 4 + written.size() * kSectorBlockLength + kHeaderFieldsLength, out);
  std::span<uint8_t> b(out);
  PutU64(b, at, static_cast<uint64_t>(lengthAfter));
  PutU32(b, static_cast<int>(at + 8), static_cast<uint32_t>(written.size()));
  at += 12;
  for (const JournalImage& j : written) {
    PutI32(b, static_cast<int>(at), j.block);
    const std::array<uint64_t, 2> halves = HalvesChecksums(j.image);
    PutU64(b, at + 4, halves[0]);
    PutU64(b, at + 12, halves[1]);
    at += kSectorBlockLength;
  }
  std::memcpy(b.data() + at, header.data(), kHeaderFieldsLength);
  at += kHeaderFieldsLength;
  PutU64(b, at, Checksum(b.first(at)));
}

// On false, `length` and `images` may already have been changed; `finish` is assigned only on
// success. Bytes after the checksum are ignored.
bool DecodeJournal(std::span<const uint8_t> b, std::string_view indexName, int64_t& length,
                   std::vector<JournalImage>& images, JournalFinish* finish) {
  if (b.size() < kFixedLength + kChecksumLength) return false;
  const bool bySector = std::memcmp(b.data(), kMagicBySector, kJournalMagicLength) == 0;
  const bool withFinish =
      bySector || std::memcmp(b.data(), kMagicWithFinish, kJournalMagicLength) == 0;
  if (!withFinish && std::memcmp(b.data(), kMagic, kJournalMagicLength) != 0) return false;
  const uint32_t count = GetU32(b, 8);
  const size_t nameLength = GetU16(b, 20);
  // Bounds the size computed from a count that no checksum has confirmed yet.
  if (count > kMaxImages) return false;
  const size_t imagesEnd = kFixedLength + nameLength + count * kImageLength;
  size_t body = imagesEnd;
  uint32_t finished = 0;
  if (withFinish) {
    // The finished count lies past the images, so the buffer must be known to reach it before it
    // is read.
    if (b.size() < imagesEnd + 12 + kChecksumLength) return false;
    finished = GetU32(b, static_cast<int>(imagesEnd + 8));
    // Layout 02 has at least the header in its list; in layout 03 the list may be empty.
    if ((!bySector && finished < 1) || finished > kMaxImages) return false;
    body = imagesEnd + 12 +
           (bySector ? finished * kSectorBlockLength + kHeaderFieldsLength
                     : finished * kFinishedBlockLength);
  }
  if (b.size() < body + kChecksumLength) return false;
  // Up to here the fields served only to find the checksum; what follows may rely on them being as
  // encoded.
  if (GetU64(b, body) != Checksum(b.first(body))) return false;
  const std::string_view name(reinterpret_cast<const char*>(b.data() + kFixedLength), nameLength);
  if (name != indexName) return false;
  // At least the header, whole blocks only, and no more than the highest block number allows.
  auto lengthOk = [](int64_t n) {
    return n >= kBlockSize && n % kBlockSize == 0 && n <= BlockOffset(kMaxBlockNumber) + kBlockSize;
  };
  length = static_cast<int64_t>(GetU64(b, 12));
  if (!lengthOk(length)) return false;
  images.clear();
  images.reserve(count);
  size_t at = kFixedLength + nameLength;
  for (uint32_t k = 0; k < count; ++k, at += kImageLength) {
    JournalImage j;
    j.block = GetI32(b, static_cast<int>(at));
    // An image must lie wholly inside the recorded length: with 3072 bytes, blocks 1 to 3 pass and
    // block 4, ending at 4096, fails.
    if (j.block < 1 || BlockOffset(j.block) + kBlockSize > length) return false;
    std::memcpy(j.image.data(), b.data() + at + 4, kBlockSize);
    images.push_back(j);
  }
  JournalFinish read;
  if (withFinish) {
    read.known = true;
    read.length = static_cast<int64_t>(GetU64(b, imagesEnd));
    if (!lengthOk(read.length)) return false;
    at = imagesEnd + 12;
    read.blocks.reserve(finished);
    read.bySector = bySector;
    const size_t step = bySector ? kSectorBlockLength : kFinishedBlockLength;
    for (uint32_t k = 0; k < finished; ++k, at += step) {
      const int32_t n = GetI32(b, static_cast<int>(at));
      // Measured against the finished length, not the earlier one, because the change may have
      // made the file longer. Layout 03 keeps the header apart, so block 1 is refused in its list.
      if (n < (bySector ? kFirstNodeBlock : 1) || BlockOffset(n) + kBlockSize > read.length)
        return false;
      // In layout 03 this value is the checksum of the first half only; `halves`, filled in the
      // same order, has both.
      read.blocks.emplace_back(n, GetU64(b, at + 4));
      if (bySector) read.halves.push_back({GetU64(b, at + 4), GetU64(b, at + 12)});
    }
    if (bySector) {
      // The loop left `at` just behind the last list entry, where the header fields begin. Only
      // the first 42 bytes are filled.
      std::memcpy(read.header.data(), b.data() + at, kHeaderFieldsLength);
    }
  }
  if (finish != nullptr) *finish = std::move(read);
  return true;
}

namespace {

constexpr char kMagicAppended[kJournalMagicLength + 1] = "KVJRNL04";
// Magic (8 bytes), salt (8, at 8), file length (8, at 16) and name length (2, at 24).
constexpr size_t kAppendedFixedLength = 26;
constexpr uint8_t kImageRecord = 1;
constexpr uint8_t kCommitRecord = 2;

bool LengthOfAnIndex(int64_t n) {
  return n >= kBlockSize && n % kBlockSize == 0 && n <= BlockOffset(kMaxBlockNumber) + kBlockSize;
}

uint64_t RecordChecksum(uint64_t salt, std::span<const uint8_t> body) {
  // The salt goes first, as a word of its own.
  std::array<uint8_t, 8> seed{};
  PutU64(seed, 0, salt);
  // The salt is hashed by itself and combined with the body's checksum. Each step on its eight
  // bytes is reversible, so different salts give different terms: an intact record made with one
  // salt always fails under another.
  return Checksum(body) ^ (Checksum(seed) * 0x9E3779B97F4A7C15ULL);
}

}  // namespace

// Needs only the first bytes of a journal, so the layout can be told before the rest is read; a
// shorter start gives false.
bool IsAppendedJournal(std::span<const uint8_t> start) {
  return start.size() >= kJournalMagicLength &&
         std::memcmp(start.data(), kMagicAppended, kJournalMagicLength) == 0;
}

void EncodeAppendedHeader(std::string_view indexName, const AppendedHeader& h,
                          std::vector<uint8_t>& out) {
  const size_t nameLength = std::min<size_t>(indexName.size(), 0xFFFF);
  // An 8-byte name gives 26 + 8 + 1024 + 8 = 1066 bytes, the value DecodeAppendedHeader reports as
  // headerLength.
  out.resize(kAppendedFixedLength + nameLength + kBlockSize + kChecksumLength);
  std::span<uint8_t> b(out);
  std::memcpy(b.data(), kMagicAppended, kJournalMagicLength);
  PutU64(b, 8, h.salt);
  PutU64(b, 16, static_cast<uint64_t>(h.length));
  PutU16(b, 24, static_cast<uint16_t>(nameLength));
  std::memcpy(b.data() + kAppendedFixedLength, indexName.data(), nameLength);
  const size_t at = kAppendedFixedLength + nameLength;
  std::memcpy(b.data() + at, h.oldHeader.data(), kBlockSize);
  PutU64(b, at + kBlockSize, Checksum(b.first(at + kBlockSize)));
}

// `b` may run on past the header. On false, `out` may hold a salt and length that must not be
// used.
bool DecodeAppendedHeader(std::span<const uint8_t> b, std::string_view indexName,
                          AppendedHeader& out) {
  if (b.size() < kAppendedFixedLength || !IsAppendedJournal(b)) return false;
  const size_t nameLength = GetU16(b, 24);
  const size_t at = kAppendedFixedLength + nameLength;
  if (b.size() < at + kBlockSize + kChecksumLength) return false;
  if (GetU64(b, at + kBlockSize) != Checksum(b.first(at + kBlockSize))) return false;
  const std::string_view name(reinterpret_cast<const char*>(b.data() + kAppendedFixedLength),
                              nameLength);
  if (name != indexName) return false;
  out.salt = GetU64(b, 8);
  out.length = static_cast<int64_t>(GetU64(b, 16));
  if (!LengthOfAnIndex(out.length)) return false;
  std::memcpy(out.oldHeader.data(), b.data() + at, kBlockSize);
  out.headerLength = at + kBlockSize + kChecksumLength;
  return true;
}

namespace {

// `out` must have room for kJournalRecordLength bytes. The layout is kind at 0, k at 1, block
// number at 5, image at 9 and the checksum in the last eight bytes.
void EncodeRecord(uint8_t kind, uint64_t salt, uint32_t k, const JournalImage& image,
                  uint8_t* out) {
  std::span<uint8_t> b(out, kJournalRecordLength);
  b[0] = kind;
  PutU32(b, 1, k);
  PutI32(b, 5, image.block);
  std::memcpy(b.data() + 9, image.image.data(), kBlockSize);
  PutU64(b, kJournalRecordLength - kChecksumLength,
         RecordChecksum(salt, b.first(kJournalRecordLength - kChecksumLength)));
}

// Whether the record is a whole one of this kind, salt and place.
bool IsRecord(std::span<const uint8_t, kJournalRecordLength> b, uint8_t kind, uint64_t salt,
              uint32_t k) {
  // The cheap comparisons come first, so the checksum is computed only for a record of the right
  // kind and place.
  return b[0] == kind && GetU32(b, 1) == k &&
         GetU64(b, kJournalRecordLength - kChecksumLength) ==
             RecordChecksum(salt, b.first(kJournalRecordLength - kChecksumLength));
}

}  // namespace

void EncodeImageRecord(uint64_t salt, uint32_t k, const JournalImage& image, uint8_t* out) {
  EncodeRecord(kImageRecord, salt, k, image, out);
}

void EncodeCommitRecord(uint64_t salt, uint32_t k, const Block& header, uint8_t* out) {
  // A commit is a record whose image is the header, stored as block 1.
  EncodeRecord(kCommitRecord, salt, k, {1, header}, out);
}

bool DecodeCommitRecord(std::span<const uint8_t, kJournalRecordLength> b, uint64_t salt, uint32_t k,
                        Block& header) {
  // `header` is left untouched unless the record is accepted.
  if (!IsRecord(b, kCommitRecord, salt, k) || GetI32(b, 5) != 1) return false;
  std::memcpy(header.data(), b.data() + 9, kBlockSize);
  return true;
}

bool DecodeImageRecord(std::span<const uint8_t, kJournalRecordLength> b, uint64_t salt, uint32_t k,
                       int64_t length, JournalImage& out) {
  if (!IsRecord(b, kImageRecord, salt, k)) return false;
  out.block = GetI32(b, 5);
  // Block 1 is refused, as the header travels in commit records. `out.block` is already set when
  // this fails, so `out` counts only on true.
  if (out.block < kFirstNodeBlock || BlockOffset(out.block) + kBlockSize > length) return false;
  std::memcpy(out.image.data(), b.data() + 9, kBlockSize);
  return true;
}

}  // namespace karvo::storage
