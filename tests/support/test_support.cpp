/*
 * Gives tests scratch directories and whole-file access in binary mode, so no byte is translated
 * on the way. BlockOf reads the entire file on each call and cuts one block from it.
 */
#include "support/test_support.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "support/index_image.h"

namespace karvo::testing {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("karvo-test-" + std::to_string(random()));
    // False means the name is already taken, so another is drawn; other failures throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  // The error code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty, the same as one of zero length.
std::vector<uint8_t> ReadBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int64_t FileSize(const std::string& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // A missing file gives -1, which sets it apart from an empty one at 0.
  return error ? -1 : static_cast<int64_t>(size);
}

std::vector<uint8_t> BlockOf(const std::string& file, int32_t block) {
  return BlockOfImage(ReadBytes(file), block);
}

KeyOutput CallWithKeyBuffer(const std::function<int32_t(char*)>& call) {
  constexpr char kUntouched = '\xCC';
  char buffer[600];
  std::memset(buffer, kUntouched, sizeof buffer);
  const int32_t result = call(buffer);
  // A terminating zero counts as written: "ab" with its zero gives three bytes. Output that itself
  // contains 0xCC is cut at that byte.
  size_t n = 0;
  while (n < sizeof buffer && buffer[n] != kUntouched) ++n;
  return {result, std::string(buffer, n)};
}

}  // namespace karvo::testing
