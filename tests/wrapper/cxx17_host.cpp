// A small host program built as C++17 against karvo.hpp and linked to the
// shared library alone: it keeps the wrapper valid C++17 and is also the
// program built against an installed package. Exits 0 when every check holds.
#include <cstdio>
#include <string>

#include "karvo.hpp"

#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                            \
    }                                                                      \
  } while (0)

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "cxx17_host.idx";
  try {
    karvo::Index::create(path, 5, /*unique_keys=*/false);
    karvo::Index ix = karvo::Index::open(path);
    CHECK(ix.add("pear", 3));
    CHECK(ix.add("apple", 1));
    CHECK(ix.add("fig", -1));
    CHECK(ix.find("fig") == -1);
    CHECK(!ix.find("kiwi").has_value());
    std::string order;
    for (auto e = ix.first(); e; e = ix.next()) order += e->key + "|";
    CHECK(order == "apple|fig  |pear |");
    CHECK(ix.previous_key("g")->record == -1);
    CHECK(ix.remove("fig", -1));
    CHECK(BTFINDKEY("apple") == 1);  // the C exports stay reachable
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  std::remove(path.c_str());
  std::printf("c++17 host: all checks passed\n");
  return 0;
}
