// Fuzz target: the handle interface with several cursors per handle, checked
// against a model of each index and its cursors (tests/support/
// cursor_model.h). Two handles on two indexes, three cursors each; adds,
// deletes by key and record, deletes at a cursor, moves, and cursors closed
// and opened again. Keys come from four texts and records from four numbers,
// so that runs of equal keys and identical pairs are common; a key length of
// 0 makes every key equal. Every move must land where the model's cursor
// lands, every cursor must stand on the model's entry after each call, and
// at the end each index must read back as its model and pass the verifier.
//
// Input: one byte for the key length, then calls of two bytes: the first
// picks the call (low 3 bits), the cursor (next 2 bits, modulo 3) and the
// handle (bit 5); the second is the call's argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "btree/verify.h"
#include "fuzz_common.h"
#include "karvo.h"
#include "support/cursor_model.h"
#include "support/index_image.h"

namespace {

using karvo::fuzz::Finding;
using karvo::testing::CursorModel;
using Move = CursorModel::Move;

// Orders 49 (capped), 46, 4, 2 and 1.
constexpr int kKeyLengths[] = {0, 3, 100, 200, 247};
constexpr int kCursors = 3;
// Enough calls to grow a tree of several levels (a run adds up to 15
// entries), few enough that an execution stays short under the sanitizers;
// scripts/fuzz.sh gives libFuzzer the matching -max_len, 1 + 2 * kMaxCalls.
constexpr size_t kMaxCalls = 64;

struct Index {
  std::string path;
  int keyLength = 0;
  KarvoIndex* handle = nullptr;
  KarvoCursor* cursors[kCursors] = {};
  CursorModel model;
};

std::string KeyText(int which) { return std::string(1, static_cast<char>('a' + which)); }

// The key as the index holds it: cut to the key length, padded with blanks.
std::string Fitted(const Index& ix, const std::string& text) {
  return karvo::testing::Fit(text, ix.keyLength);
}

void Expect(KarvoStatus got, KarvoStatus wanted, const char* call) {
  if (got != wanted)
    Finding(std::string(call) + " gave " + std::to_string(got) + ", the model " +
            std::to_string(wanted));
}

std::optional<CursorModel::Entry> EntryOf(const Index& ix, KarvoCursor* c) {
  std::string key(static_cast<size_t>(ix.keyLength), '\0');
  int32_t record = 0;
  const KarvoStatus status = karvo_cursor_entry(c, key.data(), key.size(), &record);
  if (status == KARVO_NOT_FOUND) return std::nullopt;
  Expect(status, KARVO_OK, "karvo_cursor_entry");
  return CursorModel::Entry{key, record};
}

void Add(Index& ix, const std::string& text, int32_t record) {
  const std::string key = Fitted(ix, text);
  Expect(karvo_add(ix.handle, key.data(), key.size(), record), KARVO_OK, "karvo_add");
  ix.model.Add(key, record);
}

void MoveCursor(Index& ix, int c, Move move) {
  static constexpr KarvoMove kMoves[] = {KARVO_MOVE_FIRST, KARVO_MOVE_LAST, KARVO_MOVE_NEXT,
                                         KARVO_MOVE_PREVIOUS};
  const auto expected = ix.model.MoveCursor(static_cast<size_t>(c), move);
  Expect(karvo_cursor_move(ix.cursors[c], kMoves[static_cast<int>(move)], nullptr, 0),
         expected ? KARVO_OK : KARVO_NOT_FOUND, "karvo_cursor_move");
}

void Call(Index& ix, int op, int c, uint8_t arg) {
  const std::string text = KeyText(arg & 3);
  const auto record = static_cast<int32_t>(arg >> 2 & 3);
  switch (op) {
    case 0: Add(ix, text, record); break;
    case 1: {
      const std::string key = Fitted(ix, text);
      const bool present = ix.model.Delete(key, record);
      Expect(karvo_delete(ix.handle, key.data(), key.size(), record),
             present ? KARVO_OK : KARVO_NOT_FOUND, "karvo_delete");
      break;
    }
    case 2: MoveCursor(ix, c, Move::kNext); break;
    case 3: MoveCursor(ix, c, Move::kPrevious); break;
    case 4: MoveCursor(ix, c, (arg & 1) != 0 ? Move::kLast : Move::kFirst); break;
    case 5: {
      const bool on = ix.model.DeleteAt(static_cast<size_t>(c));
      Expect(karvo_cursor_delete(ix.cursors[c]), on ? KARVO_OK : KARVO_NOT_FOUND,
             "karvo_cursor_delete");
      break;
    }
    case 6:
      // A run of one key, so that equal keys span nodes and levels.
      for (int i = 0; i < (arg >> 4); ++i) Add(ix, text, static_cast<int32_t>(i & 3));
      break;
    default:
      Expect(karvo_cursor_close(ix.cursors[c]), KARVO_OK, "karvo_cursor_close");
      Expect(karvo_cursor_close(ix.cursors[c]), KARVO_ERR_BAD_HANDLE,
             "a second karvo_cursor_close");
      ix.model.CloseCursor(static_cast<size_t>(c));
      Expect(karvo_cursor_open(ix.handle, &ix.cursors[c]), KARVO_OK, "karvo_cursor_open");
      break;
  }
  // Every cursor stands where its model stands: on its entry, or not on one.
  for (int k = 0; k < kCursors; ++k)
    if (EntryOf(ix, ix.cursors[k]) != ix.model.EntryAt(static_cast<size_t>(k)))
      Finding("cursor " + std::to_string(k) + " is not on the model's entry");
}

// Reads the index with a fresh cursor, closes everything and checks the file.
void Finish(Index& ix) {
  KarvoCursor* reader = nullptr;
  Expect(karvo_cursor_open(ix.handle, &reader), KARVO_OK, "karvo_cursor_open");
  std::vector<CursorModel::Entry> all;
  while (karvo_cursor_move(reader, KARVO_MOVE_NEXT, nullptr, 0) == KARVO_OK)
    all.push_back(*EntryOf(ix, reader));
  if (all != ix.model.Entries()) Finding("the index's entries differ from the model's");
  Expect(karvo_cursor_close(reader), KARVO_OK, "karvo_cursor_close");
  for (KarvoCursor* c : ix.cursors) Expect(karvo_cursor_close(c), KARVO_OK, "karvo_cursor_close");
  Expect(karvo_close(ix.handle), KARVO_OK, "karvo_close");
  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(
      ix.path, karvo::btree::VerifyScope::kUntilFirstFinding, karvo::memory_files::Files());
  if (!report.ok()) Finding("the file fails the verifier: " + report.findings.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  karvo::fuzz::FreshFiles();
  const int keyLength = kKeyLengths[data[0] % std::size(kKeyLengths)];
  Index indexes[2];
  for (int i = 0; i < 2; ++i) {
    Index& ix = indexes[i];
    ix.path = "handle" + std::to_string(i) + ".idx";
    ix.keyLength = keyLength;
    Expect(karvo_create(ix.path.c_str(), keyLength, 0), KARVO_OK, "karvo_create");
    Expect(karvo_open(ix.path.c_str(), 0, 0, &ix.handle), KARVO_OK, "karvo_open");
    for (KarvoCursor*& c : ix.cursors) {
      Expect(karvo_cursor_open(ix.handle, &c), KARVO_OK, "karvo_cursor_open");
      ix.model.OpenCursor();
    }
  }
  const size_t calls = std::min((size - 1) / 2, kMaxCalls);
  for (size_t i = 0; i < calls; ++i) {
    const uint8_t op = data[1 + 2 * i];
    Call(indexes[op >> 5 & 1], op & 7, (op >> 3 & 3) % kCursors, data[2 + 2 * i]);
  }
  for (Index& ix : indexes) Finish(ix);
  karvo::fuzz::ExpectAllClosed();
  return 0;
}
