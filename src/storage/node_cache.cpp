#include "storage/node_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace karvo::storage {
namespace {

// Chunks of 2 MiB, aligned to 2 MiB, so that the system can back each with
// one huge page: a lookup that misses the processor's caches would otherwise
// also miss its address translation cache, as the blocks of a large index
// are spread over thousands of small pages.
constexpr size_t kChunkBytes = size_t{2} << 20;
constexpr size_t kChunkSlots = kChunkBytes / sizeof(Block);
static_assert(kChunkSlots * sizeof(Block) == kChunkBytes);

constexpr size_t kNoSlot = SIZE_MAX;

#if defined(__linux__)
// Mapped directly, not taken from the heap, so that emptying the cache gives
// the memory back to the system; twice the size is mapped and the ends cut
// off to align the chunk. Null when the system has no memory to give.
Block* NewChunk() {
  void* area =
      ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = (start + kChunkBytes - 1) & ~(uintptr_t{kChunkBytes} - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), start + kChunkBytes - aligned);
  // Only a hint: where huge pages are not to be had, small ones serve.
  ::madvise(reinterpret_cast<void*>(aligned), kChunkBytes, MADV_HUGEPAGE);
  return reinterpret_cast<Block*>(aligned);
}

void DeleteChunk(Block* chunk) { ::munmap(chunk, kChunkBytes); }
#else
Block* NewChunk() {
  return static_cast<Block*>(
      ::operator new (kChunkBytes, std::align_val_t{kChunkBytes}, std::nothrow));
}

void DeleteChunk(Block* chunk) { ::operator delete (chunk, std::align_val_t{kChunkBytes}); }
#endif

// One chunk given back by an emptied cache, kept with its memory for the
// next cache that needs a chunk in this process: an index closed and opened
// again, or another one, then maps and faults in no fresh memory. Only one,
// so that the memory kept is bounded whatever the caches held.
std::atomic<Block*> spareChunk{nullptr};

// Unmaps the spare chunk when the library is unloaded.
struct SpareChunkRelease {
  ~SpareChunkRelease() {
    if (Block* chunk = spareChunk.exchange(nullptr)) DeleteChunk(chunk);
  }
} spareChunkRelease;

Block* TakeChunk() {
  if (Block* chunk = spareChunk.exchange(nullptr)) return chunk;
  return NewChunk();
}

void GiveBackChunk(Block* chunk) {
  if (Block* older = spareChunk.exchange(chunk)) DeleteChunk(older);
}

// Emptied; a vector's memory is kept when it is small, given back otherwise.
template <typename Vector>
void Empty(Vector& v) {
  if (v.capacity() > kChunkSlots)
    Vector().swap(v);
  else
    v.clear();
}

// ---- where each block is ---------------------------------------------------

// The place a block's search starts: its number scattered by Fibonacci
// hashing, so that the runs of consecutive numbers a file has spread out.
size_t Home(const NodeCache& c, int32_t n) {
  const uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(n)) * 0x9E3779B97F4A7C15u;
  return static_cast<size_t>(h >> 32) & (c.slotOf.size() - 1);
}

// The place of block n, or the empty place where its search ends.
// REQUIRES: slotOf is not empty.
size_t PlaceOf(const NodeCache& c, int32_t n) {
  const size_t mask = c.slotOf.size() - 1;
  size_t at = Home(c, n);
  while (c.slotOf[at] != 0 && c.slots[c.slotOf[at] - 1].block != n) at = (at + 1) & mask;
  return at;
}

// The slot of block n plus one, 0 when it is not cached.
uint32_t SlotPlusOne(const NodeCache& c, int32_t n) {
  return c.slotOf.empty() ? 0 : c.slotOf[PlaceOf(c, n)];
}

// Doubles the table (64 places to begin with) and places every block again.
// Throws only std::bad_alloc, leaving the table as it was.
void GrowPlaces(NodeCache& c) {
  std::vector<uint32_t> before(c.slotOf.empty() ? 64 : 2 * c.slotOf.size(), 0);
  before.swap(c.slotOf);
  for (const uint32_t slot : before)
    if (slot != 0) c.slotOf[PlaceOf(c, c.slots[slot - 1].block)] = slot;
}

// Forgets where block n is, moving back the blocks whose search passed its
// place so that every search still ends at its block.
void Unplace(NodeCache& c, int32_t n) {
  if (c.slotOf.empty()) return;
  const size_t mask = c.slotOf.size() - 1;
  size_t hole = PlaceOf(c, n);
  if (c.slotOf[hole] == 0) return;
  c.slotOf[hole] = 0;
  for (size_t at = (hole + 1) & mask; c.slotOf[at] != 0; at = (at + 1) & mask) {
    const size_t home = Home(c, c.slots[c.slotOf[at] - 1].block);
    // The block at `at` stays unless its search, from its home, passes the hole.
    const bool passesHole = hole <= at ? (home <= hole || home > at) : (home <= hole && home > at);
    if (!passesHole) continue;
    c.slotOf[hole] = c.slotOf[at];
    c.slotOf[at] = 0;
    hole = at;
  }
}

// Blocks cached: slots in use.
size_t CachedCount(const NodeCache& c) { return c.slots.size() - c.freeSlots.size(); }

Block& SlotImage(NodeCache& c, size_t slot) {
  return c.chunks[slot / kChunkSlots][slot % kChunkSlots];
}

// The first slot the CLOCK hand finds not referenced since its last pass;
// its block is evicted.
size_t EvictSlot(NodeCache& c) {
  for (;;) {
    const size_t slot = c.hand;
    c.hand = (c.hand + 1) % c.slots.size();
    NodeCache::Slot& s = c.slots[slot];
    if (s.referenced) {
      s.referenced = false;
      continue;
    }
    Unplace(c, s.block);
    return slot;
  }
}

// A slot for a new block: an emptied one, a new one while the capacity (and
// the memory) allows, else an evicted one. kNoSlot when there is none.
// Throws only std::bad_alloc, leaving the cache as it was.
size_t TakeSlot(NodeCache& c) {
  if (!c.freeSlots.empty()) {
    const size_t slot = c.freeSlots.back();
    c.freeSlots.pop_back();
    return slot;
  }
  if (c.slots.size() < c.capacity) {
    const size_t slot = c.slots.size();
    bool room = slot / kChunkSlots < c.chunks.size();
    if (!room) {
      std::unique_ptr<Block[], NodeCache::FreeChunk> chunk(TakeChunk());
      if (chunk) {
        c.chunks.push_back(std::move(chunk));
        room = true;
      }
    }
    if (room) {
      c.slots.emplace_back();
      return slot;
    }
  }
  return c.slots.empty() ? kNoSlot : EvictSlot(c);
}

}  // namespace

void NodeCache::FreeChunk::operator()(Block* chunk) const { GiveBackChunk(chunk); }

const Block* FindCachedNode(NodeCache& c, int32_t n) {
  if (n < 1) return nullptr;
  const uint32_t held = SlotPlusOne(c, n);
  if (held == 0) return nullptr;
  const size_t slot = held - 1;
  c.slots[slot].referenced = true;
  return &SlotImage(c, slot);
}

void CacheNode(NodeCache& c, int32_t n, const Block& image) {
  size_t slot;
  if (const uint32_t held = SlotPlusOne(c, n); held != 0) {
    slot = held - 1;
  } else {
    try {
      // Counted before a slot is taken: an evicted block's place is given
      // back by then, and the table has room for the one that comes in.
      const size_t cached = std::min(CachedCount(c), c.capacity - 1);
      if (2 * (cached + 1) > c.slotOf.size()) GrowPlaces(c);
      slot = TakeSlot(c);
      if (slot == kNoSlot) return;
      // A new block comes in unreferenced: a leaf read once by a lookup is
      // evicted before the inner nodes that every lookup loads again.
      c.slots[slot] = NodeCache::Slot{n, false};
      c.slotOf[PlaceOf(c, n)] = static_cast<uint32_t>(slot + 1);
    } catch (const std::bad_alloc&) {
      // Block n was not cached before, and it stays so.
      return;
    }
  }
  SlotImage(c, slot) = image;
}

void DropCachedNode(NodeCache& c, int32_t n) {
  if (n < 1) return;
  const uint32_t held = SlotPlusOne(c, n);
  if (held == 0) return;
  const size_t slot = held - 1;
  Unplace(c, n);
  c.slots[slot] = NodeCache::Slot{};
  try {
    c.freeSlots.push_back(static_cast<uint32_t>(slot));
  } catch (const std::bad_alloc&) {
    // The slot stays empty until the CLOCK hand passes it; the cache holds a
    // block less until then.
  }
}

void ClearNodeCache(NodeCache& c) {
  // Every block is forgotten: a slot is written before it is read again.
  Empty(c.chunks);
  Empty(c.slotOf);
  Empty(c.slots);
  Empty(c.freeSlots);
  c.hand = 0;
}

void ReleaseNodeCache(NodeCache& c) {
  const size_t capacity = c.capacity;
  const bool followsFile = c.followsFile;
  c = NodeCache{};
  c.capacity = capacity;
  c.followsFile = followsFile;
  // The chunks just given back went to the spare; it goes too.
  if (Block* chunk = spareChunk.exchange(nullptr)) DeleteChunk(chunk);
}

void SetNodeCacheCapacity(NodeCache& c, size_t bytes) {
  ClearNodeCache(c);
  c.capacity = std::max<size_t>(1, bytes / kBlockSize);
  c.followsFile = false;
}

void SizeNodeCache(NodeCache& c, int64_t fileLength, uint64_t physical) {
  SetNodeCacheCapacity(c, NodeCacheBytesFor(fileLength, physical));
  c.followsFile = true;
}

void FollowFileLength(NodeCache& c, int64_t fileLength, uint64_t physical) {
  if (!c.followsFile || fileLength <= static_cast<int64_t>(c.capacity) * kBlockSize) return;
  // Twice the length, so that a growing file raises the bound now and then,
  // not at every block.
  c.capacity = std::max(c.capacity, NodeCacheBytesFor(2 * fileLength, physical) / kBlockSize);
}

size_t NodeCacheBytesFor(int64_t fileLength, uint64_t physical) {
  const uint64_t wanted = fileLength > 0 ? static_cast<uint64_t>(fileLength) : 0;
  const uint64_t most = physical / 4;
  const uint64_t bytes = std::max<uint64_t>(kDefaultNodeCacheBytes, std::min(wanted, most));
  return static_cast<size_t>(std::min<uint64_t>(bytes, SIZE_MAX / 2));
}

}  // namespace karvo::storage
