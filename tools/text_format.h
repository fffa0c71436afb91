// The text forms in which the tool writes and reads keys.
//
// The entry format, one entry per line as KEY<TAB>RECORD: printable ASCII
// bytes stand for themselves; tab, newline and backslash are written \t, \n
// and \\; every other byte (controls, 0x7f and 0x80 to 0xff) is written
// \xHH with two lowercase hex digits. Reading accepts those escapes (hex
// digits in either case) and any raw byte but tab, newline and zero.
//
// The portable dump format of db_dump and mdb_dump writes one item per line
// after a leading blank, either as hex pairs (format=bytevalue) or as
// printable bytes with \\ and \HH for the rest (format=print).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace karvo::tool {

void AppendEscaped(std::string& out, std::span<const uint8_t> bytes);

// How keys are written on output. The default is the entry format above,
// with every key at its full length. `trim` drops the trailing blanks: those
// the library padded the key with and any the key was given with, which in
// the index are the same bytes; what is lost is the key length, so reading
// trimmed keys back needs it given. `raw` writes every byte as itself but
// tab, newline and backslash, so that UTF-8 keys read as text; it reads back
// through the same escapes.
struct KeyStyle {
  bool trim = false;
  bool raw = false;
};
void AppendKey(std::string& out, std::span<const uint8_t> key, KeyStyle style);
std::string Escaped(std::span<const uint8_t> bytes);
inline std::string Escaped(std::string_view s) {
  return Escaped({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Decodes the entry format's escapes into out (appending). Returns nullptr,
// or what is wrong.
const char* Unescape(std::string_view in, std::string& out);

void AppendDumpHex(std::string& out, std::span<const uint8_t> bytes);
void AppendDumpPrintable(std::string& out, std::span<const uint8_t> bytes);
// Decode one dump item (without its leading blank), appending to out.
const char* DecodeDumpHex(std::string_view in, std::string& out);
const char* DecodeDumpPrintable(std::string_view in, std::string& out);

}  // namespace karvo::tool
