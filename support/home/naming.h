#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fdi {

__extension__ typedef unsigned __int128 Nanoseconds128;

enum class DropKind { commune, signoff };

std::string_view drop_kind_name(DropKind kind);

// prefix + "-" + pid + "-" + nanoseconds, all decimal, the count in full.
std::string agent_id_text(std::string_view prefix, long pid, Nanoseconds128 nanoseconds_since_epoch);

// The agent id for a case prefix: this process's id and the system clock
// (read once each; a clock before 1970 counts as 0 ns).
std::string unique_agent_id(std::string_view prefix);

// dir/.claude/<agent>-<kind>.md. Creates nothing.
std::filesystem::path drop_file_path(const std::filesystem::path& dir, std::string_view agent, DropKind kind);

// The CLI's working directory in a home: H/work.
std::filesystem::path work_dir(const std::filesystem::path& home);

// The tool-family home: H/.vok.
std::filesystem::path vok_home(const std::filesystem::path& home);

// The agent's psyche name: <agent>-psyche.
std::string psyche_name(std::string_view agent);

// H/.vok/psyches/tracked/<agent>.md. Creates nothing.
std::filesystem::path psyche_context_path(const std::filesystem::path& home, std::string_view agent);

}  // namespace fdi
