#pragma once

// Opens or reads of one file held by the kernel (fanotify permission events)
// until the test lets them go: the test learns that a process has come to the
// file, and does what it must before that process goes on, however the
// threads are scheduled.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/os/unique_fd.h"

namespace fdi::test_support {

class HeldAccess {
 public:
  // One access waiting for the test's answer, and the process that made it.
  struct Access {
    pid_t pid = 0;
    UniqueFd file;
  };

  // Holds the accesses in mask (FAN_OPEN_PERM, FAN_ACCESS_PERM; with
  // FAN_ONDIR for a directory's own) to path.
  HeldAccess(const std::filesystem::path& path, std::uint64_t mask)
      : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
    if (!group_) {
      refused_ = errno == EPERM;
      error_ = std::strerror(errno);
    } else if (::fanotify_mark(group_.get(), FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
      error_ = std::strerror(errno);
      group_.reset();
    }
  }
  HeldAccess(const HeldAccess&) = delete;
  HeldAccess& operator=(const HeldAccess&) = delete;
  ~HeldAccess() { release(); }

  // Holding takes CAP_SYS_ADMIN.
  bool refused() const { return refused_; }
  static bool refused_here() {
    const UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    return !group && errno == EPERM;
  }
  // Empty once the accesses are held.
  const std::string& error() const { return error_; }

  // The next access held, or none when `until` passed first or `gone` (a
  // pidfd, say) became readable first. The access waits until allowed.
  std::optional<Access> next(std::chrono::steady_clock::time_point until, int gone = -1) {
    for (;;) {
      if (auto access = queued()) return access;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready[2] = {{group_.get(), POLLIN, 0}, {gone, POLLIN, 0}};
      if (::poll(ready, gone >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
      if (ready[0].revents == 0 && ready[1].revents != 0) return std::nullopt;
    }
  }

  void allow(Access& access) {
    const fanotify_response answer{access.file.get(), FAN_ALLOW};
    ::write(group_.get(), &answer, sizeof answer);
    access.file.reset();
  }

  // Lets each access go once on_access has run for it, on a thread of its
  // own, until release.
  void answer_each(std::function<void()> on_access) {
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    answerer_ = std::thread([this, on_access = std::move(on_access)] {
      for (;;) {
        pollfd ready[2] = {{group_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) continue;
        if (ready[1].revents != 0) return;
        while (std::optional<Access> access = queued()) {
          on_access();
          allow(*access);
        }
      }
    });
  }

  // Stops the answers and lets every access go, held or to come.
  void release() {
    if (answerer_.joinable()) {
      const std::uint64_t one = 1;
      ::write(stop_.get(), &one, sizeof one);
      answerer_.join();
    }
    group_.reset();
  }

 private:
  // An access already waiting, without blocking.
  std::optional<Access> queued() {
    alignas(fanotify_event_metadata) char event[sizeof(fanotify_event_metadata)];
    pollfd ready{group_.get(), POLLIN, 0};
    if (!group_ || ::poll(&ready, 1, 0) <= 0) return std::nullopt;
    // One event a read: the buffer holds no more.
    if (::read(group_.get(), event, sizeof event) < static_cast<ssize_t>(sizeof event)) return std::nullopt;
    const auto* metadata = reinterpret_cast<const fanotify_event_metadata*>(event);
    return Access{metadata->pid, UniqueFd(metadata->fd)};
  }

  UniqueFd group_;
  bool refused_ = false;
  std::string error_;
  UniqueFd stop_;
  std::thread answerer_;
};

}  // namespace fdi::test_support
