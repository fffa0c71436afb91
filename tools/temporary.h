// Temporary files of the tool beside an index: the sorted runs of import,
// and the result lines of a batch held until its changes are committed.
// Each has no name, or loses it as soon as it is made, so it lives only as
// long as its descriptor, also when the process is killed.
// Single-threaded.
#pragma once

#include <string>

namespace karvo::tool {

// The directory of a file path ("." for a bare name): where an index's
// temporary files and a new index go.
std::string DirectoryOf(const std::string& path);

// Test hook, and a way out on a file system whose unnamed files misbehave:
// KARVO_NAMED_TEMPORARY=1 makes every temporary file under a name of its own.
bool UnnamedTemporaryAllowed();

// A new temporary file in `directory`, open for reading and writing, its
// name (if it had to have one) .karvo-KIND.PID.N and removed at once; never
// a file that stood there before, nor a link placed there. -1 with errno
// set when none can be made.
int OpenTemporary(const std::string& directory, const char* kind);

}  // namespace karvo::tool
