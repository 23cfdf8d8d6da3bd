#include "support/run/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace fdi {
namespace {

constexpr std::size_t kFirstMapping = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// ThreadSanitizer does not see mremap hand back the old range, and reports a
// race when another thread's mapping later lands there; under it, growth maps
// anew and copies.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemapInPlace = false;
#else
constexpr bool kRemapInPlace = true;
#endif

void* map_anew(std::size_t size) {
  return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

std::size_t page_rounded(std::size_t size) {
  constexpr std::size_t kPage = 4096;
  return (size + kPage - 1) / kPage * kPage;
}

}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ByteBuffer::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

char* ByteBuffer::spare(std::size_t at_least) {
  if (capacity_ - size_ >= at_least) return data_ + size_;
  const std::size_t wanted = page_rounded(std::max({size_ + at_least, 2 * capacity_, kFirstMapping}));
  void* grown;
  if (data_ == nullptr) {
    grown = map_anew(wanted);
  } else if (kRemapInPlace) {
    grown = ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
  } else {
    grown = map_anew(wanted);
    if (grown != MAP_FAILED) {
      std::memcpy(grown, data_, size_);
      ::munmap(data_, capacity_);
    }
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
  // Only a hint: where transparent huge pages are off it changes nothing.
  if (capacity_ >= kHugePage) ::madvise(data_, capacity_, MADV_HUGEPAGE);
  return data_ + size_;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(spare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

}  // namespace fdi
