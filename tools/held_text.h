// Output held back until what it reports has happened: the result lines of
// a batch whose changes are not yet committed. Up to a bound it stays in
// memory; past it, it goes to a temporary file beside the index, so that a
// batch of any length holds the same memory. Release hands it to standard
// output; Drop forgets it.
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace karvo::tool {

class Output;

class HeldText {
 public:
  // Bytes held in memory before they go to the file.
  static constexpr size_t kInMemory = size_t{1} << 20;

  // The file, made when first needed, goes to `directory`; `name` names the
  // index in messages.
  HeldText(std::string directory, std::string name);
  ~HeldText();
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;

  // Where held text is appended; call Spill after each piece.
  std::string& text() { return memory_; }
  // Moves what memory holds to the file once it holds more than its share.
  // A file that cannot be made or written ends the subcommand.
  void Spill() {
    if (memory_.size() > kInMemory) WriteOut();
  }
  bool empty() const { return memory_.empty() && fileLength_ == 0; }

  // Appends everything held, in order, to `out` (flushing as it goes), and
  // holds nothing afterwards.
  void Release(Output& out);
  void Drop();

 private:
  void WriteOut();

  std::string directory_;
  std::string name_;
  std::string memory_;
  int fd_ = -1;
  uint64_t fileLength_ = 0;
};

}  // namespace karvo::tool
