/*
 * Checks how errno values become CliError objects and how those are printed as one-line
 * diagnostics. The first test compares whole strings from diagnostic_text, while the second stops
 * at the fields os_error fills in, so a wrong kind shows apart from any formatting mistake. The
 * tests share no state and can run in either order.
 */
#include "support/run/cli_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fdi {
namespace {

TEST(DiagnosticText, NamesKindCodeAndSystemMessage) {
  // The literals hold Linux's errno numbers and its untranslated system messages, so another
  // platform or message locale can fail them.
  EXPECT_EQ(diagnostic_text(os_error(ENOENT)), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(diagnostic_text(os_error(EACCES)), R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  // An errno without a kind of its own still keeps its number and message: 8 prints as
  // Uncategorized with "Exec format error".
  EXPECT_EQ(diagnostic_text(os_error(ENOEXEC)), R"(Os { code: 8, kind: Uncategorized, message: "Exec format error" })");
  EXPECT_EQ(diagnostic_text(os_error(ENOTDIR)), R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })");
  // With nullopt for the OS code, the expected form changes to Custom: no code is printed, and the
  // text is labelled error instead of message.
  EXPECT_EQ(diagnostic_text(CliError{"InvalidInput", std::nullopt, "nul byte found in provided data"}),
            R"(Custom { kind: InvalidInput, error: "nul byte found in provided data" })");
}

// Every row of the errno-to-kind table alone, with the names Rust's
// std::io::ErrorKind gives them, so that a row taken from its neighbour, or
// dropped to the default, shows. EWOULDBLOCK and EDEADLOCK are other names for
// EAGAIN and EDEADLK on Linux.
TEST(DiagnosticText, NamesTheKindOfEveryErrnoItKnows) {
  struct Row {
    int code;
    const char* kind;
  };
  // Uncategorized is expected both for real errnos such as EIO and for 0, -1 and 100000, which
  // cover zero, a negative and a number far out of range.
  const Row rows[] = {
      {E2BIG, "ArgumentListTooLong"},     {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},        {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"}, {EAGAIN, "WouldBlock"},
      {EBUSY, "ResourceBusy"},            {ECONNABORTED, "ConnectionAborted"},
      {ECONNREFUSED, "ConnectionRefused"}, {ECONNRESET, "ConnectionReset"},
      {EDEADLK, "Deadlock"},              {EDQUOT, "FilesystemQuotaExceeded"},
      {EEXIST, "AlreadyExists"},          {EFBIG, "FileTooLarge"},
      {EHOSTUNREACH, "HostUnreachable"},  {EINTR, "Interrupted"},
      {EINVAL, "InvalidInput"},           {EISDIR, "IsADirectory"},
      {ELOOP, "FilesystemLoop"},          {EMLINK, "TooManyLinks"},
      {ENAMETOOLONG, "InvalidFilename"},  {ENETDOWN, "NetworkDown"},
      {ENETUNREACH, "NetworkUnreachable"}, {ENOENT, "NotFound"},
      {ENOEXEC, "Uncategorized"},         {ENOMEM, "OutOfMemory"},
      {ENOSPC, "StorageFull"},            {ENOSYS, "Unsupported"},
      {ENOTCONN, "NotConnected"},         {ENOTDIR, "NotADirectory"},
      {ENOTEMPTY, "DirectoryNotEmpty"},   {EPIPE, "BrokenPipe"},
      {EROFS, "ReadOnlyFilesystem"},      {ESPIPE, "NotSeekable"},
      {ESTALE, "StaleNetworkFileHandle"}, {ETIMEDOUT, "TimedOut"},
      {ETXTBSY, "ExecutableFileBusy"},    {EXDEV, "CrossesDevices"},
      {ECHILD, "Uncategorized"},          {ESRCH, "Uncategorized"},
      {EIO, "Uncategorized"},             {0, "Uncategorized"},
      {-1, "Uncategorized"},              {100000, "Uncategorized"},
  };
  for (const Row& row : rows) {
    const CliError error = os_error(row.code);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each bad row, and the
    // streamed errno tells which row it was.
    EXPECT_EQ(error.kind, row.kind) << "errno " << row.code;
    // The code must survive even when the kind is the fallback: 100000 comes back as 100000.
    EXPECT_EQ(error.os_code, row.code);
  }
}

}  // namespace
}  // namespace fdi
