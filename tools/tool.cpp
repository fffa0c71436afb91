#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "text_format.h"

namespace karvo::tool {

void Fail(int code, const std::string& message) { throw Failure(code, message); }

void FailFile(const std::string& path, const std::string& what) {
  Fail(kExitUsage, path + ": " + what);
}

namespace {

// A failed lookup, such as a missing path, sets ec and yields false instead of throwing, so the
// open itself gets to report it.
bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The hint after "another process holds the index open".
std::string LockedProblem(Access access, OpenWait wait) {
  std::string what = toolkit::Describe(toolkit::OpenOutcome::kLocked);
  // A shared lock is refused only while a writer holds the file.
  if (access == Access::kRead) what += " to change it";
  if (wait.waitMs > 0)
    what += "; waited " + std::to_string(wait.waitMs) + " ms for it";
  else
    what += " (--wait MS waits for it)";
  return what;
}

// A file the system would not open: why, as far as can be told.
std::string CannotOpenProblem(const std::string& path, Access access) {
  if (IsDirectory(path)) return "cannot be opened: it is a directory";
  // errno is consulted only after access has failed, since a successful call leaves no meaningful
  // value there. A missing file matches neither test and gets the general wording at the end.
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES)
    return "cannot be opened: no permission to read it";
  if (access == Access::kChange && ::access(path.c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EROFS))
    return std::string("cannot be opened for changing it: ") +
           (errno == EROFS ? "its file system is read-only" : "no permission to write it") +
           " (the subcommands that only read can read it)";
  return access == Access::kChange ? "cannot be opened for reading and writing"
                                   : "cannot be opened for reading";
}

}  // namespace

std::string OpenProblem(const std::string& path, const toolkit::OpenResult& r, Access access,
                        OpenWait wait) {
  using toolkit::OpenOutcome;
  std::string what;
  switch (r.outcome) {
    case OpenOutcome::kLocked: return LockedProblem(access, wait);
    case OpenOutcome::kCannotOpen:
      if (r.detail != nullptr && *r.detail != 0) break;
      return CannotOpenProblem(path, access);
    case OpenOutcome::kNeedsWriter:
      what = toolkit::Describe(r.outcome);
      if (r.detail != nullptr && *r.detail != 0) what += std::string(": ") + r.detail;
      return what + " (a subcommand that changes the index does it, such as karvo import " + path +
             " --append < /dev/null; check, inspect and repair read it as it stands)";
    default: break;
  }
  what = toolkit::Describe(r.outcome);
  if (r.detail != nullptr && *r.detail != 0) what += std::string(": ") + r.detail;
  return what;
}

OpenedIndex::OpenedIndex(const std::string& path, Access access, OpenWait wait)
    : path_(path), wait_(wait) {
  // A directory opens for reading on POSIX systems, and would then read as a
  // file whose header cannot be read.
  if (IsDirectory(path)) FailFile(path, "cannot be opened: it is a directory");
  toolkit::OpenOptions options;
  options.readOnly = access == Access::kRead;
  options.waitMs = wait.waitMs;
  const toolkit::OpenResult r =
      access == Access::kRead ? OpenToRead(path, wait) : file_.Open(path.c_str(), options);
  if (r.outcome != toolkit::OpenOutcome::kOpened)
    FailFile(path, OpenProblem(path, r, access, wait));
  // A reader opened for sharing holds the file from here to Close, so that
  // all it prints is one state of the index; other processes' shared
  // writers go on changing it in memory meanwhile and commit once it ends.
  HoldAgain();
  // What the open mended before anything else, said once.
  const char* mended[] = {
      r.rolledBack ? "a change cut off part-way was rolled back from its journal" : nullptr,
      r.recounted ? "its last host ended without closing it; keyCount was recounted" : nullptr,
      r.cutPartialBlock ? "a partial block at the end, which nothing referred to, was cut off"
                        : nullptr,
  };
  for (const char* m : mended)
    if (m != nullptr) std::fprintf(stderr, "karvo: note: %s: %s\n", path.c_str(), m);
  if (*r.note != 0) std::fprintf(stderr, "karvo: note: %s: %s\n", path.c_str(), r.note);
  // Test hook: KARVO_TRANSACTION_BUDGET=N holds at most N bytes of a
  // transaction's new images in memory, so that small batches and appends
  // take the path of large ones.
  if (const char* budget = std::getenv("KARVO_TRANSACTION_BUDGET"); budget != nullptr)
    file_.SetTransactionBudget(static_cast<size_t>(std::max(0LL, std::atoll(budget))));
}

// A reader opens the index for sharing, so that it runs beside the shared
// opens of other processes (the library's handles opened with
// KARVO_OPEN_SHARED). A file that an open of the older kind holds (the
// thirteen exports, a handle opened without sharing, another subcommand that
// changes it) refuses that: it is opened as before, beside other readers or
// after the writer, whichever comes within the wait.
toolkit::OpenResult OpenedIndex::OpenToRead(const std::string& path, OpenWait wait) {
  toolkit::OpenOptions sharing;
  sharing.readOnly = true;
  sharing.shared = true;
  toolkit::OpenOptions alone = sharing;
  alone.shared = false;
  toolkit::OpenResult r;
  (void)toolkit::RetryWhileLocked(wait.waitMs, toolkit::OpenOutcome::kLocked, [&] {
    r = file_.Open(path.c_str(), sharing);
    if (r.outcome == toolkit::OpenOutcome::kLocked) r = file_.Open(path.c_str(), alone);
    return r.outcome;
  });
  return r;
}

void OpenedIndex::LetGoWhileWaiting() { file_.LetGo(); }

void OpenedIndex::HoldAgain() {
  if (!file_.Shared() || file_.Held() != toolkit::Hold::kNone) return;
  const toolkit::Status taken = file_.Take(toolkit::Hold::kRead, wait_.waitMs).status;
  if (!taken.failed()) return;
  switch (taken.fault) {
    case toolkit::Fault::kBusy: FailFile(path_, LockedProblem(Access::kRead, wait_));
    case toolkit::Fault::kNeedsWriter: {
      // A commit its writer left cut off, more than a reader can read
      // through: as an open that finds it says.
      toolkit::OpenResult r;
      r.outcome = toolkit::OpenOutcome::kNeedsWriter;
      r.detail = taken.detail;
      FailFile(path_, OpenProblem(path_, r, Access::kRead, wait_));
    }
    default: FailEngine("reading what its last writer left");
  }
}

void OpenedIndex::Sync() {
  if (!file_.SyncHeader()) FailFile(path_, "writing the header failed");
}

void OpenedIndex::Close() {
  if (!file_.Close()) FailFile(path_, "writing the header or closing failed");
}

void OpenedIndex::FailEngine(const std::string& doing, const std::string& then) {
  const toolkit::FaultReport fault = file_.LastFault();
  std::string what = doing + " failed: ";
  if (fault.full) {
    // Nothing of the change was written; the index stays as sound as it was.
    what += "the index is full (it holds the last block a file can have; entries deleted "
            "first make room)";
  } else {
    what += fault.ioFailed ? "the system failed a read or a write" : "the index is damaged";
    if (*fault.detail != 0) what += std::string(" (") + fault.detail + ")";
    if (!fault.ioFailed) what += "; run karvo check";
  }
  // Whatever was written before the failure keeps the header consistent.
  file_.SyncHeader();
  FailFile(path_, what + then);
}

void OpenForReading(const std::string& path, ReadOnlyFile& out, OpenWait wait) {
  // A directory opens for reading on POSIX systems, and would then read as a
  // file without a header.
  if (IsDirectory(path)) FailFile(path, "cannot be opened: it is a directory");
  // Opened for sharing and held as a reader of a shared index, so that it
  // is read beside the shared opens of other processes; a file an open of
  // the older kind holds is opened with the shared lock as before.
  const auto open = [&] {
    toolkit::FileStatus status = toolkit::FileOpenForSharing(path.c_str(), false, out.file);
    if (status == toolkit::FileStatus::kOk) {
      int64_t waitedMs = 0;
      status = toolkit::TakeToRead(out.file, 0, waitedMs);
      if (status != toolkit::FileStatus::kOk) toolkit::FileClose(out.file);
      return status;
    }
    if (status != toolkit::FileStatus::kLocked) return status;
    return toolkit::OpenFileWaiting(path.c_str(), toolkit::FileAccess::kShared, 0, out.file);
  };
  switch (toolkit::RetryWhileLocked(wait.waitMs, toolkit::FileStatus::kLocked, open)) {
    case toolkit::FileStatus::kOk: out.locked = true; break;
    case toolkit::FileStatus::kNotFound: FailFile(path, "no such file");
    case toolkit::FileStatus::kLocked: FailFile(path, LockedProblem(Access::kRead, wait));
    case toolkit::FileStatus::kTooManyFiles:
      FailFile(path, toolkit::Describe(toolkit::OpenOutcome::kTooManyFiles));
    default: FailFile(path, CannotOpenProblem(path, Access::kRead));
  }
  if (!toolkit::FileLength(out.file, out.length)) {
    CloseReading(out);
    FailFile(path, "its length cannot be found");
  }
}

void CloseReading(ReadOnlyFile& f) { toolkit::FileClose(f.file); }

HostLeft WhatHostLeft(const std::string& path, const ReadOnlyFile& f) {
  HostLeft left;
  left.journal = toolkit::HasJournal(f.file, path.c_str());
  toolkit::Block header{};
  left.openMark = toolkit::ReadHeaderBlock(f.file, f.length, header) &&
                  toolkit::SignatureAccepted(header) && toolkit::HasOpenMark(header);
  return left;
}

std::vector<std::string> HostNotes(const std::string& path, HostLeft left) {
  std::vector<std::string> notes;
  if (left.journal)
    notes.push_back("a change was cut off part-way (" + toolkit::JournalPath(path) +
                    " stands beside it); read as it stands, not rolled back: the next writer's "
                    "open rolls it back");
  if (left.openMark)
    notes.push_back("its last host ended without closing it (the open mark is set); read as it "
                    "stands: the next writer's open recounts keyCount");
  return notes;
}

toolkit::HeaderFields ReadUsableHeader(const std::string& path, const ReadOnlyFile& f) {
  toolkit::HeaderFields h;
  const char* problem = nullptr;
  const toolkit::OpenOutcome outcome = toolkit::CheckHeader(f.file, f.length, h, problem);
  if (outcome == toolkit::OpenOutcome::kUnusableHeader)
    FailFile(path, std::string(toolkit::Describe(outcome)) + ": " + problem);
  if (outcome != toolkit::OpenOutcome::kOpened) FailFile(path, toolkit::Describe(outcome));
  return h;
}

// The message names the argument by what and quotes the text as typed, not as decoded.
std::string KeyArgument(std::string_view text, const char* what) {
  std::string bytes;
  if (const char* problem = Unescape(text, bytes))
    Fail(kExitUsage, std::string(what) + " \"" + std::string(text) + "\": " + problem);
  return bytes;
}

LookupKey LookupKeyOf(const OpenedIndex& index, std::string_view bytes, bool cut,
                      uint64_t& cutCount) {
  LookupKey k{FitBytes(index, bytes), false};
  if (bytes.size() > static_cast<size_t>(index.geometry().keyLength)) {
    if (cut)
      ++cutCount;
    else
      k.longer = true;
  }
  return k;
}

void NoteCutKeys(const OpenedIndex& index, uint64_t cutCount, std::string_view onlyKey) {
  if (cutCount == 0) return;
  const std::string what = cutCount == 1 && !onlyKey.empty()
                               ? "key \"" + Escaped(onlyKey) + "\" was"
                               : Counted(static_cast<int64_t>(cutCount), "key", "keys") +
                                     (cutCount == 1 ? " was" : " were");
  std::fprintf(stderr, "karvo: note: %s: %s cut to the key length %d (--cut-long-keys)\n",
               index.path().c_str(), what.c_str(), index.geometry().keyLength);
}

int32_t RecordArgument(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no leading blank and takes no plus sign. For 12x it yields 12 but stops at
  // the x, so at differs from end; 2147483648 sets ec to out of range.
  if (text.empty() || ec != std::errc() || at != end)
    Fail(kExitUsage, "record number \"" + std::string(text) +
                         "\" is not a whole number from -2147483648 to 2147483647");
  return value;
}

}  // namespace karvo::tool
