// Fuzz target: an index file image and a script of calls. Input: one byte n,
// then n calls of three bytes (see reliability/export_script.h), then the
// image. The script runs through the thirteen exports on the image; every
// result must be one the exports promise, the file may grow only block by
// block, and an image the verifier accepts must behave exactly as a model of
// its entries says and still pass the verifier afterwards.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

#include "btree/verify.h"
#include "fuzz_common.h"
#include "reliability/export_script.h"

namespace rel = karvo::reliability;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t scriptBytes = std::min<size_t>(size_t{data[0]} * 3, size - 1);
  const std::span<const uint8_t> script(data + 1, scriptBytes);
  const std::vector<uint8_t> image(data + 1 + scriptBytes, data + size);

  const std::string path = karvo::fuzz::WorkFile("image.idx");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const bool soundBefore = karvo::btree::VerifyIndexFile(path).ok();
  std::optional<rel::IndexModel> model;
  if (soundBefore) {
    const rel::ImageHeader header = rel::HeaderOfImage(image);
    model.emplace(header.keyLength, header.uniqueKeys, rel::EntriesOfImage(image));
  }
  rel::ExportScript run(path, karvo::fuzz::WorkFile("scratch.idx"), image, model);
  const std::string problem = run.Run(rel::DecodeOps(script));
  if (!problem.empty()) karvo::fuzz::Finding((soundBefore ? "(sound image) " : "") + problem);
  if (soundBefore) {
    const karvo::btree::VerifyReport after = karvo::btree::VerifyIndexFile(path);
    if (!after.ok()) karvo::fuzz::Finding("a sound image was left damaged: " + after.findings.front());
  }
  return 0;
}
