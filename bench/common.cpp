/*
 * Reads a file's size in bytes, with 0 standing for any failure.
 */
#include <filesystem>

#include "stores.h"

namespace karvo_bench {

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace karvo_bench
