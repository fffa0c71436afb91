// The tool's import and the library's karvo_bulk_build are one build: for
// the same pairs they write the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "karvo.h"

namespace karvo::cli_test {
namespace {

using testing::ReadBytes;
using testing::TempDir;

struct SameCase {
  const char* name;
  int keyLength;
  int n;
  int repeat;  // pairs per key
  bool unique;
};

// 5000 pairs at 900 per key give the keys 1000000 to 1000005, the last with 500 pairs. Unique
// cases need repeat 1, or the input would hold a key twice.
const SameCase kSame[] = {
    {"no pairs", 12, 0, 1, false},         {"one pair", 12, 1, 1, true},
    {"two levels", 12, 400, 1, true},      {"three levels of equal keys", 16, 5000, 900, false},
    {"key length 0", 0, 300, 300, false},  {"key length 1", 1, 150, 20, false},
    {"key length 501", 501, 700, 1, true},
};

TEST(CliImport, WritesWhatTheLibrarysBulkBuildWrites) {
  for (const SameCase& c : kSame) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string text;
    std::vector<uint8_t> keys;
    std::vector<int32_t> records;
    for (int i = 0; i < c.n; ++i) {
      std::string key = std::to_string(1000000 + i / c.repeat);
      // Keeps the last digits, the ones that differ: with key length 1, 150 pairs at 20 per key
      // give 0 to 7, still ascending. Key length 0 leaves an empty key.
      if (static_cast<int>(key.size()) > c.keyLength) key = key.substr(key.size() - c.keyLength);
      // Records start at -7, so the longer cases cover negative numbers and 0 too.
      text += key + "\t" + std::to_string(i - 7) + "\n";
      // The tool gets the bare key and the library the padded one, so equal files also show that
      // import pads with spaces.
      key.resize(static_cast<size_t>(c.keyLength), ' ');
      keys.insert(keys.end(), key.begin(), key.end());
      records.push_back(i - 7);
    }
    std::vector<std::string> args{"import", dir.File("tool.idx"), "--key-length",
                                  std::to_string(c.keyLength)};
    if (c.unique) args.emplace_back("--unique");
    const RunResult r = Karvo(args, WithInput(text));
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_EQ(karvo_bulk_build(dir.File("library.idx").c_str(), c.keyLength, c.unique ? 1 : 0,
                               keys.data(), 0, records.data(), records.size(), 0),
              KARVO_OK);
    EXPECT_TRUE(ReadBytes(dir.File("tool.idx")) == ReadBytes(dir.File("library.idx")));
    EXPECT_EQ(Findings(dir.File("library.idx")), "");
  }
}

}  // namespace
}  // namespace karvo::cli_test
