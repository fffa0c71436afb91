// A short script of calls run through the thirteen exports on one index file,
// sound or damaged, checking after every call what any file must give:
// statuses TRUE or FALSE; record numbers that the file or the script put
// there, or -1; key buffers holding a key of the file or the script, or one
// zero byte; BTCLOSEINDEX and WEP reporting the last positioning result; a
// file that grows only at its end, by at most one block per call (an
// insertion: at most one per block already in the file, a split per level
// and a new root). When the caller passes a model of the file's entries (the
// file passed the verifier), every result must also be one the model allows.
//
// Scripts are bytes, three per call, so that fuzz targets and stored
// regression fixtures share them. Header-only; not thread-safe (the exports
// share one library-wide state).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "karvo.h"
#include "platform/file.h"
#include "reliability/index_model.h"
#include "support/index_image.h"

namespace karvo::reliability {

using testing::HeaderImage;
using testing::HeaderOfImage;
using testing::kBlock;
using testing::KeyFieldSet;
using testing::RecordsOfImage;

// The entries of the tree in key order, keys as the image holds them (see
// testing::ForEachEntryOfImage).
inline std::vector<Entry> EntriesOfImage(const std::vector<uint8_t>& image) {
  std::vector<Entry> out;
  testing::ForEachEntryOfImage(image, [&](std::string_view key, int32_t record) {
    out.push_back({std::string(key), record});
    return true;
  });
  return out;
}

// EntriesOfImage(image) == entries, without building the image's entries.
inline bool ImageHoldsEntries(const std::vector<uint8_t>& image,
                              const std::vector<Entry>& entries) {
  size_t i = 0;
  bool same = true;
  testing::ForEachEntryOfImage(image, [&](std::string_view key, int32_t record) {
    same = i < entries.size() && entries[i].key == key && entries[i].record == record;
    ++i;
    return same;
  });
  return same && i == entries.size();
}

enum OpCode : uint8_t {
  kAdd,
  kDelete,
  kFind,
  kFirst,
  kLast,
  kNext,
  kPrevious,
  kNextKey,
  kPreviousKey,
  kReopen,         // BTCLOSEINDEX, BTOPENINDEX
  kExitAndReopen,  // WEP, BTOPENINDEX
  kClose,
  kOpen,
  kDeleteNext,      // BTGETNEXTINDEX, then BTDELETEKEY of the entry it gave
  kDeletePrevious,  // BTGETPREVIOUSINDEX, then BTDELETEKEY likewise
  kAddRun,          // BTADDKEY of up to 16 consecutive keys
  kOpCodes,
};

struct Op {
  uint8_t code = 0;  // taken modulo kOpCodes
  uint8_t key = 0;
  uint8_t arg = 0;  // the record number and the shape of the key text
};

inline std::vector<Op> DecodeOps(std::span<const uint8_t> bytes) {
  std::vector<Op> ops;
  ops.reserve(bytes.size() / 3);
  for (size_t i = 0; i + 3 <= bytes.size(); i += 3)
    ops.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
  return ops;
}

inline std::vector<uint8_t> EncodeOps(const std::vector<Op>& ops) {
  std::vector<uint8_t> bytes;
  for (const Op& op : ops) bytes.insert(bytes.end(), {op.code, op.key, op.arg});
  return bytes;
}

// The key text of a call: key number k as three digits, so that text order
// is number order, shaped by arg: as it is, with trailing blanks (the same
// key once fitted), cut to 0 to 2 characters, or lengthened by bytes above
// 0x7F (which sort above every digit).
// KeyText into `out`, whose memory is kept.
inline void KeyTextInto(std::string& out, uint8_t k, uint8_t arg) {
  out.assign({static_cast<char>('0' + k / 100), static_cast<char>('0' + k / 10 % 10),
              static_cast<char>('0' + k % 10)});
  const int more = arg >> 5;
  switch ((arg >> 3) & 3) {
    case 0: return;
    case 1: out += "  "; return;
    case 2: out.resize(static_cast<size_t>(more % 3)); return;
    default: out.append(1 + static_cast<size_t>(more) * 9, '\xE9'); return;
  }
}

inline std::string KeyText(uint8_t k, uint8_t arg) {
  std::string text;
  KeyTextInto(text, k, arg);
  return text;
}

// Record numbers -1 to 6: few enough that a deletion by key and record
// often meets an entry, and -1, which a positioning export returns both for
// a miss and for an entry that holds it.
inline int32_t RecordOf(uint8_t arg) { return static_cast<int32_t>(arg & 7) - 1; }

// Measured through the real files; a script over files in memory is given
// their own measure (SizeProbe).
inline int64_t SizeOfFile(const std::string& path) {
  platform::File file;
  if (platform::FileOpenForReading(path.c_str(), file) != platform::FileStatus::kOk) return -1;
  int64_t length = -1;
  if (!platform::FileLength(file, length)) length = -1;
  platform::FileClose(file);
  return length;
}

// How the script measures its file: the length in bytes, -1 when there is
// none. SizeOfFile unless a file layer offers a quicker way to the same
// number.
using SizeProbe = int64_t (*)(const std::string& path);

// How a failure names the call: the export, and the key text and record
// number it was given. Spelt out only when a call fails, so that a script
// that passes builds no strings for it.
struct CallName {
  CallName(const char* c, const std::string* t = nullptr, std::optional<int32_t> r = std::nullopt)
      : call(c), text(t), record(r) {}

  const char* call;
  const std::string* text;
  std::optional<int32_t> record;

  bool IsOpen() const { return text == nullptr && std::strcmp(call, "open") == 0; }

  std::string Spelt() const {
    if (text == nullptr) return call;
    std::string s = std::string(call) + "(\"" + Printable(*text) + "\"";
    if (record) s += ", " + std::to_string(*record);
    return s + ")";
  }
};

class ExportScript {
 public:
  // image: the bytes the file at `path` holds now, kept by the caller while
  // the script lives (it is read again when no model is given). model: the file's
  // entries when it passed the verifier, for exact results. scratch: a path
  // the script may create an index at; creating one makes the library drop
  // the position left from earlier calls, which names nothing in this file.
  ExportScript(std::string path, std::string scratch, const std::vector<uint8_t>& image,
               std::optional<IndexModel> model, SizeProbe sizeOf = SizeOfFile)
      : path_(std::move(path)),
        scratch_(std::move(scratch)),
        header_(HeaderOfImage(image)),
        // What the file could hold matters only when no model says exactly.
        image_(model ? nullptr : &image),
        wholeBlocks_(image.size() % kBlock == 0),
        model_(std::move(model)),
        sizeOf_(sizeOf) {}

  // Opens the file, runs the calls, closes it. "" when every result was
  // allowed; otherwise the first call that gave something else and what.
  // maxCalls bounds the calls of the script, the first open included: no
  // operation starts once it is reached, and a run of additions stops there.
  std::string Run(std::span<const Op> ops, int64_t maxCalls = INT64_MAX) {
    maxCalls_ = maxCalls;
    lastResult_ = BTCLOSEINDEX();  // nothing open; learn the last result
    if (BTCREATE(scratch_.c_str(), 10, 0) != kTrue) return "cannot create " + scratch_;
    if (model_) model_->ClearPosition();
    Open();
    for (const Op& op : ops) {
      if (!problem_.empty() || calls_ >= maxCalls_) break;
      Step(op);
    }
    if (problem_.empty()) Close();
    return problem_;
  }

  int64_t calls() const { return calls_; }
  // The model as the script's calls left it, when one was given.
  const std::optional<IndexModel>& model() const { return model_; }

 private:
  bool checking() const { return problem_.empty(); }

  bool HoldsRecord(int32_t r) {
    if (std::find(addedRecords_.begin(), addedRecords_.end(), r) != addedRecords_.end())
      return true;
    if (!imageRecords_) imageRecords_ = RecordsOfImage(*image_);
    return imageRecords_->count(r) != 0;
  }
  bool HoldsKey(const std::string& key) {
    for (size_t i = 0, start = 0; i < addedEnds_.size(); start = addedEnds_[i++]) {
      FitKeyInto(fittedText_, std::string_view(addedTexts_).substr(start, addedEnds_[i] - start),
                 keyLength());
      if (fittedText_ == key) return true;
    }
    if (!imageKeys_) imageKeys_.emplace(*image_);
    return imageKeys_->Contains(key);
  }
  int keyLength() const { return header_.keyLength; }

  void Fail(const CallName& name, const std::string& what) {
    if (problem_.empty())
      problem_ = "call " + std::to_string(calls_) + " " + name.Spelt() + ": " + what;
  }

  // Every call goes through here: it measures the file around the call.
  template <typename F>
  auto Call(const CallName& name, bool mayGrowPerBlock, F f) {
    ++calls_;
    const int64_t before = sizeOf_(path_);
    auto result = f();
    const int64_t after = sizeOf_(path_);
    const int64_t blocks = before / kBlock;
    const int64_t allowed = !wholeBlocks_ ? 0 : mayGrowPerBlock ? std::max<int64_t>(1, blocks) : 1;
    // An open cuts a partial last block that no block number reaches; the
    // file is whole blocks from then on.
    const bool cutPartial =
        name.IsOpen() && before % kBlock != 0 && after == before - before % kBlock;
    if (cutPartial) {
      wholeBlocks_ = true;
    } else if (after < before) {
      Fail(name, "file shrank from " + std::to_string(before) + " to " + std::to_string(after));
    } else if (after - before > allowed * kBlock) {
      Fail(name, "file grew from " + std::to_string(before) + " to " + std::to_string(after) +
                     " bytes, more than " + std::to_string(allowed) + " block(s)");
    } else if (after % kBlock != before % kBlock) {
      Fail(name, "file grew by a partial block: " + std::to_string(before) + " to " +
                     std::to_string(after));
    }
    return result;
  }

  void ExpectStatus(const CallName& name, int32_t got, std::optional<int32_t> expected) {
    if (got != kTrue && got != kFalse)
      Fail(name, "status " + std::to_string(got));
    else if (expected && got != *expected)
      Fail(name, "gave " + std::to_string(got) + ", expected " + std::to_string(*expected));
  }

  void Open() {
    const CallName name{"open"};
    const int32_t got = Call(name, false, [&] { return BTOPENINDEX(path_.c_str()); });
    ExpectStatus(name, got, model_ ? std::optional<int32_t>(kTrue) : std::nullopt);
    open_ = got == kTrue;
  }

  void Close() {
    const CallName name{"close"};
    const int32_t got = Call(name, false, [] { return BTCLOSEINDEX(); });
    if (got != lastResult_)
      Fail(name, "gave " + std::to_string(got) + ", not the last positioning result " +
                     std::to_string(lastResult_));
    open_ = false;
  }

  void Exit() {
    const CallName name{"WEP"};
    const int16_t got = Call(name, false, [] { return WEP(0); });
    if (got != static_cast<int16_t>(lastResult_))
      Fail(name,
           "gave " + std::to_string(got) + ", not the low half of " + std::to_string(lastResult_));
    open_ = false;
  }

  void Add(const std::string& text, int32_t record) {
    const CallName name{"add", &text, record};
    if (!model_) {
      if (std::find(addedRecords_.begin(), addedRecords_.end(), record) == addedRecords_.end())
        addedRecords_.push_back(record);
      // A header the library refuses has a key length no key can be fitted to.
      if (header_.usableLayout()) {
        addedTexts_ += text;
        addedEnds_.push_back(addedTexts_.size());
      }
    }
    const int32_t got = Call(name, true, [&] { return BTADDKEY(text.c_str(), record); });
    std::optional<int32_t> expected;
    if (!open_)
      expected = kFalse;
    else if (model_)
      expected = model_->Add(text, record);
    ExpectStatus(name, got, expected);
  }

  void Delete(const std::string& text, int32_t record) {
    const CallName name{"delete", &text, record};
    const int32_t got = Call(name, false, [&] { return BTDELETEKEY(text.c_str(), record); });
    std::optional<int32_t> expected;
    if (!open_)
      expected = kFalse;
    else if (model_)
      expected = model_->Delete(text, record);
    ExpectStatus(name, got, expected);
  }

  void Find(const std::string& text) {
    const CallName name{"find", &text};
    const int32_t got = Call(name, false, [&] { return BTFINDKEY(text.c_str()); });
    if (!open_) {
      if (got != -1) Fail(name, "gave " + std::to_string(got) + " with no index open");
    } else if (model_) {
      const int32_t expected = model_->Find(text);
      if (got != expected)
        Fail(name, "gave " + std::to_string(got) + ", expected " + std::to_string(expected));
    } else if (got != -1 && !HoldsRecord(got)) {
      Fail(name, "gave " + std::to_string(got) + ", a record number nothing stored");
    }
  }

  // A positioning export into a buffer of exactly the size the caller must
  // supply, so that the sanitizer build sees any byte written past it.
  // The landing is valid until the next positioning call.
  template <typename Export, typename Expect>
  const Landing& Position(const CallName& name, Export call, Expect expect) {
    // Allocated at its exact size once, refilled for each call.
    std::vector<char>& buffer = keyBuffer_;
    if (buffer.empty()) buffer.resize(static_cast<size_t>(std::max(keyLength(), 1)));
    std::fill(buffer.begin(), buffer.end(), kSentinel);
    Landing& seen = landing_;
    seen.result = Call(name, false, [&] { return call(buffer.data()); });
    seen.buffer.assign(buffer.begin(), buffer.end());
    lastResult_ = seen.result;
    if (!open_) {
      // As IndexModel::Closed() gives it.
      if (!IsMiss(seen, keyLength())) Fail(name, "gave " + Describe(seen) + " with no index open");
    } else if (model_) {
      const std::string difference = expect(*model_, seen);
      if (!difference.empty()) Fail(name, difference);
    } else {
      CheckLanding(name, seen);
    }
    return seen;
  }

  void CheckLanding(const CallName& name, const Landing& seen) {
    if (IsMiss(seen, keyLength())) return;
    if (seen.result != -1 || HoldsRecord(-1)) {
      if (!HoldsRecord(seen.result))
        return Fail(name, "gave " + Describe(seen) + ", a record number nothing stored");
      const bool keyOk =
          keyLength() == 0 ? seen.buffer == std::string(1, kSentinel) : HoldsKey(seen.buffer);
      if (keyOk) return;
    }
    Fail(name, "gave " + Describe(seen) + ", neither a miss nor an entry the file could hold");
  }

  // The entry a landing reports, as text for a following call.
  const std::string& TextOf(const Landing& l) {
    foundText_.assign(l.buffer.c_str());
    return foundText_;
  }
  bool Found(const Landing& l) const {
    // Any buffer but the miss's, whatever the result.
    return open_ && !IsMissBuffer(l.buffer, keyLength());
  }

  void Step(const Op& op) {
    std::string& text = opText_;
    KeyTextInto(text, op.key, op.arg);
    const int32_t record = RecordOf(op.arg);
    switch (static_cast<OpCode>(op.code % kOpCodes)) {
      case kAdd: return Add(text, record);
      case kDelete: return Delete(text, record);
      case kFind: return Find(text);
      case kFirst:
        Position({"first"}, BTGETFIRSTKEY,
                 [](IndexModel& m, const Landing& s) { return m.First(s); });
        return;
      case kLast:
        Position({"last"}, BTGETLASTKEY, [](IndexModel& m, const Landing& s) { return m.Last(s); });
        return;
      case kNext:
        Position({"next"}, BTGETNEXTINDEX,
                 [](IndexModel& m, const Landing& s) { return m.Next(s); });
        return;
      case kPrevious:
        Position({"previous"}, BTGETPREVIOUSINDEX,
                 [](IndexModel& m, const Landing& s) { return m.Previous(s); });
        return;
      case kNextKey:
        Position(
            {"next key", &text}, [&](char* b) { return BTGETNEXTKEY(text.c_str(), b); },
            [&](IndexModel& m, const Landing& s) { return m.NextKey(text, s); });
        return;
      case kPreviousKey:
        Position(
            {"previous key", &text}, [&](char* b) { return BTGETPREVIOUSKEY(text.c_str(), b); },
            [&](IndexModel& m, const Landing& s) { return m.PreviousKey(text, s); });
        return;
      case kReopen: Close(); return Open();
      case kExitAndReopen: Exit(); return Open();
      case kClose: return Close();
      case kOpen: return Open();
      case kDeleteNext:
      case kDeletePrevious: {
        const bool next = op.code % kOpCodes == kDeleteNext;
        const Landing& l =
            next ? Position({"next"}, BTGETNEXTINDEX,
                            [](IndexModel& m, const Landing& s) { return m.Next(s); })
                 : Position({"previous"}, BTGETPREVIOUSINDEX,
                            [](IndexModel& m, const Landing& s) { return m.Previous(s); });
        if (checking() && Found(l)) Delete(TextOf(l), l.result);
        return;
      }
      case kAddRun:
        for (int i = 0; i <= (op.arg & 15) && checking() && calls_ < maxCalls_; ++i) {
          KeyTextInto(runText_, static_cast<uint8_t>(op.key + i), op.arg);
          Add(runText_, i);
        }
        return;
      case kOpCodes: break;
    }
  }

  std::string path_;
  std::string scratch_;
  HeaderImage header_;
  // The image when no model was given, and what the file could hand out:
  // the record numbers and keys of its node blocks, gathered when first
  // asked for, and those the script added.
  const std::vector<uint8_t>* image_;
  std::optional<std::set<int32_t>> imageRecords_;
  std::optional<KeyFieldSet> imageKeys_;
  std::vector<int32_t> addedRecords_;  // a few: calls give -1 to 15
  // The texts of the additions, one after the other, fitted only when asked.
  std::string addedTexts_;
  std::vector<size_t> addedEnds_;
  bool wholeBlocks_;
  std::optional<IndexModel> model_;
  bool open_ = false;
  int32_t lastResult_ = 1;
  int64_t calls_ = 0;
  int64_t maxCalls_ = INT64_MAX;
  std::string problem_;
  std::vector<char> keyBuffer_;  // for positioning calls, max(keyLength(), 1) bytes
  // Key texts of the operation, of a run's addition and of an entry found.
  std::string opText_;
  std::string runText_;
  std::string foundText_;
  std::string fittedText_;  // an added text, fitted
  Landing landing_;         // of the last positioning call, its memory kept
  SizeProbe sizeOf_;
};

}  // namespace karvo::reliability
