/*
 * Builds CliError values from errno codes and renders any CliError as text for failure messages.
 * os_error fills in the kind, code and system message together. The presence of that code later
 * makes diagnostic_text choose the Os form, while an error built without one takes the Custom
 * form. No state is kept between calls.
 */
#include "support/run/cli_error.h"

#include <cerrno>
#include <cstring>

#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

// Several codes may share a name: EPERM (1) and EACCES (13) both give PermissionDenied, so only
// the stored number tells them apart. A code with no case here falls to Uncategorized, so the
// result is never null.
const char* kind_of_errno(int code) {
  switch (code) {
    case E2BIG: return "ArgumentListTooLong";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EAGAIN: return "WouldBlock";
    case EBUSY: return "ResourceBusy";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EDEADLK: return "Deadlock";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EEXIST: return "AlreadyExists";
    case EFBIG: return "FileTooLarge";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENOENT: return "NotFound";
    case ENOEXEC: return "Uncategorized";
    case ENOMEM: return "OutOfMemory";
    case ENOSPC: return "StorageFull";
    case ENOSYS: return "Unsupported";
    case ENOTCONN: return "NotConnected";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EPIPE: return "BrokenPipe";
    case EROFS: return "ReadOnlyFilesystem";
    case ESPIPE: return "NotSeekable";
    case ESTALE: return "StaleNetworkFileHandle";
    case ETIMEDOUT: return "TimedOut";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    default: return "Uncategorized";
  }
}

}  // namespace

CliError os_error(int code) {
  char buffer[256];
  // GNU strerror_r: thread-safe, may return a static string instead of buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  // The message is copied into a std::string here, before the local buffer that text may point to
  // goes away.
  return CliError{kind_of_errno(code), code, text};
}

std::string diagnostic_text(const CliError& error) {
  const std::string message = quoted_text(decode_utf8_lossy(error.message));
  // Tests whether a code is present, not its value, so even a stored 0 would take the Os form.
  if (error.os_code) {
    return "Os { code: " + std::to_string(*error.os_code) + ", kind: " + error.kind + ", message: " + message + " }";
  }
  return "Custom { kind: " + error.kind + ", error: " + message + " }";
}

}  // namespace fdi
