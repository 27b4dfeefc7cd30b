#pragma once
// A file the user approved by its canonical path, opened so that what is read is that file: no
// link in its last component is followed, the handle must be a plain file (a FIFO or a device could
// block or never end), the handle's own path must still be the approved one (a folder swapped for
// a link after the approval shows here), and its size comes from the handle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace voxella::base {

class RegularFile {
 public:
  enum class Failure {
    Open,        // no such file, no access, or a link in its place
    NotRegular,  // a folder, FIFO, device or socket
    Elsewhere,   // the handle leads to another file than the path names
  };

  static std::variant<RegularFile, Failure> open(const std::filesystem::path& canonical);

  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  std::uint64_t size() const { return size_; }
  // The bytes from the start, at most `limit` + 1 of them (more than `limit` means the file grew
  // past it since it was measured); nothing when a read fails.
  std::optional<std::string> read_at_most(std::uint64_t limit);

 private:
  RegularFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}

  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace voxella::base
