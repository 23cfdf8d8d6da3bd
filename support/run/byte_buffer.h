#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace fdi {

// Bytes read from a child, in memory of their own: the buffer grows by
// remapping its pages (no copy, no zero-fill), and large buffers ask for huge
// pages, so draining a chatty child costs about one page fault per page or
// less. Move-only; owns its mapping.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { release(); }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Room for at least `at_least` more bytes after the current end; write into
  // it, then commit() what was written. Throws std::bad_alloc.
  char* spare(std::size_t at_least);
  std::size_t spare_size() const noexcept { return capacity_ - size_; }
  void commit(std::size_t written) noexcept { size_ += written; }

  void append(std::string_view bytes);

  friend bool operator==(const ByteBuffer& buffer, std::string_view bytes) noexcept { return buffer.view() == bytes; }
  friend std::ostream& operator<<(std::ostream& out, const ByteBuffer& buffer) { return out << buffer.view(); }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace fdi
