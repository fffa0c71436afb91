// The library's own POSIX file functions, compiled a second time (from
// posix_files.cpp) under another namespace, so that the failing file layer
// can sit in front of them under the names the block store calls. Plain
// types only: the two copies of the file types are distinct to the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace karvo::reliability::real_files {

// Results are the platform's FileStatus values as integers.
int Create(const char* path, int& fd);
int Open(const char* path, int& fd);
int OpenForReading(const char* path, int& fd);
int OpenShared(const char* path, int& fd);
int OpenBeside(const char* path, int& fd);
int CreateBeside(const char* path, int indexFd, int& fd);
bool Owner(int fd, uint32_t& user, uint32_t& mode);
uint32_t CurrentUser();
bool SyncDirectoryOf(const char* path);
bool ReadAt(int fd, int64_t offset, uint8_t* buffer, size_t n);
bool WriteAt(int fd, int64_t offset, const uint8_t* buffer, size_t n);
bool Length(int fd, int64_t& length);
bool SetLength(int fd, int64_t length);
bool Identity(int fd, uint64_t& volume, uint64_t& object);
bool Close(int& fd);
void Abandon(int& fd);
void HoldForFork();
void LetGoAfterFork(bool inChild);
bool Sync(int fd);
bool Remove(const char* path);
bool AbsolutePath(const char* path, std::string& out);

}  // namespace karvo::reliability::real_files
