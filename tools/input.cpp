/*
 * Loads a whole input into memory and parses one of three forms: key, tab and record number on
 * each line; a key on each line, numbered by its line; or a database dump with a header followed
 * by alternating key and value lines. Lines cuts the text and supplies the line numbers for
 * entries and messages. An unknown header keyword only brings a warning, while other malformed
 * input ends in a call that does not return, so a parser never hands back a partial result.
 */
#include "input.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "storage/format.h"
#include "text_format.h"
#include "tool.h"

namespace karvo::tool {
namespace {

// Splits data into lines; `line` counts from 1.
class Lines {
 public:
  explicit Lines(std::string_view data) : data_(data) {}
  // The line handed out is a view into the data and lives no longer than it does. Empty lines are
  // returned and counted too; callers decide whether to skip them.
  bool Next(std::string_view& out) {
    if (at_ >= data_.size()) return false;
    const size_t end = data_.find('\n', at_);
    const size_t stop = end == std::string_view::npos ? data_.size() : end;
    out = data_.substr(at_, stop - at_);
    // Without a final newline this lands one past the end, which the test at the top also takes as
    // finished. "a\n" gives one line, not a second empty one, while "a\n\nb" gives three.
    at_ = stop + 1;
    ++line_;
    return true;
  }
  // The next line without the carriage return of a CRLF line end.
  bool NextWithoutCr(std::string_view& out) {
    if (!Next(out)) return false;
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    return true;
  }
  uint32_t line() const { return line_; }

 private:
  std::string_view data_;
  size_t at_ = 0;
  uint32_t line_ = 0;
};

[[noreturn]] void FailLine(const std::string& source, uint32_t line, const std::string& what) {
  Fail(kExitUsage, source + ": line " + std::to_string(line) + ": " + what);
}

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

// The whole text must be the number: "12x" stops early and "2147483648" is out of range, so both
// fail, as does a leading blank or plus sign. After a failure value may still have been changed,
// as "12x" stores 12.
bool ParseRecordNumber(std::string_view text, int32_t& value) {
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && at == end;
}

std::string ReadInput(const std::string& path) {
  // Binary mode leaves line ends as they are in the file; the parsers remove carriage returns
  // themselves.
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) FailFile(path, std::string("cannot be opened: ") + std::strerror(errno));
  std::string data;
  char chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, got);
  // fread returns 0 at the end of the file and on an error alike. Only ferror tells them apart,
  // and it must be asked before the stream is closed.
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) (void)std::fclose(f);  // read already, and ferror() checked
  if (failed) FailFile(path, "read failed");
  return data;
}

RawEntries ParseEntryText(std::string_view data, const std::string& source, bool longKeys) {
  RawEntries raw;
  Lines lines(data);
  std::string_view line;
  std::string key;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    // The split comes before unescaping, so a tab written as an escape stays part of the key.
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
      FailLine(source, lines.line(), "no tab between the key and the record number");
    std::string_view record = line.substr(tab + 1);
    // A carriage return before the newline ends up behind the record number, where it would make
    // the parse fail.
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    int32_t value = 0;
    if (!ParseRecordNumber(record, value))
      FailLine(source, lines.line(),
               "record number \"" + Escaped(record) +
                   "\" is not a whole number from -2147483648 to 2147483647");
    key.clear();
    if (const char* problem = Unescape(line.substr(0, tab), key))
      FailLine(source, lines.line(), problem);
    // Measured after unescaping, because the limit is on key bytes, not on the characters that
    // spell them.
    if (!longKeys && key.size() > static_cast<size_t>(storage::kMaxKeyLength))
      FailLine(source, lines.line(), "key is longer than the longest key length, 501");
    raw.Add(key, value, lines.line());
  }
  return raw;
}

RawEntries ParseNumberedLines(std::string_view data, const std::string& source, bool longKeys) {
  RawEntries raw;
  Lines lines(data);
  std::string_view line;
  std::string key;
  while (lines.NextWithoutCr(line)) {
    if (line.empty()) continue;
    // The line number becomes the record number, so it must fit an int32_t. Empty lines are
    // skipped but still counted: "a", an empty line and "b" give records 1 and 3.
    if (lines.line() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
      FailLine(source, lines.line(), "more lines than record numbers go up to, 2147483647");
    key.clear();
    if (const char* problem = Unescape(line, key)) FailLine(source, lines.line(), problem);
    if (!longKeys && key.size() > static_cast<size_t>(storage::kMaxKeyLength))
      FailLine(source, lines.line(), "key is longer than the longest key length, 501");
    raw.Add(key, static_cast<int32_t>(lines.line()), lines.line());
  }
  return raw;
}

DumpContents ParseDump(std::string_view data, const std::string& source) {
  DumpContents dump;
  Lines lines(data);
  std::string_view line;
  // Data lines are read as hex unless the header says format=print.
  bool printable = false;
  bool sawVersion = false;
  bool headerEnded = false;
  // Header keywords may come in any order before HEADER=END. An empty line has no equals sign and
  // is refused here, unlike in the text forms.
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
        printable = true;
      else if (value != "bytevalue")
        FailLine(source, lines.line(), "format must be bytevalue or print");
    } else if (name == "type") {
      if (value != "btree" && value != "hash")
        FailLine(source, lines.line(), "type " + std::string(value) + " has no keys to import");
    } else if (name == "duplicates" || name == "dupsort") {
      if (value == "1") dump.duplicates = true;
    } else if (name == "keys") {
      if (value != "1") FailLine(source, lines.line(), "a dump without keys cannot be imported");
    } else if (name == "karvo_key_length") {
      int32_t n = -1;
      // ParseRecordNumber accepts negative numbers, so the lower bound needs its own test.
      if (!ParseRecordNumber(value, n) || n < 0 || n > storage::kMaxKeyLength)
        FailLine(source, lines.line(), "karvo_key_length must be 0 to 501");
      dump.keyLength = n;
    } else if (!HarmlessKeyword(name)) {
      std::fprintf(stderr, "karvo: %s: line %u: unknown header keyword %s ignored\n",
                   source.c_str(), lines.line(), Escaped(name).c_str());
    }
  }
  if (!headerEnded) FailLine(source, lines.line(), "the dump ends before HEADER=END");
  if (!sawVersion) Fail(kExitUsage, source + ": the dump header has no VERSION=3 line");

  bool dataEnded = false;
  bool haveKey = false;
  uint32_t keyLine = 0;
  std::string key;
  std::string value;
  while (!dataEnded && lines.NextWithoutCr(line)) {
    // The end mark has no leading blank, so a printable item with the same text, written "
    // DATA=END", is still read as data.
    if (line == "DATA=END") {
      dataEnded = true;
      break;
    }
    // A line holding just the blank is valid and stands for an empty item.
    if (line.empty() || line[0] != ' ')
      FailLine(source, lines.line(), "a data line must begin with a blank");
    const std::string_view item = line.substr(1);
    // haveKey tells which half of the pair is due. Two buffers are needed because the key must
    // survive while the value line is decoded.
    std::string& out = haveKey ? value : key;
    out.clear();
    const char* problem = printable ? DecodeDumpPrintable(item, out) : DecodeDumpHex(item, out);
    if (problem != nullptr) FailLine(source, lines.line(), problem);
    if (!haveKey) {
      if (key.size() > static_cast<size_t>(storage::kMaxKeyLength))
        FailLine(source, lines.line(), "key is longer than the longest key length, 501");
      if (key.find('\0') != std::string::npos)
        FailLine(source, lines.line(), "a key holds a zero byte, which no host can pass");
      // The entry is recorded under the line of its key, not that of its value.
      keyLine = lines.line();
      haveKey = true;
      continue;
    }
    // The size is checked before four bytes are read from the value. In hex form, " 02010000"
    // gives record 258.
    if (value.size() != storage::kRecordLength)
      FailLine(source, lines.line(),
               "value is " + std::to_string(value.size()) +
                   " bytes; a record number is 4 little-endian bytes");
    const int32_t record =
        storage::GetI32({reinterpret_cast<const uint8_t*>(value.data()), value.size()}, 0);
    dump.entries.Add(key, record, keyLine);
    haveKey = false;
  }
  // The missing end mark is tested first, so a dump cut off between a key and its value is
  // reported as ending early, not as lacking a value.
  if (!dataEnded) FailLine(source, lines.line(), "the dump ends before DATA=END");
  if (haveKey) FailLine(source, lines.line(), "the last key has no value");
  // Only empty lines may follow the end mark; other text is taken as the start of another
  // database.
  while (lines.NextWithoutCr(line)) {
    if (!line.empty())
      FailLine(source, lines.line(), "more than one database in the dump; import one at a time");
  }
  return dump;
}

}  // namespace karvo::tool
