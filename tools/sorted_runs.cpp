/*
 * An external merge sort. Add fills the table, and when it reaches the limit WriteTable sorts it,
 * appends its records to the temporary file and notes offset and count in runs_. Merge visits the
 * sorted table directly while there are no runs; otherwise it writes the rest as the last run and
 * has MergeRuns read them all back. A run's place in runs_ is its age and settles ties between
 * equal keys, so that order must be kept. WriteTable and the merge rounds share writeBuffer_ and
 * flush it at the end of each run.
 */
#include "sorted_runs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <unistd.h>

#include "progress.h"
#include "temporary.h"
#include "tool.h"

namespace karvo::tool {
namespace {

constexpr size_t kIoBytes = size_t{1} << 20;    // one write of runs
constexpr size_t kReadBytes = size_t{1} << 16;  // one read of each run in a merge

// Test hook: KARVO_RUN_BYTES=N writes a run every N bytes of entries, so
// that small inputs take the paths of large ones.
size_t RunBytes() {
  const char* text = std::getenv("KARVO_RUN_BYTES");
  if (text == nullptr) return SortedRuns::kRunBytes;
  const long long n = std::atoll(text);
  return n > 0 ? static_cast<size_t>(n) : SortedRuns::kRunBytes;
}

// Least significant byte first on any machine: 258 is stored as 2, 1 and six zeros.
void PutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

}  // namespace

SortedRuns::SortedRuns(std::string directory, std::string name, int keyLength, Progress* progress)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      keyLength_(keyLength),
      recordSize_(static_cast<size_t>(keyLength) + toolkit::kRecordLength + sizeof(uint64_t)),
      progress_(progress),
      table_(keyLength) {}

SortedRuns::~SortedRuns() {
  // The file has no name (or lost it as soon as it was made): closing it
  // frees its space.
  if (file_.fd >= 0) ::close(file_.fd);
}

void SortedRuns::OpenTemporary(File& f) {
  const int fd = tool::OpenTemporary(directory_, "sort");
  if (fd < 0)
    FailFile(name_,
             std::string("a temporary file to sort the input cannot be created beside it: ") +
                 std::strerror(errno));
  f.fd = fd;
  f.length = 0;
}

void SortedRuns::Append(File& f, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::pwrite(f.fd, bytes, n, static_cast<off_t>(f.length));
    if (wrote < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk.
    if (wrote <= 0)
      FailFile(name_, std::string("writing the sorted input to a temporary file beside it "
                                  "failed: ") +
                          std::strerror(wrote < 0 ? errno : ENOSPC));
    bytes += wrote;
    n -= static_cast<size_t>(wrote);
    f.length += static_cast<uint64_t>(wrote);
  }
}

void SortedRuns::PutRecord(File& f, std::span<const uint8_t> keyRecord, uint64_t line) {
  writeBuffer_.insert(writeBuffer_.end(), keyRecord.begin(), keyRecord.end());
  writeBuffer_.resize(writeBuffer_.size() + sizeof(uint64_t));
  PutU64(writeBuffer_.data() + writeBuffer_.size() - sizeof(uint64_t), line);
  // Flushes once another record would no longer fit: with key length 12 a record is 12 + 4 + 8 =
  // 24 bytes, and the buffer goes out at 43690 records, 1048560 bytes.
  if (writeBuffer_.size() + recordSize_ > kIoBytes) FlushRecords(f);
}

void SortedRuns::FlushRecords(File& f) {
  Append(f, writeBuffer_.data(), writeBuffer_.size());
  writeBuffer_.clear();
}

void SortedRuns::Add(std::span<const uint8_t> keyRecord, uint64_t line) {
  table_.AddKeyRecord(keyRecord, line);
  ++count_;
  tableSorted_ = false;
  if (table_.Footprint() >= RunBytes()) WriteTable();
}

void SortedRuns::WriteTable() {
  if (table_.size() == 0) return;
  if (file_.fd < 0) OpenTemporary(file_);
  table_.SortStable(progress_);
  // Taken while writeBuffer_ is empty, so length is where the first record will land, and before
  // Clear drops the size.
  const Run run{file_.length, table_.size()};
  for (size_t i = 0; i < table_.size(); ++i) PutRecord(file_, table_.KeyRecord(i), table_.Line(i));
  FlushRecords(file_);
  runs_.push_back(run);
  table_.Clear();
}

void SortedRuns::MergeRuns(const File& from, const std::vector<Run>& runs, size_t first, size_t n,
                           const Visitor& visit) {
  struct Reader {
    uint64_t next = 0;  // file offset of the next record not yet read
    uint64_t left = 0;  // records not yet read
    std::vector<uint8_t> buffer;
    size_t at = 0, have = 0;
    const uint8_t* Current() const { return buffer.data() + at; }
  };
  // Whole records only, so none is split between two reads: 65536 / 24 gives 2730 records of 24
  // bytes. At least one, for a record longer than kReadBytes.
  const size_t perRead = std::max<size_t>(1, kReadBytes / recordSize_);
  std::vector<Reader> readers(n);
  auto fill = [&](Reader& r) {
    const size_t records = static_cast<size_t>(std::min<uint64_t>(perRead, r.left));
    const size_t bytes = records * recordSize_;
    r.buffer.resize(perRead * recordSize_);
    size_t got = 0;
    while (got < bytes) {
      const ssize_t read =
          ::pread(from.fd, r.buffer.data() + got, bytes - got, static_cast<off_t>(r.next + got));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0)
        FailFile(name_, std::string("reading the sorted input back from its temporary file "
                                    "failed: ") +
                            (read < 0 ? std::strerror(errno) : "the file is shorter"));
      got += static_cast<size_t>(read);
    }
    r.next += bytes;
    r.left -= records;
    r.at = 0;
    r.have = bytes;
  };
  const size_t keyLength = static_cast<size_t>(keyLength_);
  // The smallest key on top; among equal keys the earliest run.
  auto later = [&](size_t a, size_t b) {
    const int c =
        keyLength == 0 ? 0 : std::memcmp(readers[a].Current(), readers[b].Current(), keyLength);
    // priority_queue puts the greatest on top, so the test is reversed. With key b in run 0 and
    // key a in runs 1 and 2, run 1 comes first, then 2, then 0.
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < n; ++i) {
    readers[i].next = runs[first + i].offset;
    readers[i].left = runs[first + i].count;
    if (readers[i].left == 0) continue;
    fill(readers[i]);
    heap.push(i);
  }
  const size_t stride = recordSize_ - sizeof(uint64_t);
  while (!heap.empty()) {
    const size_t i = heap.top();
    // The heap compares through Current(), so a reader leaves it before its position moves and
    // returns with its next key.
    heap.pop();
    Reader& r = readers[i];
    visit({r.Current(), stride}, GetU64(r.Current() + stride));
    r.at += recordSize_;
    if (r.at == r.have) {
      if (r.left == 0) {
        r.buffer = {};
        continue;
      }
      fill(r);
    }
    heap.push(i);
  }
}

void SortedRuns::Merge(const Visitor& visit) {
  if (runs_.empty()) {
    // Everything fitted one table.
    if (!tableSorted_) table_.SortStable(progress_);
    tableSorted_ = true;
    for (size_t i = 0; i < table_.size(); ++i) visit(table_.KeyRecord(i), table_.Line(i));
    return;
  }
  // What is still in the table was added last, so as the last run it yields to the others on equal
  // keys.
  WriteTable();
  // Rounds of merges until one merge of at most kFanIn runs is left; each
  // merges neighbouring runs, so equal keys keep their order.
  while (runs_.size() > kFanIn) {
    File next;
    OpenTemporary(next);
    std::vector<Run> merged;
    // 200 runs merge in groups of 64, 64, 64 and 8 into 4 runs, which the last merge can take at
    // once.
    for (size_t first = 0; first < runs_.size(); first += kFanIn) {
      const size_t n = std::min(kFanIn, runs_.size() - first);
      Run run{next.length, 0};
      MergeRuns(file_, runs_, first, n, [&](std::span<const uint8_t> kr, uint64_t line) {
        PutRecord(next, kr, line);
        ++run.count;
      });
      // Brings next.length to the end of this run, where the following one takes its offset.
      FlushRecords(next);
      merged.push_back(run);
    }
    ::close(file_.fd);
    // File does not close its descriptor itself, so this copy hands it over to file_, for the
    // destructor to close.
    file_ = next;
    runs_ = std::move(merged);
  }
  MergeRuns(file_, runs_, 0, runs_.size(), visit);
}

}  // namespace karvo::tool
