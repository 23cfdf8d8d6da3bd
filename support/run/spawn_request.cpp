/*
 * Turns an invocation into the strings a child is started with, checking the caller's strings on
 * the way. Both public functions draw on one filter over environ, so the names reported as
 * inherited are those of the entries the child gets from this process. The environment is read
 * afresh on each call and must not be changed by another thread meanwhile.
 */
#include "support/run/spawn_request.h"

#include <algorithm>
#include <string_view>

#include "support/run/cli_error.h"

extern char** environ;

namespace fdi {
namespace {

CliError invalid_input(std::string message) { return CliError{"InvalidInput", std::nullopt, std::move(message)}; }

// Arguments and environment entries reach a program as C strings, so text after a NUL would be cut
// off silently.
void require_no_nul(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw invalid_input("nul byte found in provided data");
}

// "PATH=/bin" gives "PATH"; without '=', find returns npos and the whole entry is the name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The entries of this process's environment that no override replaces.
std::vector<std::string_view> inherited_entries(const std::map<std::string, std::string>& overrides) {
  // Views into environ's own strings, good only until the environment changes; both callers copy
  // them at once.
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (overrides.find(std::string(name_of(*entry))) == overrides.end()) entries.emplace_back(*entry);
  }
  return entries;
}

// The inherited environment with the overrides put in place of, or beside, it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  for (const auto& [name, value] : overrides) {
    require_no_nul(name);
    require_no_nul(value);
    // Name "A=B" with value "c" would become "A=B=c", which reads as A set to "B=c".
    if (name.empty() || name.find('=') != std::string::npos) {
      throw invalid_input("environment variable name is empty or holds '='");
    }
  }
  std::vector<std::string> entries;
  for (const std::string_view entry : inherited_entries(overrides)) entries.emplace_back(entry);
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

std::vector<std::string> inherited_names(const CliInvocation& invocation) {
  std::vector<std::string> names;
  for (const std::string_view entry : inherited_entries(invocation.environment)) names.emplace_back(name_of(entry));
  std::ranges::sort(names);
  // unique drops only neighbouring duplicates, hence the sort first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

SpawnRequest spawn_request(const CliInvocation& invocation) {
  SpawnRequest request;
  request.program = invocation.program.native();
  require_no_nul(request.program);
  request.argv.push_back(request.program);
  for (const auto& argument : invocation.arguments) {
    require_no_nul(argument);
    request.argv.push_back(argument);
  }
  request.environment = child_environment(invocation.environment);
  if (invocation.working_directory) {
    request.working_directory = invocation.working_directory->native();
    require_no_nul(*request.working_directory);
  }
  return request;
}

}  // namespace fdi
