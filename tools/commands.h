// The subcommands of karvo. Each Add* function registers its subcommands on
// the application, with their options, and hands back what runs them once
// the command line has been parsed.
#pragma once

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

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
