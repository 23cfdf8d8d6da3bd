#include "support/home/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "support/lifetime/report_hooks.h"
#include "support/lifetime/under_way.h"
#include "support/os/unique_fd.h"
#include "support/text/case_failure.h"
#include "support/text/os_error_text.h"
#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace fdi {

void create_directory_tree(const std::filesystem::path& dir) {
  const auto step = begin_fixture_step();
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) fail(os_error_description("cannot create directory", dir, error.value()));
  if (const PlantReporter report = plant_reporter()) report(dir, nullptr);
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  const auto step = begin_fixture_step();
  const std::string_view written = bytes;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) fail(os_error_description("cannot open for writing", file, errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(os_error_description("cannot write", file, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (const PlantReporter report = plant_reporter()) report(file, &written);
}

std::filesystem::path plant_drop(const std::filesystem::path& dir, std::string_view agent, DropKind kind,
                                 std::string_view body) {
  std::filesystem::path drop = drop_file_path(dir, agent, kind);
  create_directory_tree(drop.parent_path());
  write_file(drop, body);
  return drop;
}

namespace {

constexpr off_t kReadLimit = 64 * 1024 * 1024;

const char* kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "of an unknown kind";
}

// Only a regular file within the limit is read: anything else could block,
// never end, or hold more than a case could want to look at.
void refuse_unless_readable(const std::filesystem::path& file, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) {
    fail("cannot read " + path_text(file) + ": not a regular file (" + kind_of_file(status.st_mode) + ")");
  }
  if (status.st_size > kReadLimit) {
    fail("cannot read " + path_text(file) + ": larger than 64 MiB (" + std::to_string(status.st_size) + " bytes)");
  }
}

}  // namespace

std::string read_utf8_file(const std::filesystem::path& file) {
  // Pinned first without opening it for reading (O_PATH), so that a FIFO or
  // a device is never opened (some block, or act, on open) and a socket is
  // named for what it is; then what was looked at, and nothing swapped in for
  // its name meanwhile, is opened through the pinned descriptor.
  struct stat status {};
  const UniqueFd pinned(::open(file.c_str(), O_PATH | O_CLOEXEC));
  if (!pinned) fail(os_error_description("cannot open for reading", file, errno));
  if (::fstat(pinned.get(), &status) != 0) fail(os_error_description("cannot read", file, errno));
  refuse_unless_readable(file, status);
  const std::string same_file = "/proc/self/fd/" + std::to_string(pinned.get());
  UniqueFd fd(::open(same_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) fail(os_error_description("cannot open for reading", file, errno));
  if (::fstat(fd.get(), &status) != 0) fail(os_error_description("cannot read", file, errno));
  refuse_unless_readable(file, status);

  // Sized for the whole file and one more byte, so that its end shows in the
  // second read. A file growing meanwhile is read no further than the limit;
  // past it, its size says whether there was more.
  constexpr auto kLimit = static_cast<std::size_t>(kReadLimit);
  std::string content(std::min(static_cast<std::size_t>(status.st_size) + 1, kLimit), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled == kLimit) {
        if (::fstat(fd.get(), &status) != 0) fail(os_error_description("cannot read", file, errno));
        refuse_unless_readable(file, status);
        break;
      }
      content.resize(std::min(std::max<std::size_t>(filled * 2, 65536), kLimit));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(os_error_description("cannot read", file, errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  if (!is_valid_utf8(content)) fail("cannot read " + path_text(file) + ": stream did not contain valid UTF-8");
  return content;
}

bool path_exists(const std::filesystem::path& path) noexcept {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

DirectoryListing list_directory(const std::filesystem::path& dir, std::size_t keep) {
  DirectoryListing listing;
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return listing;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;  // end, or an error that ends the listing
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (listing.entries.size() < keep) {
      listing.entries.push_back(dir / name);
    } else {
      ++listing.not_listed;
    }
  }
  return listing;
}

std::string quoted_listing(const DirectoryListing& listing) {
  std::string text = quoted_list(listing.entries);
  if (listing.not_listed != 0) text += more_not_shown(listing.not_listed, "entries not listed");
  return text;
}

}  // namespace fdi
