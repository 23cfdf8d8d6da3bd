#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

enum class DropKind { commune, signoff };

std::string_view drop_kind_name(DropKind kind);

// A drop file as it was read: ./.claude/<agent>-<kind>.md.
struct Drop {
  DropKind kind;
  std::filesystem::path path;
  std::string body;
  timespec modified;
  dev_t device;
  ino_t inode;
  off_t size;
};

// ./.claude/<agent>-<kind>.md, relative to the working directory.
std::filesystem::path drop_path(std::string_view agent, DropKind kind);

// The drop if there is one. A drop that is not a regular file (a symbolic
// link included) is refused, so a drop cannot make zib read a file elsewhere.
std::optional<Drop> read_drop(std::string_view agent, DropKind kind);

// The agent's pending drops, commune first, then signoff.
std::vector<Drop> pending_drops(std::string_view agent);

// Deletes the drop once its content is safely elsewhere; a drop that was
// rewritten since it was read is kept for the next run. Returns whether it
// was deleted.
bool consume_drop(const Drop& drop);

// The drop's modification time in UTC, ISO-8601: 2026-12-15T04:00:00Z.
std::string written_time(const Drop& drop);

}  // namespace zib
