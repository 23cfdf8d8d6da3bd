/*
 * Puts questions about texts and code points to a Python script and turns its answers into C++
 * values. Each reference function makes a scratch directory, has run_reference start the script
 * with file paths in it, and reads the "out" file back whole; where texts are asked about,
 * write_records first puts them in "in". Answers are checked for completeness before they are
 * returned, and a short one throws. utf8_of stands apart and computes its result without Python.
 */
#include "tests/text_reference.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/run/output_text.h"
#include "support/run/run_cli.h"

namespace fdi::test_support {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, which the callers' completeness checks then have to
// catch.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run_reference(const std::vector<std::string>& arguments) {
  CliInvocation python;
  python.program = FDI_PYTHON;
  python.arguments = {FDI_TEXT_REFERENCE};
  python.arguments.insert(python.arguments.end(), arguments.begin(), arguments.end());
  python.time_limit = std::chrono::seconds(120);
  const CliOutcome outcome = run_cli(python);
  if (outcome.exit_code != 0) throw std::runtime_error("text_reference.py failed: " + stderr_text(outcome));
}

// Lowest byte first whatever the machine's byte order: 300 is 0x12C and becomes 2C 01 00 00. The
// length has to fit in 32 bits.
void append_length(std::string& out, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xFF);
}

// Each text as a 4-byte little-endian length and its bytes, as
// text_reference.py reads its input.
void write_records(const fs::path& file, const std::vector<std::string>& texts) {
  std::string records;
  for (const std::string& text : texts) {
    append_length(records, text.size());
    records += text;
  }
  write_file(file, records);
}

}  // namespace

std::vector<std::string> reference_decode(const std::vector<std::string>& texts) {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  write_records(scratch.path() / "in", texts);
  run_reference({"decode", (scratch.path() / "in").native(), (scratch.path() / "out").native()});

  const std::string decoded = read_whole(scratch.path() / "out");
  std::vector<std::string> answers;
  answers.reserve(texts.size());
  for (std::size_t at = 0; at + 4 <= decoded.size();) {
    std::uint32_t length = 0;
    // Starts from the highest byte, the last of the four, so 2C 01 00 00 reads as 0x12C, or 300.
    for (int k = 3; k >= 0; --k) length = (length << 8) | static_cast<unsigned char>(decoded[at + k]);
    at += 4;
    // Compared with the bytes that remain rather than by adding to the position, so a huge length
    // cannot overflow.
    if (length > decoded.size() - at) throw std::runtime_error("text_reference.py: a record cut short");
    answers.emplace_back(decoded, at, length);
    at += length;
  }
  if (answers.size() != texts.size()) throw std::runtime_error("text_reference.py: records missing");
  return answers;
}

ReferenceXml reference_xml(const std::vector<std::string>& texts) {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  write_records(scratch.path() / "in", texts);
  run_reference({"xml", (scratch.path() / "in").native(), (scratch.path() / "out").native()});
  const std::string answer = read_whole(scratch.path() / "out");
  const std::size_t line_end = answer.find('\n');
  // One digit per text must follow the first line: "fffe,ffff\n10" has its newline at 9 and size
  // 12, which leaves 2 digits for 2 texts.
  if (line_end == std::string::npos || answer.size() - line_end - 1 != texts.size()) {
    throw std::runtime_error("text_reference.py: not an answer for every text");
  }
  ReferenceXml reference;
  std::istringstream list(answer.substr(0, line_end));
  for (std::string hex; std::getline(list, hex, ',');) reference.refused.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  for (std::size_t i = line_end + 1; i < answer.size(); ++i) reference.carried.push_back(answer[i] == '1');
  return reference;
}

ReferenceCategories reference_categories() {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  run_reference({"categories", (scratch.path() / "out").native()});
  const std::string answer = read_whole(scratch.path() / "out");
  const std::size_t line_end = answer.find('\n');
  // Two letters for each of the 0x110000 code points. With "14.0.0" as the first line the letters
  // start at 7 and end at 2228231, where a newline must stand.
  const std::size_t letters_end = line_end + 1 + 2 * 0x110000;
  // The size is tested before the indexing, so a short answer throws instead of being read past
  // its end.
  if (line_end == std::string::npos || letters_end >= answer.size() || answer[letters_end] != '\n') {
    throw std::runtime_error("text_reference.py: not a category for every code point");
  }
  ReferenceCategories reference{answer.substr(0, line_end), answer.substr(line_end + 1, 2 * 0x110000), {}};
  std::istringstream list(answer.substr(letters_end + 1));
  std::string hex;
  while (std::getline(list, hex, ',')) reference.bidi_formatting.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  if (reference.bidi_formatting.empty()) throw std::runtime_error("text_reference.py: no bidirectional formatting");
  return reference;
}

std::string utf8_of(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // The number of continuation bytes, each carrying six bits; the lead byte takes what is left.
  const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  std::string out(tail + 1, '\0');
  // Filled from the back: U+20AC gives AC, then 82, and leaves 2 for the lead byte.
  for (int k = tail; k > 0; --k, c >>= 6) out[k] = static_cast<char>(0x80 | (c & 0x3F));
  // The shift leaves one set bit per byte of the sequence at the top: for three bytes 0xE0, which
  // with the remaining 2 makes E2, so U+20AC is E2 82 AC.
  out[0] = static_cast<char>(((0xFF00 >> (tail + 1)) & 0xFF) | c);
  return out;
}

}  // namespace fdi::test_support
