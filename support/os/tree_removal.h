#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/os/file_identity.h"

namespace fdi {

// Why a tree could not be removed whole: the first entry that stayed, and the
// system's reason.
struct RemovalFailure {
  std::filesystem::path path;
  std::string reason;  // "Permission denied (os error 13)"
};

// Removes the tree at root ("/tmp/x/" names /tmp/x), never following a
// symbolic link (a link is removed, not what it names) and never changing
// anything outside the tree. A directory inside the tree that refuses (no
// permission to list, search or change it) is given read, write and search
// for its owner, and tried again; the directory the tree hangs from is never
// changed. A mount point inside the tree is neither entered nor removed: it is
// a failure. Whatever vanishes during the walk, the root included, counts as
// removed. Goes on past a failure and returns the first one.
//
// Holds a few descriptors whatever the depth, and takes time and memory in
// proportion to the number of entries.
std::optional<RemovalFailure> remove_tree(const std::filesystem::path& root);

// The same, only when root is that very directory: anything else standing
// there (a link, another directory, a file) is left as it is, and is the
// failure.
std::optional<RemovalFailure> remove_tree(const std::filesystem::path& root, FileIdentity expected);

}  // namespace fdi
