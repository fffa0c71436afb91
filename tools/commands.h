// The subcommands of karvo. Each Add* function registers its subcommands on
// the application, with their options, and hands back what runs them once
// the command line has been parsed.
#pragma once

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

#include "text_format.h"

namespace karvo::tool {

struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;  // returns the exit status
};
using Commands = std::vector<Command>;

void AddEditCommands(CLI::App& app, Commands& out);      // create, add, delete, find
void AddListCommand(CLI::App& app, Commands& out);       // list
void AddTransferCommands(CLI::App& app, Commands& out);  // export, import
void AddReportCommands(CLI::App& app, Commands& out);    // stat, check
void AddInspectCommand(CLI::App& app, Commands& out);    // inspect
void AddRepairCommand(CLI::App& app, Commands& out);     // repair

// --no-lock, for the subcommands that only read: read a file that another
// process holds open as an index instead of refusing it.
inline void AddNoLockFlag(CLI::App* app, bool& flag) {
  app->add_flag("--no-lock", flag,
                "Read the file even while another process holds it open (what it writes "
                "meanwhile may show half done)");
}

// --trim and --raw: how keys are printed (text_format.h).
inline void AddKeyStyleFlags(CLI::App* app, KeyStyle& style) {
  app->add_flag("--trim", style.trim,
                "Print keys without their trailing blanks; the one lossy choice: a key that ends "
                "in blanks prints the same as without them, and import then needs --key-length");
  app->add_flag("--raw", style.raw,
                "Print key bytes as they are (UTF-8 reads as text), escaping only tab, newline "
                "and backslash");
}

// Buffered standard output; a failed write ends the subcommand.
class Output {
 public:
  Output() { buffer_.reserve(kFlushAt + 1024); }
  ~Output();
  std::string& text() { return buffer_; }
  void MaybeFlush() {
    if (buffer_.size() >= kFlushAt) Flush();
  }
  void Flush();

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  std::string buffer_;
};

}  // namespace karvo::tool
