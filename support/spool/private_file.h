#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace fdi {

// Bytes of private memory shared out among the files of one read, and
// whether a request ever found too few left.
struct Room {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  bool ran_out = false;

  bool take(std::uint64_t bytes) noexcept {
    if (bytes > limit - used) {
      ran_out = true;
      return false;
    }
    used += bytes;
    return true;
  }
  void give(std::uint64_t bytes) noexcept { used -= bytes; }
};

// A file as SQLite sees it through a read that must change nothing: the bytes
// of a real file (or none), with what SQLite wrote over them kept in private
// pages that the room pays for. The real file is only ever read.
class PrivateFile {
 public:
  static constexpr std::size_t kPage = 4096;

  // fd: the real file, open for reading, of `size` bytes; -1 and 0 for none.
  PrivateFile(int fd, std::uint64_t size, Room& room) noexcept : fd_(fd), backing_(size), size_(size), room_(&room) {}
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // As SQLite's xRead, xWrite and xTruncate: SQLITE_OK, SQLITE_IOERR_SHORT_READ
  // (the rest zeroed) past the end, SQLITE_FULL when the room is out, an I/O
  // error when the real file cannot be read.
  int read(void* out, std::size_t amount, std::uint64_t offset) const noexcept;
  int write(const void* in, std::size_t amount, std::uint64_t offset) noexcept;
  void truncate(std::uint64_t size) noexcept;
  std::uint64_t size() const noexcept { return size_; }
  // Takes the real file's size as it is now, unless anything was written:
  // a writer may have grown or shrunk it since it was last looked at.
  void follow_real_size() noexcept;
  // True once anything was written.
  bool written() const noexcept { return written_; }

 private:
  bool read_backing(unsigned char* out, std::size_t amount, std::uint64_t offset) const noexcept;
  // The page, read from the real file when first written; null with *error
  // SQLITE_FULL (no room), SQLITE_IOERR_NOMEM or SQLITE_IOERR_WRITE (the
  // real file could not be read).
  unsigned char* page_for_writing(std::uint64_t page, int* error) noexcept;

  int fd_;
  std::uint64_t backing_;  // the real file's bytes still seen: none past a truncation
  std::uint64_t size_;
  Room* room_;
  bool written_ = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<unsigned char[]>> pages_;
};

}  // namespace fdi
