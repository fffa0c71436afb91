// Reading the tool's inputs a line at a time: entries in the tool's text
// format and in a db_dump-style dump, and the lines of a batch. Memory stays
// bounded whatever the input's size: a reader holds one chunk and one line.
// Each reader reports the first problem with its line number and ends the
// subcommand there.
// Single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace karvo::tool {

// A record number in decimal, -2147483648 to 2147483647, and nothing else.
bool ParseRecordNumber(std::string_view text, int32_t& value);

// The lines of a file, or of standard input for "-", without their newline.
// A last line without a newline counts; an empty input has no lines.
class LineReader {
 public:
  // The longest line taken; a longer one ends the subcommand. It is far
  // above any line a valid input holds (a key of 501 bytes, each written
  // \xHH, and a record number), and keeps one line's memory bounded.
  static constexpr size_t kMaxLine = size_t{1} << 20;

  // Ends the subcommand when the file cannot be opened. `source` names the
  // input in messages.
  LineReader(const std::string& path, const std::string& source);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; false at the end. A failed
  // read or an overlong line ends the subcommand.
  bool Next(std::string_view& line);
  // The next line without the carriage return of a CRLF line end.
  bool NextWithoutCr(std::string_view& line);
  // The lines of a regular file, counted in a pass of their own before any
  // is read (for a progress bar); 0 for a pipe or a terminal.
  uint64_t CountLines();
  // Whether the next line (or the end) is in hand: Next returns it without
  // reading, and so without waiting for a pipe or a terminal. A regular
  // file never waits, so it is always in hand.
  bool LineAtHand() const {
    return size_ != 0 || ended_ || buffer_.find('\n', at_) != std::string::npos;
  }
  // The number of the line last returned, from 1.
  uint64_t line() const { return line_; }
  // Bytes consumed so far, and the size of a regular file (0 when unknown).
  uint64_t consumed() const { return consumed_; }
  uint64_t size() const { return size_; }
  const std::string& source() const { return source_; }

 private:
  bool Fill();

  std::string source_;
  FILE* file_ = nullptr;
  bool ownsFile_ = false;
  std::string buffer_;
  size_t at_ = 0;
  bool ended_ = false;
  uint64_t line_ = 0;
  uint64_t consumed_ = 0;
  uint64_t size_ = 0;
};

// Ends the subcommand with "SOURCE: line N: what".
[[noreturn]] void FailLine(const std::string& source, uint64_t line, const std::string& what);

// One entry as read: its key bytes (any length), record number and line.
using EntryVisitor = std::function<void(std::string_view key, int32_t record, uint64_t line)>;

// KEY<TAB>RECORD lines; empty lines are skipped, and a carriage return
// before the line end is allowed. A key longer than the longest key length
// is refused, unless `longKeys` (they are to be cut).
void ReadEntryText(LineReader& lines, bool longKeys, const EntryVisitor& visit);

// Plain lines, each one key in the entry format's escapes, whose record
// number is its line number (from 1); empty lines are skipped, and a
// carriage return before the line end is allowed.
void ReadNumberedLines(LineReader& lines, bool longKeys, const EntryVisitor& visit);

// What the header of a dump says.
struct DumpHeader {
  bool printable = false;        // format=print
  bool duplicates = false;       // duplicates=1 or dupsort=1
  std::optional<int> keyLength;  // from a karvo_key_length=N line
};

// One database of a dump (VERSION=3, format=bytevalue or print, a btree or
// hash type), each value a 4-byte little-endian record number: the header,
// then the entries.
DumpHeader ReadDumpHeader(LineReader& lines);
void ReadDumpData(LineReader& lines, const DumpHeader& header, const EntryVisitor& visit);

}  // namespace karvo::tool
