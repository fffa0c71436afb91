// The verifier's findings on an index file, for tests built as C++17 that
// cannot include the engine's headers.
#pragma once

#include <string>
#include <vector>

namespace karvo::testing {

// Each problem the verifier finds in the file; empty for a sound index.
std::vector<std::string> VerifierFindings(const std::string& file);

}  // namespace karvo::testing
