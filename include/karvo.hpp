// karvo.hpp: a header-only C++17 wrapper over the handle interface of karvo.h.
//
// karvo::Index owns one handle: any number of Index objects may be open at
// once, on different files or (read-only) on the same one, each with its own
// lock, state and position. It closes its handle when it goes out of scope and
// has the shape of a std::multimap of keys to record numbers that keeps equal
// keys in the order added: find() gives an iterator (end() when absent),
// contains(), count(), insert(), erase(iterator), rbegin(), equal_range();
// the older moves give std::optional<Entry> (key and record number
// together), and an error is a karvo::Error exception that carries the
// library's KarvoStatus (status()) and says it in words (what()). Nothing here
// ever lets an exception reach the C library: the wrapper only calls into it.
//
//   karvo::Index::create("people.idx", 12);
//   karvo::Index ix = karvo::Index::open("people.idx");           // a writer
//   karvo::Index reader = karvo::Index::open("other.idx", {true, 500});
//   ix.add("smith", 17);
//   for (const karvo::Entry& e : ix) ...                          // key order
//   for (const karvo::Entry& e : ix.equal_range("smith")) ...     // one key
//   for (auto it = ix.lower_bound("s"); it != ix.end(); ++it) ...
//   auto [b, e] = ix.equal_range("smith");
//   for (auto it = ix.begin(); it != ix.end();) it = keep(*it) ? std::next(it) : ix.erase(it);
//   {
//     karvo::Transaction t = ix.transaction();                    // all or nothing
//     ix.remove("smith", 17);
//     ix.add("smyth", 17);
//     t.commit();                  // without it (an exception, a return), rolled back
//   }
//
// Options of open(): read_only takes a shared lock (any number of readers, no
// writer; a change asked of it throws karvo::Error with KARVO_ERR_READ_ONLY);
// wait_ms waits up to that long for a lock another holder has (0: fail at
// once, KARVO_ERR_LOCKED); fit_keys cuts keys longer than the key length;
// durable makes every commit (and every change outside a transaction) reach
// the disk before it returns, so that it survives a power loss.
//
// Transactions: a karvo::Transaction (ix.transaction(), or
// karvo::Transaction(ix)) makes the changes through its Index until its
// commit() one change, which reaches the file whole or not at all. Its
// destructor rolls back a transaction not committed, so an exception or a
// return that leaves its scope leaves the index as it was. Finds and walks
// of the Index see the changes at once. A second transaction on the same
// Index while one is open throws KARVO_ERR_IN_TRANSACTION. A change that
// fails inside one (a failed write, a damaged block) rolls all of it back:
// later changes and commit() throw KARVO_ERR_ROLLED_BACK; a change refused
// for what it asks (a key too long, a read-only Index) leaves it as it was.
// A failed commit() throws the reason, with none of the changes made.
// Closing the Index rolls back the transaction left open. Cursors and
// iterators on the index keep their places through a commit; after a
// rollback their next step throws KARVO_ERR_ROLLED_BACK (a new walk, or a
// seek, sees the index as it was).
//
// Keys are std::string_view in and std::string out. A key going in that is
// shorter than the index's key length is padded with blanks by the library;
// one that is longer throws karvo::Error (KARVO_ERR_KEY_TOO_LONG) unless the
// Index was opened with fit_keys, which cuts it to the key length first (or
// pass fit(key)). A key coming out has exactly key_length() bytes, trailing
// blanks included. A key going in must not contain a zero byte
// (std::invalid_argument): the thirteen exports and the command-line tool,
// which may share the file, read keys as zero-terminated text and could not
// name it.
//
// Iterators and cursors walk with a position of their own (a KarvoCursor):
// changes to the index made while a walk is under way, through the same Index
// or otherwise, neither make it skip nor repeat an entry; it goes on from the
// entry it was on. An iterator is a forward iterator and a value: each copy
// holds its entry and steps on from it. Iterators compare equal to end()
// once they are past the last entry of their range, and to each other when
// they are on the same entry (key and record number).
//
// Record numbers are int32_t: add(), insert(), remove() and contains() do not
// compile for an argument of a type that does not fit (int64_t, uint32_t,
// floating point), where a conversion would cut it silently.
//
// The moves of the older interface (first(), next(), ... and find(), which
// positions too) use one position kept by the Index. Changes no longer move
// it: after add() or remove() the next next() goes on from where it was.
//
// Threads: different Index objects may be used by different threads at once;
// one Index (with its own position and its cursors) by one thread at a time.
#ifndef KARVO_HPP_
#define KARVO_HPP_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "karvo.h"

namespace karvo {

// An error of the library: a file that cannot be created or opened as an
// index, a change that could not be written or that a read-only Index cannot
// make, a damaged file, a key longer than the key length, a closed Index.
// status() is the reason; what() names the file (when there is one) and
// says the reason in words.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, KarvoStatus status = KARVO_ERR_IO)
      : std::runtime_error(message), status_(status) {}
  // detail, when not empty, is what the library said beyond the status
  // (karvo_error_detail: how long a call waited, and for whom); what()
  // ends with it in parentheses.
  Error(KarvoStatus status, const std::string& context, const std::string& detail = std::string())
      : std::runtime_error("karvo: " + (context.empty() ? std::string() : context + ": ") +
                           karvo_status_message(status) +
                           (detail.empty() ? std::string() : " (" + detail + ")")),
        status_(status),
        detail_(detail) {}
  KarvoStatus status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  KarvoStatus status_;
  std::string detail_;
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

// How open() opens the file: Index::open(path, {read_only, wait_ms}).
struct OpenOptions {
  bool read_only = false;
  int wait_ms = 0;        // up to this long for a lock another holder has
  bool fit_keys = false;  // cut keys longer than the key length instead of throwing
  bool durable = false;   // commits are on the disk when they return
  // Held only while a call or a transaction runs, so that other processes'
  // shared opens read and change the file in between (KARVO_OPEN_SHARED);
  // wait_ms is then also how long each call waits for them.
  bool shared = false;
};

namespace detail {

inline constexpr int kMaxKeyLength = KARVO_MAX_KEY_LENGTH;

inline void Check(KarvoStatus status, const std::string& context = std::string()) {
  if (status < 0) throw Error(status, context);
}

// Check for a call on an open handle: the error carries the library's
// words on it. A closed handle is not asked.
inline void Check(KarvoIndex* handle, KarvoStatus status, const std::string& context) {
  if (status >= 0) return;
  const char* words =
      handle != nullptr && status != KARVO_ERR_BAD_HANDLE ? karvo_error_detail(handle) : nullptr;
  throw Error(status, context, words != nullptr ? words : "");
}

inline std::string Text(std::string_view bytes, const char* what) {
  if (bytes.find('\0') != std::string_view::npos)
    throw std::invalid_argument(std::string("karvo: ") + what + " contains a zero byte");
  return std::string(bytes);
}

// Whether a value of type T is a record number as it stands: an integer
// type whose every value is an int32_t. Other types (64-bit and unsigned
// 32-bit integers, floating point, bool) would be cut or converted
// silently, so the calls that take a record number refuse them at compile
// time.
template <typename T>
inline constexpr bool kRecordNumber =
    std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    std::numeric_limits<T>::min() >= std::numeric_limits<int32_t>::min() &&
    std::numeric_limits<T>::max() <= std::numeric_limits<int32_t>::max();

// Enables the deleted overloads for the types kRecordNumber refuses.
template <typename T>
using NotRecordNumber = std::enable_if_t<!kRecordNumber<T>, int>;

// The handle of an open Index, for the iterators that open cursors of their
// own later: the Index clears it when it closes, so that they throw instead
// of using a handle that a later open may have been given.
struct OpenHandle {
  std::atomic<KarvoIndex*> handle{nullptr};
};

// A cursor of the library, closed when the last owner lets go, and the
// Index it walks (for the words on a failed call).
struct CursorHandle {
  KarvoCursor* cursor = nullptr;
  std::shared_ptr<const OpenHandle> index;
  explicit CursorHandle(std::shared_ptr<const OpenHandle> open) : index(std::move(open)) {
    KarvoIndex* handle = index ? index->handle.load() : nullptr;
    if (handle == nullptr) throw Error(KARVO_ERR_BAD_HANDLE, "the Index is closed");
    detail::Check(handle, karvo_cursor_open(handle, &cursor), "cannot open a cursor");
  }
  ~CursorHandle() { karvo_cursor_close(cursor); }
  CursorHandle(const CursorHandle&) = delete;
  CursorHandle& operator=(const CursorHandle&) = delete;

  void Check(KarvoStatus status) const { detail::Check(index->handle.load(), status, ""); }
};

}  // namespace detail

// A position of its own in one Index: the moves land on an entry and return
// it, or return nothing when there is none there (the cursor is then off the
// index, and next() / previous() start from the first / last entry). Made by
// Index::cursor(); it must not outlive its Index (once the Index is closed,
// its moves throw karvo::Error with KARVO_ERR_BAD_HANDLE). Copies of a
// Cursor share one position.
class Cursor {
 public:
  Cursor() = default;

  std::optional<Entry> first() { return move(KARVO_MOVE_FIRST); }
  std::optional<Entry> last() { return move(KARVO_MOVE_LAST); }
  std::optional<Entry> next() { return move(KARVO_MOVE_NEXT); }
  std::optional<Entry> previous() { return move(KARVO_MOVE_PREVIOUS); }
  // The first entry of the next greater / the last of the next smaller key.
  std::optional<Entry> next_key() { return move(KARVO_MOVE_NEXT_KEY); }
  std::optional<Entry> previous_key() { return move(KARVO_MOVE_PREVIOUS_KEY); }
  // The first entry with a key >= / > key; the last with a key <= / < key.
  std::optional<Entry> seek_ge(std::string_view key) { return move(KARVO_MOVE_SEEK_GE, key); }
  std::optional<Entry> seek_gt(std::string_view key) { return move(KARVO_MOVE_SEEK_GT, key); }
  std::optional<Entry> seek_le(std::string_view key) { return move(KARVO_MOVE_SEEK_LE, key); }
  std::optional<Entry> seek_lt(std::string_view key) { return move(KARVO_MOVE_SEEK_LT, key); }

  // Up to n entries in one call of the library: the ones next() (or
  // previous()) would give one by one, in that order. The cursor ends on the
  // last of them; fewer than n means the walk reached the end, none that it
  // was there already (the cursor is then off the index) or that n is 0.
  std::vector<Entry> next_batch(std::size_t n) { return batch(KARVO_MOVE_NEXT, n); }
  std::vector<Entry> previous_batch(std::size_t n) { return batch(KARVO_MOVE_PREVIOUS, n); }

  // The entry the cursor is on, or nothing when it is off the index.
  std::optional<Entry> entry() const {
    std::string key(static_cast<std::size_t>(keyLength_), '\0');
    int32_t record = 0;
    const KarvoStatus status = karvo_cursor_entry(handle(), key.data(), key.size(), &record);
    cursor_->Check(status);
    if (status == KARVO_NOT_FOUND) return std::nullopt;
    return Entry{std::move(key), record};
  }

  // Moves, with the key as the Index takes keys (fitted when it fits keys).
  std::optional<Entry> move(KarvoMove how, std::string_view key = std::string_view()) {
    std::string text = detail::Text(key, "key");
    if (fit_ && text.size() > static_cast<std::size_t>(keyLength_))
      text.resize(static_cast<std::size_t>(keyLength_));
    const KarvoStatus status = karvo_cursor_move(handle(), how, text.data(), text.size());
    cursor_->Check(status);
    if (status == KARVO_NOT_FOUND) return std::nullopt;
    return entry();
  }

 private:
  friend class Index;
  friend class Iterator;
  Cursor(std::shared_ptr<const detail::OpenHandle> index, int keyLength, bool fit)
      : cursor_(std::make_shared<detail::CursorHandle>(std::move(index))),
        keyLength_(keyLength),
        fit_(fit) {}

  KarvoCursor* handle() const {
    if (!cursor_) throw Error(KARVO_ERR_BAD_HANDLE, "an empty Cursor");
    return cursor_->cursor;
  }

  std::vector<Entry> batch(KarvoMove how, std::size_t n) {
    std::vector<Entry> out;
    if (n == 0) return out;
    const auto length = static_cast<std::size_t>(keyLength_);
    std::string keys(n * length, '\0');
    std::vector<int32_t> records(n);
    std::size_t got = 0;
    cursor_->Check(karvo_cursor_read(handle(), how, keys.data(), records.data(), n, &got));
    out.reserve(got);
    for (std::size_t i = 0; i < got; ++i)
      out.push_back(Entry{keys.substr(i * length, length), records[i]});
    return out;
  }

  std::shared_ptr<detail::CursorHandle> cursor_;
  int keyLength_ = 0;
  bool fit_ = false;
};

// A forward iterator over entries, forwards or backwards, up to the end of
// the index or (for equal_range) the end of one key. An iterator is its
// entry: two compare equal when both are past the end, or both are on the
// same entry (key and record number). Copies are independent: each holds its
// own entry, and a copy that steps after another one moved on finds its
// entry again with a cursor of its own. Dereferencing one past the end
// throws std::out_of_range.
class Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const Entry*;
  using reference = const Entry&;

  Iterator() = default;  // end()

  reference operator*() const { return on(); }
  pointer operator->() const { return &on(); }
  Iterator& operator++() {
    if (walk_) land(own_walk().StepFrom(entry_));
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) {
    if (!a.walk_ || !b.walk_) return !a.walk_ && !b.walk_;
    return a.entry_ == b.entry_;
  }
  friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

 private:
  friend class Index;

  // A walk's direction and bound, and the cursor it steps: shared by the
  // copies of an iterator, stepped by whichever copy stands where it is.
  struct Walk {
    std::shared_ptr<const detail::OpenHandle> index;
    int keyLength = 0;
    bool backward = false;
    std::optional<std::string> only;  // the one key of an equal_range
    Cursor cursor;                    // none until a step needs one
    std::optional<Entry> at;          // the entry `cursor` is on

    Walk Alike() const {
      Walk w;
      w.index = index;
      w.keyLength = keyLength;
      w.backward = backward;
      w.only = only;
      return w;
    }

    bool StandsOn(const Entry& e) const { return cursor.cursor_ && at && *at == e; }

    // Puts the cursor on `from`, found again by its key and record number
    // unless it stands there; false when `from` is gone.
    bool Place(const Entry& from) {
      if (StandsOn(from)) return true;
      if (!cursor.cursor_) cursor = Cursor(index, keyLength, false);
      at = cursor.seek_ge(from.key);
      while (at && at->key == from.key && at->record != from.record) at = cursor.next();
      return at && *at == from;
    }

    // Where a walk goes on from an entry that is gone and was never its
    // cursor's to follow: from the first entry with its key (forwards) or
    // the last one (backwards).
    std::optional<Entry> Resume(const Entry& from) {
      at = backward ? cursor.seek_le(from.key) : cursor.seek_ge(from.key);
      return at;
    }

    std::optional<Entry> Step() {
      at = backward ? cursor.previous() : cursor.next();
      return at;
    }

    // The entry after `from` in the walk's direction.
    std::optional<Entry> StepFrom(const Entry& from) { return Place(from) ? Step() : Resume(from); }

    // Deletes `from` through the cursor (exactly that entry, among equal
    // pairs too) and gives the entry after it; when `from` is gone already,
    // deletes nothing.
    std::optional<Entry> EraseAndStep(const Entry& from, const std::string& context) {
      if (!Place(from)) return Resume(from);
      detail::Check(index->handle.load(), karvo_cursor_delete(cursor.handle()), context);
      return Step();  // from the gap the entry left: the one that followed
    }
  };

  Iterator(std::shared_ptr<Walk> walk, std::optional<Entry> landed) : walk_(std::move(walk)) {
    land(std::move(landed));
  }

  // The walk for this iterator to step: the shared one while its cursor
  // stands on this iterator's entry (or no copy shares it); otherwise a
  // copy moved it on, and this iterator goes on with a cursor of its own.
  Walk& own_walk() {
    if (!walk_->StandsOn(entry_) && walk_.use_count() > 1)
      walk_ = std::make_shared<Walk>(walk_->Alike());
    return *walk_;
  }

  const Entry& on() const {
    if (!walk_) throw std::out_of_range("karvo: an iterator past the end has no entry");
    return entry_;
  }

  void land(std::optional<Entry> e) {
    if (!e || (walk_->only && e->key != *walk_->only)) {
      walk_.reset();  // past the end: equal to end()
      return;
    }
    entry_ = std::move(*e);
  }

  std::shared_ptr<Walk> walk_;
  Entry entry_;
};

// What find() gives: the iterator on the first entry with the key, or end().
// It also answers as the std::optional<int32_t> that find() used to return:
// has_value(), value(), value_or(), a test in an if, and comparison with a
// record number or an optional one.
class Found : public Iterator {
 public:
  Found() = default;

  bool has_value() const noexcept { return *this != Iterator(); }
  explicit operator bool() const noexcept { return has_value(); }
  int32_t value() const {
    if (!has_value()) throw std::bad_optional_access();
    return (**this).record;
  }
  int32_t value_or(int32_t absent) const { return has_value() ? (**this).record : absent; }

  friend bool operator==(const Found& f, int32_t record) {
    return f.has_value() && (*f).record == record;
  }
  friend bool operator==(int32_t record, const Found& f) { return f == record; }
  friend bool operator!=(const Found& f, int32_t record) { return !(f == record); }
  friend bool operator!=(int32_t record, const Found& f) { return !(f == record); }
  friend bool operator==(const Found& f, const std::optional<int32_t>& record) {
    return f.has_value() ? record == (*f).record : !record.has_value();
  }
  friend bool operator==(const std::optional<int32_t>& record, const Found& f) {
    return f == record;
  }
  friend bool operator!=(const Found& f, const std::optional<int32_t>& record) {
    return !(f == record);
  }
  friend bool operator!=(const std::optional<int32_t>& record, const Found& f) {
    return !(f == record);
  }

 private:
  friend class Index;
  explicit Found(Iterator it) : Iterator(std::move(it)) {}
};

// A pair of iterators: range-for over it (begin(), end()), or take it apart
// (auto [b, e] = ix.equal_range(k)). For equal_range() and backward() the
// second is end(): the first compares equal to it once past the range.
class Range {
 public:
  Range(Iterator b, Iterator e) : first(std::move(b)), second(std::move(e)) {}
  Iterator begin() const { return first; }
  Iterator end() const { return second; }

  Iterator first;
  Iterator second;
};

class Transaction;
class ReadTransaction;

class Index {
 public:
  static constexpr int kMaxKeyLength = detail::kMaxKeyLength;
  using key_type = std::string;
  using value_type = Entry;
  using size_type = std::size_t;
  using iterator = Iterator;
  using const_iterator = Iterator;
  // rbegin() walks backwards with the same iterator type.
  using reverse_iterator = Iterator;
  using const_reverse_iterator = Iterator;

  // Creates path as a new, empty index (an existing file is emptied) and
  // leaves it closed; open it with open(). key_length 0 to 501; with
  // unique_keys, add() refuses a key that is already present.
  // Throws std::invalid_argument for a key length out of range or a path with
  // a zero byte, karvo::Error when the file cannot be created (including when
  // another Index or process holds it: KARVO_ERR_LOCKED).
  static void create(const std::string& path, int key_length, bool unique_keys = false) {
    if (key_length < 0 || key_length > kMaxKeyLength)
      throw std::invalid_argument("karvo: key length must be 0 to 501");
    const std::string name = detail::Text(path, "file name");
    detail::Check(karvo_create(name.c_str(), key_length, unique_keys ? 1 : 0),
                  "cannot create '" + path + "'");
  }

  // Opens an existing index. Throws karvo::Error with the reason: no such
  // file, a file that cannot be opened (a directory, no permission), one that
  // is not an index, one another Index or process holds (after wait_ms), ...
  static Index open(const std::string& path, OpenOptions options = OpenOptions()) {
    const std::string name = detail::Text(path, "file name");
    if (options.wait_ms < 0) throw std::invalid_argument("karvo: wait_ms must not be negative");
    KarvoIndex* handle = nullptr;
    const unsigned flags = (options.read_only ? KARVO_OPEN_READ_ONLY : 0u) |
                           (options.durable ? KARVO_OPEN_DURABLE : 0u) |
                           (options.shared ? KARVO_OPEN_SHARED : 0u);
    const KarvoStatus opened = karvo_open(name.c_str(), flags, options.wait_ms, &handle);
    if (opened < 0) {
      // A lock in the way: how long the open waited for it, in the
      // library's words.
      std::string waited;
      if (opened == KARVO_ERR_LOCKED) {
        const char* words = karvo_error_detail(nullptr);
        waited = words != nullptr && *words != 0 ? words : "did not wait: wait_ms waits for it";
      }
      throw Error(opened, "cannot open '" + path + "'", waited);
    }
    Index index;
    index.handle_ = handle;
    index.open_ = std::make_shared<detail::OpenHandle>();
    index.open_->handle.store(handle);
    index.path_ = path;
    index.options_ = options;
    int keyLength = 0;
    int unique = 0;
    detail::Check(handle, karvo_info(handle, &keyLength, &unique, nullptr), path);
    index.keyLength_ = keyLength;
    index.uniqueKeys_ = unique != 0;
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

  bool is_open() const noexcept { return handle_ != nullptr; }
  int key_length() const { return require_open().keyLength_; }
  bool unique_keys() const { return require_open().uniqueKeys_; }
  bool read_only() const { return require_open().options_.read_only; }
  bool shared() const { return require_open().options_.shared; }
  const std::string& path() const { return require_open().path_; }

  // The number of entries.
  int64_t size() const {
    int64_t entries = 0;
    detail::Check(require_open().handle_, karvo_info(handle_, nullptr, nullptr, &entries), path_);
    return entries;
  }
  bool empty() const { return size() == 0; }

  // Writes the header (a writer) and closes the handle; nothing when not
  // open. A transaction still open is rolled back. Cursors, iterators and
  // transactions of this Index throw afterwards.
  void close() noexcept {
    if (handle_ == nullptr) return;
    position_ = Cursor();
    open_->handle.store(nullptr);
    open_.reset();
    karvo_close(handle_);
    handle_ = nullptr;
  }

  // The key as the index stores it: cut or blank-padded to key_length().
  std::string fit(std::string_view key) const {
    std::string fitted(key.substr(0, static_cast<std::size_t>(key_length())));
    fitted.resize(static_cast<std::size_t>(keyLength_), static_cast<char>(KARVO_KEY_PAD));
    return fitted;
  }

  // Adds key/record. False when the index has unique keys and the key is
  // present; throws karvo::Error when the change cannot be made (read-only,
  // a failed write, a damaged file, a key too long). A record number of a
  // type that does not fit in int32_t does not compile.
  bool add(std::string_view key, int32_t record) {
    const std::string text = key_in(key);
    const KarvoStatus status = karvo_add(require_open().handle_, text.data(), text.size(), record);
    detail::Check(handle_, status, "cannot add to '" + path_ + "'");
    return status == KARVO_OK;
  }
  template <typename R, detail::NotRecordNumber<R> = 0>
  bool add(std::string_view key, R record) = delete;

  // Adds key/record as add() does: the iterator on the new entry and true,
  // or, in an index of unique keys that holds the key, the iterator on the
  // entry there and false.
  std::pair<iterator, bool> insert(std::string_view key, int32_t record) {
    if (add(key, record)) return {at(Entry{fit(key_in(key)), record}), true};
    return {find_first(key), false};
  }
  template <typename R, detail::NotRecordNumber<R> = 0>
  std::pair<iterator, bool> insert(std::string_view key, R record) = delete;
  std::pair<iterator, bool> insert(const Entry& entry) { return insert(entry.key, entry.record); }

  // Removes the first entry with this key and this record number. False when
  // there is none.
  bool remove(std::string_view key, int32_t record) {
    const std::string text = key_in(key);
    const KarvoStatus status =
        karvo_delete(require_open().handle_, text.data(), text.size(), record);
    detail::Check(handle_, status, "cannot remove from '" + path_ + "'");
    return status == KARVO_OK;
  }
  template <typename R, detail::NotRecordNumber<R> = 0>
  bool remove(std::string_view key, R record) = delete;

  // Removes the entry `pos` is on (exactly that one, through a cursor on it)
  // and returns the iterator after it in its own walk (end() when there is
  // none). An entry that is no longer there is not removed again. Throws
  // std::invalid_argument for end().
  iterator erase(const iterator& pos) {
    if (pos == end()) throw std::invalid_argument("karvo: erase() of end()");
    require_open();
    iterator after = pos;
    after.land(after.own_walk().EraseAndStep(after.entry_, "cannot remove from '" + path_ + "'"));
    return after;
  }

  // The first entry with the key, or end(). The Index's position (of
  // first(), next(), ...) is then on that entry; after a miss, on the first
  // entry with a greater key, or none. The result also compares with a
  // record number as the optional record number find() used to give.
  Found find(std::string_view key) const {
    std::optional<Entry> e = position().seek_ge(key);
    if (e && e->key == fit(key)) return Found(at(std::move(*e)));
    return Found();
  }

  // Whether the index holds an entry with this key; with this key and this
  // record number.
  bool contains(std::string_view key) const { return find_first(key) != end(); }
  bool contains(std::string_view key, int32_t record) const {
    for (const Entry& e : equal_range(key))
      if (e.record == record) return true;
    return false;
  }
  template <typename R, detail::NotRecordNumber<R> = 0>
  bool contains(std::string_view key, R record) const = delete;
  // The number of entries with this key.
  size_type count(std::string_view key) const {
    const Range range = equal_range(key);
    return static_cast<size_type>(std::distance(range.first, range.second));
  }

  // The moves over the Index's own position: each lands on one entry and
  // makes it the position, or returns nothing (and leaves no position) when
  // there is none. next() / previous() from no position: the first / last.
  std::optional<Entry> first() { return position().first(); }
  std::optional<Entry> last() { return position().last(); }
  std::optional<Entry> next() { return position().next(); }
  std::optional<Entry> previous() { return position().previous(); }
  // The first entry whose key is greater than key (the earliest-added of its
  // key) / the last entry whose key is smaller than key.
  std::optional<Entry> next_key(std::string_view key) { return position().seek_gt(key); }
  std::optional<Entry> previous_key(std::string_view key) { return position().seek_lt(key); }

  // A new position of its own, off the index.
  Cursor cursor() const { return Cursor(require_open().open_, keyLength_, options_.fit_keys); }

  // Begins a transaction (see the top of this file); throws karvo::Error
  // with KARVO_ERR_IN_TRANSACTION when one is open on this Index already.
  [[nodiscard]] Transaction transaction();
  // Begins a read transaction (see ReadTransaction below); throws
  // karvo::Error with KARVO_ERR_IN_TRANSACTION when a transaction is open
  // on this Index already.
  [[nodiscard]] ReadTransaction read_transaction();

  // The bytes of changed blocks a transaction keeps in memory before it
  // writes them out as it goes; 0 sets the default (64 MiB) again.
  void set_transaction_budget(std::size_t bytes) {
    detail::Check(require_open().handle_, karvo_set_transaction_budget(handle_, bytes), path_);
  }

  // Every entry in key order (equal keys in the order added): range-for.
  iterator begin() const { return walk(KARVO_MOVE_FIRST, {}, false); }
  iterator end() const { return Iterator(); }
  // Every entry backwards, from the last; rend() is end().
  reverse_iterator rbegin() const { return walk(KARVO_MOVE_LAST, {}, true); }
  reverse_iterator rend() const { return Iterator(); }
  // From the first entry whose key is not smaller / greater than key.
  iterator lower_bound(std::string_view key) const { return walk(KARVO_MOVE_SEEK_GE, key, false); }
  iterator upper_bound(std::string_view key) const { return walk(KARVO_MOVE_SEEK_GT, key, false); }
  // The entries with this key, in the order added; its second is end().
  Range equal_range(std::string_view key) const {
    return Range(walk(KARVO_MOVE_SEEK_GE, key, false, fit(key)), Iterator());
  }
  // Every entry backwards, from the last: rbegin() to rend().
  Range backward() const { return Range(rbegin(), rend()); }

 private:
  friend class Transaction;
  friend class ReadTransaction;

  const Index& require_open() const {
    if (handle_ == nullptr) throw Error(KARVO_ERR_BAD_HANDLE, "no index is open in this Index");
    return *this;
  }

  // The key to give the library: refused with a zero byte; cut when fitting.
  std::string key_in(std::string_view key) const {
    std::string text = detail::Text(key, "key");
    if (options_.fit_keys && text.size() > static_cast<std::size_t>(keyLength_))
      text.resize(static_cast<std::size_t>(keyLength_));
    return text;
  }

  Cursor& position() const {
    require_open();
    if (!position_.cursor_) position_ = cursor();
    return position_;
  }

  std::shared_ptr<Iterator::Walk> new_walk(bool backward, std::optional<std::string> only) const {
    auto w = std::make_shared<Iterator::Walk>();
    w->index = open_;
    w->keyLength = keyLength_;
    w->backward = backward;
    w->only = std::move(only);
    return w;
  }

  Iterator walk(KarvoMove how, std::string_view key, bool backward,
                std::optional<std::string> only = std::nullopt) const {
    std::shared_ptr<Iterator::Walk> w = new_walk(backward, std::move(only));
    w->cursor = cursor();
    w->at = w->cursor.move(how, key);
    std::optional<Entry> landed = w->at;
    return Iterator(std::move(w), std::move(landed));
  }

  // A forward iterator on this entry, whose cursor is made when it steps.
  Iterator at(Entry entry) const {
    return Iterator(new_walk(false, std::nullopt), std::move(entry));
  }

  // find() without moving the Index's position.
  Iterator find_first(std::string_view key) const {
    Iterator it = lower_bound(key);
    if (it != end() && it->key == fit(key)) return it;
    return end();
  }

  void take(Index& other) noexcept {
    handle_ = std::exchange(other.handle_, nullptr);
    open_ = std::move(other.open_);
    keyLength_ = other.keyLength_;
    uniqueKeys_ = other.uniqueKeys_;
    options_ = other.options_;
    path_ = std::move(other.path_);
    position_ = std::move(other.position_);
    other.position_ = Cursor();
  }

  KarvoIndex* handle_ = nullptr;
  std::shared_ptr<detail::OpenHandle> open_;
  int keyLength_ = 0;
  bool uniqueKeys_ = false;
  OpenOptions options_;
  std::string path_;
  // The position of the older moves; find() sets it too.
  mutable Cursor position_;
};

// One transaction of an Index, begun when it is made: commit() ends it with
// its changes in the file; rollback(), or the destructor of one neither
// committed nor rolled back, ends it with none of them. It may be moved
// (the moved-from one then holds nothing), not copied. It must not outlive
// the Index's handle being closed and opened again elsewhere: it holds that
// Index's open handle, and once the Index is closed (which rolled the
// transaction back) commit() throws KARVO_ERR_BAD_HANDLE.
class Transaction {
 public:
  explicit Transaction(Index& index) : open_(index.require_open().open_), path_(index.path_) {
    detail::Check(index.handle_, karvo_begin(index.handle_),
                  "cannot begin a transaction on '" + path_ + "'");
  }
  ~Transaction() { end(); }

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept
      : open_(std::move(other.open_)), path_(std::move(other.path_)) {}
  // Rolls back the transaction this one held, if any, and takes the other's.
  Transaction& operator=(Transaction&& other) noexcept {
    if (this != &other) {
      end();
      open_ = std::move(other.open_);
      path_ = std::move(other.path_);
    }
    return *this;
  }

  // Whether it is yet to be committed or rolled back.
  bool active() const noexcept { return open_ != nullptr; }

  // Makes every change of the transaction reach the file (the disk, with
  // OpenOptions::durable) and ends it. Throws karvo::Error with the reason
  // when it cannot, none of the changes made (KARVO_ERR_ROLLED_BACK when a
  // change inside it failed); KARVO_ERR_NO_TRANSACTION when it has ended.
  void commit() { finish(karvo_commit, "cannot commit '"); }
  // Ends it with none of its changes: the index is as it was at its start.
  void rollback() { finish(karvo_rollback, "cannot roll back '"); }

 private:
  void finish(KarvoStatus(KARVO_CALL* end)(KarvoIndex*), const char* what) {
    if (!open_) throw Error(KARVO_ERR_NO_TRANSACTION, what + path_ + "'");
    KarvoIndex* handle = open_->handle.load();
    open_.reset();  // ended either way; a close ended it before
    if (handle == nullptr) throw Error(KARVO_ERR_BAD_HANDLE, what + path_ + "': it is closed");
    detail::Check(handle, end(handle), what + path_ + "'");
  }

  void end() noexcept {
    if (!open_) return;
    if (KarvoIndex* handle = open_->handle.load()) karvo_rollback(handle);
    open_.reset();
  }

  std::shared_ptr<const detail::OpenHandle> open_;
  std::string path_;
};

inline Transaction Index::transaction() { return Transaction(*this); }

// One read transaction of an Index, begun when it is made and ended when it
// goes out of scope (or by end()): in between, the finds, moves and walks
// of the Index see one state of the file, whatever other processes commit
// meanwhile (with OpenOptions::shared their commits wait for its end, up to
// their wait); a change asked of the Index throws KARVO_ERR_READ_TRANSACTION
// and changes nothing. On an Index opened without sharing it holds nothing
// more than the open does. Moved, not copied; the same rules as Transaction
// once its Index is closed.
class ReadTransaction {
 public:
  explicit ReadTransaction(Index& index) : open_(index.require_open().open_), path_(index.path_) {
    detail::Check(index.handle_, karvo_begin_read(index.handle_),
                  "cannot begin a read transaction on '" + path_ + "'");
  }
  ~ReadTransaction() {
    if (!open_) return;
    if (KarvoIndex* handle = open_->handle.load()) karvo_commit(handle);
  }

  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ReadTransaction(ReadTransaction&& other) noexcept
      : open_(std::move(other.open_)), path_(std::move(other.path_)) {}
  ReadTransaction& operator=(ReadTransaction&& other) noexcept {
    if (this != &other) {
      ReadTransaction ended(std::move(*this));
      open_ = std::move(other.open_);
      path_ = std::move(other.path_);
    }
    return *this;
  }

  bool active() const noexcept { return open_ != nullptr; }

  // Ends it; throws karvo::Error with KARVO_ERR_NO_TRANSACTION when it has
  // ended, KARVO_ERR_BAD_HANDLE once its Index is closed.
  void end() {
    const char* what = "cannot end the read transaction on '";
    if (!open_) throw Error(KARVO_ERR_NO_TRANSACTION, what + path_ + "'");
    KarvoIndex* handle = open_->handle.load();
    open_.reset();
    if (handle == nullptr) throw Error(KARVO_ERR_BAD_HANDLE, what + path_ + "': it is closed");
    detail::Check(handle, karvo_commit(handle), what + path_ + "'");
  }

 private:
  std::shared_ptr<const detail::OpenHandle> open_;
  std::string path_;
};

inline ReadTransaction Index::read_transaction() { return ReadTransaction(*this); }

}  // namespace karvo

#endif  // KARVO_HPP_
