#include "support/spool/confined_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/spool/private_file.h"
#include "support/text/os_error_text.h"
#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace fdi {
// Named, not anonymous: ConfinedVfs::Impl holds them.
namespace confined {

// One of the names SQLite may use: the spool, its journal, its log.
struct Site {
  enum class Seen { unlooked, absent, passed_over, real, created, deleted };
  explicit Site(const char* name_suffix) noexcept : suffix(name_suffix) {}
  const char* suffix;
  Seen seen = Seen::unlooked;
  UniqueFd fd;
  struct stat at_open {};
  std::array<unsigned char, 32> header{};  // the log's, as first opened, when it held one
  std::unique_ptr<PrivateFile> data;
  int handles = 0;  // open on data
  bool played = false;  // SQLite opened it to write: a hot journal it rolled back
};

struct OpenFile {
  sqlite3_file base;  // first: what SQLite holds
  ConfinedVfs::Impl* vfs;
  Site* site;  // null: a temporary file
  PrivateFile* data;
  int lock;
};

}  // namespace confined

namespace {

using confined::OpenFile;
using confined::Site;

using Clock = std::chrono::steady_clock;

// SQLite's lock bytes in a database file, and in its -shm the checkpoint lock
// and the first read mark (its file format documents both). Held shared, the
// checkpoint lock keeps every checkpoint out, and the read mark a restart of
// the log (which takes marks 1 to 4 at once); marks 2 to 4 stay free for the
// readers of other processes to set.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
constexpr off_t kShmCheckpointLock = 121;
constexpr off_t kShmReadMarks = 124;
constexpr off_t kShmReadMarkCount = 1;
// Held shared by every connection that uses the -shm: the first to come
// rebuilds the index from the log (which takes the locks above exclusively),
// later ones trust it. The reader counts as one.
constexpr off_t kShmInUse = 128;

constexpr std::size_t kMaxPathname = 512;
constexpr std::size_t kMaxNotes = 8;

bool set_lock(int fd, short type, off_t start, off_t length) noexcept {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether a lock of another holder covers the range; when that cannot be
// told, it is taken as held.
bool held_elsewhere(int fd, off_t start, off_t length) noexcept {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

bool same_moment(const struct stat& a, const struct stat& b) noexcept {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string shown(std::string_view name) { return quoted_text(decode_utf8_lossy(name)); }

// SQLite's write-ahead log, as its file format documents it: a header, then
// frames of a header and a page; a commit frame's header gives the spool's
// size after it, any other's 0.
constexpr std::size_t kLogHeader = 32;
constexpr std::size_t kFrameHeader = 24;
constexpr std::uint32_t kLogMagic = 0x377f0682;  // the low bit set: checksums over big-endian words
constexpr std::uint32_t kLogVersion = 3007000;
constexpr std::uint32_t kSmallestPage = 512;
constexpr std::uint32_t kLargestPage = 65536;

std::uint32_t big_endian_word(const unsigned char* bytes) noexcept {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The log's checksum: carried from the header through every frame, so that
// a frame counts only when all before it do.
struct LogSum {
  bool big_endian = false;
  std::uint32_t first = 0;
  std::uint32_t second = 0;

  // size: a multiple of 8.
  void add(const unsigned char* bytes, std::size_t size) noexcept {
    for (std::size_t at = 0; at < size; at += 8) {
      first += word(bytes + at) + second;
      second += word(bytes + at + 4) + first;
    }
  }
  bool matches(const unsigned char* stored) const noexcept {
    return first == big_endian_word(stored) && second == big_endian_word(stored + 4);
  }
  std::uint32_t word(const unsigned char* bytes) const noexcept {
    return big_endian ? big_endian_word(bytes)
                      : std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 |
                            std::uint32_t{bytes[1]} << 8 | bytes[0];
  }
};

// The frames SQLite's recovery of the log takes, as it takes them (up to the
// first whose salts, page number or checksum are wrong), that come after the
// last commit among them: SQLite sees none of them. None when the header is
// not one SQLite would recover from, the log cannot be read, or the deadline
// passes: each frame costs a page read, and the CLI chose their number.
std::optional<std::uint64_t> frames_past_commit(const PrivateFile& log, Clock::time_point deadline) noexcept {
  std::array<unsigned char, kLogHeader> header{};
  if (log.size() < header.size() || log.read(header.data(), header.size(), 0) != SQLITE_OK) return std::nullopt;
  const std::uint32_t magic = big_endian_word(&header[0]);
  const std::uint32_t page = big_endian_word(&header[8]);
  if ((magic & ~std::uint32_t{1}) != kLogMagic || big_endian_word(&header[4]) != kLogVersion ||
      page < kSmallestPage || page > kLargestPage || (page & (page - 1)) != 0) {
    return std::nullopt;
  }
  LogSum sum{.big_endian = (magic & 1) != 0};
  sum.add(header.data(), kLogHeader - 8);
  if (!sum.matches(&header[24])) return std::nullopt;
  const std::uint64_t frame_size = kFrameHeader + page;
  const std::uint64_t frames = (log.size() - kLogHeader) / frame_size;
  // A page of any size costs a piece; a power of two, it splits into whole
  // pieces of whole words.
  std::array<unsigned char, 4096> piece{};
  const std::size_t piece_size = std::min<std::size_t>(piece.size(), page);
  std::uint64_t taken = 0;
  std::uint64_t committed = 0;
  for (; taken < frames; ++taken) {
    if (Clock::now() >= deadline) return std::nullopt;
    const std::uint64_t at = kLogHeader + taken * frame_size;
    std::array<unsigned char, kFrameHeader> frame{};
    if (log.read(frame.data(), frame.size(), at) != SQLITE_OK) return std::nullopt;
    if (std::memcmp(&frame[8], &header[16], 8) != 0 || big_endian_word(&frame[0]) == 0) break;
    sum.add(frame.data(), 8);
    for (std::uint64_t done = 0; done < page; done += piece_size) {
      if (log.read(piece.data(), piece_size, at + kFrameHeader + done) != SQLITE_OK) return std::nullopt;
      sum.add(piece.data(), piece_size);
    }
    if (!sum.matches(&frame[16])) break;
    if (big_endian_word(&frame[4]) != 0) committed = taken + 1;
  }
  return taken - committed;
}

OpenFile* open_file(sqlite3_file* file) noexcept { return reinterpret_cast<OpenFile*>(file); }

}  // namespace

const char* kind_text(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a regular file";
  }
}

RegularFile open_regular_at(int directory, const std::string& name) {
  RegularFile file;
  const UniqueFd path(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path || ::fstat(path.get(), &file.status) != 0) {
    file.error = errno;
    return file;
  }
  if (!S_ISREG(file.status.st_mode)) return file;
  // Opened again through the descriptor that was looked at, so that nothing
  // put in its place since is opened (a FIFO's writers would wake); by name,
  // checked afterwards, where /proc is not mounted.
  const std::string again = "/proc/self/fd/" + std::to_string(path.get());
  UniqueFd fd(::open(again.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) fd = UniqueFd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != file.status.st_ino ||
      opened.st_dev != file.status.st_dev) {
    file.swapped = true;
    return file;
  }
  file.status = opened;
  file.fd = std::move(fd);
  return file;
}

struct ConfinedVfs::Impl {
  sqlite3_vfs vfs{};
  std::string name;
  sqlite3_vfs* host = nullptr;  // the default VFS, for time, sleep and randomness
  UniqueFd directory;
  std::string leaf;
  Clock::time_point deadline;
  Room room;
  bool out_of_time = false;
  bool refused = false;
  bool stamping = false;  // each shared lock on the spool takes its state
  bool stamped = false;   // the state the read is measured against was taken
  std::array<Site, 3> sites{Site{""}, Site{"-journal"}, Site{"-wal"}};
  std::map<const OpenFile*, std::unique_ptr<PrivateFile>> temporaries;
  std::vector<std::unique_ptr<PrivateFile>> deleted_while_open;
  std::vector<std::unique_ptr<unsigned char[]>> regions;  // the log's index
  std::uint64_t region_bytes = 0;
  UniqueFd shm;
  std::vector<std::string> notes;

  bool in_time() noexcept {
    if (Clock::now() < deadline) return true;
    out_of_time = true;
    return false;
  }

  void note(std::string text) noexcept {
    try {
      for (const std::string& seen : notes) {
        if (seen == text) return;
      }
      if (notes.size() < kMaxNotes) notes.push_back(std::move(text));
    } catch (const std::bad_alloc&) {
    }
  }

  // Notes a name SQLite was refused: "SQLite was refused <what><name><why>".
  void refuse(const char* what, const char* asked,
              const char* why = ", which is not one of the spool's files") noexcept {
    refused = true;
    try {
      const std::string_view name(asked, ::strnlen(asked, kMaxPathname));
      note(std::string("SQLite was refused ") + what + shown(name) + why);
    } catch (const std::bad_alloc&) {
    }
  }

  // What SQLite learns of a journal or a log beside the spool holds only
  // under the lock it learnt it under: a writer may have committed and
  // removed its journal since. A side file SQLite holds open, wrote or
  // deleted is the read's own and stays.
  void forget_side_files() noexcept {
    for (Site* site : {&sites[1], &sites[2]}) {
      const bool looked = site->seen == Site::Seen::absent || site->seen == Site::Seen::passed_over ||
                          site->seen == Site::Seen::real;
      if (!looked || site->handles > 0 || site->played || (site->data && site->data->written())) continue;
      site->data.reset();
      site->fd.reset();
      site->seen = Site::Seen::unlooked;
    }
  }

  // The site SQLite asks for by name, looked at; null, and the name refused
  // as `what`, when it is none of the spool's.
  Site* reach(const char* asked, const char* what) noexcept {
    Site* site = site_named(asked);
    if (site == nullptr) {
      refuse(what, asked);
    } else {
      look(*site);
    }
    return site;
  }

  Site* site_named(const char* asked) noexcept {
    const std::size_t base = std::strlen(ConfinedVfs::kSpoolName);
    if (std::strncmp(asked, ConfinedVfs::kSpoolName, base) != 0) return nullptr;
    for (Site& site : sites) {
      if (std::strcmp(asked + base, site.suffix) == 0) return &site;
    }
    return nullptr;
  }

  // Opens what is beside the spool under the site's name, the first time it
  // is asked for: read-only, only a regular file, never through a link, never
  // waiting on a FIFO (it is looked at through O_PATH before it is opened).
  void look(Site& site) noexcept {
    if (site.seen != Site::Seen::unlooked) return;
    try {
      const std::string name = leaf + site.suffix;
      RegularFile file = open_regular_at(directory.get(), name);
      if (!file.fd) {
        site.seen = file.error == ENOENT ? Site::Seen::absent : Site::Seen::passed_over;
        if (file.swapped) {
          note(shown(name) + " was passed over: another file took its place as it was opened");
        } else if (file.error != 0 && file.error != ENOENT) {
          note(shown(name) + " was passed over: " + os_error_reason(file.error));
        } else if (file.error == 0) {
          note(shown(name) + " was passed over: " + kind_text(file.status.st_mode));
        }
        return;
      }
      if (&site == &sites[2] && ::pread(file.fd.get(), site.header.data(), site.header.size(), 0) < 0) {
        site.header.fill(0);
      }
      site.at_open = file.status;
      site.data = std::make_unique<PrivateFile>(file.fd.get(), static_cast<std::uint64_t>(file.status.st_size), room);
      site.fd = std::move(file.fd);
      site.seen = Site::Seen::real;
    } catch (const std::bad_alloc&) {
      site.seen = Site::Seen::passed_over;
    }
  }
};

namespace {

ConfinedVfs::Impl* impl_of(sqlite3_vfs* vfs) noexcept { return static_cast<ConfinedVfs::Impl*>(vfs->pAppData); }

// The spool's locks; the journal, the log and temporary files take none.
bool is_spool(const OpenFile* file) noexcept { return file->site == &file->vfs->sites[0]; }

int busy_or_error() noexcept { return errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : SQLITE_IOERR_LOCK; }

int file_close(sqlite3_file* file) {
  OpenFile* f = open_file(file);
  if (f->site == nullptr) {
    f->vfs->temporaries.erase(f);
  } else {
    --f->site->handles;
  }
  if (is_spool(f) && f->lock != SQLITE_LOCK_NONE) set_lock(f->site->fd.get(), F_UNLCK, kSharedFirst, kSharedSize);
  return SQLITE_OK;
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  OpenFile* f = open_file(file);
  if (!f->vfs->in_time()) return SQLITE_IOERR_READ;
  return f->data->read(out, static_cast<std::size_t>(amount), static_cast<std::uint64_t>(offset));
}

int file_write(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
  OpenFile* f = open_file(file);
  if (!f->vfs->in_time()) return SQLITE_IOERR_WRITE;
  return f->data->write(in, static_cast<std::size_t>(amount), static_cast<std::uint64_t>(offset));
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  open_file(file)->data->truncate(static_cast<std::uint64_t>(size));
  return SQLITE_OK;
}

int file_sync(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(open_file(file)->data->size());
  return SQLITE_OK;
}

// A shared lock is taken as SQLite's readers take it, on the real file, so
// that it meets the CLI's writers. Anything above it is the reader's own:
// what it writes then (a hot journal rolled back) stays private, so only a
// writer holding the reserved byte elsewhere keeps it out.
int file_lock(sqlite3_file* file, int level) {
  OpenFile* f = open_file(file);
  if (!is_spool(f) || f->lock >= level) return SQLITE_OK;
  const int fd = f->site->fd.get();
  if (f->lock == SQLITE_LOCK_NONE) {
    // Through the pending byte, so that a writer waiting for its exclusive
    // lock is not starved by readers.
    if (!set_lock(fd, F_RDLCK, kPendingByte, 1)) return busy_or_error();
    const bool shared = set_lock(fd, F_RDLCK, kSharedFirst, kSharedSize);
    const int error = errno;
    set_lock(fd, F_UNLCK, kPendingByte, 1);
    if (!shared) {
      errno = error;
      return busy_or_error();
    }
    f->lock = SQLITE_LOCK_SHARED;
    // A writer may have grown the file while no lock was held; SQLite checks
    // its change counter and reads afresh.
    f->data->follow_real_size();
    f->vfs->forget_side_files();
    if (f->vfs->stamping) f->vfs->stamped = ::fstat(fd, &f->site->at_open) == 0;
    if (level == SQLITE_LOCK_SHARED) return SQLITE_OK;
  }
  if (held_elsewhere(fd, kReservedByte, 1)) return SQLITE_BUSY;
  f->lock = level;
  return SQLITE_OK;
}

int file_unlock(sqlite3_file* file, int level) {
  OpenFile* f = open_file(file);
  if (!is_spool(f) || f->lock <= level) return SQLITE_OK;
  if (level == SQLITE_LOCK_NONE) set_lock(f->site->fd.get(), F_UNLCK, kSharedFirst, kSharedSize);
  f->lock = level;
  return SQLITE_OK;
}

int file_check_reserved(sqlite3_file* file, int* reserved) {
  OpenFile* f = open_file(file);
  *reserved = is_spool(f) && (f->lock >= SQLITE_LOCK_RESERVED || held_elsewhere(f->site->fd.get(), kReservedByte, 1));
  return SQLITE_OK;
}

int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int file_sector_size(sqlite3_file*) { return 4096; }
int file_device_characteristics(sqlite3_file*) { return 0; }

// The log's index in private memory, paid for from the room: SQLite builds it
// from the log, as it does after a crash, and never sees the CLI's -shm.
int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** mapped) {
  ConfinedVfs::Impl* vfs = open_file(file)->vfs;
  const auto wanted = static_cast<std::size_t>(region);
  if (wanted >= vfs->regions.size()) {
    if (extend == 0) {
      *mapped = nullptr;
      return SQLITE_OK;
    }
    try {
      while (vfs->regions.size() <= wanted) {
        if (!vfs->room.take(static_cast<std::uint64_t>(size))) return SQLITE_IOERR_SHMSIZE;
        vfs->regions.push_back(std::make_unique<unsigned char[]>(static_cast<std::size_t>(size)));
        vfs->region_bytes += static_cast<std::uint64_t>(size);
      }
    } catch (const std::bad_alloc&) {
      return SQLITE_IOERR_NOMEM;
    }
  }
  *mapped = vfs->regions[wanted].get();
  return SQLITE_OK;
}

// One connection uses the private index: every lock on it is granted.
int file_shm_lock(sqlite3_file*, int, int, int) { return SQLITE_OK; }
void file_shm_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

int file_shm_unmap(sqlite3_file* file, int) {
  ConfinedVfs::Impl* vfs = open_file(file)->vfs;
  vfs->regions.clear();
  vfs->room.give(std::exchange(vfs->region_bytes, 0));
  return SQLITE_OK;
}

constexpr sqlite3_io_methods kFileMethods = {
    2,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    nullptr,
    nullptr,
};

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  ConfinedVfs::Impl* self = impl_of(vfs);
  OpenFile* f = open_file(file);
  f->base.pMethods = nullptr;
  f->vfs = self;
  f->lock = SQLITE_LOCK_NONE;
  if (name == nullptr) {
    try {
      auto data = std::make_unique<PrivateFile>(-1, 0, self->room);
      f->site = nullptr;
      f->data = data.get();
      self->temporaries.emplace(f, std::move(data));
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
  } else {
    // A journal names its super-journal, and the super-journal its child
    // journals: whatever they name, even one of the spool's own files (which
    // SQLite would then read whole into memory), is not opened.
    if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) {
      self->refuse("", name, " as a super-journal, which is never opened");
      return SQLITE_CANTOPEN;
    }
    Site* site = self->reach(name, "the file ");
    if (site == nullptr) return SQLITE_CANTOPEN;
    if (!site->data) {
      if ((flags & SQLITE_OPEN_CREATE) == 0) return SQLITE_CANTOPEN;
      try {
        site->data = std::make_unique<PrivateFile>(-1, 0, self->room);
      } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
      }
      site->seen = Site::Seen::created;
    }
    ++site->handles;
    site->played = site->played || (flags & SQLITE_OPEN_READWRITE) != 0;
    f->site = site;
    f->data = site->data.get();
  }
  if (out_flags != nullptr) *out_flags = flags;
  f->base.pMethods = &kFileMethods;
  return SQLITE_OK;
}

// A deleted file is only forgotten; the real one stays as it was.
int vfs_delete(sqlite3_vfs* vfs, const char* name, int) {
  ConfinedVfs::Impl* self = impl_of(vfs);
  Site* site = self->reach(name, "the deletion of ");
  if (site == nullptr) return SQLITE_IOERR_DELETE;
  if (site->data) {
    // SQLite closes what it deletes first; should it not, what it still
    // holds must stay valid until the end.
    if (site->handles > 0) {
      try {
        self->deleted_while_open.push_back(std::move(site->data));
      } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_DELETE;
      }
    }
    site->data.reset();
    site->seen = Site::Seen::deleted;
  }
  return SQLITE_OK;
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int, int* result) {
  ConfinedVfs::Impl* self = impl_of(vfs);
  Site* site = self->reach(name, "a look at ");
  if (site == nullptr) {
    *result = 0;
    return SQLITE_IOERR_ACCESS;
  }
  // As SQLite's own VFS: an empty file does not count.
  *result = site->data && site->data->size() > 0;
  return SQLITE_OK;
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
  if (size > 0) std::snprintf(out, static_cast<std::size_t>(size), "%s", "no extension is loaded from a spool");
}
void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dl_close(sqlite3_vfs*, void*) {}

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* host = impl_of(vfs)->host;
  return host->xRandomness(host, size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* host = impl_of(vfs)->host;
  return host->xSleep(host, microseconds);
}
int vfs_current_time(sqlite3_vfs* vfs, double* now) {
  sqlite3_vfs* host = impl_of(vfs)->host;
  return host->xCurrentTime(host, now);
}
int vfs_last_error(sqlite3_vfs*, int, char*) { return 0; }
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* host = impl_of(vfs)->host;
  if (host->iVersion >= 2 && host->xCurrentTimeInt64 != nullptr) return host->xCurrentTimeInt64(host, now);
  double days = 0;
  const int result = host->xCurrentTime(host, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return result;
}

std::atomic<std::uint64_t> next_vfs_number{0};

}  // namespace

ConfinedVfs::ConfinedVfs(UniqueFd directory, std::string leaf, UniqueFd spool, Limits limits)
    : impl_(std::make_unique<Impl>()) {
  Impl& self = *impl_;
  self.name = "fdi-spool-" + std::to_string(next_vfs_number++);
  self.host = sqlite3_vfs_find(nullptr);
  if (self.host == nullptr) throw std::runtime_error("SQLite has no default VFS");
  self.directory = std::move(directory);
  self.leaf = std::move(leaf);
  self.deadline = limits.deadline;
  self.room.limit = limits.room;
  Site& main = self.sites[0];
  if (::fstat(spool.get(), &main.at_open) != 0) throw std::runtime_error("cannot look at the spool");
  main.data = std::make_unique<PrivateFile>(spool.get(), static_cast<std::uint64_t>(main.at_open.st_size), self.room);
  main.fd = std::move(spool);
  main.seen = Site::Seen::real;

  sqlite3_vfs& vfs = self.vfs;
  vfs.iVersion = 2;
  vfs.szOsFile = sizeof(OpenFile);
  vfs.mxPathname = kMaxPathname;
  vfs.zName = self.name.c_str();
  vfs.pAppData = &self;
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_last_error;
  vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("SQLite would not take the spool's VFS");
}

ConfinedVfs::~ConfinedVfs() { sqlite3_vfs_unregister(&impl_->vfs); }

const char* ConfinedVfs::name() const noexcept { return impl_->name.c_str(); }

bool ConfinedVfs::hold_log_still(Clock::time_point until) {
  Impl& self = *impl_;
  RegularFile file = open_regular_at(self.directory.get(), self.leaf + "-shm");
  // No -shm that a writer could use: no writer shares the log now.
  if (!file.fd) return true;
  UniqueFd shm = std::move(file.fd);
  for (;;) {
    // In use elsewhere: counted as one more user, so that a writer coming
    // now trusts the index as the others do. In use by none: a writer coming
    // rebuilds it, and waits for the locks below to do so.
    const bool in_use = held_elsewhere(shm.get(), kShmInUse, 1);
    if ((!in_use || set_lock(shm.get(), F_RDLCK, kShmInUse, 1)) &&
        set_lock(shm.get(), F_RDLCK, kShmCheckpointLock, 1) &&
        set_lock(shm.get(), F_RDLCK, kShmReadMarks, kShmReadMarkCount)) {
      // Locks on a -shm no longer under its name would keep nobody out.
      struct stat named {};
      struct stat held {};
      if (::fstatat(self.directory.get(), (self.leaf + "-shm").c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          ::fstat(shm.get(), &held) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
        self.shm = std::move(shm);
        return true;
      }
      RegularFile again = open_regular_at(self.directory.get(), self.leaf + "-shm");
      if (!again.fd) return true;
      shm = std::move(again.fd);
    }
    set_lock(shm.get(), F_UNLCK, kShmCheckpointLock, kShmInUse + 1 - kShmCheckpointLock);
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ConfinedVfs::notes() const {
  std::string text;
  for (const std::string& note : impl_->notes) {
    if (!text.empty()) text += "; ";
    text += note;
  }
  return text;
}

bool ConfinedVfs::out_of_time() const noexcept { return impl_->out_of_time; }
bool ConfinedVfs::out_of_room() const noexcept { return impl_->room.ran_out; }
bool ConfinedVfs::refused_a_name() const noexcept { return impl_->refused; }

void ConfinedVfs::stamp_locks(bool on) noexcept { impl_->stamping = on; }

std::string ConfinedVfs::set_aside() const {
  const Impl& self = *impl_;
  std::string text;
  // SQLite deletes a hot journal once it has rolled all of it back, one it
  // could not (the room run out) stays; then it deletes the super-journal
  // the journal names, which is refused, and the rollback fails after all.
  const Site& journal = self.sites[1];
  if (journal.played && journal.seen == Site::Seen::deleted && !self.refused) {
    text = "uncommitted writes set aside: a hot journal was rolled back";
  }
  // A read cut short by its budgets may not have taken the log at all; the
  // time left is not spent reading it again.
  const Site& log = self.sites[2];
  if (log.data && !self.room.ran_out && !self.out_of_time) {
    const std::optional<std::uint64_t> frames = frames_past_commit(*log.data, self.deadline);
    if (frames && *frames > 0) {
      if (!text.empty()) text += "; ";
      text += "uncommitted writes set aside: " + std::to_string(*frames) +
              (*frames == 1 ? " log frame" : " log frames") + " past the last commit";
    }
  }
  return text;
}

std::string ConfinedVfs::changes() const {
  const Impl& self = *impl_;
  if (!self.stamped) return {};
  std::string text;
  const Site& main = self.sites[0];
  struct stat now {};
  struct stat named {};
  if (::fstat(main.fd.get(), &now) != 0) {
    text = "the spool changed while it was read";
  } else if (now.st_nlink == 0 ||
             ::fstatat(self.directory.get(), self.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
             named.st_ino != now.st_ino || named.st_dev != now.st_dev) {
    // Its side files were looked up by its name, which now leads elsewhere:
    // they may be another spool's.
    text = "the spool was replaced while it was read";
  } else if (!same_moment(now, main.at_open)) {
    text = "the spool changed while it was read";
  }
  // Only a journal SQLite read (a hot one) counts: a writer at work writes
  // its own beside the spool while the read goes on, as it may.
  const Site& journal = self.sites[1];
  if (journal.played && journal.fd && (::fstat(journal.fd.get(), &now) != 0 || !same_moment(now, journal.at_open))) {
    if (!text.empty()) text += "; ";
    text += "its journal changed while it was read";
  }
  const Site& log = self.sites[2];
  if (log.fd) {
    std::array<unsigned char, 32> header{};
    // An empty log (every open of a spool in that mode makes one) gets its
    // header from the first writer; only one it already had counts.
    const bool had_header = log.at_open.st_size >= static_cast<off_t>(header.size());
    const bool cut = ::fstat(log.fd.get(), &now) != 0 || now.st_size < log.at_open.st_size ||
                     (had_header && (::pread(log.fd.get(), header.data(), header.size(), 0) < 0 || header != log.header));
    if (cut) {
      if (!text.empty()) text += "; ";
      text += "its log was restarted or cut while it was read";
    }
  }
  return text;
}

}  // namespace fdi
