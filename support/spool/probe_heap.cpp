#include "support/spool/probe_heap.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace fdi {

// A count, kept alive by its ProbeHeap and by every block counted in it: a
// block freed after its read ended (none should be) finds its count still there.
struct HeapAccount {
  std::size_t limit;
  std::atomic<std::size_t> used{0};
  std::atomic<std::size_t> holders{1};
  std::atomic<bool> ran_out{false};

  bool take(std::size_t bytes) noexcept {
    std::size_t now = used.load();
    do {
      if (bytes > limit - now) {
        ran_out = true;
        return false;
      }
    } while (!used.compare_exchange_weak(now, now + bytes));
    return true;
  }
  void give_back(std::size_t bytes) noexcept { used -= bytes; }
  void hold() noexcept { ++holders; }
  void let_go() noexcept {
    if (--holders == 0) delete this;
  }
};

namespace {

// The count in force on this thread, if any. SQLite allocates on the thread
// that calls it, and a probe uses its connection on one thread.
thread_local HeapAccount* current = nullptr;

// Before each allocation: whose count it is in, and its size. A block freed
// or resized is given back to the count it was taken from.
struct alignas(16) Header {
  HeapAccount* heap;
  std::size_t size;
};

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

void* allocate(int n) {
  const auto bytes = static_cast<std::size_t>(n);
  if (current != nullptr && !current->take(bytes)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
  if (header == nullptr) {
    if (current != nullptr) current->give_back(bytes);
    return nullptr;
  }
  *header = Header{current, bytes};
  if (current != nullptr) current->hold();
  return header + 1;
}

void release(void* block) {
  if (block == nullptr) return;
  Header* header = header_of(block);
  if (header->heap != nullptr) {
    header->heap->give_back(header->size);
    header->heap->let_go();
  }
  std::free(header);
}

void* reallocate(void* block, int n) {
  if (block == nullptr) return allocate(n);
  Header* header = header_of(block);
  const auto bytes = static_cast<std::size_t>(n);
  HeapAccount* heap = header->heap;
  if (heap != nullptr && bytes > header->size && !heap->take(bytes - header->size)) return nullptr;
  auto* moved = static_cast<Header*>(std::realloc(header, sizeof(Header) + bytes));
  if (moved == nullptr) {
    if (heap != nullptr && bytes > header->size) heap->give_back(bytes - header->size);
    return nullptr;
  }
  if (heap != nullptr && bytes < moved->size) heap->give_back(moved->size - bytes);
  moved->size = bytes;
  return moved + 1;
}

int size_of(void* block) { return static_cast<int>(header_of(block)->size); }
int round_up(int n) { return (n + 7) & ~7; }
int init(void*) { return SQLITE_OK; }
void shutdown(void*) {}

// Set up before main, while nothing else can have started SQLite, and SQLite
// started here, so that what it allocates for itself is nobody's count.
const bool installed = [] {
  static const sqlite3_mem_methods methods{allocate, release, reallocate, size_of, round_up, init, shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK;
}();

}  // namespace

ProbeHeap::ProbeHeap(std::size_t limit) : account_(new HeapAccount{limit}), outer_(current) { current = account_; }

ProbeHeap::~ProbeHeap() {
  current = outer_;
  account_->let_go();
}

bool ProbeHeap::ran_out() const noexcept { return account_->ran_out; }

bool ProbeHeap::counted() noexcept { return installed; }

}  // namespace fdi
