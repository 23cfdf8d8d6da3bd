#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fdi {

// Why a tree could not be removed whole: the first entry that stayed, and the
// system's reason.
struct RemovalFailure {
  std::filesystem::path path;
  std::string reason;  // "Permission denied (os error 13)"
};

// Removes the tree at root, never following a symbolic link (a link is
// removed, not what it names) and never changing anything outside the tree.
// A directory inside the tree that refuses (no permission to list, search or
// change it) is given read, write and search for its owner, and tried again.
// A root that does not exist counts as removed. Goes on past a failure and
// returns the first one.
std::optional<RemovalFailure> remove_tree(const std::filesystem::path& root);

}  // namespace fdi
