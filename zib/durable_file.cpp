/*
 * Reads and replaces whole files with raw POSIX calls, and finds and creates the directories they
 * live in. A replacement goes through a temporary file in a fixed order: write, fsync, close,
 * rename, then fsync of the directory, so the target name is not moved onto content that failed to
 * sync. os_failure turns a failed call's errno into an exception that names the path.
 */
#include "zib/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "zib/zib_error.h"

namespace zib {

void os_failure(const std::string& what, const std::string& path, int error) {
  throw ZibError(kExitFailure, what + " " + path + ": " + std::strerror(error));
}

namespace {

// Owns one descriptor; -1 means none, after a failed open or after close(), so the destructor does
// not close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close is seen (some file systems report
  // write errors only there).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    // A write may take only part: with 10 bytes left and 4 taken, the next round offers the last
    // 6.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      os_failure("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) os_failure("cannot open directory", dir, errno);
  if (::fsync(fd.get()) != 0) os_failure("cannot sync directory", dir, errno);
}

}  // namespace

void replace_file_durably(const std::filesystem::path& file, std::string_view content) {
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // For ada.md and process 42 it is .ada.md.tmp-42.
  const std::filesystem::path temporary =
      file.parent_path() / ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()));
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) os_failure("cannot create", temporary, errno);
  try {
    write_all(fd.get(), content, temporary);
    if (::fsync(fd.get()) != 0) os_failure("cannot sync", temporary, errno);
    if (fd.close() != 0) os_failure("cannot close", temporary, errno);
    if (::rename(temporary.c_str(), file.c_str()) != 0) os_failure("cannot rename into", file, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Outside the try because the temporary name is gone by now; a failure here is thrown although
  // the new content is already in place.
  sync_directory(file.parent_path());
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    os_failure("cannot open", file, errno);
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      os_failure("cannot read", file, errno);
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

void create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For a/b/c this tries a, a/b and a/b/c; EEXIST lets the existing ones pass with their modes
    // unchanged.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) os_failure("cannot create directory", partial, errno);
  }
}

std::filesystem::path vok_home_dir() {
  if (const char* vok = std::getenv("VOK_HOME"); vok != nullptr && *vok != '\0') return vok;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw ZibError(kExitFailure, "neither VOK_HOME nor HOME is set");
  return std::filesystem::path(home) / ".vok";
}

}  // namespace zib
