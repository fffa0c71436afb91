/*
 * Looks up a file's size and a numeric field of this process's status, both 0 when not found.
 */
#include <filesystem>
#include <fstream>

#include "stores.h"

namespace karvo_bench {

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

int64_t StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon stops a field from matching a longer name that begins with it.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  return 0;
}

}  // namespace karvo_bench
