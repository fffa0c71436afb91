// stat and inspect on one small sound index written byte by byte: the
// figures and views they print, exactly.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"

namespace karvo::cli_test {
namespace {

// Runs the tool as a separate command and compares its exit code, output and error text with what
// a known index must give. Tests that need exact text write the hand-made index from Fixture into
// a temporary directory; the two that need size import generated lines first. In those, the
// expected numbers come out of the tool's own stat output, so the wrapped header field and the
// graph's node counts are checked against the tree as stat reports it. Each test has its own
// directory and shares no index with another.
constexpr int kKeyLength = 250;  // order 1

// Root 2 over leaves 3 (A B) and 4 (N); block 5 free. Five blocks.
std::string Fixture() {
  IndexLayout s;
  s.keyLength = kKeyLength;
  s.rootNode = 2;
  // The first number of a node is its child 0, and the last of an entry is the child after it:
  // keys below M lead to block 3, those above to block 4. Leaves have 0 in both places.
  s.nodes[2] = NodeImage{3, {EntryImage{"M", 13, 4}}};
  // The tab inside the key and the negative value are there for the views: inspect must print the
  // tab as \t, or it would look like the separator between columns.
  s.nodes[3] = NodeImage{0, {EntryImage{"A", 1}, EntryImage{"B\tb", -2}}};
  s.nodes[4] = NodeImage{0, {EntryImage{"N", 14}}};
  s.freeChain = {5};
  return IndexBytes(s);
}

TEST(CliStat, TextAndJson) {
  TempDir dir;
  const std::string index = dir.File("s.idx");
  WriteFile(index, Fixture());
  RunResult r = Karvo({"stat", index});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The figures follow from the fixture: 5 blocks of 1024 bytes are 5120, the header being block
  // 1; an entry is the 250 key bytes plus 8; 4 entries in 3 nodes that hold 2 each fill 4/6, or
  // 66.7%.
  EXPECT_EQ(r.out, "file            " + index +
                       "\n"
                       "file size       5120 bytes, 5 blocks\n"
                       "key length      250 (entries of 258 bytes)\n"
                       "order           1 (nodes hold up to 2 entries)\n"
                       "unique keys     no\n"
                       "root node       2\n"
                       "next new node   6\n"
                       "free list head  5\n"
                       "nodes in use    3\n"
                       "key count       4\n"
                       "height          2\n"
                       "nodes per level 1 2\n"
                       "entries         4\n"
                       "average fill    66.7%\n"
                       "free chain      1 blocks\n"
                       "lost blocks     0\n"
                       "problems        none\n");
  r = Karvo({"stat", index, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"file\": \"" + index +
                "\",\n"
                "  \"fileSize\": 5120,\n  \"blocks\": 5,\n  \"keyLength\": 250,\n"
                "  \"entryLength\": 258,\n  \"order\": 1,\n  \"uniqueKeys\": false,\n"
                "  \"rootNode\": 2,\n  \"nextNewNode\": 6,\n  \"freeListHead\": 5,\n"
                "  \"nodesInUse\": 3,\n  \"keyCount\": 4,\n  \"height\": 2,\n"
                "  \"nodesPerLevel\": [1, 2],\n  \"treeNodes\": 3,\n  \"entries\": 4,\n"
                "  \"averageFillPercent\": 66.7,\n  \"freeChainLength\": 1,\n  \"lostBlocks\": 0,\n"
                "  \"problems\": 0\n}\n");
}

// nodesInUse is a 16-bit header field: past 65,535 nodes stat shows it as
// the header holds it and says that it wrapped, with the tree's count. One
// entry per node (key length 501, --fill 50) gives the nodes from few lines.
TEST(CliStat, NodesInUseSaysWhenTheFieldWrapped) {
  TempDir dir;
  const std::string index = dir.File("many.idx");
  std::string lines;
  // Six digits in every number keep the lines in ascending key order, k100000 to k169999.
  for (int i = 0; i < 70000; ++i) lines += "k" + std::to_string(100000 + i) + "\t1\n";
  ASSERT_EQ(Karvo({"import", index, "--key-length", "501", "--fill", "50"}, WithInput(lines)).exit,
            0);
  const std::string json = Karvo({"stat", index, "--json"}).out;
  // 13 is the length of the searched text, so the position is that of the number's first digit.
  const size_t at = json.find("\"treeNodes\": ") + 13;
  const int64_t treeNodes = std::stoll(json.substr(at, json.find(',', at) - at));
  // Below 65,536 the remainder would equal the count itself, and the check of the JSON would pass
  // without any wrap. With 70,000 nodes, for example, the field holds 4464.
  ASSERT_GE(treeNodes, 65536);
  EXPECT_NE(json.find("\"nodesInUse\": " + std::to_string(treeNodes % 65536) + ","),
            std::string::npos)
      << json;
  EXPECT_NE(Karvo({"stat", index})
                .out.find("nodes in use    " + std::to_string(treeNodes % 65536) +
                          " (the header's 16-bit field, which wraps at 65,536; the tree holds " +
                          std::to_string(treeNodes) + ")\n"),
            std::string::npos);
}

TEST(CliInspect, BlocksHeaderAndGraph) {
  TempDir dir;
  const std::string index = dir.File("s.idx");
  WriteFile(index, Fixture());
  // Keys are blank-padded to the full key length: one letter and 249 blanks make 250. The
  // three-byte key with the tab takes two blanks fewer, since padding counts stored bytes, not the
  // escaped form printed.
  const std::string pad(kKeyLength - 1, ' ');
  RunResult r = Karvo({"inspect", index, "--block", "2", "--block", "3", "--block", "5"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "block 2: root inner node, count 1\n"
                   "  child 0 -> 3\n"
                   "  1: M" +
                       pad +
                       "\t13\tchild 1 -> 4\n"
                       "block 3: leaf, count 2\n"
                       "  child 0 -> 0\n"
                       "  1: A" +
                       pad +
                       "\t1\tchild 1 -> 0\n"
                       "  2: B\\tb" +
                       pad.substr(2) +
                       "\t-2\tchild 2 -> 0\n"
                       "block 5: free, count 0, next free block 0\n");

  // A block the file does not have is refused before anything is shown.
  for (const char* bad : {"6", "99999", "0", "-3"}) {
    // The good block comes first, so a tool that checked each number only on reaching it would
    // already have printed block 2.
    r = Karvo({"inspect", index, "--block", "2", "--block", bad});
    EXPECT_EQ(r.exit, 2) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, "karvo: " + index + ": --block " + bad +
                         ": the file has blocks 1 (the header) to 5\n");
  }
  r = Karvo({"inspect", index, "--block", "1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.rfind("header (block 1 of 5, file 5120 bytes)\n", 0), 0u) << r.out;

  r = Karvo({"inspect", index});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Without --block the header is followed by the blocks, so the text is cut where block 2 begins.
  EXPECT_EQ(r.out.substr(0, r.out.find("block 2:")),
            "header (block 1 of 5, file 5120 bytes)\n"
            "  order          1\n  keyLength      250\n  entryLength    258\n"
            "  uniqueKeys     0\n  rootNode       2\n  nextNewNode    6\n"
            "  freeListHead   5\n  nodesInUse     3\n  keyCount       4\n"
            "  signature      \"ZEB Btree Ver 01\"\n");
  EXPECT_NE(r.out.find("block 4: leaf, count 1\n"), std::string::npos) << r.out;

  r = Karvo({"inspect", index, "--dot"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The tab's backslash is doubled here because a record label takes a backslash as an escape; the
  // drawing then shows \t. Padding blanks are dropped, and only the inner node has a port for each
  // child.
  EXPECT_EQ(r.out, "digraph karvo {\n"
                   "  node [shape=record, fontname=\"monospace\", fontsize=10];\n"
                   "  n2 [label=\"<c0>2|M|<c1>\"];\n"
                   "  n3 [label=\"<c0>3|A|B\\\\tb\"];\n"
                   "  n4 [label=\"<c0>4|N\"];\n"
                   "  n2:c0 -> n3;\n"
                   "  n2:c1 -> n4;\n"
                   "}\n");
}

// The graph of a large tree: its top levels, of each node's children the
// first and last two, and dashed boxes that account for every node not
// drawn; --whole draws every node, --around the search path of a key.
TEST(CliInspect, GraphOfALargeTreeFitsAScreen) {
  TempDir dir;
  const std::string index = dir.File("big.idx");
  std::string lines;
  // 7919 shares no factor with 20000, so each key from k100000 to k119999 occurs once, in
  // scattered order: k100000, k107919, k115838 and so on. The key k105000 searched for below is
  // therefore present.
  for (int i = 0; i < 20000; ++i)
    lines += "k" + std::to_string(i * 7919 % 20000 + 100000) + "\t" + std::to_string(i) + "\n";
  ASSERT_EQ(Karvo({"import", index, "--key-length", "12"}, WithInput(lines)).exit, 0);
  const std::string stat = Karvo({"stat", index}).out;
  const size_t at = stat.find("nodes in use    ") + 16;
  const int64_t treeNodes = std::stoll(stat.substr(at, stat.find('\n', at) - at));

  struct Drawing {
    int64_t records = 0;  // nodes drawn
    int64_t hidden = 0;   // nodes the boxes account for
    std::string text;
  };
  auto draw = [&](std::vector<std::string> options) {
    std::vector<std::string> args{"inspect", index, "--dot"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = Karvo(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    Drawing d;
    d.text = r.out;
    // Edges and the line of node defaults also begin with "n" after two blanks; only lines that
    // carry a label count as drawn nodes.
    for (size_t p = 0; (p = r.out.find("\n  n", p)) != std::string::npos; ++p) {
      const size_t end = r.out.find('\n', p + 1);
      if (r.out.substr(p, end - p).find("[label=") != std::string::npos) ++d.records;
    }
    for (size_t p = 0; (p = r.out.find("label=\"", p)) != std::string::npos; ++p) {
      // The phrase must stand on the same line as the label, or an ordinary node would be credited
      // with the count of a later box.
      const size_t q = r.out.find(" nodes not drawn", p);
      if (q != std::string::npos && q < r.out.find('\n', p))
        d.hidden += std::stoll(r.out.substr(p + 7, q - p - 7));
    }
    return d;
  };
  const Drawing summary = draw({});
  EXPECT_LE(summary.records, 16);
  EXPECT_GT(summary.hidden, 0);
  // Drawn and hidden nodes must add up to the whole tree, so a box with too small or too large a
  // count fails here.
  EXPECT_EQ(summary.records + summary.hidden, treeNodes);
  EXPECT_NE(summary.text.find(" more)"), std::string::npos);

  const Drawing whole = draw({"--whole"});
  EXPECT_EQ(whole.records, treeNodes);
  EXPECT_EQ(whole.hidden, 0);

  const Drawing path = draw({"--around", "k105000"});
  // Reads a single digit, which is enough for a height below 10. A search path has one node on
  // each level, so the drawing must have as many records as the tree is high.
  const std::string height = stat.substr(stat.find("height          ") + 16, 1);
  EXPECT_EQ(path.records, std::stoll(height));
  EXPECT_NE(path.text.find("|k105000"), std::string::npos) << path.text;
  EXPECT_EQ(Karvo({"inspect", index, "--whole"}).exit, 2);  // a graph option without a graph
}

TEST(CliInspect, SvgThroughGraphviz) {
  TempDir dir;
  const std::string index = dir.File("s.idx");
  const std::string svg = dir.File("tree.svg");
  WriteFile(index, Fixture());
  ASSERT_TRUE(OnPath("dot")) << "Graphviz is not installed; run scripts/install-deps.sh";
  RunResult r = Karvo({"inspect", index, "--svg", svg});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string picture = ReadFile(svg);
  EXPECT_NE(picture.find("<svg"), std::string::npos);
  // The SVG names an edge n2->n3 with the dash and the angle bracket written as entities; finding
  // it shows that the tree's own edges were rendered.
  EXPECT_NE(picture.find("n2&#45;&gt;n3"), std::string::npos) << picture;

  RunOptions noDot;
  // Nothing is ever written under this name, so the run finds no dot there although the check
  // above found one.
  noDot.path = dir.File("empty-path");
  r = Karvo({"inspect", index, "--svg", dir.File("other.svg")}, noDot);
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("Graphviz's dot is not installed"), std::string::npos) << r.err;
  // "-" is standard output, not a file named "-".
  r = Karvo({"inspect", index, "--svg", "-"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("n2&#45;&gt;n3"), std::string::npos) << r.out;
  // A relative name, looked up in the test's working directory.
  EXPECT_FALSE(std::filesystem::exists("-"));

  // The directory "none" is not created, so dot starts but cannot write its result, which must
  // give a different message from a missing dot.
  r = Karvo({"inspect", index, "--svg", dir.File("none/x.svg")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("dot could not render the graph"), std::string::npos) << r.err;
  // Two forms of graph output in one run are refused.
  EXPECT_EQ(Karvo({"inspect", index, "--svg", svg, "--dot"}).exit, 2);
}

}  // namespace
}  // namespace karvo::cli_test
