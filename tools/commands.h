// The subcommands of karvo. Each Add* function registers its subcommands on
// the application, with their options, and hands back what runs them once
// the command line has been parsed.
#pragma once

#include <functional>
#include <limits>
#include <vector>

#include <CLI/CLI.hpp>

#include "text_format.h"
#include "tool.h"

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

// --wait MS, for every subcommand that opens an index: wait up to MS
// milliseconds for a lock another process holds instead of failing at once.
inline void AddWaitOption(CLI::App* app, OpenWait& wait) {
  app->add_option("--wait", wait.waitMs,
                  "Wait up to MS milliseconds for another process that holds the index to let "
                  "it go (default 0: fail at once)")
      ->type_name("MS")
      ->check(CLI::Range(0, std::numeric_limits<int>::max()));
}

// --no-lock, which older versions took to read a file that another process
// held: the subcommands that only read take a shared lock now, so that any
// number of them run at once, and the flag is accepted for old scripts and
// changes nothing.
inline void AddNoLockFlag(CLI::App* app) {
  app->add_flag("--no-lock")
      ->description("Accepted for old scripts; changes nothing (readers share the lock, and a file "
                    "a writer holds is refused, or waited for with --wait)");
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
