// The cost of the system's primitives that Karvo's operations are made of:
// writing the 42 header bytes through (pwrite, or a store into a shared
// mapping of block 1), writing and reading one 1024-byte block, and copying
// a block in memory, which is what a node cache hit costs.
#pragma once

#include <cstdint>
#include <string>

namespace karvo_bench {

// Prints ns per operation of each primitive, `n` operations each, on a file
// in dir (removed afterwards). False when a system call failed.
bool RunHeaderSync(const std::string& dir, int64_t n);

}  // namespace karvo_bench
