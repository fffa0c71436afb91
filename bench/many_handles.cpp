// many_handles: opens one small index read-only through N handles at once,
// makes one find through each, and reports the process's resident memory, so
// that the memory a handle keeps can be measured by anyone:
//
//   many_handles [N] [DIRECTORY]          (N defaults to 1000)
//   /usr/bin/time -v many_handles 10000   (for the peak as the system sees it)
//
// It raises its limit of open files to N and some more when it may.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "karvo.h"

namespace {

// VmRSS of this process in KiB, or -1.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int handles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string directory = argc > 2 ? argv[2] : ".";
  if (handles < 1) {
    std::fprintf(stderr, "usage: many_handles [N] [DIRECTORY]\n");
    return 2;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < rlim_t(handles) + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(handles) + 64);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string path = directory + "/many_handles.idx";
  // One entry: the index is its header and a root, 2 KiB.
  KarvoIndex* writer = nullptr;
  if (karvo_create(path.c_str(), 8, 1) != KARVO_OK ||
      karvo_open(path.c_str(), 0, 0, &writer) != KARVO_OK ||
      karvo_add(writer, "key", 3, 7) != KARVO_OK || karvo_close(writer) != KARVO_OK) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    return 1;
  }
  const long start = ResidentKiB();
  std::vector<KarvoIndex*> open(static_cast<size_t>(handles), nullptr);
  for (KarvoIndex*& ix : open) {
    const KarvoStatus status = karvo_open(path.c_str(), KARVO_OPEN_READ_ONLY, 0, &ix);
    int32_t record = 0;
    if (status != KARVO_OK || karvo_find(ix, "key", 3, &record) != KARVO_OK) {
      std::fprintf(stderr, "open or find failed: %s\n", karvo_status_message(status));
      return 1;
    }
  }
  const long held = ResidentKiB();
  for (KarvoIndex* ix : open) karvo_close(ix);
  const long closed = ResidentKiB();
  (void)std::remove(path.c_str());
  std::printf("handles %d: resident %ld KiB before, %ld KiB with all open (%.1f KiB a handle), "
              "%ld KiB after closing\n",
              handles, start, held, double(held - start) / handles, closed);
  return 0;
}
