// The yardstick of scripts/bench-tool.sh for karvo's batches: the same look-ups,
// additions or deletions as `karvo find|add|delete --batch`, one export call
// per KEY<TAB>RECORD line, in one process, through the shared library as a
// host calls it. Keys are plain text (no escapes). Not installed.
// Usage: karvo_bench_exports find|add|delete INDEX FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "karvo.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: karvo_bench_exports find|add|delete INDEX FILE\n");
    return 2;
  }
  const std::string what = argv[1];
  if (BTOPENINDEX(argv[2]) != KARVO_TRUE) {
    std::fprintf(stderr, "karvo_bench_exports: %s cannot be opened\n", argv[2]);
    return 2;
  }
  std::ifstream in(argv[3]);
  std::string line;
  long done = 0, missed = 0;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    const std::string key = line.substr(0, tab);
    const int32_t record = tab == std::string::npos ? 0 : std::atoi(line.c_str() + tab + 1);
    int32_t result;
    if (what == "find")
      result = BTFINDKEY(key.c_str()) != -1 ? KARVO_TRUE : KARVO_FALSE;
    else if (what == "add")
      result = BTADDKEY(key.c_str(), record);
    else
      result = BTDELETEKEY(key.c_str(), record);
    if (result == KARVO_TRUE)
      ++done;
    else
      ++missed;
  }
  BTCLOSEINDEX();
  std::printf("%ld done, %ld not\n", done, missed);
  return 0;
}
