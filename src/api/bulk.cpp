// karvo_bulk_build: a new index written bottom-up (btree/bulk.h) from pairs
// in key order into a new file beside the destination, which takes the
// destination's name only once it is whole. Until then the destination
// keeps whatever it held, and a failure removes the new file.
// Any number of builds may run at once, in any threads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "btree/bulk.h"
#include "karvo.h"
#include "platform/file.h"
#include "storage/block_file.h"
#include "storage/journal.h"

namespace karvo::api {
namespace {

using platform::FileStatus;

// The longest name of a file in a directory, on the systems the library
// is built for.
constexpr size_t kLongestName = 255;

// Numbers the new files of this process: one that is taken (another
// build's, or anyone's) is passed over for the next.
std::atomic<uint32_t> newFiles{0};

// What the destination holds: nothing, or an index (or an empty file) that
// is held, with the exclusive lock of a writer's open, until the new file
// replaces it.
struct Destination {
  std::string path;  // the real file's name: a link at the name goes on naming the index
  platform::File old;
};

KarvoStatus CannotOpen(FileStatus status) {
  switch (status) {
    case FileStatus::kOk: return KARVO_OK;
    case FileStatus::kLocked: return KARVO_ERR_LOCKED;
    case FileStatus::kNotFound:
    case FileStatus::kFailed:
    case FileStatus::kTooManyFiles:
    case FileStatus::kNotRegular:
    case FileStatus::kExists: break;
  }
  return KARVO_ERR_CANNOT_OPEN;
}

// Finds what `path` names and holds an index there. Anything but an index
// or an empty file is never replaced.
KarvoStatus HoldDestination(const char* path, Destination& d) {
  if (!platform::AbsolutePath(path, d.path)) return KARVO_ERR_CANNOT_OPEN;
  const FileStatus opened = platform::FileOpen(d.path.c_str(), d.old);
  if (opened == FileStatus::kNotFound) return KARVO_OK;
  if (opened != FileStatus::kOk) return CannotOpen(opened);
  int64_t length = 0;
  storage::Block header{};
  if (!platform::FileLength(d.old, length)) {
    platform::FileClose(d.old);
    return KARVO_ERR_IO;
  }
  if (length == 0) return KARVO_OK;
  if (length < storage::kBlockSize || !storage::ReadBlock(d.old, 1, header) ||
      !storage::SignatureAccepted(header)) {
    platform::FileClose(d.old);
    return KARVO_ERR_NOT_AN_INDEX;
  }
  return KARVO_OK;
}

// Creates the new file beside the destination under a name no one has:
// NAME.bulkN, or, when that would be longer than a name may be, a short
// hidden name in the same directory. It takes the old index's permission
// bits, so that its keys are never readable by more users than before.
KarvoStatus CreateBeside(const Destination& d, std::string& name, platform::File& out) {
  const size_t slash = d.path.find_last_of("/\\");
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = ".bulk" + std::to_string(newFiles.fetch_add(1) + 1);
    name = d.path.size() - nameStart + suffix.size() <= kLongestName
               ? d.path + suffix
               : d.path.substr(0, nameStart) + ".karvo" + suffix;
    const FileStatus created = d.old.IsOpen() ? platform::FileCreateBeside(name.c_str(), d.old, out)
                                              : platform::FileCreateNew(name.c_str(), out);
    if (created != FileStatus::kExists) return CannotOpen(created);
  }
  return KARVO_ERR_CANNOT_OPEN;
}

KarvoStatus BuildStatus(btree::BulkStatus status) {
  switch (status) {
    case btree::BulkStatus::kOk: return KARVO_OK;
    case btree::BulkStatus::kTooMany: return KARVO_ERR_FULL;
    case btree::BulkStatus::kOutOfOrder: return KARVO_ERR_BAD_ARGUMENT;
    case btree::BulkStatus::kRepeatedKey: return KARVO_KEY_PRESENT;
    case btree::BulkStatus::kWrongCount:
    case btree::BulkStatus::kWriteFailed: break;
  }
  return KARVO_ERR_IO;
}

// Writes the pairs into `file`.
KarvoStatus WritePairs(btree::BulkBuild& build, const platform::File& file, int keyLength,
                       const uint8_t* keys, size_t keyStride, const int32_t* records, size_t n) {
  build.Begin(file);
  const auto length = static_cast<size_t>(keyLength);
  std::vector<uint8_t> keyRecord(length + storage::kRecordLength);
  for (size_t i = 0; i < n; ++i) {
    if (length > 0) std::memcpy(keyRecord.data(), keys + i * keyStride, length);
    storage::PutI32(keyRecord, keyLength, records[i]);
    if (const btree::BulkStatus added = build.Add(keyRecord); added != btree::BulkStatus::kOk)
      return BuildStatus(added);
  }
  return BuildStatus(build.Finish());
}

KarvoStatus Build(const char* path, int keyLength, bool unique, const uint8_t* keys,
                  size_t keyStride, const int32_t* records, size_t n, bool durable) {
  // Planned first: nothing is touched for pairs that cannot fit one file.
  btree::BulkBuild build(keyLength, unique, btree::kFullFill, static_cast<int64_t>(n));
  if (build.status() != btree::BulkStatus::kOk) return BuildStatus(build.status());
  Destination d;
  if (const KarvoStatus held = HoldDestination(path, d); held != KARVO_OK) return held;
  std::string name;
  platform::File file;
  KarvoStatus status = CreateBeside(d, name, file);
  if (status == KARVO_OK) status = WritePairs(build, file, keyLength, keys, keyStride, records, n);
  if (status == KARVO_OK && durable && !platform::FileSync(file)) status = KARVO_ERR_IO;
  if (file.IsOpen() && !platform::FileClose(file) && status == KARVO_OK) status = KARVO_ERR_IO;
  // A journal left beside the name belongs to the file the name held:
  // rolled back onto the new index it would corrupt it. It goes first, as
  // a create removes it, while the old index is still held.
  if (status == KARVO_OK && !platform::FileRemove(storage::JournalPath(d.path).c_str()))
    status = KARVO_ERR_JOURNAL;
  if (status == KARVO_OK) {
    switch (
        platform::FilePutInPlace(name.c_str(), d.path.c_str(), d.old.IsOpen() ? &d.old : nullptr)) {
      case FileStatus::kOk: break;
      // The name was taken, or the old file held, by another opener meanwhile.
      case FileStatus::kExists:
      case FileStatus::kLocked: status = KARVO_ERR_LOCKED; break;
      default: status = KARVO_ERR_IO;
    }
  }
  if (status != KARVO_OK && !name.empty()) (void)platform::FileRemove(name.c_str());
  if (status == KARVO_OK && durable && !platform::SyncDirectoryOf(d.path.c_str()))
    status = KARVO_ERR_IO;
  platform::FileClose(d.old);
  return status;
}

}  // namespace
}  // namespace karvo::api

extern "C" {

KARVO_API KarvoStatus KARVO_CALL karvo_bulk_build(const char* path, int keyLength, int uniqueKeys,
                                                  const void* keys, size_t keyStride,
                                                  const int32_t* records, size_t n,
                                                  unsigned flags) {
  if (keyStride == 0 && keyLength > 0) keyStride = static_cast<size_t>(keyLength);
  if (path == nullptr || keyLength < 0 || keyLength > karvo::storage::kMaxKeyLength ||
      (flags & ~KARVO_OPEN_DURABLE) != 0 || keyStride < static_cast<size_t>(keyLength) ||
      (n > 0 && (records == nullptr || (keys == nullptr && keyLength > 0))))
    return KARVO_ERR_BAD_ARGUMENT;
  // keyCount holds 32 bits.
  if (n > static_cast<size_t>(INT32_MAX)) return KARVO_ERR_FULL;
  try {
    return karvo::api::Build(path, keyLength, uniqueKeys != 0, static_cast<const uint8_t*>(keys),
                             keyStride, records, n, (flags & KARVO_OPEN_DURABLE) != 0);
  } catch (const std::bad_alloc&) {
    return KARVO_ERR_NO_MEMORY;
  }
}

}  // extern "C"
