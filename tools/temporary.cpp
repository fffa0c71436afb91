/*
 * Opens temporary files in an index's directory: without a name where O_TMPFILE exists, is allowed
 * and works, otherwise under a new name that is unlinked once the file is open.
 */
#include "temporary.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace karvo::tool {

std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path p(path);
  return p.parent_path().empty() ? std::string(".") : p.parent_path().string();
}

bool UnnamedTemporaryAllowed() {
  const char* named = std::getenv("KARVO_NAMED_TEMPORARY");
  return named == nullptr || std::strcmp(named, "1") != 0;
}

int OpenTemporary(const std::string& directory, const char* kind) {
  int fd = -1;
#ifdef O_TMPFILE
  if (UnnamedTemporaryAllowed()) {
    do {
      fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
  }
#endif
  // An unnamed open that fails, as on a file system without support for it, is not an error yet:
  // the named way follows and sets errno anew.
  if (fd >= 0) return fd;
  static int made = 0;
  const std::string path = directory + "/.karvo-" + kind + "." + std::to_string(::getpid()) + "." +
                           std::to_string(++made);
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace karvo::tool
