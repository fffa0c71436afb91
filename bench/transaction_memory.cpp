// transaction_memory: the resident memory of one large transaction. Adds N
// distinct 16-byte keys in random order to a new index, all in one
// transaction of a handle (or, with --plain, each its own change, for the
// node cache's share alone), commits, and prints the resident memory at each
// step. Run it under /usr/bin/time -v for the peak of the whole process
// (scripts/bench-transaction-memory.sh does).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "karvo.h"
#include "stores.h"
#include "workload.h"

namespace karvo_bench {
namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// VmHWM is the kernel's high-water mark for the process, so the peak column covers everything up
// to this step, while the resident column can drop again between two steps.
void Report(const char* step, double seconds) {
  std::printf("%-22s %8.2f s   resident %9lld KiB   peak %9lld KiB\n", step, seconds,
              static_cast<long long>(StatusKb("VmRSS")), static_cast<long long>(StatusKb("VmHWM")));
  std::fflush(stdout);
}

bool Ok(KarvoStatus status, const char* what) {
  if (status == KARVO_OK) return true;
  std::fprintf(stderr, "transaction_memory: %s: %s\n", what, karvo_status_message(status));
  return false;
}

// Once a step fails, `ok` stays false and the later steps are skipped, yet control still runs down
// to the close and the removal of the directory. Only a failed mkdtemp returns early, when there
// is nothing to clean up.
int Run(int64_t entries, size_t budgetMiB, size_t cacheMiB, bool plain, const std::string& dir) {
  // mkdtemp overwrites the six X in place, so they must end the string and the string must be
  // writable; afterwards `made` holds the real directory name.
  std::string made = dir + "/karvo-memory-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    std::fprintf(stderr, "transaction_memory: cannot create a directory in %s\n", dir.c_str());
    return 1;
  }
  const std::string path = made + "/memory.idx";
  // The shift turns MiB into bytes: 64 becomes 67108864. Zero means the option was not given and
  // leaves the library's default alone.
  if (cacheMiB > 0) karvo_set_cache_budget(cacheMiB << 20);
  KarvoIndex* index = nullptr;
  // The && stops at a failed create, so the open is not tried and `index` stays null, which the
  // close below tests for.
  bool ok = Ok(karvo_create(path.c_str(), kKeyLength, 1), "karvo_create") &&
            Ok(karvo_open(path.c_str(), 0, 0, &index), "karvo_open");
  if (ok && budgetMiB > 0)
    ok = Ok(karvo_set_transaction_budget(index, budgetMiB << 20), "karvo_set_transaction_budget");
  std::printf("%lld entries, %s, transaction budget %s, node cache budget %s\n",
              static_cast<long long>(entries), plain ? "each its own change" : "one transaction",
              budgetMiB > 0 ? (std::to_string(budgetMiB) + " MiB").c_str() : "default",
              cacheMiB > 0 ? (std::to_string(cacheMiB) + " MiB").c_str() : "default");
  Report("opened", 0);
  // Taken before karvo_begin, so the time reported for "added" includes opening the transaction.
  auto start = std::chrono::steady_clock::now();
  if (ok && !plain) ok = Ok(karvo_begin(index), "karvo_begin");
  char key[kKeyStride];
  for (int64_t i = 0; ok && i < entries; ++i) {
    WriteKey(Mix(static_cast<uint64_t>(i)), key);
    // The record is the loop counter; the cast keeps its value because --entries is capped at
    // 1,000,000,000, below the int32_t limit of 2,147,483,647.
    ok = Ok(karvo_add(index, key, kKeyLength, static_cast<int32_t>(i)), "karvo_add");
  }
  if (ok) Report("added", Seconds(start));
  start = std::chrono::steady_clock::now();
  if (ok && !plain) ok = Ok(karvo_commit(index), "karvo_commit");
  if (ok) Report(plain ? "(nothing to commit)" : "committed", Seconds(start));
  int64_t counted = -1;
  if (ok) ok = Ok(karvo_info(index, nullptr, nullptr, &counted), "karvo_info");
  if (ok && counted != entries) {
    std::fprintf(stderr, "transaction_memory: %lld entries in the index, not %lld\n",
                 static_cast<long long>(counted), static_cast<long long>(entries));
    ok = false;
  }
  // The close stands left of && so that it runs even after an earlier failure; the other way
  // round, a false `ok` would skip it and leave the handle open.
  if (index != nullptr) ok = Ok(karvo_close(index), "karvo_close") && ok;
  std::error_code ec;
  // Read after the close and before the directory is removed. With `ec` passed, a failure does not
  // throw and the size prints as 0.
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ok) {
    Report("closed", 0);
    std::printf("index file %lld bytes\n", static_cast<long long>(ec ? 0 : bytes));
  }
  std::filesystem::remove_all(made, ec);
  return ok ? 0 : 1;
}

int Main(int argc, char** argv) {
  CLI::App app{"Adds N keys in one transaction and prints the resident memory at each step."};
  int64_t entries = 10'000'000;
  size_t budgetMiB = 0, cacheMiB = 0;
  bool plain = false;
  std::string dir = ".";
  app.add_option("--entries", entries, "keys to add")
      ->check(CLI::Range(int64_t{1}, int64_t{1'000'000'000}));
  app.add_option("--budget", budgetMiB,
                 "the transaction's budget in MiB (karvo_set_transaction_budget); default the "
                 "library's");
  app.add_option("--cache", cacheMiB,
                 "the node cache budget in MiB (karvo_set_cache_budget); default the library's");
  app.add_flag("--plain", plain, "each add its own change, no transaction");
  app.add_option("--dir", dir, "where the index goes (a new directory, removed at the end)")
      ->check(CLI::ExistingDirectory);
  // On a bad option or --help this macro returns from Main with CLI11's exit code, before any
  // directory or index is made.
  CLI11_PARSE(app, argc, argv);
  return Run(entries, budgetMiB, cacheMiB, plain, dir);
}

}  // namespace
}  // namespace karvo_bench

int main(int argc, char** argv) {
  try {
    return karvo_bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transaction_memory: %s\n", e.what());
    return 1;
  }
}
