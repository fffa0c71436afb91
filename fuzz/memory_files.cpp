#include "memory_files.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "platform/file.h"

namespace karvo::memory_files {
namespace {

using reliability::Failure;
using reliability::FaultPlan;
using reliability::Transfer;

struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t id = 0;    // as an inode number: kept while the name exists
  bool held = false;  // open through FileCreate or FileOpen
  int readers = 0;    // opens through FileOpenShared
};

struct Handle {
  std::shared_ptr<MemoryFile> file;  // null: a free slot
  bool writable = false;
  bool shared = false;  // holds a shared lock
};

// A file no handle holds any more, kept for a new one with the memory of its
// bytes up to this length; a longer buffer is given back.
constexpr size_t kKeptBytes = size_t{4} << 20;
constexpr size_t kKeptFiles = 8;

struct Layer {
  // By name; null once the file is removed or forgotten. A name stays in
  // the map once used, so that the next input that uses it allocates
  // nothing for it.
  std::map<std::string, std::shared_ptr<MemoryFile>, std::less<>> files;
  std::vector<Handle> handles;
  uint64_t lastId = 0;
  std::shared_ptr<MemoryFile> faulty;  // the file the plan applies to
  FaultPlan plan;
  int64_t reads = 0;
  int64_t writes = 0;
  bool hit = false;
  // Files of earlier names and inputs, emptied and kept with their memory:
  // a new file grows into pages already in use instead of fresh ones.
  std::vector<std::shared_ptr<MemoryFile>> spare;
} layer;

std::shared_ptr<MemoryFile> NewFile() {
  std::shared_ptr<MemoryFile> file;
  if (layer.spare.empty()) {
    file = std::make_shared<MemoryFile>();
  } else {
    file = std::move(layer.spare.back());
    layer.spare.pop_back();
  }
  file->id = ++layer.lastId;
  return file;
}

// Takes a file away from its name; kept for a new file when nothing else
// holds it (an open handle keeps a removed file, as on POSIX).
void Forget(std::shared_ptr<MemoryFile>& file) {
  if (file.use_count() == 1 && layer.spare.size() < kKeptFiles) {
    if (file->bytes.capacity() > kKeptBytes) std::vector<uint8_t>().swap(file->bytes);
    file->bytes.clear();
    file->held = false;
    file->readers = 0;
    layer.spare.push_back(std::move(file));
  }
  file.reset();
}

// The file of that name, made (empty) when there is none.
std::shared_ptr<MemoryFile>& Entry(std::string_view name) {
  auto it = layer.files.find(name);
  if (it == layer.files.end()) it = layer.files.emplace(std::string(name), nullptr).first;
  if (!it->second) it->second = NewFile();
  return it->second;
}

MemoryFile* Find(const platform::File& f) {
  if (f.fd < 0 || static_cast<size_t>(f.fd) >= layer.handles.size()) return nullptr;
  return layer.handles[static_cast<size_t>(f.fd)].file.get();
}

bool Writable(const platform::File& f) {
  return Find(f) != nullptr && layer.handles[static_cast<size_t>(f.fd)].writable;
}

// Decides whether this transfer of `file` fails; counts it either way.
bool Fails(const MemoryFile* file, Transfer t, bool lengthens) {
  if (layer.plan.nth == 0 || file != layer.faulty.get()) return false;
  int64_t& count = t == Transfer::kRead ? layer.reads : layer.writes;
  ++count;
  const FaultPlan& p = layer.plan;
  if (p.transfer != t || count < p.nth) return false;
  if (count == p.nth) {
    layer.hit = true;
    return true;
  }
  if (!p.forGood) return false;
  return p.failure != Failure::kDiskFull || lengthens;
}

// Copies bytes in at `offset`, first extending the file with zero bytes.
bool Put(MemoryFile& file, int64_t offset, const uint8_t* buffer, size_t n) {
  const int64_t end = offset + static_cast<int64_t>(n);
  if (end > kMaxFileLength) return false;
  if (static_cast<size_t>(end) > file.bytes.size()) file.bytes.resize(static_cast<size_t>(end));
  std::memcpy(file.bytes.data() + offset, buffer, n);
  return true;
}

platform::FileStatus Open(const std::shared_ptr<MemoryFile>& file, bool writable,
                          platform::File& out, bool shared = false) {
  if (writable) {
    if (file->held || file->readers > 0) return platform::FileStatus::kLocked;
    file->held = true;
  }
  if (shared) {
    if (file->held) return platform::FileStatus::kLocked;
    ++file->readers;
  }
  auto slot = std::find_if(layer.handles.begin(), layer.handles.end(),
                           [](const Handle& h) { return h.file == nullptr; });
  if (slot == layer.handles.end()) slot = layer.handles.insert(slot, Handle{});
  slot->file = file;
  slot->writable = writable;
  slot->shared = shared;
  out.fd = static_cast<int>(slot - layer.handles.begin());
  return platform::FileStatus::kOk;
}

// The file of that name, or null; valid until the names change.
const std::shared_ptr<MemoryFile>& Named(std::string_view name) {
  static const std::shared_ptr<MemoryFile> none;
  const auto it = layer.files.find(name);
  return it == layer.files.end() ? none : it->second;
}

}  // namespace

void Reset() {
  // Every handle goes first, so that every file can be kept for reuse.
  layer.handles.clear();
  layer.faulty.reset();
  for (auto& [name, file] : layer.files)
    if (file) Forget(file);
  layer.lastId = 0;
  layer.plan = FaultPlan{};
  layer.reads = 0;
  layer.writes = 0;
  layer.hit = false;
}

void PutFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  Entry(name)->bytes.assign(bytes.begin(), bytes.end());
}

std::vector<uint8_t> FileBytes(const std::string& name) {
  const std::shared_ptr<MemoryFile>& file = Named(name);
  return file ? file->bytes : std::vector<uint8_t>{};
}

const std::vector<uint8_t>& Contents(const std::string& name) {
  static const std::vector<uint8_t> none;
  const std::shared_ptr<MemoryFile>& file = Named(name);
  return file ? file->bytes : none;
}

int64_t Length(const std::string& name) {
  const std::shared_ptr<MemoryFile>& file = Named(name);
  return file ? static_cast<int64_t>(file->bytes.size()) : -1;
}

int OpenHandles() {
  return static_cast<int>(std::count_if(layer.handles.begin(), layer.handles.end(),
                                        [](const Handle& h) { return h.file != nullptr; }));
}

void Arm(const std::string& name, const FaultPlan& plan) {
  layer.faulty = Named(name);
  layer.plan = plan;
  layer.reads = 0;
  layer.writes = 0;
  layer.hit = false;
}

void Disarm() { Arm("", FaultPlan{}); }
bool FaultHit() { return layer.hit; }

}  // namespace karvo::memory_files

// ---- the file system --------------------------------------------------------
namespace karvo::memory_files {
namespace {

using platform::File;
using platform::FileId;
using platform::FileOwner;
using platform::FileStatus;

class MemoryFiles final : public platform::FileSystem {
 public:
  FileStatus Create(const char* path, File& out) override;
  FileStatus Open(const char* path, File& out) override;
  FileStatus OpenShared(const char* path, File& out) override;
  FileStatus OpenForReading(const char* path, File& out) override;
  FileStatus OpenBeside(const char* path, File& out) override;
  FileStatus CreateBeside(const char* path, const File& index, File& out) override;
  bool Remove(const char* path) override;
  bool SyncDirectoryOf(const char* path) override;
  bool AbsolutePath(const char* path, std::string& out) override;
  uint32_t CurrentUser() override;
  bool ReadAt(const File& file, int64_t offset, uint8_t* buffer, size_t n) override;
  bool WriteAt(const File& file, int64_t offset, const uint8_t* buffer, size_t n) override;
  bool Length(const File& file, int64_t& length) override;
  bool SetLength(const File& file, int64_t length) override;
  bool Identity(const File& file, FileId& id) override;
  bool Sync(const File& file) override;
  bool OwnerOf(const File& file, FileOwner& owner) override;
  bool Close(File& file) override;
  void Abandon(File& file) override;
};

constinit MemoryFiles memoryFiles;

}  // namespace

platform::FileSystem& Files() { return memoryFiles; }

namespace memory = memory_files;

FileStatus MemoryFiles::Create(const char* path, File& out) {
  out.files = this;
  // An empty name reaches no directory.
  if (path[0] == '\0') return FileStatus::kNotFound;
  const std::shared_ptr<memory::MemoryFile> file = memory::Entry(path);
  // As on disk, a held file is refused before anything is emptied.
  const FileStatus status = memory::Open(file, true, out);
  if (status == FileStatus::kOk) file->bytes.clear();
  return status;
}

FileStatus MemoryFiles::Open(const char* path, File& out) {
  out.files = this;
  const std::shared_ptr<memory::MemoryFile>& file = memory::Named(path);
  return file ? memory::Open(file, true, out) : FileStatus::kNotFound;
}

FileStatus MemoryFiles::OpenShared(const char* path, File& out) {
  out.files = this;
  const std::shared_ptr<memory::MemoryFile>& file = memory::Named(path);
  return file ? memory::Open(file, false, out, true) : FileStatus::kNotFound;
}

FileStatus MemoryFiles::OpenForReading(const char* path, File& out) {
  out.files = this;
  const std::shared_ptr<memory::MemoryFile>& file = memory::Named(path);
  return file ? memory::Open(file, false, out) : FileStatus::kNotFound;
}

// Nothing but the library puts files here: no links, no other kinds of file.
FileStatus MemoryFiles::OpenBeside(const char* path, File& out) {
  return OpenForReading(path, out);
}

FileStatus MemoryFiles::CreateBeside(const char* path, const File& index, File& out) {
  out.files = this;
  (void)index;
  if (path[0] == '\0') return FileStatus::kNotFound;
  if (memory::Named(path)) return FileStatus::kExists;
  return memory::Open(memory::Entry(path), true, out);
}

// Every file is this process's own.
bool MemoryFiles::OwnerOf(const File& handle, FileOwner& owner) {
  if (memory::Find(handle) == nullptr) return false;
  owner.user = CurrentUser();
  owner.mode = 0600;
  return true;
}

uint32_t MemoryFiles::CurrentUser() { return 0; }

bool MemoryFiles::SyncDirectoryOf(const char* path) {
  (void)path;
  return true;
}

bool MemoryFiles::ReadAt(const File& handle, int64_t offset, uint8_t* buffer, size_t n) {
  const memory::MemoryFile* file = memory::Find(handle);
  if (file == nullptr || offset < 0) return false;
  const int64_t length = static_cast<int64_t>(file->bytes.size());
  const auto available = [&](size_t want) {
    return offset > length ? size_t{0} : std::min(want, static_cast<size_t>(length - offset));
  };
  if (memory::Fails(file, Transfer::kRead, false)) {
    // What a failed read leaves in the buffer is not to be trusted.
    std::memset(buffer, 0xEE, n);
    if (layer.plan.failure == Failure::kShortTransfer)
      std::memcpy(buffer, file->bytes.data() + offset, available(n / 2));
    return false;
  }
  if (available(n) < n) return false;  // the end of the file
  std::memcpy(buffer, file->bytes.data() + offset, n);
  return true;
}

bool MemoryFiles::WriteAt(const File& handle, int64_t offset, const uint8_t* buffer, size_t n) {
  memory::MemoryFile* file = memory::Find(handle);
  if (file == nullptr || !memory::Writable(handle) || offset < 0) return false;
  const bool lengthens =
      offset + static_cast<int64_t>(n) > static_cast<int64_t>(file->bytes.size());
  if (memory::Fails(file, Transfer::kWrite, lengthens)) {
    if (layer.plan.failure == Failure::kShortTransfer) memory::Put(*file, offset, buffer, n / 2);
    return false;
  }
  return memory::Put(*file, offset, buffer, n);
}

bool MemoryFiles::Length(const File& handle, int64_t& length) {
  const memory::MemoryFile* file = memory::Find(handle);
  if (file == nullptr) return false;
  length = static_cast<int64_t>(file->bytes.size());
  return true;
}

bool MemoryFiles::SetLength(const File& handle, int64_t length) {
  memory::MemoryFile* file = memory::Find(handle);
  if (file == nullptr || !memory::Writable(handle) || length < 0 || length > memory::kMaxFileLength)
    return false;
  const bool lengthens = length > static_cast<int64_t>(file->bytes.size());
  if (memory::Fails(file, Transfer::kWrite, lengthens)) return false;
  file->bytes.resize(static_cast<size_t>(length));
  return true;
}

bool MemoryFiles::Identity(const File& handle, FileId& id) {
  const memory::MemoryFile* file = memory::Find(handle);
  if (file == nullptr) return false;
  id.volume = 1;
  id.object = file->id;
  return true;
}

bool MemoryFiles::Close(File& handle) {
  if (!handle.IsOpen()) return true;
  if (memory::Find(handle) == nullptr) return false;
  memory::Handle& h = layer.handles[static_cast<size_t>(handle.fd)];
  if (h.writable) h.file->held = false;
  if (h.shared) --h.file->readers;
  h = memory::Handle{};
  handle.fd = -1;
  return true;
}

// No process forks here: a handle given up is simply closed.
void MemoryFiles::Abandon(File& handle) { Close(handle); }

bool MemoryFiles::Sync(const File& handle) { return memory::Find(handle) != nullptr; }

bool MemoryFiles::Remove(const char* path) {
  const auto it = layer.files.find(std::string_view(path));
  if (it != layer.files.end() && it->second) memory::Forget(it->second);
  return true;
}

// Names are the whole of a file's address here.
bool MemoryFiles::AbsolutePath(const char* path, std::string& out) {
  out = path;
  return true;
}

}  // namespace karvo::memory_files
