#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fdi {

// The bodies of the undelivered messages (delivered = 0) in
// vok_home/zibery/<owner>/spool.db, in ascending id order. Never fails and
// never changes the spool: a missing spool is not created, and a spool that
// cannot be opened or has no messages table reads as empty. Rows whose body is
// not text, or not valid UTF-8, are skipped; an error while stepping ends the
// list with the rows read so far. Waits up to 5 s for a locked spool.
std::vector<std::string> spool_bodies(const std::filesystem::path& vok_home, std::string_view owner);

// vok_home/zibery/<owner>/spool.db
std::filesystem::path spool_path(const std::filesystem::path& vok_home, std::string_view owner);

}  // namespace fdi
