// inspect: the header and the blocks of an index as readable text, or its
// tree as a Graphviz graph.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"
#include "storage/lifecycle.h"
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
  bool noLock = false;
};

struct Opened {
  ReadOnlyFile file;
  storage::Block header{};
  storage::HeaderFields h;
  bool signature = false;
  bool layoutUsable = false;
};

void Open(const std::string& path, bool readHeld, Opened& o) {
  OpenForReading(path, o.file, readHeld);
  if (o.file.length < storage::kBlockSize ||
      !platform::FileReadAt(o.file.file, 0, o.header.data(), o.header.size()))
    FailFile(path, storage::Describe(storage::OpenOutcome::kTooShort));
  o.signature = storage::SignatureAccepted(o.header);
  o.h = storage::ReadHeader(o.header);
  const storage::HeaderFields& h = o.h;
  o.layoutUsable = h.keyLength >= 0 && h.keyLength <= storage::kMaxKeyLength &&
                   h.entryLength == h.keyLength + storage::kEntryOverhead && h.order >= 1 &&
                   storage::GeometryOf(h).NodeLength(2 * h.order) <= storage::kBlockSize;
}

void PrintHeader(const Opened& o, std::string& t) {
  const storage::HeaderFields& h = o.h;
  std::string signature(reinterpret_cast<const char*>(o.header.data()) + storage::kSignatureOffset,
                        storage::kSignatureLength);
  t += "header (block 1 of " + std::to_string(o.file.length / storage::kBlockSize) + ", file " +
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
  if (const char* problem = storage::HeaderProblem(h)) t += "  problem        " + std::string(problem) + "\n";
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
  storage::Block node{};
  if (block == 1) {
    PrintHeader(o, t);
    return;
  }
  if (!walker.Read(block, node)) {
    t += "block " + std::to_string(block) + ": cannot be read\n";
    return;
  }
  const storage::Geometry g = storage::GeometryOf(o.h);
  const BlockRole role = walker.RoleOf(block);
  const int count = storage::CountOf(node);
  t += "block " + std::to_string(block) + ": " + RoleName(role, block == o.h.rootNode) + ", count " +
       std::to_string(count);
  if (role == BlockRole::kFree) {
    t += ", next free block " + std::to_string(storage::ChildOf(node, g, 0)) + "\n";
    return;
  }
  if (count > g.MaxEntries()) {
    t += " (more than 2 x order = " + std::to_string(g.MaxEntries()) + "; entries not shown)\n";
    return;
  }
  t += "\n  child 0 -> " + std::to_string(storage::ChildOf(node, g, 0)) + "\n";
  for (int i = 1; i <= count; ++i) {
    t += "  " + std::to_string(i) + ": ";
    AppendEscaped(t, storage::KeyOf(node, g, i));
    t += "\t" + std::to_string(storage::RecordOf(node, g, i)) + "\tchild " + std::to_string(i) +
         " -> " + std::to_string(storage::ChildOf(node, g, i)) + "\n";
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

std::string DotGraph(const Opened& o, TreeWalker& walker) {
  const storage::Geometry g = storage::GeometryOf(o.h);
  std::string t = "digraph karvo {\n  node [shape=record, fontname=\"monospace\", fontsize=10];\n";
  std::string edges;
  walker.WalkTree(
      o.h.rootNode, [](std::span<const uint8_t>, int32_t, int) {},
      [&](int32_t block, int, int32_t, std::span<const uint8_t> node) {
        const int count = storage::CountOf(node);
        const bool leaf = storage::ChildOf(node, g, 0) == 0;
        t += "  n" + std::to_string(block) + " [label=\"<c0>" + std::to_string(block);
        for (int i = 1; i <= count; ++i) {
          t += "|";
          AppendDotLabel(t, storage::KeyOf(node, g, i));
          if (!leaf) t += "|<c" + std::to_string(i) + ">";
        }
        t += "\"];\n";
        if (leaf) return;
        for (int j = 0; j <= count; ++j) {
          const int32_t child = storage::ChildOf(node, g, j);
          if (child != 0)
            edges += "  n" + std::to_string(block) + ":c" + std::to_string(j) + " -> n" +
                     std::to_string(child) + ";\n";
        }
      });
  return t + edges + "}\n";
}

// Pipes the graph through Graphviz's dot into an SVG file.
void RenderSvg(const std::string& graph, const std::string& svg) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) Fail(kExitUsage, "cannot start dot: " + std::string(std::strerror(errno)));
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
  Opened opened;
  Open(o.index, o.noLock, opened);
  Output out;
  if (!opened.signature && (o.dot || !o.svg.empty() || !o.blocks.empty()))
    FailFile(o.index, storage::Describe(storage::OpenOutcome::kNotAnIndex));
  if (!opened.layoutUsable) {
    if (!o.blocks.empty() || o.dot || !o.svg.empty())
      FailFile(o.index, "the header gives no usable node layout; only the header can be shown");
    PrintHeader(opened, out.text());
    out.Flush();
    CloseReading(opened.file);
    return kExitOk;
  }
  TreeWalker walker(opened.file.file, opened.file.length, storage::GeometryOf(opened.h));
  for (const int32_t b : o.blocks) {
    if (b < 1 || b > walker.lastBlock())
      FailFile(o.index, "--block " + std::to_string(b) + ": the file has blocks 1 (the header) to " +
                            std::to_string(walker.lastBlock()));
  }
  if (o.dot || !o.svg.empty()) {
    const std::string graph = DotGraph(opened, walker);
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
      out.text() += "tree walk: " + s.referrer + " names block " + std::to_string(s.block) +
                    ": " + s.reason + "\n";
    for (const std::string& p : walker.chainProblems()) out.text() += "free chain: " + p + "\n";
    for (int32_t b = storage::kFirstNodeBlock; b <= walker.lastBlock(); ++b) {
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
  CLI::App* inspect = app.add_subcommand("inspect", "Show the header and the blocks of an index file");
  inspect->add_option("INDEX", o->index, "Index file")->required();
  inspect->add_option("--block", o->blocks,
                      "Show only block N (repeat for more); 1 is the header");
  inspect->add_flag("--dot", o->dot, "Write the tree as a Graphviz graph to standard output");
  inspect->add_option("--svg", o->svg,
                      "Render the tree into FILE with Graphviz's dot (- for standard output)");
  AddNoLockFlag(inspect, o->noLock);
  inspect->footer("Each block shows its role (tree node, free, unreached), its count, its "
                  "children and its entries with keys escaped. The file is read, never "
                  "changed.\nExample: karvo inspect words.idx --block 2");
  out.push_back({inspect, [o] { return RunInspect(*o); }});
}

}  // namespace karvo::tool
