#include "storage/lifecycle.h"

#include <algorithm>
#include <cstring>

namespace karvo::storage {

bool CloseIndex(BlockStore& s) {
  if (!IsOpen(s)) return true;
  bool ok = !s.writeFailed;
  if (ok) ok = platform::FileWriteAt(s.fileHandle, 0, s.headerBuffer.data(), kBlockSize);
  ok = platform::FileClose(s.fileHandle) && ok;
  s.writeFailed = false;
  ForgetNodes(s);
  return ok;
}

CreateOutcome CreateIndex(BlockStore& s, const char* fileName, int16_t keyLength,
                          int16_t uniqueKeys) {
  CloseIndex(s);
  if (OrderFor(keyLength) < 1) return CreateOutcome::kBadKeyLength;
  platform::File file;
  switch (platform::FileCreate(fileName, file)) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kLocked: return CreateOutcome::kLocked;
    default: return CreateOutcome::kCannotCreate;
  }
  s.headerBuffer = NewHeaderBlock(keyLength, uniqueKeys);
  const bool written = platform::FileWriteAt(file, 0, s.headerBuffer.data(), kBlockSize);
  const bool closed = platform::FileClose(file);
  // The file holds a new index now: no node or position of its former
  // contents may be taken for one of it.
  ForgetNodes(s);
  s.hasFileId = false;
  return written && closed ? CreateOutcome::kCreated : CreateOutcome::kWriteFailed;
}

OpenResult OpenIndex(BlockStore& s, const char* fileName) {
  CloseIndex(s);
  OpenResult result;
  platform::File file;
  switch (platform::FileOpen(fileName, file)) {
    case platform::FileStatus::kOk: break;
    case platform::FileStatus::kNotFound: result.outcome = OpenOutcome::kNotFound; return result;
    case platform::FileStatus::kLocked: result.outcome = OpenOutcome::kLocked; return result;
    default: result.outcome = OpenOutcome::kCannotOpen; return result;
  }
  auto fail = [&](OpenOutcome outcome, const char* detail) {
    platform::FileClose(file);
    result.outcome = outcome;
    result.detail = detail;
    return result;
  };
  int64_t length = 0;
  if (!platform::FileLength(file, length)) return fail(OpenOutcome::kReadFailed, "");
  // A short file must not be accepted on the strength of an earlier header.
  if (length < kBlockSize) return fail(OpenOutcome::kTooShort, "");
  if (!platform::FileReadAt(file, 0, s.headerBuffer.data(), kBlockSize))
    return fail(OpenOutcome::kReadFailed, "");
  if (!SignatureAccepted(s.headerBuffer)) return fail(OpenOutcome::kNotAnIndex, "");
  const HeaderFields header = ReadHeader(s.headerBuffer);
  if (const char* problem = HeaderProblem(header))
    return fail(OpenOutcome::kUnusableHeader, problem);

  platform::FileId id;
  const bool known = platform::FileIdentity(file, id);
  result.sameFile = known && s.hasFileId && id == s.fileId;
  s.fileId = id;
  s.hasFileId = known;

  s.fileHandle = file;
  s.geometry = GeometryOf(header);
  s.fileLength = length;
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerInFile.begin());
  s.writeFailed = false;
  s.fault = Fault::kNone;
  ForgetNodes(s);
  result.outcome = OpenOutcome::kOpened;
  return result;
}

bool SyncHeader(BlockStore& s) {
  if (!IsOpen(s)) return true;
  if (s.writeFailed) return false;
  if (std::memcmp(s.headerBuffer.data(), s.headerInFile.data(), kHeaderFieldsLength) == 0)
    return true;
  if (!platform::FileWriteAt(s.fileHandle, 0, s.headerBuffer.data(), kHeaderFieldsLength)) {
    s.writeFailed = true;
    return Refuse(s, Fault::kIoFailed, "header write failed");
  }
  std::copy_n(s.headerBuffer.begin(), kHeaderFieldsLength, s.headerInFile.begin());
  return true;
}

const char* Describe(OpenOutcome outcome) {
  switch (outcome) {
    case OpenOutcome::kOpened: return "opened";
    case OpenOutcome::kNotFound: return "no such file";
    case OpenOutcome::kLocked: return "another process holds the index open";
    case OpenOutcome::kCannotOpen: return "cannot be opened for reading and writing";
    case OpenOutcome::kTooShort: return "shorter than one 1024-byte block";
    case OpenOutcome::kNotAnIndex: return "not an index file (signature differs)";
    case OpenOutcome::kUnusableHeader: return "header cannot describe a usable index";
    case OpenOutcome::kReadFailed: return "header could not be read";
  }
  return "unknown outcome";
}

const char* Describe(CreateOutcome outcome) {
  switch (outcome) {
    case CreateOutcome::kCreated: return "created";
    case CreateOutcome::kBadKeyLength: return "key length must be 0 to 501";
    case CreateOutcome::kLocked: return "another process holds the file open";
    case CreateOutcome::kCannotCreate: return "cannot be created";
    case CreateOutcome::kWriteFailed: return "header could not be written";
  }
  return "unknown outcome";
}

}  // namespace karvo::storage
