#include "tool.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "storage/lifecycle.h"
#include "text_format.h"

namespace karvo::tool {

void Fail(int code, const std::string& message) { throw Failure(code, message); }

void FailFile(const std::string& path, const std::string& what) {
  Fail(kExitUsage, path + ": " + what);
}

OpenedIndex::OpenedIndex(const std::string& path)
    : path_(path), tree_(std::make_unique<btree::TreeState>()) {
  const storage::OpenResult r = storage::OpenIndex(tree_->store, path.c_str());
  if (r.outcome != storage::OpenOutcome::kOpened) {
    std::string what = storage::Describe(r.outcome);
    if (r.detail != nullptr && *r.detail != 0) what += std::string(": ") + r.detail;
    FailFile(path, what);
  }
  open_ = true;
  // What the open mended before anything else, said once.
  const char* mended[] = {
      r.rolledBack ? "a change cut off part-way was rolled back from its journal" : nullptr,
      r.recounted ? "its last host ended without closing it; keyCount was recounted" : nullptr,
      r.cutPartialBlock ? "a partial block at the end, which nothing referred to, was cut off"
                        : nullptr,
  };
  for (const char* m : mended)
    if (m != nullptr) std::fprintf(stderr, "karvo: note: %s: %s\n", path.c_str(), m);
}

OpenedIndex::~OpenedIndex() {
  if (open_) storage::CloseIndex(tree_->store);
}

void OpenedIndex::Sync() {
  if (!storage::SyncHeader(tree_->store)) FailFile(path_, "writing the header failed");
}

void OpenedIndex::Close() {
  open_ = false;
  if (!storage::CloseIndex(tree_->store)) FailFile(path_, "writing the header or closing failed");
}

void OpenedIndex::FailEngine(const std::string& doing) {
  const storage::BlockStore& s = tree_->store;
  std::string what = doing + " failed: ";
  what += s.fault == storage::Fault::kIoFailed ? "the system failed a read or a write"
                                               : "the index is damaged";
  if (s.faultDetail != nullptr && *s.faultDetail != 0) what += std::string(" (") + s.faultDetail + ")";
  if (s.fault != storage::Fault::kIoFailed) what += "; run karvo check";
  // Whatever was written before the failure keeps the header consistent.
  storage::SyncHeader(tree_->store);
  FailFile(path_, what);
}

void OpenForReading(const std::string& path, ReadOnlyFile& out, bool readHeld) {
  // A directory opens for reading on POSIX systems, and would then read as a
  // file without a header.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) FailFile(path, "cannot be opened: it is a directory");
  auto openUnlocked = [&] {
    if (platform::FileOpenForReading(path.c_str(), out.file) != platform::FileStatus::kOk)
      FailFile(path, "cannot be opened for reading");
  };
  switch (platform::FileOpen(path.c_str(), out.file)) {
    case platform::FileStatus::kOk:
      out.locked = true;
      break;
    case platform::FileStatus::kNotFound: FailFile(path, "no such file");
    case platform::FileStatus::kLocked:
      if (!readHeld)
        FailFile(path, "another process holds the index open (give --no-lock to read it as it "
                       "stands)");
      openUnlocked();
      std::fprintf(stderr,
                   "karvo: note: %s: another process holds the index open; reading it without "
                   "the lock, so blocks it writes meanwhile may show a mix of old and new "
                   "entries\n",
                   path.c_str());
      break;
    default:
      // No write permission, say: read it as it stands.
      openUnlocked();
  }
  if (!platform::FileLength(out.file, out.length)) {
    CloseReading(out);
    FailFile(path, "its length cannot be found");
  }
}

void CloseReading(ReadOnlyFile& f) { platform::FileClose(f.file); }

storage::HeaderFields ReadUsableHeader(const std::string& path, const ReadOnlyFile& f) {
  storage::Block header{};
  if (f.length < storage::kBlockSize) FailFile(path, storage::Describe(storage::OpenOutcome::kTooShort));
  if (!platform::FileReadAt(f.file, 0, header.data(), header.size()))
    FailFile(path, storage::Describe(storage::OpenOutcome::kReadFailed));
  if (!storage::SignatureAccepted(header))
    FailFile(path, storage::Describe(storage::OpenOutcome::kNotAnIndex));
  const storage::HeaderFields h = storage::ReadHeader(header);
  if (const char* problem = storage::HeaderProblem(h))
    FailFile(path, std::string(storage::Describe(storage::OpenOutcome::kUnusableHeader)) + ": " +
                       problem);
  return h;
}

std::string KeyArgument(std::string_view text, const char* what) {
  std::string bytes;
  if (const char* problem = Unescape(text, bytes))
    Fail(kExitUsage, std::string(what) + " \"" + std::string(text) + "\": " + problem);
  return bytes;
}

btree::Key FitBytes(const storage::Geometry& g, std::string_view bytes) {
  btree::Key key;
  key.length = g.keyLength;
  const size_t wanted = static_cast<size_t>(g.keyLength);
  const size_t have = std::min(bytes.size(), wanted);
  if (wanted > 0) {
    std::memcpy(key.bytes.data(), bytes.data(), have);
    std::memset(key.bytes.data() + have, ' ', wanted - have);
  }
  return key;
}

int32_t RecordArgument(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end)
    Fail(kExitUsage, "record number \"" + std::string(text) +
                         "\" is not a whole number from -2147483648 to 2147483647");
  return value;
}

}  // namespace karvo::tool
