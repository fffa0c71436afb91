// Reading entries from the tool's text format and from a db_dump-style
// dump. Both readers take the whole input at once and report the first
// problem with its line number, so nothing is imported from input that is
// not understood in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "entries.h"

namespace karvo::tool {

// A record number in decimal, -2147483648 to 2147483647, and nothing else.
bool ParseRecordNumber(std::string_view text, int32_t& value);

// The bytes of a file, or of standard input for "-".
std::string ReadInput(const std::string& path);

// KEY<TAB>RECORD lines; empty lines are skipped, and a carriage return
// before the line end is allowed. A key longer than the longest key length
// is refused, unless `longKeys` (they are to be cut).
RawEntries ParseEntryText(std::string_view data, const std::string& source, bool longKeys);

// Plain lines, each one key in the entry format's escapes, whose record
// number is its line number (from 1); empty lines are skipped, and a
// carriage return before the line end is allowed.
RawEntries ParseNumberedLines(std::string_view data, const std::string& source, bool longKeys);

struct DumpContents {
  RawEntries entries;
  bool duplicates = false;       // duplicates=1 or dupsort=1
  std::optional<int> keyLength;  // from a karvo_key_length=N line
};

// One database of a dump (VERSION=3, format=bytevalue or print, a btree or
// hash type), each value a 4-byte little-endian record number.
DumpContents ParseDump(std::string_view data, const std::string& source);

}  // namespace karvo::tool
