/*
 * Lays private 4096-byte pages over a real file that is only ever read. A write first copies the
 * touched page from the real file, then changes the copy; a read takes a page from the copies when
 * there is one and from the real file otherwise. Two lengths steer this: size_ is the end SQLite
 * sees, backing_ the end of the real bytes still showing through. Each page in the map is paid for
 * with kPage bytes of the room.
 */
#include "support/spool/private_file.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace fdi {

// The room is used here, so it must outlive the file.
PrivateFile::~PrivateFile() { room_->give(pages_.size() * kPage); }

bool PrivateFile::read_backing(unsigned char* out, std::size_t amount, std::uint64_t offset) const noexcept {
  std::size_t done = 0;
  if (fd_ >= 0 && offset < backing_) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(amount, backing_ - offset));
    while (done < wanted) {
      const ssize_t got = ::pread(fd_, out + done, wanted - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The real file shrank under the read: what is gone reads as zeros,
      // and the check for changes after the read names it.
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
  }
  // Covers having no real file and ranges past backing_, so a page first written beyond the end
  // starts as zeros.
  std::memset(out + done, 0, amount - done);
  return true;
}

int PrivateFile::read(void* out, std::size_t amount, std::uint64_t offset) const noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  if (pages_.empty()) {
    if (!read_backing(bytes, amount, offset)) return SQLITE_IOERR_READ;
  } else {
    for (std::size_t done = 0; done < amount;) {
      const std::uint64_t at = offset + done;
      const std::size_t within = static_cast<std::size_t>(at % kPage);
      // Stops at the page's edge: 100 bytes at 4090 are read as 6 from page 0, then 94 from page
      // 1.
      const std::size_t piece = std::min(kPage - within, amount - done);
      if (const auto page = pages_.find(at / kPage); page != pages_.end()) {
        std::memcpy(bytes + done, page->second.get() + within, piece);
      } else if (!read_backing(bytes + done, piece, at)) {
        return SQLITE_IOERR_READ;
      }
      done += piece;
    }
  }
  if (offset + amount <= size_) return SQLITE_OK;
  // Past the end SQLite wants zeros; the real file may still hold bytes there
  // that a truncation hid.
  const std::uint64_t from = std::max(offset, size_);
  std::memset(bytes + (from - offset), 0, static_cast<std::size_t>(offset + amount - from));
  return SQLITE_IOERR_SHORT_READ;
}

void PrivateFile::follow_real_size() noexcept {
  struct stat status {};
  // Once written, size_ is SQLite's own, and the real size would undo a private truncation or
  // extension.
  if (written_ || fd_ < 0 || ::fstat(fd_, &status) != 0) return;
  backing_ = size_ = static_cast<std::uint64_t>(status.st_size);
}

unsigned char* PrivateFile::page_for_writing(std::uint64_t page, int* error) noexcept {
  if (const auto found = pages_.find(page); found != pages_.end()) return found->second.get();
  // Paid for before allocating; each failure below falls through to the give at the end.
  if (!room_->take(kPage)) {
    *error = SQLITE_FULL;
    return nullptr;
  }
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[kPage]);
  if (bytes == nullptr) {
    *error = SQLITE_IOERR_NOMEM;
  } else if (!read_backing(bytes.get(), kPage, page * kPage)) {
    *error = SQLITE_IOERR_WRITE;
  } else {
    try {
      return pages_.emplace(page, std::move(bytes)).first->second.get();
    } catch (const std::bad_alloc&) {
      *error = SQLITE_IOERR_NOMEM;
    }
  }
  room_->give(kPage);
  return nullptr;
}

int PrivateFile::write(const void* in, std::size_t amount, std::uint64_t offset) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(in);
  for (std::size_t done = 0; done < amount;) {
    const std::uint64_t at = offset + done;
    const std::size_t within = static_cast<std::size_t>(at % kPage);
    const std::size_t piece = std::min(kPage - within, amount - done);
    int error = SQLITE_OK;
    unsigned char* page = page_for_writing(at / kPage, &error);
    if (page == nullptr) return error;
    std::memcpy(page + within, bytes + done, piece);
    done += piece;
  }
  written_ = true;
  size_ = std::max(size_, offset + amount);
  return SQLITE_OK;
}

void PrivateFile::truncate(std::uint64_t size) noexcept {
  written_ = true;
  if (size < size_) {
    for (auto page = pages_.begin(); page != pages_.end();) {
      // Cut to 5000, page 1 (from 4096) stays and page 2 (from 8192) goes.
      if (page->first * kPage >= size) {
        page = pages_.erase(page);
        room_->give(kPage);
      } else {
        ++page;
      }
    }
    if (const auto last = pages_.find(size / kPage); last != pages_.end()) {
      // With 5000, zeros page 1 from byte 904 on, so that a later extension doesn't bring the old
      // bytes back.
      std::memset(last->second.get() + size % kPage, 0, kPage - size % kPage);
    }
    // Only ever lowered here, so growing the file again shows zeros, not the real bytes cut off.
    backing_ = std::min(backing_, size);
  }
  size_ = size;
}

}  // namespace fdi
