// Writes the seed corpora of the fuzz targets: index images built through
// the exports (an empty index; one-, two- and three-level trees; a long free
// chain; key lengths that give orders 1, 2 and 49), each behind a script
// that searches, steps, adds and deletes; call sequences for the model
// target at each key length; and walks that change the index for the handle
// target. Run it with the corpus directory (fuzz/corpus) as its argument to
// regenerate the files kept in the repository.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "karvo.h"
#include "reliability/export_script.h"

namespace rel = karvo::reliability;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct Shape {
  const char* name;
  int16_t keyLength;
  int adds;     // keys 0, 1, 2, ... in a scrambled order
  int deletes;  // the first keys added, deleted again
  uint8_t failure = 0;
};

// The script in front of every image: a search, the six moves, additions
// that split, deletions that merge, a reopen and an exit; `failure` picks a
// read or write that fails (see image_fuzzer.cpp), 0 none.
std::vector<uint8_t> ImageScript(uint8_t failure) {
  const std::vector<rel::Op> ops = {
      {rel::kFind, 3, 0},          {rel::kFirst, 0, 0},    {rel::kNext, 0, 0},
      {rel::kLast, 0, 0},          {rel::kPrevious, 0, 0}, {rel::kNextKey, 5, 0},
      {rel::kPreviousKey, 9, 0},   {rel::kAddRun, 40, 9},  {rel::kDelete, 2, 1},
      {rel::kDeleteNext, 0, 0},    {rel::kReopen, 0, 0},   {rel::kDeletePrevious, 0, 0},
      {rel::kExitAndReopen, 0, 0}, {rel::kFind, 41, 0},
  };
  std::vector<uint8_t> bytes{static_cast<uint8_t>(ops.size()), failure};
  const std::vector<uint8_t> encoded = rel::EncodeOps(ops);
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  return bytes;
}

std::vector<uint8_t> BuildImage(const std::string& path, const Shape& s) {
  BTCREATE(path.c_str(), s.keyLength, 0);
  BTOPENINDEX(path.c_str());
  for (int i = 0; i < s.adds; ++i) {
    const int k = (i * 37) % s.adds;
    BTADDKEY(rel::KeyText(static_cast<uint8_t>(k), 0).c_str(), k % 7);
  }
  for (int i = 0; i < s.deletes; ++i) {
    const int k = (i * 37) % s.adds;
    BTDELETEKEY(rel::KeyText(static_cast<uint8_t>(k), 0).c_str(), k % 7);
  }
  BTCLOSEINDEX();
  return ReadAll(path);
}

}  // namespace

// The handle target's calls (handle_fuzzer.cpp): two bytes each, the call in
// the low 3 bits of the first, the cursor in the next 2, the handle in bit 5.
enum HandleCall : uint8_t { kAdd, kDelete, kNext, kPrevious, kEnd, kDeleteAt, kRun, kReopen };

struct HandleOp {
  HandleCall call;
  uint8_t arg = 0;  // key (low 2 bits) and record (next 2); a run's length in the high 4
  int cursor = 0;
  int handle = 0;
};

// The handle target's argument for a run of `length` entries of key `key`.
constexpr uint8_t RunOf(int length, int key) { return static_cast<uint8_t>(length << 4 | key); }

// A seed: the key length index, `setup`, then `body` `times` times.
std::vector<uint8_t> HandleSeed(uint8_t keyLength, const std::vector<HandleOp>& setup,
                                const std::vector<HandleOp>& body, int times) {
  std::vector<uint8_t> seed{keyLength};
  auto put = [&](const HandleOp& op) {
    seed.push_back(static_cast<uint8_t>(op.call | op.cursor << 3 | op.handle << 5));
    seed.push_back(op.arg);
  };
  for (const HandleOp& op : setup) put(op);
  for (int i = 0; i < times; ++i)
    for (const HandleOp& op : body) put(op);
  return seed;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  const fs::path images = corpus / "image_fuzzer";
  const fs::path models = corpus / "model_fuzzer";
  fs::create_directories(images);
  fs::create_directories(models);
  const std::string path = (fs::temp_directory_path() / "karvo-seed.idx").string();

  const Shape shapes[] = {
      {"empty", 10, 0, 0},
      {"one-level", 10, 5, 0},
      {"two-levels-order2", 200, 9, 0},
      {"three-levels-order1", 247, 9, 0},
      {"four-levels-order1", 247, 20, 0},
      {"free-chain-order1", 247, 30, 24},
      {"two-levels-order49", 0, 120, 0},
      {"order49-keylength2", 2, 150, 60},
      // The 3rd read fails as an I/O error; the 9th write is cut short.
      {"three-levels-order1-read-fails", 247, 9, 0, 3 << 2},
      {"four-levels-order1-write-torn", 247, 20, 0, 9 << 2 | 3},
  };
  for (const Shape& s : shapes) {
    std::vector<uint8_t> seed = ImageScript(s.failure);
    const std::vector<uint8_t> image = BuildImage(path, s);
    seed.insert(seed.end(), image.begin(), image.end());
    WriteAll(images / s.name, seed);
  }

  // Model target: the first byte picks key length index and uniqueness.
  struct Calls {
    const char* name;
    uint8_t config;
    std::vector<rel::Op> ops;
  };
  // At most 20 calls, the open included, as the target runs no more
  // (kMaxCalls in model_fuzzer.cpp).
  const std::vector<rel::Op> grow = {
      {rel::kAddRun, 10, 4},  {rel::kFirst, 0, 0},        {rel::kNext, 0, 0},
      {rel::kDelete, 12, 3},  {rel::kDeleteNext, 0, 0},   {rel::kDeletePrevious, 0, 0},
      {rel::kNextKey, 11, 0}, {rel::kPreviousKey, 11, 0}, {rel::kReopen, 0, 0},
      {rel::kLast, 0, 0},     {rel::kAdd, 200, 8},        {rel::kFind, 200, 0},
  };
  const Calls calls[] = {
      {"keylength0-duplicates", 0, grow}, {"keylength3-unique", 0x81, grow},
      {"keylength10", 2, grow},           {"keylength100-unique", 0x83, grow},
      {"keylength200-order2", 4, grow},   {"keylength247-order1-unique", 0x85, grow},
      {"keylength501-order1", 6, grow},
  };
  for (const Calls& c : calls) {
    std::vector<uint8_t> seed{c.config};
    const std::vector<uint8_t> encoded = rel::EncodeOps(c.ops);
    seed.insert(seed.end(), encoded.begin(), encoded.end());
    WriteAll(models / c.name, seed);
  }

  // Handle target: the first byte picks key length 0, 3, 100, 200 or 247.
  const fs::path handles = corpus / "handle_fuzzer";
  fs::create_directories(handles);
  struct Walk {
    const char* name;
    uint8_t keyLength;
    std::vector<HandleOp> setup, body;
    int times;
  };
  const Walk walks[] = {
      {"keylength0-walk-delete-at-cursor",
       0,
       {{kRun, RunOf(15, 0)}, {kRun, RunOf(15, 0)}, {kRun, RunOf(15, 0)}, {kEnd, 0}},
       {{kDeleteAt}, {kNext}},
       20},
      {"keylength247-two-cursors",
       4,
       {{kRun, RunOf(15, 1)}, {kRun, RunOf(10, 2)}, {kEnd, 0, 0}, {kEnd, 1, 1}},
       {{kNext, 0, 0}, {kDeleteAt, 0, 1}, {kPrevious, 0, 1}, {kDeleteAt, 0, 0}},
       10},
      {"keylength100-changes-around-a-walk",
       2,
       {{kRun, RunOf(15, 1)},
        {kRun, RunOf(10, 1)},
        {kRun, RunOf(15, 3), 0, 1},
        {kEnd, 0, 0},
        {kEnd, 1, 1, 1}},
       {{kNext},
        {kDelete, 1 | 1 << 2},
        {kAdd, 1 | 2 << 2},
        {kPrevious, 0, 1, 1},
        {kAdd, 3, 1, 1},
        {kReopen, 0, 2}},
       8},
      {"keylength200-readd-backwards",
       3,
       {{kRun, RunOf(15, 2)}, {kRun, RunOf(15, 2)}, {kEnd, 1}},
       {{kPrevious}, {kDelete, 2}, {kAdd, 2}},
       15},
      {"keylength3-gaps",
       1,
       {{kAdd, 0},
        {kAdd, 1},
        {kAdd, 2},
        {kAdd, 3},
        {kEnd, 0},
        {kNext},
        {kDeleteAt},
        {kAdd, 1},
        {kAdd, 0},
        {kNext},
        {kPrevious},
        {kDeleteAt},
        {kAdd, 2},
        {kPrevious}},
       {},
       0},
  };
  for (const Walk& w : walks)
    WriteAll(handles / w.name, HandleSeed(w.keyLength, w.setup, w.body, w.times));
  fs::remove(path);
  std::printf("seeds written to %s\n", corpus.string().c_str());
  return 0;
}
