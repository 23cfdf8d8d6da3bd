#pragma once

#include <cstddef>
#include <string>

namespace fdi {

// The bounds of a listing: a CLI may leave millions of entries.
inline constexpr std::size_t kListedTreeEntries = 500;
inline constexpr std::size_t kListedTreeBytes = 64 * 1024;

// What the directory open at fd (O_PATH will do) holds, one line per entry:
// its path relative to the directory, quoted (so a name that is not UTF-8, or
// holds a newline, shows as quoted texts show it), then its kind, and a
// file's size or a link's target:
//   "work/.claude/A-commune.md" file, 28 bytes
//   "out" link to "/etc"
// Kinds: directory, file, link, FIFO, socket, character device, block device;
// a mount point is listed and not entered. Sorted by path, component by
// component. At most max_entries lines and max_bytes in all, then
// "[… N more entries not listed]". Walked as remove_tree walks: no link
// followed, no mount entered, one directory held open at a time whatever the
// depth. Only reads. An entry that cannot be looked at is listed with the
// system's reason.
std::string tree_listing(int fd, std::size_t max_entries = kListedTreeEntries,
                         std::size_t max_bytes = kListedTreeBytes);

}  // namespace fdi
