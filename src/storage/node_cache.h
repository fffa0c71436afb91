// A cache of node blocks behind the block store, so that a node read or
// written once is loaded again by a copy instead of a read. It only ever
// holds a block exactly as the file holds it: the block store puts a block
// in after a successful read or write of those bytes and drops it when a
// write fails, so writes still go through to the file at once and the cache
// is invisible to the engine and to the file. Its memory is bounded by a
// capacity (64 MiB unless set); when it is full, a CLOCK hand evicts a block
// not loaded since the hand last passed it. Short of memory, it caches less;
// it never fails an operation.
// Not thread-safe: the api layer serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/format.h"

namespace karvo::storage {

inline constexpr size_t kDefaultNodeCacheBytes = size_t{64} << 20;

struct NodeCache {
  struct Slot {
    int32_t block = 0;        // the block it holds; 0: none
    bool referenced = false;  // loaded since the CLOCK hand last passed it
  };
  struct FreeChunk {
    void operator()(Block* chunk) const;
  };

  size_t capacity = kDefaultNodeCacheBytes / kBlockSize;  // in blocks
  // Sized from its file (SizeNodeCache): it grows with the file.
  bool followsFile = false;
  // Where each cached block is: the slot holding it plus one, 0 for none, at
  // a place found from the block number by hashing with linear probing. It
  // is sized by the blocks cached, never by the block numbers: in a file past
  // 2 GiB these run into the hundreds of millions. A power of two in size,
  // at most half full; empty until the first block is cached.
  std::vector<uint32_t> slotOf;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;  // slots emptied by a drop
  // The blocks' bytes, in chunks so that growing never moves a block.
  std::vector<std::unique_ptr<Block[], FreeChunk>> chunks;
  size_t hand = 0;
};

// The image of block n as the file holds it, or null when it is not cached.
// The image stays valid until the next change of the cache.
const Block* FindCachedNode(NodeCache& c, int32_t n);

// Records `image` as the contents of block n in the file, replacing an older
// copy, evicting another block when the cache is full.
// REQUIRES: 1 <= n <= kMaxBlockNumber.
void CacheNode(NodeCache& c, int32_t n, const Block& image);

// Forgets block n, whose contents in the file are no longer known.
void DropCachedNode(NodeCache& c, int32_t n);

// Forgets every block and gives the memory back, but for what the next use
// would ask for again at once: the process keeps one chunk of block memory
// for the next cache that needs one, and each small table of the cache keeps
// its memory (at most a few tens of KiB).
void ClearNodeCache(NodeCache& c);

// Forgets every block and gives back all of the cache's memory, the
// process's spare chunk included: for a library being unloaded and a handle
// being freed.
void ReleaseNodeCache(NodeCache& c);

// Bounds the cache to `bytes` (at least one block), fixed; empties it.
void SetNodeCacheCapacity(NodeCache& c, size_t bytes);

// Bounds the cache for a file of `fileLength` bytes on a machine of
// `physical` bytes (NodeCacheBytesFor), empty, and lets it follow the file
// as it grows (FollowFileLength).
void SizeNodeCache(NodeCache& c, int64_t fileLength, uint64_t physical);

// Raises the bound of a cache sized from its file when the file has grown
// past it; keeps what it holds.
void FollowFileLength(NodeCache& c, int64_t fileLength, uint64_t physical);

// The capacity for an index file of `fileLength` bytes: the whole file, so
// that a large index is read from the file once, but at least the default
// and at most a quarter of the machine's memory (`physical`, 0 if unknown).
size_t NodeCacheBytesFor(int64_t fileLength, uint64_t physical);

}  // namespace karvo::storage
