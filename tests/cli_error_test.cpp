#include "support/run/cli_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fdi {
namespace {

TEST(DiagnosticText, NamesKindCodeAndSystemMessage) {
  EXPECT_EQ(diagnostic_text(os_error(ENOENT)), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(diagnostic_text(os_error(EACCES)), R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  EXPECT_EQ(diagnostic_text(os_error(ENOEXEC)), R"(Os { code: 8, kind: Uncategorized, message: "Exec format error" })");
  EXPECT_EQ(diagnostic_text(os_error(ENOTDIR)), R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })");
  EXPECT_EQ(diagnostic_text(CliError{"InvalidInput", std::nullopt, "nul byte found in provided data"}),
            R"(Custom { kind: InvalidInput, error: "nul byte found in provided data" })");
}

}  // namespace
}  // namespace fdi
