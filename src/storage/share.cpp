// Taking and letting go of a file shared with other processes.
#include "storage/block_store.h"

namespace karvo::storage {

Taken TakeFile(BlockStore& s, Hold hold, int waitMs) {
  (void)s, (void)hold, (void)waitMs;
  return {};
}

void LetGoOfFile(BlockStore& s) { (void)s; }

bool IsShared(const BlockStore& s) {
  (void)s;
  return false;
}

Hold HeldAs(const BlockStore& s) {
  (void)s;
  return Hold::kNone;
}

}  // namespace karvo::storage
