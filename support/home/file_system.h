#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/home/naming.h"

// File operations as the cases use them. Each one that can fail ends the case
// (CaseFailure) with the underlying error's description.
namespace fdi {

// Creates the directory and any missing parent.
void create_directory_tree(const std::filesystem::path& dir);

// Creates or truncates the file and writes the bytes whole.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// Writes a drop file: drop_file_path(dir, agent, kind), its .claude directory
// created first if missing. Returns the drop's path.
std::filesystem::path plant_drop(const std::filesystem::path& dir, std::string_view agent, DropKind kind,
                                 std::string_view body);

// Reads the file whole, following links, without ever blocking: what is not a
// regular file (a FIFO, a device, a socket, a directory) and a file larger than
// 64 MiB are refused unread, as is content that is not valid UTF-8:
//   cannot read /h/.vok/psyches/tracked/A.md: not a regular file (a FIFO)
//   cannot read /h/big: larger than 64 MiB (10737418240 bytes)
std::string read_utf8_file(const std::filesystem::path& file);

// True when the path's metadata, following symbolic links, can be read.
bool path_exists(const std::filesystem::path& path) noexcept;

// The immediate entries of a directory as a failure message shows them: the
// first ones listed, and how many more there were.
struct DirectoryListing {
  std::vector<std::filesystem::path> entries;
  std::uint64_t not_listed = 0;
};

// What a message lists of a directory: a CLI may leave millions of entries.
inline constexpr std::size_t kListedEntries = 1000;

// The immediate entries of dir (never "." or ".."), each joined to dir, in
// the order the file system lists them, up to `keep` of them; the rest are
// only counted. Entries the listing reports as errors are left out; a
// directory that cannot be opened yields an empty listing.
DirectoryListing list_directory(const std::filesystem::path& dir, std::size_t keep = kListedEntries);

// The entries as a quoted list, then, when some were not listed,
// "[… N more entries not listed]".
std::string quoted_listing(const DirectoryListing& listing);

}  // namespace fdi
