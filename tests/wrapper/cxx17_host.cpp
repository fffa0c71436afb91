// A small host program built as C++17 against karvo.hpp and linked to the
// shared library alone: it keeps the wrapper valid C++17 and is also the
// program built against an installed package. Exits 0 when every check holds.
#include <cstdio>
#include <string>

#include "karvo.hpp"

#define CHECK(cond) \
  do { \
    if (!(cond)) { \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1; \
    } \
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
    // A second Index at once, a reader of its own file, and walks.
    const std::string other = path + ".2";
    karvo::Index::create(other, 3, /*unique_keys=*/true);
    {
      karvo::Index writer = karvo::Index::open(other);
      CHECK(writer.add("b", 2) && writer.add("a", 1) && !writer.add("a", 9));
    }
    karvo::Index reader = karvo::Index::open(other, {/*read_only=*/true, /*wait_ms=*/100});
    std::string walked;
    for (const karvo::Entry& e : reader) walked += e.key + std::to_string(e.record);
    CHECK(walked == "a  1b  2");
    CHECK(reader.lower_bound("az")->record == 2);
    CHECK(ix.size() == 2 && reader.size() == 2);
    try {
      reader.add("c", 3);
      CHECK(!"a reader added");
    } catch (const karvo::Error& e) {
      CHECK(e.status() == KARVO_ERR_READ_ONLY);
    }
    try {
      ix.add("coconut", 4);
      CHECK(!"an overlong key was taken");
    } catch (const karvo::Error& e) {
      CHECK(e.status() == KARVO_ERR_KEY_TOO_LONG);
    }
    reader.close();
    (void)std::remove(other.c_str());  // the host's own scratch file
    ix.close();
    // The C exports stay reachable: they open the file of their own.
    CHECK(BTOPENINDEX(path.c_str()) == KARVO_TRUE);
    CHECK(BTFINDKEY("apple") == 1);
    BTCLOSEINDEX();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  (void)std::remove(path.c_str());  // the host's own scratch file
  std::printf("c++17 host: all checks passed\n");
  return 0;
}
