/*
 * Forwards the tools' calls to the btree and storage layers, passing the one TreeState that an
 * IndexFile owns, or just its store, to each of them. Searches, changes, moves and header syncs go
 * through Ran, which keeps the returned Status and reduces it to an Outcome; opening and closing
 * bypass it, so their failures never show in LastFault. A move leaves its position in the shared
 * tree state, where Positioned, CurrentKey and CurrentRecord read it. The free functions at the
 * end need no IndexFile and work on a file the caller has opened.
 */
#include "engine/index_file.h"

#include <algorithm>

#include "btree/open.h"
#include "storage/block_file.h"

namespace karvo::engine {

IndexFile::IndexFile() : tree_(std::make_unique<btree::TreeState>()) {}

IndexFile::~IndexFile() {
  // The result is dropped here, so a caller that must know whether closing worked calls Close
  // itself.
  if (open_) storage::CloseIndex(tree_->store);
}

storage::OpenResult IndexFile::Open(const char* path, const storage::OpenOptions& options) {
  const storage::OpenResult r = btree::OpenIndex(tree_->store, path, options);
  // Any other outcome leaves the flag false, and the destructor then closes nothing.
  open_ = r.outcome == storage::OpenOutcome::kOpened;
  return r;
}

bool IndexFile::Close() {
  // Cleared before the close and whatever it returns, so the destructor does not close a second
  // time after a failure.
  open_ = false;
  return storage::CloseIndex(tree_->store);
}

bool IndexFile::SyncHeader() { return Ran(storage::SyncHeader(tree_->store)) != Outcome::kFailed; }

storage::HeaderFields IndexFile::Header() const {
  return storage::ReadHeader(storage::HeaderImage(tree_->store));
}

const storage::Geometry& IndexFile::Geometry() const { return storage::GeometryOf(tree_->store); }

int64_t IndexFile::FileLength() const { return storage::FileLengthOf(tree_->store); }

bool IndexFile::Unwritten() const {
  return storage::RootNotYetWritten(storage::FileLengthOf(tree_->store),
                                    storage::RootNode(tree_->store));
}

// The one place the facade learns why an operation failed.
FaultReport IndexFile::LastFault() const {
  // Ran replaces last_ on success too, so read this before running another operation. A null
  // detail becomes an empty string.
  return FaultReport{last_.fault == storage::Fault::kIoFailed, last_.fault == storage::Fault::kFull,
                     last_.detail != nullptr ? last_.detail : ""};
}

// The qualifier is needed: inside the class the member's name hides the free function.
Key IndexFile::FitKey(std::string_view bytes) const { return engine::FitKey(Geometry(), bytes); }

Key FitKey(const storage::Geometry& g, std::string_view bytes) {
  return btree::FitKeyBytes(g, bytes.data(), bytes.size());
}

// The one place the facade learns an operation's outcome: the Status it
// returned, kept for LastFault.
Outcome IndexFile::Ran(const storage::Status& status) {
  last_ = status;
  // Tested before yes(), so a failure is never taken for a plain kNo.
  if (status.failed()) return Outcome::kFailed;
  return status.yes() ? Outcome::kYes : Outcome::kNo;
}

Outcome IndexFile::Find(const Key& key, int32_t& record) {
  return Ran(btree::FindEntry(*tree_, key, record));
}
Outcome IndexFile::Add(const Key& key, int32_t record) {
  return Ran(btree::AddEntry(*tree_, key, record));
}
Outcome IndexFile::Delete(const Key& key, int32_t record) {
  return Ran(btree::DeleteEntry(*tree_, key, record));
}

// For this and the other moves kNo still returns true; only kFailed gives false.
bool IndexFile::MoveFirst() { return Ran(btree::MoveToFirst(*tree_)) != Outcome::kFailed; }
bool IndexFile::MoveLast() { return Ran(btree::MoveToLast(*tree_)) != Outcome::kFailed; }
bool IndexFile::MoveNext() { return Ran(btree::MoveToNext(*tree_)) != Outcome::kFailed; }
bool IndexFile::MovePrevious() { return Ran(btree::MoveToPrevious(*tree_)) != Outcome::kFailed; }
bool IndexFile::MoveNextKey(const Key& key) {
  return Ran(btree::MoveAfterKey(*tree_, key)) != Outcome::kFailed;
}
bool IndexFile::MovePreviousKey(const Key& key) {
  return Ran(btree::MoveBeforeKey(*tree_, key)) != Outcome::kFailed;
}

bool IndexFile::Positioned() const { return tree_->depth >= 1; }

std::span<const uint8_t> IndexFile::CurrentKey() const { return btree::CurrentKey(*tree_); }

int32_t IndexFile::CurrentRecord() const { return btree::CurrentRecord(*tree_); }

int64_t IndexFile::WalkLimit() const { return btree::WalkLimit(tree_->store); }

void IndexFile::StartWalk(btree::BlockWalk& walk) const {
  engine::StartWalk(walk, storage::IndexFileOf(tree_->store), storage::FileLengthOf(tree_->store),
                    Geometry());
}

bool ReadHeaderBlock(const platform::File& file, int64_t length, storage::Block& out) {
  return length >= storage::kBlockSize && storage::ReadBlock(file, 1, out);
}

void StartWalk(btree::BlockWalk& walk, const platform::File& file, int64_t length,
               const storage::Geometry& g) {
  // The division drops a partial last block: with 1024-byte blocks, 5000 bytes give 4, and the
  // last 904 bytes are not walked.
  const int64_t blocks = length / storage::kBlockSize;
  // Capped while still 64 bits wide, since narrowing a huge count first could wrap it.
  const auto last = static_cast<int32_t>(std::min<int64_t>(blocks, storage::kMaxBlockNumber));
  btree::StartBlockWalk(walk, file, g, last, /*unwrittenRoot=*/false);
}

btree::VerifyReport Verify(const platform::File& file, const char* path) {
  return btree::VerifyIndex(file, path);
}

bool HasJournal(const platform::File& file, const char* path) {
  return storage::HasValidJournal(file, path);
}

bool WriteBlocks(const platform::File& file, int32_t first, const storage::Block* blocks,
                 size_t count) {
  return storage::WriteBlocks(file, first, blocks, count);
}

}  // namespace karvo::engine
