// Fuzz target: calls on a sound index, checked against an in-memory model.
// Input: one byte that picks the key length (and so the order) and whether
// keys are unique, then calls of three bytes (see
// reliability/export_script.h). The index starts empty; every result must be
// the one the model gives, and at the end the file must pass the verifier
// and hold exactly the model's entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "btree/verify.h"
#include "fuzz_common.h"
#include "karvo.h"
#include "reliability/export_script.h"

namespace rel = karvo::reliability;

namespace {

// Orders 49 (capped), 46, 28, 4, 2 and 1.
constexpr int16_t kKeyLengths[] = {0, 3, 10, 100, 200, 247, 501};

// The calls a script makes at most, the first open included (an addition
// of a run counts as one): enough for the kept regressions (the longest
// needs 18), short enough that an execution stays near 0.1 ms under the
// sanitizers. The rest of a longer input is not run; scripts/fuzz.sh gives
// libFuzzer the matching -max_len, 1 + 3 * kMaxCalls bytes.
constexpr int64_t kMaxCalls = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  karvo::fuzz::FreshFiles();
  const int16_t keyLength = kKeyLengths[(data[0] & 0x7F) % std::size(kKeyLengths)];
  const bool unique = (data[0] & 0x80) != 0;
  const std::string path = "model.idx";
  if (BTCREATE(path.c_str(), keyLength, unique ? 1 : 0) != KARVO_TRUE)
    karvo::fuzz::Finding("cannot create an index");
  rel::ExportScript run(path, "scratch.idx", karvo::memory_files::Contents(path),
                        rel::IndexModel(keyLength, unique), karvo::memory_files::Length);
  // Every operation makes a call at least: none past kMaxCalls operations runs.
  const size_t scriptBytes = std::min<size_t>(size - 1, 3 * kMaxCalls);
  const std::string problem =
      run.Run(rel::DecodeOps(std::span<const uint8_t>(data + 1, scriptBytes)), kMaxCalls);
  if (!problem.empty()) karvo::fuzz::Finding(problem);
  karvo::fuzz::ExpectAllClosed();

  const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(
      path, karvo::btree::VerifyScope::kUntilFirstFinding, karvo::memory_files::Files());
  if (!report.ok()) karvo::fuzz::Finding("the file fails the verifier: " + report.findings.front());
  if (!rel::ImageHoldsEntries(karvo::memory_files::Contents(path), run.model()->entries()))
    karvo::fuzz::Finding("the file's entries differ from the model's");
  return 0;
}
