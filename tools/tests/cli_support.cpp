/*
 * Runs the karvo binary as a child process through posix_spawn, by default with its standard
 * streams on files in the temporary directory, and reads the results back from those files. Karvo
 * and KarvoSignalled do a whole run in one call and name their files by process id alone, so runs
 * of the same kind must not overlap within a process. StartKarvo numbers its files instead, and
 * its Started goes to FinishKarvo, which reaps the child and deletes them. The other helpers go
 * through the shell, the verifier or the library's own exports.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "karvo.h"
#include "support/verify_file.h"

extern char** environ;

namespace karvo::cli_test {
namespace fs = std::filesystem;

namespace {

std::string Binary() {
  const char* path = std::getenv("KARVO_CLI");
  // An empty KARVO_CLI counts as unset.
  if (path != nullptr && *path != 0) return path;
  // Run by hand, outside ctest: the binary of this build.
  return KARVO_CLI_BUILT;
}

// The argument vector of a run: the binary, then args. Points into both.
std::vector<char*> Argv(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for the child; one that hangs is killed after two minutes, and shows
// as killed.
void WaitBounded(pid_t pid, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A pid of -1 means the caller has already reaped the child: the loop is skipped and status
  // stays as it is. Passed on to waitpid, -1 would wait for any child.
  while (pid > 0) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    // SIGKILL cannot be caught, so the blocking wait after it ends; ExitOf then gives 128 + 9 =
    // 137.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(500);
  }
}

// A crash shows as an exit status no subcommand uses.
int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

RunResult Karvo(const std::vector<std::string>& args, const RunOptions& options) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = (dir / ("karvo-run-" + std::to_string(::getpid()))).string();
  const std::string in = stem + ".in", out = stem + ".out", err = stem + ".err";
  // Input goes through a file, not a pipe, so nothing has to feed the child while it runs, and one
  // that exits without reading does no harm.
  WriteFile(in, options.input);

  // Kept in a local because argv points into it until posix_spawn has returned.
  const std::string binary = Binary();
  std::vector<char*> argv = Argv(binary, args);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited PATH is dropped rather than followed by a second one, since a lookup usually
    // takes the first match. Only a match at position 0 counts: MYPATH=/x stays.
    if (options.path && std::string(*e).rfind("PATH=", 0) == 0) continue;
    envStrings.emplace_back(*e);
  }
  if (options.path) envStrings.push_back("PATH=" + *options.path);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  // Pointers are taken only once envStrings is complete: a push_back that reallocates would move
  // the strings and leave earlier pointers dangling.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  if (options.closeStdout) {
    // Descriptor 1 is then free in the child, so the first file it opens gets that number unless
    // it fills the gap beforehand.
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (!options.stdoutTo.empty()) {
    // Without O_CREAT the target must exist already, which suits a device file; it is not
    // truncated either.
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutTo.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  int terminal = -1;
  if (options.stderrTerminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
      throw std::runtime_error("no pseudo-terminal");
    // Only the child opens this side of the terminal. If the parent held it open too, the read
    // below would not fail when the child ends.
    posix_spawn_file_actions_addopen(&actions, 2, ::ptsname(terminal), O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = 0;
  // posix_spawn takes the binary as a path and does not search PATH, so options.path changes what
  // the child sees, not which binary starts.
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (rc != 0) {
    result.err = "cannot start " + binary;
    return result;
  }
  int status = 0;
  std::string terminalText;
  if (terminal >= 0) {
    // Drain the terminal while the child runs, so that it never blocks on a
    // full one; a read fails once the child has closed its side.
    char chunk[4096];
    for (;;) {
      pollfd p{terminal, POLLIN, 0};
      // The 100 ms limit lets the loop notice the end of a child that writes nothing.
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t got = ::read(terminal, chunk, sizeof chunk);
        if (got <= 0) break;
        terminalText.append(chunk, static_cast<size_t>(got));
      } else if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The child is reaped and status filled here, so WaitBounded must not wait again. After a
        // failed read pid is kept, because the child still has to be reaped.
        pid = -1;
        break;
      }
    }
    ::close(terminal);
  }
  WaitBounded(pid, status);
  result.exit = ExitOf(status);
  result.out = ReadFile(out);
  result.err = terminal >= 0 ? terminalText : ReadFile(err);
  // Removing a file that does not exist is no error, so runs that made no .out or .err file pass
  // here too.
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  return result;
}

RunResult KarvoSignalled(const std::vector<std::string>& args, const std::string& inputPath,
                         const std::vector<std::string>& environment,
                         const std::function<bool(int pid)>& ready, int delayMs, int signal) {
  const std::string stem =
      (fs::temp_directory_path() / ("karvo-signalled-" + std::to_string(::getpid()))).string();
  const std::string out = stem + ".out", err = stem + ".err";
  const std::string binary = Binary();
  std::vector<char*> argv = Argv(binary, args);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  // Added entries follow the inherited ones and do not replace them, so they should be names not
  // already set.
  envStrings.insert(envStrings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (rc != 0) {
    result.err = "cannot start " + binary;
    return result;
  }
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // ended is tested first, so ready never gets the id of a reaped child, which the system may
  // reuse.
  while (!ended && !ready(static_cast<int>(pid))) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    // If ready never holds, the signal is sent after two minutes anyway.
    if (std::chrono::steady_clock::now() > deadline) break;
    ::usleep(1000);
  }
  if (!ended) {
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(pid, signal);
    // A wait cut short by a signal is repeated; otherwise status would still be 0 and read as a
    // clean exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.exit = ExitOf(status);
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return result;
}

Started StartKarvo(const std::vector<std::string>& args) {
  // Keeps the stems of one process apart; the process id keeps those of different processes apart.
  static int runs = 0;
  Started run;
  run.stem = (fs::temp_directory_path() /
              ("karvo-started-" + std::to_string(::getpid()) + "-" + std::to_string(++runs)))
                 .string();
  WriteFile(run.stem + ".in", "");
  const std::string binary = Binary();
  std::vector<char*> argv = Argv(binary, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (run.stem + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (run.stem + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (run.stem + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // On failure pid is set back to -1, which StillRunning takes as not running and FinishKarvo as a
  // failed start.
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  run.pid = pid;
  return run;
}

bool StillRunning(const Started& run) {
  if (run.pid <= 0) return false;
  // Zeroed because waitid also returns 0 when no child has ended; si_pid still being 0 is what
  // tells the two apart.
  siginfo_t info{};
  // WNOWAIT: the child stays waitable for FinishKarvo.
  if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

RunResult FinishKarvo(Started& run) {
  RunResult result;
  if (run.pid <= 0) {
    result.err = "cannot start " + Binary();
    return result;
  }
  int status = 0;
  WaitBounded(run.pid, status);
  // The id is no longer ours once reaped, so it must not be waited on again.
  run.pid = -1;
  result.exit = ExitOf(status);
  result.out = ReadFile(run.stem + ".out");
  result.err = ReadFile(run.stem + ".err");
  for (const char* suffix : {".in", ".out", ".err"}) {
    std::error_code ec;
    fs::remove(run.stem + suffix, ec);
  }
  return result;
}

bool OnPath(const std::string& program) {
  // The name is pasted into the command unquoted, so it must be a plain word.
  return Shell("command -v " + program + " >/dev/null 2>&1") == 0;
}

std::string KarvoBinary() { return Binary(); }

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell that did not exit normally gives a bare 128, without the signal number that ExitOf
  // adds.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string Findings(const std::string& path) {
  std::string text;
  for (const std::string& f : testing::VerifierFindings(path)) text += f + "\n";
  return text;
}

int AddOneByOne(const std::string& path, int keyLength, bool unique,
                const std::vector<std::pair<std::string, int32_t>>& entries) {
  if (BTCREATE(path.c_str(), static_cast<int16_t>(keyLength), unique ? 1 : 0) != KARVO_TRUE ||
      BTOPENINDEX(path.c_str()) != KARVO_TRUE)
    throw std::runtime_error("cannot create " + path);
  int refused = 0;
  for (const auto& [key, record] : entries) {
    // Any result but KARVO_TRUE counts as a refusal, whatever its cause.
    if (BTADDKEY(key.c_str(), record) != KARVO_TRUE) ++refused;
  }
  // The exports take no handle and work on the index opened last, so it is closed before callers
  // read the file or open another.
  BTCLOSEINDEX();
  return refused;
}

std::string IndexBytes(const IndexLayout& layout) {
  const std::vector<uint8_t> image = testing::IndexImage(layout);
  // Copied by range, so zero bytes in the image are kept.
  return {image.begin(), image.end()};
}

}  // namespace karvo::cli_test
