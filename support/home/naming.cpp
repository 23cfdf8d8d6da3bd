/*
 * Builds names and paths by joining text, without touching the file system; only unique_agent_id
 * reads outside state, the clock and process id.
 */
#include "support/home/naming.h"

#include <unistd.h>

#include <chrono>

namespace fdi {
namespace {

std::string decimal(Nanoseconds128 value) {
  // The largest value, 2^128 - 1, has 39 digits; they are filled in from the back, lowest first,
  // with no terminator.
  char digits[40];
  char* end = digits + sizeof digits;
  char* p = end;
  // Runs at least once, so 0 gives "0", not an empty string.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

}  // namespace

// Any value but commune reads as signoff.
std::string_view drop_kind_name(DropKind kind) { return kind == DropKind::commune ? "commune" : "signoff"; }

std::string agent_id_text(std::string_view prefix, long pid, Nanoseconds128 nanoseconds_since_epoch) {
  std::string id(prefix);
  id += '-';
  id += std::to_string(pid);
  id += '-';
  id += decimal(nanoseconds_since_epoch);
  return id;
}

std::string unique_agent_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Clamped before the cast to unsigned, where -1 would wrap to 2^128 - 1.
  return agent_id_text(prefix, static_cast<long>(::getpid()), count < 0 ? 0 : static_cast<Nanoseconds128>(count));
}

std::filesystem::path drop_file_path(const std::filesystem::path& dir, std::string_view agent, DropKind kind) {
  std::string name(agent);
  name += '-';
  name += drop_kind_name(kind);
  name += ".md";
  return dir / ".claude" / name;
}

std::filesystem::path work_dir(const std::filesystem::path& home) { return home / "work"; }

std::filesystem::path vok_home(const std::filesystem::path& home) { return home / ".vok"; }

std::string psyche_name(std::string_view agent) { return std::string(agent) + "-psyche"; }

std::filesystem::path psyche_context_path(const std::filesystem::path& home, std::string_view agent) {
  // The suffix is added as text first: "/" would make ".md" a component of its own.
  return vok_home(home) / "psyches" / "tracked" / (std::string(agent) + ".md");
}

}  // namespace fdi
