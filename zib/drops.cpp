/*
 * Finds the drop files an agent leaves under .claude, reads them whole and later deletes them.
 * read_drop keeps the file's device, inode, size and modification time beside its text, and
 * consume_drop compares these with what the path now holds before it unlinks anything. Callers
 * must store or show the text between the two calls, as deletion leaves only the copy in memory.
 */
#include "zib/drops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zib/zib_error.h"

namespace zib {

std::string_view drop_kind_name(DropKind kind) { return kind == DropKind::commune ? "commune" : "signoff"; }

// Gives .claude/ada-signoff.md for a signoff of agent ada. The name is used unchanged, so a slash
// in it would change the directory; main.cpp rejects such names first.
std::filesystem::path drop_path(std::string_view agent, DropKind kind) {
  std::string name(agent);
  name += '-';
  name += drop_kind_name(kind);
  name += ".md";
  return std::filesystem::path(".claude") / name;
}

std::optional<Drop> read_drop(std::string_view agent, DropKind kind) {
  const std::filesystem::path path = drop_path(agent, kind);
  // O_NOFOLLOW turns a link at the end of the path into ELOOP, and O_NONBLOCK keeps a FIFO with no
  // writer from blocking the open before the type check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw ZibError(kExitFailure, "drop " + path.string() + " is a symbolic link; refusing it");
    os_failure("cannot open drop", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) os_failure("cannot stat drop", path, errno);
  if (!S_ISREG(info.st_mode)) throw ZibError(kExitFailure, "drop " + path.string() + " is not a regular file");
  // The identity is taken before the first read, so a write during the loop that changes size or
  // time makes consume_drop keep the file.
  Drop drop{kind, path, {}, info.st_mtim, info.st_dev, info.st_ino, info.st_size};
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      os_failure("cannot read drop", path, errno);
    }
    drop.body.append(chunk, static_cast<std::size_t>(n));
  }
  return drop;
}

std::vector<Drop> pending_drops(std::string_view agent) {
  std::vector<Drop> drops;
  for (const DropKind kind : {DropKind::commune, DropKind::signoff}) {
    if (auto drop = read_drop(agent, kind)) drops.push_back(std::move(*drop));
  }
  return drops;
}

bool consume_drop(const Drop& drop) {
  struct stat now;
  // A drop that is already gone counts as consumed.
  if (::lstat(drop.path.c_str(), &now) != 0) return errno == ENOENT;
  const bool unchanged = now.st_dev == drop.device && now.st_ino == drop.inode && now.st_size == drop.size &&
                         now.st_mtim.tv_sec == drop.modified.tv_sec && now.st_mtim.tv_nsec == drop.modified.tv_nsec;
  if (!unchanged) return false;
  if (::unlink(drop.path.c_str()) != 0 && errno != ENOENT) os_failure("cannot delete drop", drop.path, errno);
  return true;
}

std::string written_time(const Drop& drop) {
  std::tm utc{};
  const time_t seconds = drop.modified.tv_sec;
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace zib
