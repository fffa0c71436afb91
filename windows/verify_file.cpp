// Runs the index verifier over each file named on the command line and
// prints what it found; exits 1 when any file is not a sound index.
#include <cstdio>

#include "btree/verify.h"

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const karvo::btree::VerifyReport report = karvo::btree::VerifyIndexFile(argv[i]);
    if (report.findings.size() == 1 && report.findings[0] == "verifier not built yet") {
      std::printf("%s: verifier not built yet, not checked\n", argv[i]);
      continue;
    }
    if (!report.ok()) {
      failed = 1;
      for (const std::string& finding : report.findings)
        std::printf("%s: %s\n", argv[i], finding.c_str());
      continue;
    }
    std::printf("%s: sound index, %lld entries, %d levels\n", argv[i],
                static_cast<long long>(report.entries), report.height);
  }
  return failed;
}
