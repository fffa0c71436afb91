/*
 * Converts key bytes to and from two notations, the tool's escaped entries and the hex or
 * printable items of database dumps. The Append functions add to the caller's string and report
 * nothing; the decoders add to it too, but return a message, or null once the whole input is
 * accepted. A decoder stops at the first bad spot, and what it appended before that stays in the
 * output.
 */
#include "text_format.h"

namespace karvo::tool {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Printable(uint8_t b) { return b >= 0x20 && b < 0x7f; }

void AppendHexPair(std::string& out, uint8_t b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// Two hex digits at in[at], as one byte; -1 when they are not.
int HexPair(std::string_view in, size_t at) {
  // Both digits must lie inside the input, so a cut-off \x4 gives -1 instead of a read past the
  // end.
  if (at + 1 >= in.size()) return -1;
  const int hi = HexValue(in[at]);
  const int lo = HexValue(in[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

void AppendEscaped(std::string& out, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) {
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      // Caught ahead of the default because a backslash counts as printable and would go out bare,
      // to be read back as the start of an escape.
      case '\\': out += "\\\\"; break;
      default:
        if (Printable(b)) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          AppendHexPair(out, b);
        }
    }
  }
}

void AppendKey(std::string& out, std::span<const uint8_t> key, KeyStyle style) {
  // A key of nothing but blanks becomes empty.
  if (style.trim) {
    while (!key.empty() && key.back() == ' ') key = key.first(key.size() - 1);
  }
  if (!style.raw) {
    AppendEscaped(out, key);
    return;
  }
  // Tab and newline stay escaped even here, since they part the key from its record and one entry
  // from the next.
  for (const uint8_t b : key) {
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(static_cast<char>(b));
    }
  }
}

std::string Escaped(std::span<const uint8_t> bytes) {
  std::string out;
  AppendEscaped(out, bytes);
  return out;
}

const char* Unescape(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\0') return "a key holds a zero byte";
    if (c == '\t') return "a key holds a raw tab (write it as \\t)";
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == in.size()) return "a backslash ends the key (write a backslash as \\\\)";
    switch (in[i]) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        const int b = HexPair(in, i + 1);
        if (b < 0) return "\\x must be followed by two hex digits";
        if (b == 0) return "a key holds a zero byte (\\x00)";
        out.push_back(static_cast<char>(b));
        // Skips the digits, leaving the loop's own step to pass the last: in \x41b, i is 1 at the
        // x, becomes 3, then 4 at the b.
        i += 2;
        break;
      }
      default: return "unknown escape (use \\t, \\n, \\\\ or \\xHH)";
    }
  }
  return nullptr;
}

void AppendDumpHex(std::string& out, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) AppendHexPair(out, b);
}

void AppendDumpPrintable(std::string& out, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) {
    if (b == '\\') {
      out += "\\\\";
    } else if (Printable(b)) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('\\');
      AppendHexPair(out, b);
    }
  }
}

const char* DecodeDumpHex(std::string_view in, std::string& out) {
  // With an even length HexPair has both digits in range, so its -1 below can only mean a bad
  // digit. Empty input passes and adds nothing.
  if (in.size() % 2 != 0) return "odd number of hex digits";
  for (size_t i = 0; i < in.size(); i += 2) {
    const int b = HexPair(in, i);
    if (b < 0) return "not a hex digit";
    out.push_back(static_cast<char>(b));
  }
  return nullptr;
}

const char* DecodeDumpPrintable(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    // Tested before the hex form, as HexPair would refuse a second backslash.
    if (i + 1 < in.size() && in[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    const int b = HexPair(in, i + 1);
    if (b < 0) return "a backslash must be followed by a backslash or two hex digits";
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return nullptr;
}

}  // namespace karvo::tool
