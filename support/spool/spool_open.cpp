#include "support/spool/spool_open.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "support/os/unique_fd.h"
#include "support/text/case_failure.h"

namespace fdi {
namespace {

// What is at a path, not following a link.
enum class Kind { absent, regular, other };

Kind kind_of(const std::string& path) noexcept {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? Kind::absent : Kind::other;
  return S_ISREG(status.st_mode) ? Kind::regular : Kind::other;
}

// Opens a regular file for reading without following a link or waiting on a
// FIFO; an invalid descriptor for anything else.
UniqueFd open_regular(const std::string& path, struct stat* status) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd && (::fstat(fd.get(), status) != 0 || !S_ISREG(status->st_mode))) fd.reset();
  return fd;
}

bool copy_regular_file(const std::string& from, const std::string& to) {
  struct stat status;
  const UniqueFd in = open_regular(from, &status);
  if (!in) return false;
  const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return false;
  for (;;) {
    const ssize_t sent = ::sendfile(out.get(), in.get(), nullptr, std::size_t{1} << 30);
    if (sent == 0) return true;
    if (sent < 0 && errno != EINTR) return false;
  }
}

// The file: URI of an absolute path with the query. Every byte but the
// unreserved ones is percent-encoded, so that no "?" or "#" in the path can
// start a parameter, and the authority is given empty, so that a path that
// starts with "//" is not taken for one.
std::string file_uri(std::string_view path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

std::optional<SpoolReader> open_uri(const std::string& uri, int flags, std::string* problem) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  SpoolReader reader{std::nullopt, SqliteConnection(raw)};  // a failed open still hands back a handle to close
  if (opened != SQLITE_OK) {
    *problem = std::string("could not open: ") + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    return std::nullopt;
  }
  sqlite3_extended_result_codes(reader.db.get(), 1);
  sqlite3_busy_timeout(reader.db.get(), 5000);
  return reader;
}

// A copy of the spool and of its regular side files, in a directory of the
// suite's own, opened read-write so that SQLite can recover the log or roll
// back the journal there.
std::optional<SpoolReader> open_copy(const std::string& spool, std::string* problem) {
  std::optional<SandboxHome> copy;
  try {
    copy.emplace(make_unique_directory(temporary_directory()));
  } catch (const CaseFailure& failure) {
    *problem = "could not open: cannot copy the spool: " + failure.message;
    return std::nullopt;
  }
  const std::string copied = (copy->path() / "spool.db").native();
  if (!copy_regular_file(spool, copied)) {
    *problem = "could not open: cannot copy the spool";
    return std::nullopt;
  }
  for (const char* side : {"-wal", "-journal"}) {
    if (kind_of(spool + side) == Kind::regular) copy_regular_file(spool + side, copied + side);
  }
  std::optional<SpoolReader> reader = open_uri(file_uri(copied, "mode=rw"), SQLITE_OPEN_READWRITE, problem);
  if (reader) reader->copy = std::move(copy);
  return reader;
}

bool in_write_ahead_log_mode(const std::array<unsigned char, 20>& header) { return header[18] == 2 && header[19] == 2; }

}  // namespace

std::optional<SpoolReader> open_spool_unchanged(const std::string& path, bool copy, std::string* problem) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) {
    *problem = "no spool file";
    return std::nullopt;
  }
  const std::string spool = resolved.get();
  struct stat status;
  const UniqueFd fd = open_regular(spool, &status);
  if (!fd) {
    *problem = "not a regular file";
    return std::nullopt;
  }
  // SQLite removes a -wal beside an empty database, even read-only.
  if (status.st_size == 0) {
    *problem = "could not open: the file is empty";
    return std::nullopt;
  }
  std::array<unsigned char, 20> header{};
  if (::pread(fd.get(), header.data(), header.size(), 0) < 0) {
    *problem = "could not open: cannot read its header";
    return std::nullopt;
  }
  // SQLite opens side files without O_NONBLOCK, and with a log beside the
  // spool may create a -wal or write into the -shm: then it reads a copy.
  if (copy || kind_of(spool + "-wal") != Kind::absent || kind_of(spool + "-journal") == Kind::other) {
    return open_copy(spool, problem);
  }
  // Alone, a spool in write-ahead-log mode holds every row, and no writer is
  // at work (it would have a -wal). In rollback mode, read-only takes a shared
  // lock, so a writer at work is waited for, and a hot journal is refused.
  const std::string query = in_write_ahead_log_mode(header) ? "immutable=1" : "mode=ro";
  return open_uri(file_uri(spool, query), SQLITE_OPEN_READONLY, problem);
}

}  // namespace fdi
