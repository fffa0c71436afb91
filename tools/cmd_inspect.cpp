// inspect: the header and the blocks of an index as readable text, or its
// tree as a Graphviz graph.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "commands.h"
#include "text_format.h"
#include "tool.h"
#include "tree_walk.h"

extern char** environ;

namespace karvo::tool {
namespace {

struct InspectOptions {
  std::string index;
  std::vector<int32_t> blocks;
  bool dot = false;
  std::string svg;
  OpenWait wait;
  bool whole = false;
  std::optional<std::string> around;
};

struct Opened {
  ReadOnlyFile file;
  toolkit::Block header{};
  toolkit::HeaderFields h;
  bool signature = false;
  bool layoutUsable = false;
  // What a host that died left, read as it stands (HostNotes).
  std::vector<std::string> notes;
};

void Open(const std::string& path, OpenWait wait, Opened& o) {
  OpenForReading(path, o.file, wait);
  o.notes = HostNotes(path, WhatHostLeft(path, o.file));
  if (!toolkit::ReadHeaderBlock(o.file.file, o.file.length, o.header))
    FailFile(path, toolkit::Describe(toolkit::OpenOutcome::kTooShort));
  o.signature = toolkit::SignatureAccepted(o.header);
  o.h = toolkit::ReadHeader(o.header);
  o.layoutUsable = toolkit::LayoutUsable(o.h);
}

void PrintHeader(const Opened& o, std::string& t) {
  const toolkit::HeaderFields& h = o.h;
  std::string signature(reinterpret_cast<const char*>(o.header.data()) + toolkit::kSignatureOffset,
                        toolkit::kSignatureLength);
  t += "header (block 1 of " + std::to_string(o.file.length / toolkit::kBlockSize) + ", file " +
       std::to_string(o.file.length) + " bytes)\n";
  t += "  order          " + std::to_string(h.order) + "\n";
  t += "  keyLength      " + std::to_string(h.keyLength) + "\n";
  t += "  entryLength    " + std::to_string(h.entryLength) + "\n";
  t += "  uniqueKeys     " + std::to_string(h.uniqueKeys) + "\n";
  t += "  rootNode       " + std::to_string(h.rootNode) + "\n";
  t += "  nextNewNode    " + std::to_string(h.nextNewNode) + "\n";
  t += "  freeListHead   " + std::to_string(h.freeListHead) + "\n";
  t += "  nodesInUse     " + std::to_string(h.nodesInUse) + "\n";
  t += "  keyCount       " + std::to_string(h.keyCount) + "\n";
  t += "  signature      \"" + Escaped(signature) + "\"" +
       (o.signature ? "" : " (not accepted: not an index file)") + "\n";
  if (const char* problem = toolkit::HeaderProblem(h))
    t += "  problem        " + std::string(problem) + "\n";
  for (const std::string& note : o.notes) t += "  note           " + note + "\n";
}

std::string RoleName(BlockRole role, bool root) {
  switch (role) {
    case BlockRole::kLeaf: return root ? "root leaf" : "leaf";
    case BlockRole::kInner: return root ? "root inner node" : "inner node";
    case BlockRole::kFree: return "free";
    case BlockRole::kSkipped: return "damaged, skipped by the tree walk";
    case BlockRole::kUnseen: break;
  }
  return "unreached (neither in the tree nor on the free chain)";
}

void PrintBlock(const Opened& o, const TreeWalker& walker, int32_t block, std::string& t) {
  toolkit::Block node{};
  if (block == 1) {
    PrintHeader(o, t);
    return;
  }
  if (!walker.Read(block, node)) {
    t += "block " + std::to_string(block) + ": cannot be read\n";
    return;
  }
  const toolkit::Geometry g = toolkit::GeometryOf(o.h);
  const BlockRole role = walker.RoleOf(block);
  const int count = toolkit::CountOf(node);
  t += "block " + std::to_string(block) + ": " + RoleName(role, block == o.h.rootNode) +
       ", count " + std::to_string(count);
  if (role == BlockRole::kFree) {
    t += ", next free block " + std::to_string(toolkit::ChildOf(node, g, 0)) + "\n";
    return;
  }
  if (count > g.MaxEntries()) {
    t += " (more than 2 x order = " + std::to_string(g.MaxEntries()) + "; entries not shown)\n";
    return;
  }
  t += "\n  child 0 -> " + std::to_string(toolkit::ChildOf(node, g, 0)) + "\n";
  for (int i = 1; i <= count; ++i) {
    t += "  " + std::to_string(i) + ": ";
    AppendEscaped(t, toolkit::KeyOf(node, g, i));
    t += "\t" + std::to_string(toolkit::RecordOf(node, g, i)) + "\tchild " + std::to_string(i) +
         " -> " + std::to_string(toolkit::ChildOf(node, g, i)) + "\n";
  }
}

// A key as text inside a record-shaped Graphviz label. Every key of an
// index has the same length, so the blanks that pad it tell nothing apart
// and are left out.
void AppendDotLabel(std::string& t, std::span<const uint8_t> key) {
  while (!key.empty() && key.back() == ' ') key = key.first(key.size() - 1);
  for (const char c : Escaped(key)) {
    if (std::strchr("{}|<>\"\\ ", c) != nullptr) t += '\\';
    t += c;
  }
}

// Graphs of a large tree are cut down so that they fit a screen: at most
// this many nodes drawn, of each node's children the first and last two,
// and of each node's keys the first and last two (and those around the
// path of --around).
constexpr size_t kMaxDrawnNodes = 16;
constexpr int kEndChildren = 2;
constexpr int kMaxShownKeys = 6;

// Which entries of a node of `count` entries its label shows: all of them
// when they fit, else the first and last two and those around `focus` (an
// entry number, or 0).
std::vector<bool> ShownEntries(int count, int focus, bool whole) {
  std::vector<bool> shown(static_cast<size_t>(count) + 1, whole || count <= kMaxShownKeys);
  for (int i = 1; i <= count; ++i) {
    if (i <= 2 || i > count - 2 || (focus > 0 && i >= focus - 1 && i <= focus + 1))
      shown[static_cast<size_t>(i)] = true;
  }
  return shown;
}

// The label of one record-shaped node: the block number, then the keys
// shown, each hidden run of entries as one "(N more)" field. port[j] is the
// field child j hangs from: c<j> right of a shown entry, or the run's.
struct NodeLabel {
  std::string text;
  std::vector<std::string> port;  // for child j = 0..count
};

NodeLabel LabelOf(int32_t block, std::span<const uint8_t> node, const toolkit::Geometry& g,
                  const std::vector<bool>& shown) {
  const int count = toolkit::CountOf(node);
  const bool leaf = toolkit::ChildOf(node, g, 0) == 0;
  NodeLabel l;
  l.port.assign(static_cast<size_t>(count) + 1, "c0");
  l.text = "<c0>" + std::to_string(block);
  for (int i = 1; i <= count;) {
    if (shown[static_cast<size_t>(i)]) {
      l.text += "|";
      AppendDotLabel(l.text, toolkit::KeyOf(node, g, i));
      if (!leaf) l.text += "|<c" + std::to_string(i) + ">";
      l.port[static_cast<size_t>(i)] = "c" + std::to_string(i);
      ++i;
      continue;
    }
    int j = i;
    while (j <= count && !shown[static_cast<size_t>(j)]) ++j;
    const std::string port = "h" + std::to_string(i);
    l.text += "|<" + port + ">(" + std::to_string(j - i) + " more)";
    // Children i to j - 1 stand right of hidden entries: in the run.
    for (int k = i; k < j; ++k) l.port[static_cast<size_t>(k)] = port;
    i = j;
  }
  return l;
}

struct GraphOptions {
  bool whole = false;
  std::optional<toolkit::Key> around;
};

// What the tree walk learned of one node, and of the subtree below it.
struct NodeInfo {
  int level = 0;
  int32_t parent = 0;
  int count = 0;
  bool leaf = true;
  std::vector<int32_t> children;  // in the tree, in order
  int64_t subtreeNodes = 1;
  int64_t subtreeEntries = 0;
  int subtreeLevels = 1;
};

std::string Summary(int64_t nodes, int64_t entries, const char* what) {
  return Counted(nodes, "node", "nodes") + " " + what + "\\n" +
         Counted(entries, "entry", "entries");
}

std::string DotGraph(const Opened& o, TreeWalker& walker, const GraphOptions& options) {
  const toolkit::Geometry g = toolkit::GeometryOf(o.h);
  std::string t = "digraph karvo {\n  node [shape=record, fontname=\"monospace\", fontsize=10];\n";
  std::string edges;

  // The shape of the tree first: its nodes in walk order (parents first),
  // their children, and what each subtree holds.
  std::vector<int32_t> order;
  std::unordered_map<int32_t, NodeInfo> info;
  walker.WalkTree(
      o.h.rootNode, [](std::span<const uint8_t>, int32_t, int) {},
      [&](int32_t block, int level, int32_t parent, std::span<const uint8_t> node) {
        NodeInfo& n = info[block];
        n.level = level;
        n.parent = parent;
        n.count = toolkit::CountOf(node);
        n.leaf = toolkit::ChildOf(node, g, 0) == 0;
        n.subtreeEntries = n.count;
        order.push_back(block);
        if (parent != 0) info[parent].children.push_back(block);
      });
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NodeInfo& n = info[*it];
    if (n.parent == 0) continue;
    NodeInfo& p = info[n.parent];
    p.subtreeNodes += n.subtreeNodes;
    p.subtreeEntries += n.subtreeEntries;
    p.subtreeLevels = std::max(p.subtreeLevels, n.subtreeLevels + 1);
  }

  // Which nodes are drawn, with the entry each one's label must show.
  std::unordered_map<int32_t, int> drawn;  // block -> entry to show around, or 0
  toolkit::Block node{};
  if (options.whole) {
    for (const int32_t b : order) drawn[b] = 0;
  } else if (options.around) {
    // The search path: in each node the first entry not below the key, and
    // the child before it.
    for (int32_t block = o.h.rootNode; info.count(block) != 0 && walker.Read(block, node);) {
      const int count = toolkit::CountOf(node);
      int i = 1;
      while (i <= count &&
             toolkit::CompareKeys(toolkit::KeyOf(node, g, i), options.around->View()) < 0)
        ++i;
      drawn[block] = std::min(i, count);
      if (info[block].leaf || (i <= count && toolkit::CompareKeys(toolkit::KeyOf(node, g, i),
                                                                  options.around->View()) == 0))
        break;
      block = toolkit::ChildOf(node, g, i - 1);
    }
  } else if (!order.empty()) {
    // Level by level, of each drawn node's children the first and the last
    // two, while the drawing stays small.
    std::vector<int32_t> level{order.front()};
    drawn[order.front()] = 0;
    while (true) {
      std::vector<int32_t> next;
      for (const int32_t b : level) {
        const std::vector<int32_t>& c = info[b].children;
        const int n = static_cast<int>(c.size());
        for (int k = 0; k < n; ++k) {
          if (n <= 2 * kEndChildren + 1 || k < kEndChildren || k >= n - kEndChildren)
            next.push_back(c[static_cast<size_t>(k)]);
        }
      }
      if (next.empty() || drawn.size() + next.size() > kMaxDrawnNodes) break;
      for (const int32_t b : next) drawn[b] = 0;
      level = std::move(next);
    }
  }

  for (const int32_t block : order) {
    const auto d = drawn.find(block);
    if (d == drawn.end() || !walker.Read(block, node)) continue;
    const NodeInfo& n = info[block];
    const NodeLabel label =
        LabelOf(block, node, g, ShownEntries(n.count, d->second, options.whole));
    const std::string name = "n" + std::to_string(block);
    t += "  " + name + " [label=\"" + label.text + "\"];\n";
    if (n.leaf) continue;
    // Children drawn get an edge from their place; those not drawn are
    // summed up in one box per run of them.
    int64_t hiddenNodes = 0, hiddenEntries = 0;
    std::string hiddenPort;
    int box = 0;
    auto flush = [&] {
      if (hiddenNodes == 0) return;
      const std::string boxName = "s" + std::to_string(block) + "_" + std::to_string(box++);
      t += "  " + boxName + " [shape=box, style=dashed, label=\"" +
           Summary(hiddenNodes, hiddenEntries, "not drawn") + "\"];\n";
      edges += "  " + name + ":" + hiddenPort + " -> " + boxName + " [style=dashed];\n";
      hiddenNodes = hiddenEntries = 0;
    };
    for (int j = 0; j <= n.count; ++j) {
      const int32_t child = toolkit::ChildOf(node, g, j);
      const auto c = info.find(child);
      if (c == info.end() || c->second.parent != block) continue;
      if (drawn.count(child) != 0) {
        flush();
        edges += "  " + name + ":" + label.port[static_cast<size_t>(j)] + " -> n" +
                 std::to_string(child) + ";\n";
        continue;
      }
      if (hiddenNodes == 0) hiddenPort = label.port[static_cast<size_t>(j)];
      hiddenNodes += c->second.subtreeNodes;
      hiddenEntries += c->second.subtreeEntries;
    }
    flush();
  }
  return t + edges + "}\n";
}

// Pipes the graph through Graphviz's dot into an SVG file.
void RenderSvg(const std::string& graph, const std::string& svg) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    Fail(kExitUsage, "cannot start dot: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  // "-" is standard output, which dot writes without -o.
  const std::string output = svg == "-" ? std::string() : "-o" + svg;
  char* argv[] = {const_cast<char*>("dot"), const_cast<char*>("-Tsvg"),
                  output.empty() ? nullptr : const_cast<char*>(output.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "dot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (spawned != 0) {
    ::close(pipeFds[1]);
    if (spawned == ENOENT)
      Fail(kExitUsage, "Graphviz's dot is not installed (on Debian: apt-get install graphviz); "
                       "--dot writes the graph as text instead");
    Fail(kExitUsage, "cannot start dot: " + std::string(std::strerror(spawned)));
  }
  // dot may stop reading early; its exit status tells what happened.
  std::signal(SIGPIPE, SIG_IGN);
  size_t at = 0;
  while (at < graph.size()) {
    const ssize_t put = ::write(pipeFds[1], graph.data() + at, graph.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    at += static_cast<size_t>(put);
  }
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      Fail(kExitUsage, "Graphviz's dot is not installed (on Debian: apt-get install graphviz); "
                       "--dot writes the graph as text instead");
    Fail(kExitUsage, svg + ": dot could not render the graph");
  }
}

int RunInspect(const InspectOptions& o) {
  if (o.dot && !o.svg.empty()) Fail(kExitUsage, "give --dot or --svg, not both");
  if ((o.whole || o.around) && !o.dot && o.svg.empty())
    Fail(kExitUsage, "--whole and --around belong to --dot and --svg");
  if (o.whole && o.around) Fail(kExitUsage, "give --whole or --around, not both");
  Opened opened;
  Open(o.index, o.wait, opened);
  // The header's view says what a host that died left; the others say it
  // on standard error.
  if (std::find(o.blocks.begin(), o.blocks.end(), 1) == o.blocks.end() &&
      (!o.blocks.empty() || o.dot || !o.svg.empty())) {
    for (const std::string& note : opened.notes)
      std::fprintf(stderr, "karvo: note: %s: %s\n", o.index.c_str(), note.c_str());
  }
  Output out;
  if (!opened.signature && (o.dot || !o.svg.empty() || !o.blocks.empty()))
    FailFile(o.index, toolkit::Describe(toolkit::OpenOutcome::kNotAnIndex));
  if (!opened.layoutUsable) {
    if (!o.blocks.empty() || o.dot || !o.svg.empty())
      FailFile(o.index, "the header gives no usable node layout; only the header can be shown");
    PrintHeader(opened, out.text());
    out.Flush();
    CloseReading(opened.file);
    return kExitOk;
  }
  TreeWalker walker(opened.file, toolkit::GeometryOf(opened.h));
  for (const int32_t b : o.blocks) {
    if (b < 1 || b > walker.lastBlock())
      FailFile(o.index, "--block " + std::to_string(b) +
                            ": the file has blocks 1 (the header) to " +
                            std::to_string(walker.lastBlock()));
  }
  if (o.dot || !o.svg.empty()) {
    GraphOptions graphOptions;
    graphOptions.whole = o.whole;
    if (o.around)
      graphOptions.around =
          FitBytes(toolkit::GeometryOf(opened.h), KeyArgument(*o.around, "--around"));
    const std::string graph = DotGraph(opened, walker, graphOptions);
    CloseReading(opened.file);
    if (o.dot) {
      out.text() += graph;
      out.Flush();
    } else {
      RenderSvg(graph, o.svg);
    }
    return kExitOk;
  }
  walker.WalkTree(opened.h.rootNode, [](std::span<const uint8_t>, int32_t, int) {});
  walker.WalkFreeChain(opened.h.freeListHead);
  if (o.blocks.empty()) {
    PrintHeader(opened, out.text());
    for (const SkippedBlock& s : walker.skipped())
      out.text() += "tree walk: " + s.referrer + " names block " + std::to_string(s.block) + ": " +
                    s.reason + "\n";
    for (const std::string& p : walker.chainProblems()) out.text() += "free chain: " + p + "\n";
    for (int32_t b = toolkit::kFirstNodeBlock; b <= walker.lastBlock(); ++b) {
      PrintBlock(opened, walker, b, out.text());
      out.MaybeFlush();
    }
  } else {
    for (const int32_t b : o.blocks) PrintBlock(opened, walker, b, out.text());
  }
  out.Flush();
  CloseReading(opened.file);
  return kExitOk;
}

}  // namespace

void AddInspectCommand(CLI::App& app, Commands& out) {
  auto o = std::make_shared<InspectOptions>();
  CLI::App* inspect =
      app.add_subcommand("inspect", "Show the header and the blocks of an index file");
  inspect->add_option("INDEX", o->index, "Index file")->required();
  inspect->add_option("--block", o->blocks, "Show only block N (repeat for more); 1 is the header");
  inspect->add_flag("--dot", o->dot, "Write the tree as a Graphviz graph to standard output");
  inspect->add_option("--svg", o->svg,
                      "Render the tree into FILE with Graphviz's dot (- for standard output)");
  inspect->add_flag("--whole", o->whole,
                    "With --dot or --svg, draw every node with every key (a large tree is "
                    "otherwise cut to its top levels and a summary)");
  inspect->add_option("--around", o->around,
                      "With --dot or --svg, draw the path from the root to KEY");
  AddWaitOption(inspect, o->wait);
  AddNoLockFlag(inspect);
  inspect->footer("Each block shows its role (tree node, free, unreached), its count, its "
                  "children and its entries with keys escaped. The file is read, never "
                  "changed.\nExample: karvo inspect words.idx --block 2");
  out.push_back({inspect, [o] { return RunInspect(*o); }});
}

}  // namespace karvo::tool
