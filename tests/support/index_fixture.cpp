/*
 * Checks index files from two sides: the file readers load the bytes from disk at each call and
 * hand them to the image helpers, while the engine part calls the C exports. Positioning exports
 * run through Capture, which turns a call into a Landing that tests compare with On or Nowhere.
 * The exports used here take no index handle, so a landing depends on the index then open and on
 * the calls made before.
 */
#include "support/index_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "karvo.h"

namespace karvo::testing {

void WriteFixture(const std::string& path, const IndexLayout& layout) {
  WriteBytes(path, IndexImage(layout));
}

HeaderImage HeaderOf(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // ADD_FAILURE does not end the test, so a short file still returns a header, with its fields all
  // zero.
  if (bytes.size() < kBlock) ADD_FAILURE() << path << " has no header block";
  return HeaderOfImage(bytes);
}

NodeImage NodeAt(const std::string& path, int32_t block) {
  const std::vector<uint8_t> bytes = BlockOf(path, block);
  const int keyLength = HeaderOf(path).keyLength;
  if (bytes.empty()) {
    ADD_FAILURE() << path << " has no block " << block;
  } else if (!CountFits(bytes, keyLength)) {
    ADD_FAILURE() << "block " << block << " has count " << int{bytes[0]} << ", more than fits";
  }
  // Reached after a failure too: a missing block gives child0 -1 and no entries, and a count too
  // large gives just the entries that fit.
  return NodeOfBytes(bytes, keyLength);
}

bool TailIsZero(const std::string& file, int32_t block, int keyLength) {
  const std::vector<uint8_t> bytes = BlockOf(file, block);
  if (bytes.empty()) return false;
  // Entry count + 1 would start at the first byte after the last entry: with keyLength 10 and 3
  // entries, 5 + 3 * 18 = 59. An empty node is checked from offset 5, behind the count byte and
  // child 0.
  for (size_t k = EntryOffset(keyLength, bytes[0] + 1); k < bytes.size(); ++k) {
    if (bytes[k] != 0) return false;
  }
  return true;
}

std::vector<int32_t> FreeChainOf(const std::string& path, int limit) {
  return FreeChainOfImage(ReadBytes(path), limit);
}

std::vector<std::pair<std::string, int32_t>> EntriesInOrder(const std::string& path) {
  return EntriesOfTree(ReadBytes(path));
}

std::string FileChange(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  if (before == after) return "";
  const size_t common = std::min(before.size(), after.size());
  size_t at = 0;
  while (at < common && before[at] == after[at]) ++at;
  std::string text =
      "length " + std::to_string(before.size()) + " -> " + std::to_string(after.size());
  // When one image is the beginning of the other, no byte differs within the common part and the
  // lengths alone tell the change.
  if (at < common) {
    // Byte 2060 is reported as block 3, offset 12, since blocks count from 1.
    text += "; first change in block " + std::to_string(at / kBlock + 1) + " at offset " +
            std::to_string(at % kBlock) + ": " + std::to_string(before[at]) + " -> " +
            std::to_string(after[at]);
  }
  return text;
}

namespace engine {
namespace {

// Fills the key buffer before each call; a byte still holding it was not
// written. Keys made from text never contain the zero byte, so a zero first
// byte is the miss marker and anything else a key.
constexpr char kSentinel = '\x5a';
// Bytes behind the key that must keep the sentinel; they also give an index with empty keys room
// for the zero byte of a miss.
constexpr size_t kBufferSlack = 16;

// Runs one export on a fresh sentinel buffer and works out from the first byte and keyLength how
// many bytes it should have written. With keyLength 4 the buffer has 20 bytes: a hit owns the
// first 4, a miss the first 1, and a change in the rest sets spilled.
template <typename Call>
Landing Capture(int keyLength, Call call) {
  std::vector<char> buffer(static_cast<size_t>(keyLength) + kBufferSlack, kSentinel);
  Landing landing;
  landing.result = call(buffer.data());
  size_t length;
  // The miss is tested before the empty key, because a miss writes its zero byte at keyLength 0 as
  // well.
  if (buffer[0] == '\0') {
    length = 1;
  } else if (keyLength == 0) {
    length = 0;  // an entry of an index with empty keys writes nothing
  } else {
    length = static_cast<size_t>(keyLength);
  }
  landing.written.assign(buffer.data(), length);
  for (size_t k = length; k < buffer.size(); ++k) {
    if (buffer[k] != kSentinel) landing.spilled = true;
  }
  return landing;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  // Read as unsigned char, so that a byte such as 0xff prints as \xff and is not sign-extended to
  // a negative int.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup when a comparison fails. Padding is shown as
// a number: "ABC" in a 10-byte key prints as "ABC" + 7 blanks.
void PrintTo(const Landing& landing, std::ostream* out) {
  const std::string key = Trimmed(landing.written);
  *out << "{" << landing.result << ", \"" << Printable(key) << "\"";
  if (key.size() < landing.written.size()) {
    *out << " + " << landing.written.size() - key.size() << " blanks";
  }
  *out << (landing.spilled ? ", wrote past the key" : "") << "}";
}

Landing On(std::string_view text, int32_t record, int keyLength) {
  return {record, Fit(text, keyLength), false};
}

// Built by count, as a string made from the literal "\0" would be empty and match no miss.
Landing Nowhere() { return {-1, std::string(1, '\0'), false}; }

Landing GetFirst(int keyLength) { return Capture(keyLength, BTGETFIRSTKEY); }
Landing GetLast(int keyLength) { return Capture(keyLength, BTGETLASTKEY); }
Landing GetNext(int keyLength) { return Capture(keyLength, BTGETNEXTINDEX); }
Landing GetPrevious(int keyLength) { return Capture(keyLength, BTGETPREVIOUSINDEX); }
Landing GetNextKey(const std::string& key, int keyLength) {
  return Capture(keyLength, [&](char* buffer) { return BTGETNEXTKEY(key.c_str(), buffer); });
}
Landing GetPreviousKey(const std::string& key, int keyLength) {
  return Capture(keyLength, [&](char* buffer) { return BTGETPREVIOUSKEY(key.c_str(), buffer); });
}

// path_ is made from dir_, so dir_ must stay declared before it. The checks are EXPECT, since the
// fatal ASSERT forms cannot be used in a constructor.
ScratchIndex::ScratchIndex(int16_t keyLength, bool uniqueKeys)
    : path_(dir_.File("index.idx")), keyLength_(keyLength) {
  EXPECT_EQ(BTCREATE(path_.c_str(), keyLength, uniqueKeys ? 1 : 0), KARVO_TRUE) << path_;
  Open();
}

// The body runs before the members are destroyed, so the index is closed before dir_ goes.
ScratchIndex::~ScratchIndex() { BTCLOSEINDEX(); }

void ScratchIndex::AddAll(const std::vector<std::pair<std::string, int32_t>>& entries) const {
  for (const auto& [text, record] : entries) {
    // A refused pair does not stop the loop; the later ones are still added.
    EXPECT_EQ(BTADDKEY(text.c_str(), record), KARVO_TRUE)
        << "adding \"" << text << "\" with record " << record;
  }
}

void ScratchIndex::Close() const { BTCLOSEINDEX(); }

void ScratchIndex::Open() const { EXPECT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE) << path_; }

std::vector<Landing> ScratchIndex::Walk() const {
  std::vector<Landing> all;
  // Only an exact miss ends the walk: a landing with result -1 but other bytes written, or with
  // spilled set, is kept in the list, where a comparison shows it.
  for (Landing l = First(); l != Nowhere(); l = Next()) {
    all.push_back(l);
    // Bounds a walk that runs in a circle; the landings gathered so far are still returned.
    if (all.size() > 100000) {
      ADD_FAILURE() << "the walk does not end";
      break;
    }
  }
  return all;
}

}  // namespace engine
}  // namespace karvo::testing
