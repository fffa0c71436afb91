// What the fuzz targets share: a directory of their own for the index files
// they write, and how a finding is reported (a message, then abort, which
// libFuzzer and the replay driver both catch).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace karvo::fuzz {

inline const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() /
                              ("karvo-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(WorkDir(), ec); });
    return d;
  }();
  return dir;
}

inline std::string WorkFile(const char* name) { return (WorkDir() / name).string(); }

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

}  // namespace karvo::fuzz
