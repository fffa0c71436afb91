// stat and check: what the verifier finds in an index file, read as it
// stands (also one whose host died) with the shared lock, never changed.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "text_format.h"
#include "tool.h"

namespace karvo::tool {
namespace {

// Both subcommands here run the verifier over one index file and differ in how they present its
// report. Verify opens the file for reading, takes the report, closes the file and adds a note
// about a dead host where the verifier gave none. RunStat prints header fields beside what the
// tree walk counted, as JSON or aligned text, while RunCheck prints the findings, the notes and a
// verdict that sets the exit status. AddReportCommands binds the command line to one shared
// options object, which the run callbacks read after parsing.
struct ReportOptions {
  std::string index;
  bool json = false;
  OpenWait wait;
};

// The verifier's report on the file as it stands, and its notes with what a
// host that died left in it, each saying what the next writer's open does.
toolkit::VerifyReport Verify(const std::string& path, OpenWait wait) {
  ReadOnlyFile file;
  OpenForReading(path, file, wait);
  toolkit::VerifyReport report = toolkit::Verify(file.file, path.c_str());
  // The report is complete by now, so the file is not held open while the output is formatted and
  // written.
  CloseReading(file);
  // The verifier notes the journal, and the open mark when keyCount lags;
  // under the shared lock the mark means its host died, whatever the count.
  bool markNoted = false;
  // The match is on the note's wording: a verifier note about the mark has to keep the words "open
  // mark", or the same fact is reported twice.
  for (const std::string& note : report.notes)
    markNoted |= note.find("open mark") != std::string::npos;
  if (report.openMark && !markNoted)
    report.notes.push_back(HostNotes(path, HostLeft{false, true}).front());
  return report;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as ffffffe9; the cast
    // keeps it within 0 to 255.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7f) {
      // An escape takes six characters and the terminator, so eight bytes are enough.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The separator goes between values only: 1, 12, 340 with ", " gives "1, 12, 340". No levels give
// an empty string, which is a valid empty array in the JSON form.
std::string Levels(const std::vector<int64_t>& perLevel, const char* separator) {
  std::string out;
  for (size_t i = 0; i < perLevel.size(); ++i) {
    if (i > 0) out += separator;
    out += std::to_string(perLevel[i]);
  }
  return out;
}

// The header's nodesInUse is a 16-bit field, kept modulo 65,536: shown as
// it stands, with what the tree holds when the two differ.
std::string NodesInUse(uint16_t field, int64_t treeNodes) {
  std::string text = std::to_string(field);
  if (treeNodes == field) return text;
  // With 70,000 nodes a field of 4,464 is a plain wrap (70,000 - 65,536); a field of 4,465 falls
  // through to the last line as a real difference.
  if (treeNodes >= 65536 && treeNodes % 65536 == field)
    return text + " (the header's 16-bit field, which wraps at 65,536; the tree holds " +
           std::to_string(treeNodes) + ")";
  return text + " (the header's field; the tree holds " + std::to_string(treeNodes) + ")";
}

int RunStat(const ReportOptions& o) {
  const toolkit::VerifyReport r = Verify(o.index, o.wait);
  // Without a header there are no fields to show, so the first finding becomes the error message.
  if (!r.headerRead)
    FailFile(o.index, r.findings.empty() ? std::string("not an index file") : r.findings.front());
  const toolkit::HeaderFields& h = r.header;
  const double fill = r.AverageFill() * 100.0;
  Output out;
  std::string& t = out.text();
  char fillText[32];
  // Formatted once, so that the JSON and the text show the same figure, to one decimal.
  std::snprintf(fillText, sizeof fillText, "%.1f", fill);
  if (o.json) {
    t += "{\n";
    t += "  \"file\": " + JsonString(o.index) + ",\n";
    t += "  \"fileSize\": " + std::to_string(r.fileLength) + ",\n";
    // Integer division: a partial block at the end of the file is not counted.
    t += "  \"blocks\": " + std::to_string(r.fileLength / toolkit::kBlockSize) + ",\n";
    t += "  \"keyLength\": " + std::to_string(h.keyLength) + ",\n";
    t += "  \"entryLength\": " + std::to_string(h.entryLength) + ",\n";
    t += "  \"order\": " + std::to_string(h.order) + ",\n";
    t += std::string("  \"uniqueKeys\": ") + (h.uniqueKeys != 0 ? "true" : "false") + ",\n";
    t += "  \"rootNode\": " + std::to_string(h.rootNode) + ",\n";
    t += "  \"nextNewNode\": " + std::to_string(h.nextNewNode) + ",\n";
    t += "  \"freeListHead\": " + std::to_string(h.freeListHead) + ",\n";
    // The field goes out as stored; treeNodes below lets a script make the comparison that
    // NodesInUse makes for the text form.
    t += "  \"nodesInUse\": " + std::to_string(h.nodesInUse) + ",\n";
    t += "  \"keyCount\": " + std::to_string(h.keyCount) + ",\n";
    t += "  \"height\": " + std::to_string(r.height) + ",\n";
    t += "  \"nodesPerLevel\": [" + Levels(r.nodesPerLevel, ", ") + "],\n";
    t += "  \"treeNodes\": " + std::to_string(r.treeNodes) + ",\n";
    t += "  \"entries\": " + std::to_string(r.entries) + ",\n";
    t += std::string("  \"averageFillPercent\": ") + fillText + ",\n";
    t += "  \"freeChainLength\": " + std::to_string(r.freeChainLength) + ",\n";
    t += "  \"lostBlocks\": " + std::to_string(r.lostBlocks) + ",\n";
    t += "  \"problems\": " + std::to_string(r.findings.size()) + "\n";
    t += "}\n";
  } else {
    // Names are padded to 16 columns. The longest, "nodes per level", has 15 characters, so a
    // blank still parts it from its value; a longer name would break the alignment.
    auto line = [&](const char* name, const std::string& value) {
      char head[32];
      std::snprintf(head, sizeof head, "%-16s", name);
      t += head + value + "\n";
    };
    line("file", o.index);
    line("file size", std::to_string(r.fileLength) + " bytes, " +
                          std::to_string(r.fileLength / toolkit::kBlockSize) + " blocks");
    line("key length",
         std::to_string(h.keyLength) + " (entries of " + std::to_string(h.entryLength) + " bytes)");
    line("order", std::to_string(h.order) + " (nodes hold up to " + std::to_string(2 * h.order) +
                      " entries)");
    line("unique keys", h.uniqueKeys != 0 ? "yes" : "no");
    line("root node", std::to_string(h.rootNode));
    line("next new node", std::to_string(h.nextNewNode));
    line("free list head", std::to_string(h.freeListHead));
    line("nodes in use", NodesInUse(h.nodesInUse, r.treeNodes));
    line("key count", std::to_string(h.keyCount));
    line("height", std::to_string(r.height));
    line("nodes per level", r.nodesPerLevel.empty() ? "-" : Levels(r.nodesPerLevel, " "));
    line("entries", std::to_string(r.entries));
    line("average fill", std::string(fillText) + "%");
    line("free chain", std::to_string(r.freeChainLength) + " blocks");
    line("lost blocks", std::to_string(r.lostBlocks));
    line("problems", r.findings.empty()
                         ? "none"
                         : std::to_string(r.findings.size()) + " (run karvo check to list them)");
  }
  // The report goes out before the notes, which use standard error so that standard output stays a
  // single JSON object under --json.
  out.Flush();
  for (const std::string& note : r.notes)
    std::fprintf(stderr, "karvo: note: %s: %s\n", o.index.c_str(), note.c_str());
  // Problems in the file do not change the status of stat; only check reports them that way.
  return kExitOk;
}

int RunCheck(const ReportOptions& o) {
  const toolkit::VerifyReport r = Verify(o.index, o.wait);
  Output out;
  for (const std::string& finding : r.findings) {
    out.text() += o.index + ": " + finding + "\n";
    // Called after each finding, so that a badly damaged file's long list need not gather in
    // memory.
    out.MaybeFlush();
  }
  // Notes are part of check's own output, unlike in stat, and do not enter the count of problems
  // below.
  for (const std::string& note : r.notes) out.text() += o.index + ": note: " + note + "\n";
  if (r.ok()) {
    out.text() += o.index + ": sound: " + std::to_string(r.entries) +
                  (r.entries == 1 ? " entry in " : " entries in ") + std::to_string(r.treeNodes) +
                  (r.treeNodes == 1 ? " node" : " nodes") + ", height " + std::to_string(r.height) +
                  "\n";
  } else {
    out.text() += o.index + ": " + std::to_string(r.findings.size()) +
                  (r.findings.size() == 1 ? " problem" : " problems") + " found\n";
  }
  out.Flush();
  // kExitNotFound doubles as the "problems found" status, the 1 that the footer promises to
  // scripts.
  return r.ok() ? kExitOk : kExitNotFound;
}

}  // namespace

void AddReportCommands(CLI::App& app, Commands& out) {
  // The parser keeps references to these fields and the callbacks run after this function has
  // returned; each callback's copy of the pointer keeps the options alive.
  auto o = std::make_shared<ReportOptions>();
  CLI::App* stat = app.add_subcommand("stat", "Print the header fields and the shape of the tree");
  stat->add_option("INDEX", o->index, "Index file")->required();
  stat->add_flag("--json", o->json, "Print one JSON object");
  AddWaitOption(stat, o->wait);
  AddNoLockFlag(stat);
  stat->footer("The file is read, never changed.\nExample: karvo stat words.idx --json");
  out.push_back({stat, [o] { return RunStat(*o); }});

  CLI::App* check =
      app.add_subcommand("check", "Verify every invariant of the file and list each problem");
  check->add_option("INDEX", o->index, "Index file")->required();
  AddWaitOption(check, o->wait);
  AddNoLockFlag(check);
  check->footer("Exit status 1: problems found. The file is read, never changed.\n"
                "Example: karvo check words.idx");
  out.push_back({check, [o] { return RunCheck(*o); }});
}

}  // namespace karvo::tool
