/*
 * Both streams of an outcome become text through one helper, so they decode and report dropped
 * bytes alike.
 */
#include "support/run/output_text.h"

#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

std::string output_text(const ByteBuffer& kept, std::uint64_t not_kept) {
  std::string text = decode_utf8_lossy(kept);
  // A character split where keeping stopped has already decoded to U+FFFD, just before this note.
  if (not_kept != 0) text += more_not_shown(not_kept, "bytes not kept");
  return text;
}

}  // namespace

std::string stdout_text(const CliOutcome& outcome) {
  return output_text(outcome.stdout_bytes, outcome.stdout_not_kept);
}

std::string stderr_text(const CliOutcome& outcome) {
  return output_text(outcome.stderr_bytes, outcome.stderr_not_kept);
}

}  // namespace fdi
