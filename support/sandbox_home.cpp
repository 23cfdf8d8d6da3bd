/*
 * Builds throwaway home directories for the CLI, each owned by a SandboxHome through its path,
 * where an empty path means nothing is owned. A home is first created under a fresh random name,
 * then filled with the settings and agent ids.
 */
#include "support/sandbox_home.h"

#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "support/case_failure.h"
#include "support/cli_under_test.h"
#include "support/file_system.h"

namespace fdi {

// The directory held so far is removed before the other's is taken over. Emptying the other's path
// keeps one directory from having two owners, and without the self check a self-move would delete
// the home.
SandboxHome& SandboxHome::operator=(SandboxHome&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void SandboxHome::remove() noexcept {
  if (path_.empty()) return;
  // remove_all does not follow symbolic links, so whatever the CLI planted in
  // the home cannot lead the removal outside it.
  std::error_code ignored;
  // With an error_code, a failed removal throws no filesystem_error, which would terminate a
  // noexcept function; whatever could not be removed stays on disk.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

std::string settings_json(std::string_view cli_path) {
  std::string path(cli_path);
  for (char& c : path) {
    // A backslash starts an escape in JSON, so C:\zib is written as C:/zib.
    if (c == '\\') c = '/';
  }
  return R"({"env":{"ZIB":")" + path + R"(","LIVE":")" + path + R"( live"},"hooks":{}})";
}

std::string random_temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, seeded at first use, needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(engine)];
  return name;
}

// mkdir itself tests whether the name is free, leaving no gap between check and creation. Only a
// taken name leads to another try; other errors end the case at once.
SandboxHome make_unique_directory(const std::filesystem::path& parent,
                                  const std::function<std::string()>& next_name) {
  constexpr int kAttempts = 65536;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path candidate = parent / next_name();
    // 0700: the home sits in a shared temporary directory.
    if (::mkdir(candidate.c_str(), 0700) == 0) return SandboxHome(std::move(candidate));
    if (errno != EEXIST) fail(os_error_description("cannot create directory", candidate, errno));
  }
  fail("too many temporary files exist");
}

SandboxHome make_sandbox_home(std::string_view cli_path) {
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) fail("cannot find the temporary directory: " + error.message());
  SandboxHome home = make_unique_directory(temporary);
  const std::filesystem::path host = home.path() / ".claude";
  create_directory_tree(host / "plugins");
  write_file(host / "settings.json", settings_json(cli_path));
  write_file(host / "LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
  return home;
}

SandboxHome make_sandbox_home() { return make_sandbox_home(cli_under_test_path()); }

}  // namespace fdi
