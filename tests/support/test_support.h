// Helpers shared by the tests: a temporary directory per test and the bytes
// of a file. What the bytes mean is support/index_image.h's to say.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace karvo::testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> ReadBytes(const std::string& file);
void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes);
int64_t FileSize(const std::string& file);
// The same as text, for comparing a file with what a program printed.
std::string ReadFile(const std::string& file);
void WriteFile(const std::string& file, const std::string& bytes);

// The 1024 bytes of block n (1-based) of a file.
std::vector<uint8_t> BlockOf(const std::string& file, int32_t block);

// What a call given a key buffer (a positioning export) returned and wrote:
// the bytes up to the first untouched byte of a 600-byte buffer filled
// with 0xCC beforehand.
struct KeyOutput {
  int32_t result = 0;
  std::string written;
};
KeyOutput CallWithKeyBuffer(const std::function<int32_t(char*)>& call);

}  // namespace karvo::testing
