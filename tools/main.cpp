// karvo: the command-line tool for Karvo index files.
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "commands.h"
#include "tool.h"

namespace karvo::tool {

// Text is left here only while a failure unwinds (every subcommand that ends
// normally calls Flush, which checks the write): the exit status says the
// failure already, and what was printed before it still goes out if it can.
Output::~Output() {
  if (!buffer_.empty()) (void)std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
}

void Output::Flush() {
  if (!buffer_.empty() &&
      std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size()) {
    buffer_.clear();
    Fail(kExitUsage, "writing to standard output failed");
  }
  buffer_.clear();
  if (std::fflush(stdout) != 0) Fail(kExitUsage, "writing to standard output failed");
}

namespace {

// The first word among a subcommand's arguments that looks like an option
// but is none of its options, before any "--". CLI11 would take such a word
// for nothing and then report a missing positional argument. A negative
// number is a record number, not an option.
std::string UnknownOption(const CLI::App& sub, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];  // not const, so that a return moves it
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg.find_first_not_of("0123456789", 1) == std::string::npos) continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (name.rfind("--", 0) != 0 && name.size() > 2) return arg;  // -foo: no such short option
    if (sub.get_option_no_throw(name) == nullptr) return arg;
    // An option that takes a value: the next word is its value.
    const CLI::Option* option = sub.get_option_no_throw(name);
    if (option->get_type_size() != 0 && name == arg) ++i;
  }
  return "";
}

// Started with standard input, output or error closed, the first file the
// tool opens (the index) would take that descriptor, and the tool would print
// into it. Each closed one is taken by /dev/null opened for reading only, so
// that input is empty and output fails, as it should, with a message.
void KeepStandardDescriptorsApart() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The help or the version, which CLI11 prints to std::cout: a write that
// fails ends the run with exit 2 and a message, as any other output does.
int PrintedByCli(const CLI::App& app, const CLI::Error& e) {
  const int status = app.exit(e);
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "karvo: writing to standard output failed\n");
    return kExitUsage;
  }
  return status;
}

int Run(int argc, char** argv) {
  KeepStandardDescriptorsApart();
  CLI::App app{
      "karvo: create, change, read, check and repair Karvo index files (B-trees of fixed-length "
      "keys with 32-bit record numbers, in 1024-byte blocks).\n"
      "Keys on the command line and in text files are written with escapes: \\t, \\n, \\\\ "
      "and \\xHH.\n"
      "Exit status: 0 success; 1 not found, refused, or problems found; 2 usage errors and "
      "files that cannot be used.",
      "karvo"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every subcommand");
  app.set_version_flag("--version", "karvo " KARVO_VERSION);
  Commands commands;
  AddEditCommands(app, commands);
  AddListCommand(app, commands);
  AddTransferCommands(app, commands);
  AddReportCommands(app, commands);
  AddInspectCommand(app, commands);
  AddRepairCommand(app, commands);
  for (const Command& c : commands) c.app->footer(c.app->get_footer() + "\n");

  // CLI11 would call an unknown first word a missing subcommand.
  const Command* chosen = nullptr;
  if (argc > 1 && argv[1][0] != '-') {
    for (const Command& c : commands) {
      if (c.app->get_name() == argv[1]) chosen = &c;
    }
    if (chosen == nullptr) {
      std::fprintf(stderr, "karvo: unknown subcommand \"%s\" (karvo --help lists them)\n", argv[1]);
      return kExitUsage;
    }
    if (const std::string unknown = UnknownOption(*chosen->app, argc - 2, argv + 2);
        !unknown.empty()) {
      std::string hint = " (karvo " + std::string(argv[1]) + " --help lists its options";
      if (unknown.rfind("--", 0) != 0)
        hint += "; a key that begins with - goes after --, as in karvo " + std::string(argv[1]) +
                " INDEX -- " + unknown;
      std::fprintf(stderr, "karvo: %s: unknown option \"%s\"%s)\n", argv[1], unknown.c_str(),
                   hint.c_str());
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return PrintedByCli(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return PrintedByCli(app, e);
  } catch (const CLI::CallForVersion& e) {
    return PrintedByCli(app, e);
  } catch (const CLI::ParseError& e) {
    // One line, as every other failure: what is wrong and where the usage is.
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    while (!what.empty() && what.back() == ' ') what.pop_back();
    if (chosen != nullptr)
      std::fprintf(stderr, "karvo: %s: %s (karvo %s --help shows the usage)\n", argv[1],
                   what.c_str(), argv[1]);
    else
      std::fprintf(stderr, "karvo: %s (karvo --help shows the usage)\n", what.c_str());
    return kExitUsage;
  }

  for (const Command& c : commands) {
    if (c.app->parsed()) return c.run();
  }
  return kExitUsage;
}

// The whole run, from building the command line on: whatever ends it early
// (a subcommand's Failure, or memory running out while the subcommands are
// registered as much as while one runs) ends in one "karvo: ..." line on
// stderr and the exit status, never in an abort.
int Main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "karvo: %s\n", f.what());
    return f.code();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "karvo: out of memory\n");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "karvo: %s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "karvo: an unexpected failure\n");
  }
  return kExitUsage;
}

}  // namespace
}  // namespace karvo::tool

int main(int argc, char** argv) { return karvo::tool::Main(argc, argv); }
