// karvo.hpp: a header-only C++17 wrapper over the C exports of karvo.h.
//
// karvo::Index opens an index file, closes it when it goes out of scope, and
// turns the exports' results into values: find() gives std::optional<int32_t>,
// the moves give std::optional<Entry> (key and record number together), and a
// failure of the library (a file that cannot be created, opened or written, a
// damaged index) is a karvo::Error exception. Nothing here ever lets an
// exception reach the C library: the wrapper only calls into it.
//
// One index per process. The library holds one open index and one current
// position for everything in the process, so the wrapper allows one open
// karvo::Index at a time: Index::open() and Index::create() throw karvo::Error
// while another Index is open, rather than silently share (or, for create,
// close) it. Close the first (close(), destruction, or moving it away) before
// opening the next. The rule covers every user of this header in the process
// that shares its inline state; code that calls the C exports directly, or a
// Python host using the same library, is not covered and must not be mixed
// with an open Index.
//
// Record number -1. The C exports return -1 both for "no entry" and for an
// entry whose record number is -1. The wrapper tells them apart, so a stored
// -1 comes back as a real entry:
//  - the moves fill the key buffer with a marker byte before the call; on a
//    miss the library writes exactly one zero byte, on a hit it writes the
//    entry's keyLength key bytes (nothing when keyLength is 0). Keys added
//    through the library come from zero-terminated text and so never start
//    with a zero byte: a result of -1 with anything but a lone zero byte in
//    the buffer is an entry.
//  - find() calls BTFINDKEY; when that returns -1 it looks at the entry the
//    search stopped on (one step forward and one back, which leaves the
//    position where the search left it) and reports -1 as found when that
//    entry holds the key.
//
// Keys are std::string_view in and std::string out. A key going in is fitted
// to the index's key length by the library (blank-padded or cut), and a key
// coming out has exactly key_length() bytes, trailing blanks included. A key
// going in must not contain a zero byte: the library would stop reading at it
// and use a different key, so the wrapper throws std::invalid_argument.
//
// Not thread-safe: one thread at a time may use the Index (the library
// serialises single calls, but the position is shared between all of them).
#ifndef KARVO_HPP_
#define KARVO_HPP_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "karvo.h"

namespace karvo {

// A failure of the library: a file that cannot be created or opened as an
// index, a change that could not be written, a second open Index.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of the index: its key (exactly key_length() bytes, as stored) and
// its record number.
struct Entry {
  std::string key;
  int32_t record = 0;

  friend bool operator==(const Entry& a, const Entry& b) {
    return a.record == b.record && a.key == b.key;
  }
  friend bool operator!=(const Entry& a, const Entry& b) { return !(a == b); }
};

namespace detail {

// Set while an Index of this process is open.
inline std::atomic<bool> index_open{false};

inline constexpr int kMaxKeyLength = 501;
// Room for the longest key; the exports write at most keyLength bytes, and
// at least one.
inline constexpr std::size_t kKeyBufferSize = kMaxKeyLength + 1;
// Filled into the key buffer before a move, to see what the library wrote.
inline constexpr char kMarker = '\x5A';

// The key or file name as zero-terminated text for the C exports.
inline std::string Text(std::string_view bytes, const char* what) {
  if (bytes.find('\0') != std::string_view::npos)
    throw std::invalid_argument(std::string("karvo: ") + what + " contains a zero byte");
  return std::string(bytes);
}

// Key length and unique-keys flag from the header of an index file: bytes
// 2-3 and 6-7, little-endian. The library has already accepted the header,
// and lets other handles read a file it holds.
inline bool ReadHeader(const std::string& path, int& keyLength, bool& uniqueKeys) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[8] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  const auto length = static_cast<int16_t>(header[2] | (header[3] << 8));
  if (length < 0 || length > kMaxKeyLength) return false;
  keyLength = length;
  uniqueKeys = (header[6] | header[7]) != 0;
  return true;
}

}  // namespace detail

class Index {
 public:
  static constexpr int kMaxKeyLength = detail::kMaxKeyLength;

  // Creates path as a new, empty index (an existing file is emptied) and
  // leaves it closed; open it with open(). key_length 0 to 501; with
  // unique_keys, add() refuses a key that is already present.
  // Throws std::invalid_argument for a key length out of range or a path with
  // a zero byte, karvo::Error while an Index is open or when the file cannot
  // be created (including when another process holds it).
  static void create(const std::string& path, int key_length, bool unique_keys = false) {
    if (key_length < 0 || key_length > kMaxKeyLength)
      throw std::invalid_argument("karvo: key length must be 0 to 501");
    const std::string name = detail::Text(path, "file name");
    // BTCREATE would close the open index behind its owner's back.
    if (detail::index_open.load())
      throw Error("karvo: an Index is already open in this process; close it first");
    if (BTCREATE(name.c_str(), static_cast<int16_t>(key_length), unique_keys ? 1 : 0) !=
        KARVO_TRUE)
      throw Error("karvo: cannot create index file '" + path + "'");
  }

  // Opens an existing index. Throws karvo::Error while another Index is open,
  // and when the file cannot be opened, another process holds it, or it is
  // not a usable index.
  static Index open(const std::string& path) {
    const std::string name = detail::Text(path, "file name");
    bool expected = false;
    if (!detail::index_open.compare_exchange_strong(expected, true))
      throw Error("karvo: an Index is already open in this process; close it first");
    if (BTOPENINDEX(name.c_str()) != KARVO_TRUE) {
      detail::index_open.store(false);
      throw Error("karvo: cannot open '" + path + "' as an index");
    }
    Index index;
    index.open_ = true;
    index.path_ = path;
    if (!detail::ReadHeader(path, index.keyLength_, index.uniqueKeys_)) {
      index.close();
      throw Error("karvo: cannot read the header of '" + path + "'");
    }
    return index;
  }

  // An Index that holds nothing; every operation but close() throws.
  Index() noexcept = default;
  ~Index() { close(); }

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  // The moved-from Index holds nothing afterwards.
  Index(Index&& other) noexcept { take(other); }
  Index& operator=(Index&& other) noexcept {
    if (this != &other) {
      close();
      take(other);
    }
    return *this;
  }

  bool is_open() const noexcept { return open_; }
  int key_length() const { return require_open().keyLength_; }
  bool unique_keys() const { return require_open().uniqueKeys_; }
  const std::string& path() const { return require_open().path_; }

  // Writes the header and closes the file; nothing when not open. The
  // library has written every change through already.
  void close() noexcept {
    if (!open_) return;
    BTCLOSEINDEX();
    open_ = false;
    detail::index_open.store(false);
  }

  // The key as the index stores it: cut or blank-padded to key_length().
  std::string fit(std::string_view key) const {
    std::string fitted(key.substr(0, static_cast<std::size_t>(key_length())));
    fitted.resize(static_cast<std::size_t>(keyLength_), ' ');
    return fitted;
  }

  // Adds key/record. False when the index has unique keys and the key is
  // present; throws karvo::Error when the change could not be made (a failed
  // write, a damaged file). Moves the position to where the insertion ended.
  bool add(std::string_view key, int32_t record) {
    require_open();
    const std::string text = detail::Text(key, "key");
    if (BTADDKEY(text.c_str(), record) == KARVO_TRUE) return true;
    // FALSE is also a refused duplicate: with unique keys, a present key.
    if (uniqueKeys_ && find(key).has_value()) return false;
    throw Error("karvo: could not add the key: the index file could not be written or is damaged");
  }

  // Removes the first entry with this key and this record number. False when
  // there is none; throws karvo::Error when the entry is there but could not
  // be removed. Moves the position to where the deletion ended.
  bool remove(std::string_view key, int32_t record) {
    require_open();
    const std::string text = detail::Text(key, "key");
    if (BTDELETEKEY(text.c_str(), record) == KARVO_TRUE) return true;
    if (!contains(key, record)) return false;
    throw Error(
        "karvo: could not remove the entry: the index file could not be written or is damaged");
  }

  // Record number of the first entry with the key (possibly -1), or nothing.
  // The position is then on that entry; after a miss, on the first entry with
  // a greater key, or none.
  std::optional<int32_t> find(std::string_view key) {
    require_open();
    const std::string text = detail::Text(key, "key");
    const int32_t record = BTFINDKEY(text.c_str());
    if (record != -1) return record;
    // The search stopped on the first entry not smaller than the key, if any;
    // a step forward and one back reads that entry and leaves it current.
    next();
    const std::optional<Entry> here = previous();
    if (here && here->key == fit(key)) return here->record;
    return std::nullopt;
  }

  // Whether the index holds an entry with this key and record number. Moves
  // the position.
  bool contains(std::string_view key, int32_t record) {
    const std::string fitted = fit(key);
    for (std::optional<Entry> e = seek_not_smaller(key); e && e->key == fitted; e = next())
      if (e->record == record) return true;
    return false;
  }

  // The moves: each lands on one entry and makes it the current position, or
  // returns nothing (and leaves no position) when there is none.
  std::optional<Entry> first() {
    return land([](char* buffer) { return BTGETFIRSTKEY(buffer); });
  }
  std::optional<Entry> last() {
    return land([](char* buffer) { return BTGETLASTKEY(buffer); });
  }
  // The entry after / before the current position; from no position, the
  // first / last entry. add() and remove() leave the position where the
  // change ended, which is generally not beside the key changed: after a
  // change, position with first(), last(), find() or a *_key() move.
  std::optional<Entry> next() {
    return land([](char* buffer) { return BTGETNEXTINDEX(buffer); });
  }
  std::optional<Entry> previous() {
    return land([](char* buffer) { return BTGETPREVIOUSINDEX(buffer); });
  }
  // The first entry whose key is greater than key (the earliest-added of its
  // key) / the last entry whose key is smaller than key.
  std::optional<Entry> next_key(std::string_view key) {
    const std::string text = detail::Text(key, "key");
    return land([&](char* buffer) { return BTGETNEXTKEY(text.c_str(), buffer); });
  }
  std::optional<Entry> previous_key(std::string_view key) {
    const std::string text = detail::Text(key, "key");
    return land([&](char* buffer) { return BTGETPREVIOUSKEY(text.c_str(), buffer); });
  }

 private:
  const Index& require_open() const {
    if (!open_) throw Error("karvo: no index is open in this Index");
    return *this;
  }

  void take(Index& other) noexcept {
    open_ = std::exchange(other.open_, false);
    keyLength_ = other.keyLength_;
    uniqueKeys_ = other.uniqueKeys_;
    path_ = std::move(other.path_);
  }

  // The first entry whose key is not smaller than key: the last smaller one,
  // then one step on (from no position, the first entry).
  std::optional<Entry> seek_not_smaller(std::string_view key) {
    previous_key(key);
    return next();
  }

  template <typename Move>
  std::optional<Entry> land(Move move) {
    require_open();
    std::array<char, detail::kKeyBufferSize> buffer;
    buffer.fill(detail::kMarker);
    const int32_t record = move(buffer.data());
    if (record == -1 && !wrote_key(buffer)) return std::nullopt;
    return Entry{std::string(buffer.data(), static_cast<std::size_t>(keyLength_)), record};
  }

  // Whether a move wrote an entry's key rather than the one zero byte of a
  // miss. A key of length 0 leaves the marker in place; a key of text never
  // starts with a zero byte. Only a stored key that starts with a zero byte
  // (which the exports cannot add) and whose other bytes all equal the
  // marker would be taken for a miss, and then only when its record is -1.
  bool wrote_key(const std::array<char, detail::kKeyBufferSize>& buffer) const {
    if (buffer[0] != '\0') return true;
    for (int i = 1; i < keyLength_; ++i)
      if (buffer[static_cast<std::size_t>(i)] != detail::kMarker) return true;
    return false;
  }

  bool open_ = false;
  int keyLength_ = 0;
  bool uniqueKeys_ = false;
  std::string path_;
};

}  // namespace karvo

#endif  // KARVO_HPP_
