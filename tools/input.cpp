/*
 * Turns text input into entries, handing each to a visitor as key, record number and line.
 * LineReader supplies the lines from one growing buffer: Next searches it for a newline and calls
 * Fill for more bytes when there is none. On top of it sit the readers for tab-separated entries,
 * numbered lines and dumps; for a dump, ReadDumpHeader must run first, as it leaves the reader at
 * the first data line and returns the format that ReadDumpData needs. A problem in the input ends
 * the run through FailLine, but entries before it have already reached the visitor.
 */
#include "input.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "text_format.h"
#include "tool.h"

namespace karvo::tool {
namespace {

// Keywords that db_dump and mdb_dump write and that do not change which
// entries the dump holds.
bool HarmlessKeyword(std::string_view name) {
  static constexpr const char* kNames[] = {
      "database",   "subdatabase", "db_pagesize", "bt_minkey",  "bt_maxkey", "db_lorder",
      "chksum",     "h_ffactor",   "h_nelem",     "extentsize", "re_len",    "re_pad",
      "recnum",     "renumber",    "mapsize",     "maxreaders", "mapaddr",   "reversekey",
      "integerkey", "dupfixed",    "integerdup",  "reversedup"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

// The whole text must be used up: "12x" returns false although value has become 12 by then, so
// value counts only after a true result. A leading plus sign or blank is refused as well.
bool ParseRecordNumber(std::string_view text, int32_t& value) {
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && at == end;
}

void FailLine(const std::string& source, uint64_t line, const std::string& what) {
  Fail(kExitUsage, source + ": line " + std::to_string(line) + ": " + what);
}

LineReader::LineReader(const std::string& path, const std::string& source) : source_(source) {
  if (path == "-") {
    file_ = stdin;
  } else {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) FailFile(path, std::string("cannot be opened: ") + std::strerror(errno));
    ownsFile_ = true;
  }
  struct stat st {};
  // Only a regular file gets a size. Zero stands for a pipe or terminal, but also for an empty
  // file.
  if (::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode))
    size_ = static_cast<uint64_t>(st.st_size);
}

LineReader::~LineReader() {
  if (ownsFile_) (void)std::fclose(file_);  // only read from
}

// Adds up to one chunk behind the unread bytes and returns true only if something arrived. Once
// the end is seen, ended_ keeps later calls from reading again, which on a terminal would wait for
// more typing.
bool LineReader::Fill() {
  if (ended_) return false;
  // Dropping the consumed bytes moves the rest to the front, which invalidates the view Next
  // returned before.
  buffer_.erase(0, at_);
  at_ = 0;
  constexpr size_t kChunk = size_t{1} << 16;
  const size_t had = buffer_.size();
  buffer_.resize(had + kChunk);
  // What the input has now, up to a chunk: a pipe's lines come as they are
  // written, not once a chunk of them has gathered.
  ssize_t got;
  do {
    got = ::read(::fileno(file_), buffer_.data() + had, kChunk);
  } while (got < 0 && errno == EINTR);
  buffer_.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
  if (got > 0) return true;
  if (got < 0) FailFile(source_, "read failed");
  ended_ = true;
  return false;
}

bool LineReader::Next(std::string_view& out) {
  size_t searched = 0;  // bytes after at_ known to hold no newline
  for (;;) {
    const size_t end = buffer_.find('\n', at_ + searched);
    const bool whole = end != std::string::npos;
    // The check also covers a line whose newline has not arrived yet, so an endless line is
    // stopped soon after the limit instead of filling memory.
    if ((whole ? end : buffer_.size()) - at_ > kMaxLine)
      FailLine(source_, line_ + 1,
               "longer than " + std::to_string(kMaxLine) + " bytes, which no entry needs");
    if (!whole) {
      // The count is relative to at_, so it stays right when Fill shifts the buffer and resets at_
      // to 0. Each byte of a long line is thus searched only once.
      searched = buffer_.size() - at_;
      if (Fill()) continue;
      if (at_ >= buffer_.size()) return false;  // the input ended with its last newline
    }
    const size_t stop = whole ? end : buffer_.size();
    out = std::string_view(buffer_).substr(at_, stop - at_);
    // The newline counts as consumed but is not part of the line: "ab" with a newline consumes 3
    // bytes, and 2 as an unfinished last line.
    const size_t next = whole ? stop + 1 : stop;
    consumed_ += next - at_;
    at_ = next;
    ++line_;
    return true;
  }
}

uint64_t LineReader::CountLines() {
  // Gives 0 as well once reading has begun, since a count from the current offset would miss the
  // lines already taken.
  if (size_ == 0 || line_ != 0 || !buffer_.empty()) return 0;
  uint64_t lines = 0;
  char chunk[1 << 16];
  // Starting with a newline makes an input without bytes count 0 lines. For "a", newline, "b", the
  // one newline and the unfinished last line make 2.
  char last = '\n';
  // Read without moving the file's offset, from which the lines are then read.
  off_t at = std::max<off_t>(::lseek(::fileno(file_), 0, SEEK_CUR), 0);
  for (;;) {
    const ssize_t got = ::pread(::fileno(file_), chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) FailFile(source_, "read failed");
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) lines += chunk[i] == '\n';
    last = chunk[got - 1];
    at += got;
  }
  if (last != '\n') ++lines;
  return lines;
}

bool LineReader::NextWithoutCr(std::string_view& out) {
  if (!Next(out)) return false;
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return true;
}

void ReadEntryText(LineReader& lines, bool longKeys, const EntryVisitor& visit) {
  const std::string& source = lines.source();
  std::string_view line;
  std::string key;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    // The first tab ends the key, so a tab inside a key has to be escaped. A second raw tab falls
    // into the record text and fails the number check.
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
      FailLine(source, lines.line(), "no tab between the key and the record number");
    std::string_view record = line.substr(tab + 1);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    int32_t value = 0;
    if (!ParseRecordNumber(record, value))
      FailLine(source, lines.line(),
               "record number \"" + Escaped(record) +
                   "\" is not a whole number from -2147483648 to 2147483647");
    key.clear();
    if (const char* problem = Unescape(line.substr(0, tab), key))
      FailLine(source, lines.line(), problem);
    if (!longKeys && key.size() > static_cast<size_t>(toolkit::kMaxKeyLength))
      FailLine(source, lines.line(), "key is longer than the longest key length, 501");
    // The key is a view of a buffer reused for the next line; a visitor that needs it longer must
    // copy it.
    visit(key, value, lines.line());
  }
}

void ReadNumberedLines(LineReader& lines, bool longKeys, const EntryVisitor& visit) {
  const std::string& source = lines.source();
  std::string_view line;
  std::string key;
  while (lines.NextWithoutCr(line)) {
    if (line.empty()) continue;
    // Checked before the cast to 32 bits below. Skipped empty lines still use up a number: "a", an
    // empty line and "b" give records 1 and 3.
    if (lines.line() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      FailLine(source, lines.line(), "more lines than record numbers go up to, 2147483647");
    key.clear();
    if (const char* problem = Unescape(line, key)) FailLine(source, lines.line(), problem);
    if (!longKeys && key.size() > static_cast<size_t>(toolkit::kMaxKeyLength))
      FailLine(source, lines.line(), "key is longer than the longest key length, 501");
    visit(key, static_cast<int32_t>(lines.line()), lines.line());
  }
}

DumpHeader ReadDumpHeader(LineReader& lines) {
  const std::string& source = lines.source();
  DumpHeader dump;
  std::string_view line;
  bool sawVersion = false;
  bool headerEnded = false;
  // headerEnded is tested before the next line is fetched; the other way round, the first data
  // line would be swallowed here.
  while (!headerEnded && lines.NextWithoutCr(line)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      FailLine(source, lines.line(), "expected NAME=VALUE in the header");
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (name == "HEADER" && value == "END") {
      headerEnded = true;
    } else if (name == "VERSION") {
      if (value != "3")
        FailLine(source, lines.line(), "dump VERSION " + std::string(value) + " is not 3");
      sawVersion = true;
    } else if (name == "format") {
      if (value == "print")
        dump.printable = true;
      else if (value != "bytevalue")
        FailLine(source, lines.line(), "format must be bytevalue or print");
    } else if (name == "type") {
      if (value != "btree" && value != "hash")
        FailLine(source, lines.line(), "type " + std::string(value) + " has no keys to import");
    } else if (name == "duplicates" || name == "dupsort") {
      // Either keyword is enough, and a later value of 0 does not take it back.
      if (value == "1") dump.duplicates = true;
    } else if (name == "keys") {
      if (value != "1") FailLine(source, lines.line(), "a dump without keys cannot be imported");
    } else if (name == "karvo_key_length") {
      int32_t n = -1;
      if (!ParseRecordNumber(value, n) || n < 0 || n > toolkit::kMaxKeyLength)
        FailLine(source, lines.line(), "karvo_key_length must be 0 to 501");
      dump.keyLength = n;
    } else if (!HarmlessKeyword(name)) {
      // An unknown keyword draws a warning and the import goes on, so a dump with extra header
      // lines can still be read.
      std::fprintf(stderr, "karvo: %s: line %llu: unknown header keyword %s ignored\n",
                   source.c_str(), static_cast<unsigned long long>(lines.line()),
                   Escaped(name).c_str());
    }
  }
  if (!headerEnded) FailLine(source, lines.line(), "the dump ends before HEADER=END");
  if (!sawVersion) Fail(kExitUsage, source + ": the dump header has no VERSION=3 line");
  return dump;
}

// Data lines alternate between key and value, and haveKey says which comes next. An entry is
// passed on when its value has been read, but with the line number of its key.
void ReadDumpData(LineReader& lines, const DumpHeader& header, const EntryVisitor& visit) {
  const std::string& source = lines.source();
  const bool printable = header.printable;
  std::string_view line;
  bool dataEnded = false;
  bool haveKey = false;
  uint64_t keyLine = 0;
  std::string key;
  std::string value;
  while (!dataEnded && lines.NextWithoutCr(line)) {
    // Compared before the leading blank is required. Since data lines begin with a blank, no key
    // or value can be mistaken for this end mark.
    if (line == "DATA=END") {
      dataEnded = true;
      break;
    }
    if (line.empty() || line[0] != ' ')
      FailLine(source, lines.line(), "a data line must begin with a blank");
    const std::string_view item = line.substr(1);
    std::string& out = haveKey ? value : key;
    out.clear();
    const char* problem = printable ? DecodeDumpPrintable(item, out) : DecodeDumpHex(item, out);
    if (problem != nullptr) FailLine(source, lines.line(), problem);
    if (!haveKey) {
      if (key.size() > static_cast<size_t>(toolkit::kMaxKeyLength))
        FailLine(source, lines.line(), "key is longer than the longest key length, 501");
      if (key.find('\0') != std::string::npos)
        FailLine(source, lines.line(), "a key holds a zero byte, which no host can pass");
      keyLine = lines.line();
      haveKey = true;
      continue;
    }
    // In the bytevalue format the value 01000000 decodes to the bytes 01 00 00 00, which is record
    // number 1.
    if (value.size() != toolkit::kRecordLength)
      FailLine(source, lines.line(),
               "value is " + std::to_string(value.size()) +
                   " bytes; a record number is 4 little-endian bytes");
    const int32_t record =
        toolkit::GetI32({reinterpret_cast<const uint8_t*>(value.data()), value.size()}, 0);
    visit(key, record, keyLine);
    haveKey = false;
  }
  // Input that stops right after a key is reported here as a missing end mark; the check for a
  // missing value is reached only when DATA=END came between a key and its value.
  if (!dataEnded) FailLine(source, lines.line(), "the dump ends before DATA=END");
  if (haveKey) FailLine(source, lines.line(), "the last key has no value");
  // Reads on to the end of the input: empty lines may follow, but anything else is refused, after
  // this database's entries have been visited.
  while (lines.NextWithoutCr(line)) {
    if (!line.empty())
      FailLine(source, lines.line(), "more than one database in the dump; import one at a time");
  }
}

}  // namespace karvo::tool
