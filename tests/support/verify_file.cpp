/*
 * Runs the engine's verifier and passes on only its findings.
 */
#include "support/verify_file.h"

#include "btree/verify.h"

namespace karvo::testing {

std::vector<std::string> VerifierFindings(const std::string& file) {
  return btree::VerifyIndexFile(file).findings;
}

}  // namespace karvo::testing
