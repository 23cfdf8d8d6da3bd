#pragma once

#include <filesystem>
#include <optional>

#include "support/os/file_identity.h"
#include "support/os/tree_removal.h"

namespace fdi {

// Removes a home the suite made at `home`, known by the identity the directory
// had then, and never anything else: a symbolic link the CLI put in the home's
// place is removed (the link alone, never what it leads to), another directory
// there stays, and so does the directory the home was made in. A home renamed within that directory is found there by its
// identity, among at most its first 1 048 576 entries, and removed under its new
// name. A home removed whole counts as removed.
//
// held: a descriptor open on the home since it was made (O_PATH will do), or
// -1. Only with one can a home moved out of the directory it was made in be
// told from one that is gone; it is then the failure, with the reason "the
// home was moved away, out of <directory>". Without one it counts as gone.
std::optional<RemovalFailure> remove_home(const std::filesystem::path& home, FileIdentity identity, int held);

// Whether the directory open at held (O_PATH will do) is known to hang from
// a directory other than directory now. False when that cannot be told: the
// CLI may have taken the search permission away from it.
bool hangs_elsewhere_than(int held, const std::filesystem::path& directory) noexcept;

}  // namespace fdi
