/*
 * Puts one object in front of the block store and the B-tree: it owns the tree state, opens and
 * closes the index through it, and passes lookups, changes, transactions and moves down to the
 * storage and btree functions. Calls that yield a Status mostly go through Ran(), which keeps the
 * latest one for LastFault() to translate. The current position lives in the tree state, where a
 * depth of 0 means none. The free functions work on a file, a geometry or a descriptor handed to
 * them, without an open IndexFile.
 */
#include "toolkit/index_file.h"

#include <algorithm>

#include "btree/open.h"
#include "storage/block_file.h"

namespace karvo::toolkit {

IndexFile::IndexFile() : tree_(std::make_unique<btree::TreeState>()) {}

// Closes only what Open() brought to kOpened and Close() has not closed since, so the store is not
// closed twice.
IndexFile::~IndexFile() {
  if (!open_) return;
  LetGo();
  storage::CloseIndex(tree_->store);
}

storage::OpenResult IndexFile::Open(const char* path, const storage::OpenOptions& options) {
  const storage::OpenResult r = btree::OpenIndex(tree_->store, path, options);
  open_ = r.outcome == storage::OpenOutcome::kOpened;
  return r;
}

bool IndexFile::Close() {
  // Cleared before the store is closed, so that the destructor does nothing more even when
  // CloseIndex reports failure.
  open_ = false;
  LetGo();
  return storage::CloseIndex(tree_->store);
}

bool IndexFile::Shared() const { return storage::IsShared(tree_->store); }

Hold IndexFile::Held() const { return storage::HeldAs(tree_->store); }

Taken IndexFile::Take(Hold hold, int waitMs) {
  Taken taken = storage::TakeFile(tree_->store, hold, waitMs);
  // Recorded even on success, so a fault left by an earlier call does not outlive this one.
  Ran(taken.status);
  // A position from before belongs to the file as it was.
  if (taken.changed) tree_->depth = 0;
  return taken;
}

void IndexFile::LetGo() {
  if (Held() != Hold::kNone) storage::LetGoOfFile(tree_->store);
}

bool IndexFile::SyncHeader() { return Ran(storage::SyncHeader(tree_->store)).ran(); }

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
  // Only I/O failure and a full index get flags of their own; kDamaged or kBusy leaves both false
  // and is told by the detail text alone.
  return FaultReport{last_.fault == storage::Fault::kIoFailed, last_.fault == storage::Fault::kFull,
                     last_.detail != nullptr ? last_.detail : ""};
}

Key IndexFile::FitKey(std::string_view bytes) const { return toolkit::FitKey(Geometry(), bytes); }

Key FitKey(const storage::Geometry& g, std::string_view bytes) {
  return btree::FitKeyBytes(g, bytes.data(), bytes.size());
}

// Builds a header block in memory and reads it back, so a new index gets its geometry by the same
// route as an existing one. The key length must fit in 16 bits.
storage::Geometry NewGeometry(int keyLength) {
  return storage::GeometryOf(
      storage::ReadHeader(storage::NewHeaderBlock(static_cast<int16_t>(keyLength), 0)));
}

// The one place the facade learns an operation's outcome: the Status it
// returned, kept for LastFault.
Status IndexFile::Ran(const Status& status) {
  // Success overwrites a fault too: LastFault() has to be asked before the next call that comes
  // through here.
  last_ = status;
  return status;
}

Status IndexFile::Find(const Key& key, int32_t& record) {
  return Ran(btree::FindEntry(*tree_, key, record));
}
Status IndexFile::Add(const Key& key, int32_t record) {
  // A failed recovery ends the call before the tree is touched, and its Status is the one kept.
  if (const Status recovered = storage::RecoverFailedWrite(tree_->store); recovered.failed())
    return Ran(recovered);
  return Ran(btree::AddEntry(*tree_, key, record));
}
Status IndexFile::Delete(const Key& key, int32_t record) {
  if (const Status recovered = storage::RecoverFailedWrite(tree_->store); recovered.failed())
    return Ran(recovered);
  return Ran(btree::DeleteEntry(*tree_, key, record));
}

Status IndexFile::Begin() { return Ran(storage::BeginTransaction(tree_->store)); }
Status IndexFile::Commit() { return Ran(storage::CommitTransaction(tree_->store)); }
void IndexFile::Rollback() {
  storage::RollBackTransaction(tree_->store);
  // The position may rest on blocks the rollback took back. No Status is recorded, so LastFault()
  // still tells of the failure that led here.
  tree_->depth = 0;
}
bool IndexFile::InTransaction() const { return storage::InTransaction(tree_->store); }
void IndexFile::SetTransactionBudget(size_t bytes) {
  storage::SetTransactionBudget(tree_->store, bytes);
}

// True means the move ran, not that it reached an entry: an outcome of kNo gives true as well.
// Positioned() is the separate test.
bool IndexFile::MoveFirst() { return Ran(btree::MoveToFirst(*tree_)).ran(); }
bool IndexFile::MoveLast() { return Ran(btree::MoveToLast(*tree_)).ran(); }
bool IndexFile::MoveNext() { return Ran(btree::MoveToNext(*tree_)).ran(); }
bool IndexFile::MovePrevious() { return Ran(btree::MoveToPrevious(*tree_)).ran(); }
bool IndexFile::MoveNextKey(const Key& key) { return Ran(btree::MoveAfterKey(*tree_, key)).ran(); }
bool IndexFile::MovePreviousKey(const Key& key) {
  return Ran(btree::MoveBeforeKey(*tree_, key)).ran();
}

bool IndexFile::Positioned() const { return tree_->depth >= 1; }

std::span<const uint8_t> IndexFile::CurrentKey() const { return btree::CurrentKey(*tree_); }

int32_t IndexFile::CurrentRecord() const { return btree::CurrentRecord(*tree_); }

int64_t IndexFile::WalkLimit() const { return btree::WalkLimit(tree_->store); }

void IndexFile::StartWalk(btree::BlockWalk& walk) const {
  toolkit::StartWalk(walk, storage::IndexFileOf(tree_->store), storage::FileLengthOf(tree_->store),
                     Geometry());
}

bool ReadHeaderBlock(const platform::File& file, int64_t length, storage::Block& out) {
  return length >= storage::kBlockSize && storage::ReadBlock(file, 1, out);
}

// The length is tested here as well as in ReadHeaderBlock, to tell a short file from a failed
// read. `out` and `problem` are set only once the signature is accepted; on the earlier returns
// they keep what the caller put there.
OpenOutcome CheckHeader(const File& file, int64_t length, HeaderFields& out, const char*& problem) {
  Block header{};
  if (length < kBlockSize) return OpenOutcome::kTooShort;
  if (!ReadHeaderBlock(file, length, header)) return OpenOutcome::kReadFailed;
  if (!SignatureAccepted(header)) return OpenOutcome::kNotAnIndex;
  out = ReadHeader(header);
  problem = HeaderProblem(out);
  return problem == nullptr ? OpenOutcome::kOpened : OpenOutcome::kUnusableHeader;
}

void StartWalk(btree::BlockWalk& walk, const platform::File& file, int64_t length,
               const storage::Geometry& g) {
  const int64_t blocks = length / storage::kBlockSize;
  // Blocks count from 1, so the number of whole blocks is also the last block's number: a length
  // of two and a half blocks gives 2. The cap comes before the cast, while the count is still 64
  // bits wide.
  const auto last = static_cast<int32_t>(std::min<int64_t>(blocks, storage::kMaxBlockNumber));
  btree::StartBlockWalk(walk, file, g, last, /*unwrittenRoot=*/false);
}

btree::VerifyReport Verify(const platform::File& file, const char* path) {
  return btree::VerifyIndex(file, path);
}

bool HasJournal(const platform::File& file, const char* path) {
  return storage::HasValidJournal(file, path);
}

File FileOfDescriptor(int fd) {
  File file;
  file.fd = fd;
  return file;
}

}  // namespace karvo::toolkit
