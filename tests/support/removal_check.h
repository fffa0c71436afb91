// One harness for removal cases: build an index from a description, remove
// one entry through BTDELETEKEY, and check the closed file block by block:
// the nodes that were to change, every other node byte for byte, the blocks
// freed on the way, the header, and the entries as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/index_fixture.h"

namespace karvo::testing {

struct RemovalCase {
  std::string name;
  IndexLayout before;
  int remove = 0;  // removes the entry NumKey(remove) with record number `remove`
  // Tree nodes whose content is to change; every other node of `before` that
  // is not freed must keep all its 1024 bytes.
  std::map<int32_t, NodeImage> changed;
  std::vector<int32_t> freeChainAfter;  // head first
  int32_t rootAfter = 2;
  // A root that a shrink freed keeps its entries as they stood when it was
  // freed: as before the call, unless the removal rewrote one of them.
  std::optional<NodeImage> freedRootEntries = std::nullopt;
};

void PrintTo(const RemovalCase& c, std::ostream* out);

// Expects what a removal leaves behind:
// - BTDELETEKEY returns TRUE;
// - rootNode, the free chain, nodesInUse (one lower per freed block),
//   keyCount (one lower), nextNewNode and the file length as the case says;
// - each block freed by a merge reads count 0, its link, zero bytes; a root
//   freed by a shrink reads count 0 and its link, and keeps its entries
//   (read with its old count) and every byte after them;
// - the entries in key order are those before, less the one removed;
// - the verifier finds nothing wrong.
void ExpectRemoval(const std::string& path, const RemovalCase& c);

// Runs the verifier over the file; its findings fail the test, unless it
// says it has not been built yet.
void ExpectVerified(const std::string& path);

}  // namespace karvo::testing
