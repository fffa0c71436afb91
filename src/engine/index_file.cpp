#include "engine/index_file.h"

#include <algorithm>

#include "storage/block_file.h"

namespace karvo::engine {

IndexFile::IndexFile() : tree_(std::make_unique<btree::TreeState>()) {}

IndexFile::~IndexFile() {
  if (open_) storage::CloseIndex(tree_->store);
}

storage::OpenResult IndexFile::Open(const char* path, const storage::OpenOptions& options) {
  const storage::OpenResult r = storage::OpenIndex(tree_->store, path, options);
  open_ = r.outcome == storage::OpenOutcome::kOpened;
  return r;
}

bool IndexFile::Close() {
  open_ = false;
  return storage::CloseIndex(tree_->store);
}

bool IndexFile::SyncHeader() { return storage::SyncHeader(tree_->store); }

storage::HeaderFields IndexFile::Header() const {
  return storage::ReadHeader(tree_->store.headerBuffer);
}

const storage::Geometry& IndexFile::Geometry() const { return tree_->store.geometry; }

int64_t IndexFile::FileLength() const { return tree_->store.fileLength; }

bool IndexFile::Unwritten() const {
  return tree_->store.fileLength <= storage::kBlockSize &&
         storage::RootNode(tree_->store) == storage::kFirstNodeBlock;
}

// The one place the facade learns why an operation failed.
FaultReport IndexFile::LastFault() const {
  const storage::BlockStore& s = tree_->store;
  return FaultReport{s.fault == storage::Fault::kIoFailed,
                     s.faultDetail != nullptr ? s.faultDetail : ""};
}

Key IndexFile::FitKey(std::string_view bytes) const { return engine::FitKey(Geometry(), bytes); }

Key FitKey(const storage::Geometry& g, std::string_view bytes) {
  return btree::FitKeyBytes(g, bytes.data(), bytes.size());
}

// The one place the facade learns an operation's outcome.
Outcome IndexFile::Ran(bool ran) const {
  if (!ran) return Outcome::kFailed;
  return tree_->lastStatus == btree::kTrue ? Outcome::kYes : Outcome::kNo;
}

Outcome IndexFile::Find(const Key& key, int32_t& record) {
  return Ran(btree::FindKey(*tree_, key, record));
}
Outcome IndexFile::Add(const Key& key, int32_t record) {
  return Ran(btree::AddKey(*tree_, key, record));
}
Outcome IndexFile::Delete(const Key& key, int32_t record) {
  return Ran(btree::DeleteKey(*tree_, key, record));
}

bool IndexFile::MoveFirst() { return btree::MoveFirst(*tree_); }
bool IndexFile::MoveLast() { return btree::MoveLast(*tree_); }
bool IndexFile::MoveNext() { return btree::MoveNext(*tree_); }
bool IndexFile::MovePrevious() { return btree::MovePrevious(*tree_); }
bool IndexFile::MoveNextKey(const Key& key) { return btree::MoveNextKey(*tree_, key); }
bool IndexFile::MovePreviousKey(const Key& key) { return btree::MovePreviousKey(*tree_, key); }

bool IndexFile::Positioned() const { return tree_->depth >= 1; }

std::span<const uint8_t> IndexFile::CurrentKey() const {
  return storage::KeyAt(tree_->store, tree_->currentEntry);
}

int32_t IndexFile::CurrentRecord() const {
  return storage::RecordAt(tree_->store, tree_->currentEntry);
}

int64_t IndexFile::WalkLimit() const { return btree::WalkLimit(tree_->store); }

void IndexFile::StartWalk(btree::BlockWalk& walk) const {
  engine::StartWalk(walk, tree_->store.fileHandle, tree_->store.fileLength, Geometry());
}

bool ReadHeaderBlock(const platform::File& file, int64_t length, storage::Block& out) {
  return length >= storage::kBlockSize && storage::ReadBlock(file, 1, out);
}

void StartWalk(btree::BlockWalk& walk, const platform::File& file, int64_t length,
               const storage::Geometry& g) {
  const int64_t blocks = length / storage::kBlockSize;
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
