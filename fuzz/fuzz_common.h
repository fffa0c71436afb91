// What the fuzz targets share: how a finding is reported (a message, then
// abort, which libFuzzer and the replay driver both catch), and the check
// that an input ends with every file closed. The targets open their indexes
// through the files in memory (memory_files.h): the names they use are keys
// of its map, not paths on disk.
#pragma once

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/index_state.h"
#include "memory_files.h"

namespace karvo::fuzz {

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// Starts an input on an empty set of files in memory, which the exports and
// the handle interface then open their indexes through. The first time, it
// also turns off transparent huge pages for the process: the node cache asks
// for them for its 2 MiB chunks, and a chunk mapped would then be cleared as
// one huge page (the cache now keeps a chunk from one index to the next, so
// that is about once per process). Without them the cache takes small
// pages, as it does on any system that has no huge pages to give.
inline void FreshFiles() {
  static const bool smallPages = ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0;
  (void)smallPages;
  memory_files::Reset();
  api::UseFiles(&memory_files::Files());
}

// Every handle the library opened must be closed once its calls are done.
inline void ExpectAllClosed() {
  if (const int open = memory_files::OpenHandles(); open != 0)
    Finding(std::to_string(open) + " file handle(s) left open");
}

}  // namespace karvo::fuzz
