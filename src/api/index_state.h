// IndexState: the one library-wide record behind the exports. It holds the
// engine's state (block store, position), the result of the last
// positioning export and the bookmark of an index closed with a position;
// one mutex serialises every export, so calls from several threads run one
// at a time. It is never destroyed: the unload hook closes the index and
// gives its memory back.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "btree/tree.h"

namespace karvo::api {

// Where an index stood when it was closed with a position: the header as the
// close wrote it, the file's length, and the nodes the position rests on
// (the path above the current node, then the current node). Reopening the
// same file keeps the position only while all of these read back unchanged:
// another process may have changed the file in between.
struct Bookmark {
  bool taken = false;
  storage::Block header{};
  int64_t fileLength = 0;
  std::vector<int32_t> blocks;
  std::vector<storage::Block> images;
};

struct IndexState {
  btree::TreeState tree;
  // The result of the last positioning export; 1 until the first one.
  int32_t lastResult = 1;
  std::mutex lock;
  Bookmark bookmark;
  // Set by the unload hook: the index is closed and its memory given back;
  // any export still called (by a thread outliving the process's exit) finds
  // no index open and opens none.
  bool unloaded = false;
  // Changes made through this state, for cursors to tell that their saved
  // position may no longer hold.
  uint64_t changes = 0;
  // A handle's transaction: none, open, or ended by a change that failed
  // inside it (its changes are gone; further changes are refused until the
  // host ends it with a commit or a rollback).
  enum class Transaction : uint8_t { kNone, kOpen, kFailed };
  Transaction transaction = Transaction::kNone;
};

// The library's one state, built on first use and never destroyed.
IndexState& State();

// For tests that make the file's reads or writes fail underneath the
// library: the POSIX descriptor of the index the thirteen exports have open,
// -1 when none is open.
int OpenIndexDescriptor();

// The files the exports and the handle interface create and open indexes
// through: the real files, unless a test or a fuzz target chose its own (a
// failing or an in-memory file system) with UseFiles before its opens. Not
// exported: a host always gets the real files. Null restores them.
platform::FileSystem& IndexFiles();
void UseFiles(platform::FileSystem* files);

}  // namespace karvo::api
