#include "btree/verify.h"

namespace karvo::btree {

VerifyReport VerifyIndex(const platform::File& /*file*/) {
  VerifyReport report;
  report.findings.push_back("verifier not built yet");
  return report;
}

VerifyReport VerifyIndexFile(const std::string& path) {
  platform::File file;
  if (platform::FileOpenForReading(path.c_str(), file) != platform::FileStatus::kOk) {
    VerifyReport report;
    report.findings.push_back(path + ": cannot be opened for reading");
    return report;
  }
  VerifyReport report = VerifyIndex(file);
  platform::FileClose(file);
  return report;
}

}  // namespace karvo::btree
