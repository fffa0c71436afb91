// Fuzz target: an index file image and a script of calls. Input: one byte n,
// one byte that picks a failing read or write, n calls of three bytes (see
// reliability/export_script.h), then the image. The script runs through the
// thirteen exports on the image; every result must be one the exports
// promise, the file may grow only block by block, and an image the verifier
// accepts must behave exactly as a model of its entries says and still pass
// the verifier afterwards.
//
// The failure byte: 0 to 3 fail nothing; otherwise its high six bits give n
// (1 to 63) and the n-th read (bit 0 clear) or write (bit 0 set) of the index
// file during the script fails once, as an I/O error (bit 1 clear) or a short
// transfer (bit 1 set). The results then need not match the model; a sound
// image must still be sound after a failed read, and may be left damaged by
// a failed write, as on a real disk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "btree/verify.h"
#include "fuzz_common.h"
#include "reliability/export_script.h"

namespace rel = karvo::reliability;

namespace {

// The calls a script makes at most, the first open included (an addition
// of a run counts as one): the seeds make 28. Operations past it are not
// run, though n still says where the image starts.
constexpr int64_t kMaxCalls = 32;

rel::FaultPlan PlanOf(uint8_t byte) {
  rel::FaultPlan plan;
  plan.nth = byte >> 2;
  plan.transfer = (byte & 1) != 0 ? rel::Transfer::kWrite : rel::Transfer::kRead;
  plan.failure = (byte & 2) != 0 ? rel::Failure::kShortTransfer : rel::Failure::kIoError;
  return plan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  karvo::fuzz::FreshFiles();
  const rel::FaultPlan plan = PlanOf(data[1]);
  const size_t scriptBytes = std::min<size_t>(size_t{data[0]} * 3, size - 2);
  const std::span<const uint8_t> script(data + 2, scriptBytes);
  const std::vector<uint8_t> image(data + 2 + scriptBytes, data + size);

  const std::string path = "image.idx";
  karvo::memory_files::PutFile(path, image);
  const bool soundBefore =
      karvo::btree::VerifyIndexFile(path, karvo::btree::VerifyScope::kUntilFirstFinding,
                                    karvo::memory_files::Files())
          .ok();
  std::optional<rel::IndexModel> model;
  if (soundBefore && plan.nth == 0) {
    const rel::HeaderImage header = rel::HeaderOfImage(image);
    model.emplace(header.keyLength, header.uniqueKeys, rel::EntriesOfImage(image));
  }
  rel::ExportScript run(path, "scratch.idx", image, std::move(model), karvo::memory_files::Length);
  karvo::memory_files::Arm(path, plan);
  const std::string problem = run.Run(rel::DecodeOps(script), kMaxCalls);
  const bool failed = karvo::memory_files::FaultHit();
  karvo::memory_files::Disarm();
  if (!problem.empty()) {
    const std::string failure =
        failed ? std::string(plan.transfer == rel::Transfer::kRead ? "(read " : "(write ") +
                     std::to_string(plan.nth) + " failed) "
               : "";
    karvo::fuzz::Finding((soundBefore ? "(sound image) " : "") + failure + problem);
  }
  karvo::fuzz::ExpectAllClosed();
  if (soundBefore) {
    const karvo::btree::VerifyReport after = karvo::btree::VerifyIndexFile(
        path, karvo::btree::VerifyScope::kUntilFirstFinding, karvo::memory_files::Files());
    const bool writeFailed = failed && plan.transfer == rel::Transfer::kWrite;
    if (!after.ok() && !writeFailed)
      karvo::fuzz::Finding(std::string(failed ? "a failed read" : "the script") +
                           " left a sound image damaged: " + after.findings.front());
  }
  return 0;
}
