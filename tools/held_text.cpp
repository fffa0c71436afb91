/*
 * Gathers text in memory, moves it to a temporary file when it outgrows the bound, and later plays
 * it back or forgets it. The file always holds the older text and memory the newer: WriteOut
 * appends at fileLength_, and Release copies the file before memory. The descriptor stays open
 * after Drop, so one file serves batch after batch, and fileLength_ alone says how much of its
 * content counts.
 */
#include "held_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "commands.h"
#include "temporary.h"
#include "tool.h"

namespace karvo::tool {

HeldText::HeldText(std::string directory, std::string name)
    : directory_(std::move(directory)), name_(std::move(name)) {}

HeldText::~HeldText() {
  // The file has no name: closing it frees its space.
  if (fd_ >= 0) ::close(fd_);
}

void HeldText::WriteOut() {
  if (fd_ < 0) {
    fd_ = OpenTemporary(directory_, "held");
    if (fd_ < 0)
      FailFile(name_, std::string("a temporary file for the batch's results cannot be created "
                                  "beside it: ") +
                          std::strerror(errno));
  }
  const char* at = memory_.data();
  size_t left = memory_.size();
  while (left > 0) {
    // A write may take only part of the text, so the position, the remainder and fileLength_
    // advance by what was really written.
    const ssize_t wrote = ::pwrite(fd_, at, left, static_cast<off_t>(fileLength_));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0)
      FailFile(name_, std::string("writing the batch's results to a temporary file beside it "
                                  "failed: ") +
                          std::strerror(wrote < 0 ? errno : ENOSPC));
    at += wrote;
    left -= static_cast<size_t>(wrote);
    fileLength_ += static_cast<uint64_t>(wrote);
  }
  memory_.clear();
}

void HeldText::Release(Output& out) {
  constexpr size_t kChunk = size_t{1} << 16;
  for (uint64_t offset = 0; offset < fileLength_;) {
    std::string& t = out.text();
    const size_t had = t.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, fileLength_ - offset));
    t.resize(had + want);
    const ssize_t got = ::pread(fd_, t.data() + had, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      // The buffer was grown before the read; without shrinking it back, filler bytes would go out
      // as text.
      t.resize(had);
      continue;
    }
    // Reading nothing before fileLength_ means the file is shorter than what was written. That
    // sets no errno, so it is reported as EIO.
    if (got <= 0) {
      t.resize(had);
      FailFile(name_, std::string("reading the batch's results back from its temporary file "
                                  "failed: ") +
                          std::strerror(got < 0 ? errno : EIO));
    }
    t.resize(had + static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    out.MaybeFlush();
  }
  out.text() += memory_;
  out.MaybeFlush();
  Drop();
}

void HeldText::Drop() {
  memory_.clear();
  fileLength_ = 0;  // the file is written over from its start
}

}  // namespace karvo::tool
