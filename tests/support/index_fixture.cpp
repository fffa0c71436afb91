#include "support/index_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "karvo.h"

namespace karvo::testing::engine {
namespace {

// Fills the key buffer before each call; a byte still holding it was not
// written. Keys made from text never contain the zero byte, so a zero first
// byte is the miss marker and anything else a key.
constexpr char kSentinel = '\x5a';
constexpr size_t kBufferSlack = 16;

template <typename Call>
Landing Capture(int keyLength, Call call) {
  std::vector<char> buffer(static_cast<size_t>(keyLength) + kBufferSlack, kSentinel);
  Landing landing;
  landing.result = call(buffer.data());
  size_t length;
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

std::string Trimmed(std::string key) {
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

std::string Printable(const std::string& bytes) {
  std::string out;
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

size_t EntryLength(int keyLength) { return static_cast<size_t>(keyLength) + 8; }
size_t EntryOffset(int keyLength, int i) {
  return 5 + static_cast<size_t>(i - 1) * EntryLength(keyLength);
}

void Patch(const std::string& file, int64_t at, const uint8_t* bytes, size_t count) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
  if (!out) ADD_FAILURE() << "cannot patch " << file;
}

}  // namespace

std::string Fit(std::string_view text, int keyLength) {
  std::string key(text.substr(0, static_cast<size_t>(keyLength)));
  key.resize(static_cast<size_t>(keyLength), ' ');
  return key;
}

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

void PrintTo(const NodeImage& node, std::ostream* out) {
  *out << "{child0 " << (node.children.empty() ? 0 : node.children[0]);
  for (size_t i = 0; i < node.keys.size(); ++i) {
    *out << " | \"" << Printable(node.keys[i]) << "\" #"
         << (i < node.records.size() ? node.records[i] : 0) << " -> "
         << (i + 1 < node.children.size() ? node.children[i + 1] : 0);
  }
  *out << "}";
}

NodeImage Node(std::vector<std::string> keys, std::vector<int32_t> records,
               std::vector<int32_t> children) {
  return {std::move(keys), std::move(records), std::move(children)};
}

NodeImage LeafNode(std::vector<std::string> keys, std::vector<int32_t> records) {
  std::vector<int32_t> children(keys.size() + 1, 0);
  return {std::move(keys), std::move(records), std::move(children)};
}

NodeImage ReadNodeImage(const std::string& file, int32_t block, int keyLength) {
  const std::vector<uint8_t> bytes = BlockOf(file, block);
  NodeImage node;
  if (bytes.empty()) {
    ADD_FAILURE() << file << " has no block " << block;
    return node;
  }
  const int count = bytes[0];
  if (5 + static_cast<size_t>(count) * EntryLength(keyLength) > bytes.size()) {
    ADD_FAILURE() << "block " << block << " has count " << count << ", more than fits";
    return node;
  }
  node.children.push_back(I32At(bytes, 1));
  for (int i = 1; i <= count; ++i) {
    const size_t at = EntryOffset(keyLength, i);
    node.keys.push_back(Trimmed(std::string(bytes.begin() + static_cast<long>(at),
                                            bytes.begin() + static_cast<long>(at) + keyLength)));
    node.records.push_back(I32At(bytes, RecordOffset(keyLength, i)));
    node.children.push_back(I32At(bytes, ChildOffset(keyLength, i)));
  }
  return node;
}

bool TailIsZero(const std::string& file, int32_t block, int keyLength) {
  const std::vector<uint8_t> bytes = BlockOf(file, block);
  if (bytes.empty()) return false;
  for (size_t k = EntryOffset(keyLength, bytes[0] + 1); k < bytes.size(); ++k) {
    if (bytes[k] != 0) return false;
  }
  return true;
}

void PrintTo(const HeaderImage& h, std::ostream* out) {
  *out << "{order " << h.order << ", keyLength " << h.keyLength << ", entryLength " << h.entryLength
       << ", uniqueKeys " << h.uniqueKeys << ", rootNode " << h.rootNode << ", nextNewNode "
       << h.nextNewNode << ", freeListHead " << h.freeListHead << ", nodesInUse " << h.nodesInUse
       << ", keyCount " << h.keyCount << "}";
}

HeaderImage ReadHeaderImage(const std::string& file) {
  const std::vector<uint8_t> b = BlockOf(file, 1);
  HeaderImage h;
  if (b.empty()) {
    ADD_FAILURE() << file << " has no header block";
    return h;
  }
  h.order = static_cast<int16_t>(U16At(b, 0));
  h.keyLength = static_cast<int16_t>(U16At(b, 2));
  h.entryLength = static_cast<int16_t>(U16At(b, 4));
  h.uniqueKeys = U16At(b, 6);
  h.rootNode = I32At(b, 8);
  h.nextNewNode = I32At(b, 12);
  h.freeListHead = I32At(b, 16);
  h.nodesInUse = U16At(b, 20);
  h.keyCount = I32At(b, 22);
  return h;
}

void PatchI32(const std::string& file, int32_t block, size_t offset, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  Patch(file, (int64_t{block} - 1) * 1024 + static_cast<int64_t>(offset), bytes, 4);
}

void PatchByte(const std::string& file, int32_t block, size_t offset, uint8_t value) {
  Patch(file, (int64_t{block} - 1) * 1024 + static_cast<int64_t>(offset), &value, 1);
}

std::string FileChange(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  if (before == after) return "";
  const size_t common = std::min(before.size(), after.size());
  size_t at = 0;
  while (at < common && before[at] == after[at]) ++at;
  std::string text =
      "length " + std::to_string(before.size()) + " -> " + std::to_string(after.size());
  if (at < common) {
    text += "; first change in block " + std::to_string(at / 1024 + 1) + " at offset " +
            std::to_string(at % 1024) + ": " + std::to_string(before[at]) + " -> " +
            std::to_string(after[at]);
  }
  return text;
}

size_t ChildOffset(int keyLength, int j) {
  return 1 + static_cast<size_t>(j) * EntryLength(keyLength);
}

size_t RecordOffset(int keyLength, int i) {
  return EntryOffset(keyLength, i) + static_cast<size_t>(keyLength);
}

ScratchIndex::ScratchIndex(int16_t keyLength, bool uniqueKeys)
    : path_(dir_.File("index.idx")), keyLength_(keyLength) {
  EXPECT_EQ(BTCREATE(path_.c_str(), keyLength, uniqueKeys ? 1 : 0), KARVO_TRUE) << path_;
  Open();
}

ScratchIndex::~ScratchIndex() { BTCLOSEINDEX(); }

void ScratchIndex::AddAll(const std::vector<std::pair<std::string, int32_t>>& entries) const {
  for (const auto& [text, record] : entries) {
    EXPECT_EQ(BTADDKEY(text.c_str(), record), KARVO_TRUE)
        << "adding \"" << text << "\" with record " << record;
  }
}

void ScratchIndex::Close() const { BTCLOSEINDEX(); }

void ScratchIndex::Open() const { EXPECT_EQ(BTOPENINDEX(path_.c_str()), KARVO_TRUE) << path_; }

std::vector<Landing> ScratchIndex::Walk() const {
  std::vector<Landing> all;
  for (Landing l = First(); l != Nowhere(); l = Next()) {
    all.push_back(l);
    if (all.size() > 100000) {
      ADD_FAILURE() << "the walk does not end";
      break;
    }
  }
  return all;
}

}  // namespace karvo::testing::engine
