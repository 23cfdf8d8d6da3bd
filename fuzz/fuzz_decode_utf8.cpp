// Lossy UTF-8 decoding: the result is always valid UTF-8, valid input comes
// back unchanged, and decoding is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = fdi::decode_utf8_lossy(input);
  if (!fdi::is_valid_utf8(decoded)) std::abort();
  if (fdi::is_valid_utf8(input) && decoded != input) std::abort();
  if (fdi::decode_utf8_lossy(decoded) != decoded) std::abort();
  // Every replacement stands for at least one input byte.
  if (decoded.size() > input.size() * 3) std::abort();
  return 0;
}
