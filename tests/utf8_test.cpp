#include "support/text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/text_reference.h"

namespace fdi {
namespace {

const std::string R = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string input;
  std::string expected;
};

const std::vector<DecodeCase>& known_cases() {
  static const std::vector<DecodeCase> cases = {
      {"", ""},
      {"ascii only, long enough for the word loop", "ascii only, long enough for the word loop"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + R + "z"},                 // lone continuation byte
      {"\xC0\xAF", R + R},                       // overlong lead: each byte alone
      {"\xE2\x82", R},                           // truncated 3-byte sequence: one subpart
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x98", R},                       // truncated 4-byte sequence
      {"\xED\xA0\x80", R + R + R},               // surrogate: ED A0 is not a valid pair
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      {"\xE0\x80\x80", R + R + R},               // overlong 3-byte
      {"\xF0\x80\x80\x80", R + R + R + R},       // overlong 4-byte
      // The Unicode standard's own example (table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
      {"12345678\xC3\xA9" "12345678", "12345678\xC3\xA9" "12345678"},
  };
  return cases;
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  for (const auto& c : known_cases()) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << ::testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char b : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned char>(b));
    out += digits;
  }
  return out.empty() ? "(none)" : out.substr(0, out.size() - 1);
}

// Python's decoder is trusted as a reference only because it gives every
// answer known here, the Unicode standard's own example among them.
TEST(ReferenceDecoder, GivesTheKnownAnswers) {
  std::vector<std::string> inputs;
  for (const auto& c : known_cases()) inputs.push_back(c.input);
  const std::vector<std::string> answers = test_support::reference_decode(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(hex(answers[i]), hex(known_cases()[i].expected)) << "input " << hex(inputs[i]);
  }
}

// Pieces of one length, each followed by one ASCII byte. A maximal invalid
// subpart never takes in an ASCII byte, so a batch decodes as its pieces do
// one by one with the ASCII bytes between them: one decoding of a batch by
// the reference answers for every piece in it, and ours of the whole batch
// sees each piece between ASCII neighbours.
struct Batch {
  std::size_t length;  // of each piece
  std::string bytes;
  std::string name;  // for messages

  std::size_t pieces() const { return bytes.size() / (length + 1); }
  std::string_view piece(std::size_t i) const { return std::string_view(bytes).substr(i * (length + 1), length); }
  char after(std::size_t i) const { return bytes[i * (length + 1) + length]; }

  void add(std::string_view piece) {
    // Every ASCII byte in turn, NUL included, follows some piece.
    const char neighbour = static_cast<char>(pieces() % 128);
    bytes += piece;
    bytes += neighbour;
  }
};

// The n-th sequence of `length` bytes, in order, each byte from `first` on.
std::string nth_sequence(std::uint32_t n, std::size_t length, unsigned first = 0) {
  const unsigned base = 256 - first;
  std::string bytes(length, '\0');
  for (std::size_t k = length; k-- > 0; n /= base) bytes[k] = static_cast<char>(first + n % base);
  return bytes;
}

// The reference's answer for every sequence of one to three bytes, from its
// answers for those without an ASCII byte: an ASCII byte is never part of a
// sequence and ends every maximal subpart, so it is kept, and each run of
// other bytes between two is decoded on its own. That spares the reference
// seven eighths of the work.
class ShortSequenceAnswers {
 public:
  static constexpr unsigned kHigh = 0x80;

  // The batches to ask the reference about, in the order the constructor
  // takes their answers.
  static std::vector<Batch> questions() {
    std::vector<Batch> batches;
    for (std::size_t length = 1; length <= 3; ++length) {
      batches.push_back({length, {}, {}});
      for (std::uint32_t n = 0; n < (1u << (7 * length)); ++n) batches.back().add(nth_sequence(n, length, kHigh));
    }
    return batches;
  }

  ShortSequenceAnswers(const std::vector<Batch>& questions, const std::vector<std::string>& answers) {
    for (std::size_t b = 0; b < questions.size(); ++b) {
      // No answer holds an ASCII byte, so each one ends at the next.
      std::vector<std::string>& table = by_length_[questions[b].length];
      std::size_t start = 0;
      for (std::size_t at = 0; at < answers[b].size(); ++at) {
        if (static_cast<unsigned char>(answers[b][at]) < 0x80) {
          table.emplace_back(answers[b], start, at - start);
          start = at + 1;
        }
      }
    }
  }

  // Whether every sequence without an ASCII byte has its answer.
  bool complete() const {
    for (std::size_t length = 1; length <= 3; ++length) {
      if (by_length_[length].size() != (1u << (7 * length))) return false;
    }
    return true;
  }

  // Appends the answer for bytes to out.
  void append_answer(std::string_view bytes, std::string& out) const {
    for (std::size_t i = 0; i < bytes.size();) {
      if (static_cast<unsigned char>(bytes[i]) < kHigh) {
        out += bytes[i++];
        continue;
      }
      std::size_t index = 0;
      const std::size_t start = i;
      for (; i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= kHigh; ++i) {
        index = index * 128 + (static_cast<unsigned char>(bytes[i]) - kHigh);
      }
      out += by_length_[i - start][index];
    }
  }

 private:
  std::vector<std::string> by_length_[4];
};

// Mostly the bytes that make or break a sequence, continuation bytes and
// lead bytes (valid or not), the rest from anywhere.
char sampled_byte(std::mt19937_64& random) {
  const auto roll = random() % 20;
  if (roll < 8) return static_cast<char>(0x80 + random() % 0x40);
  if (roll < 15) return static_cast<char>(0xC0 + random() % 0x40);
  return static_cast<char>(random() % 0x100);
}

std::uint64_t sample_seed() {
  const char* given = std::getenv("FDI_TEXT_SEED");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : 20261215;
}

// Batches of 65536 pieces: half a million of four bytes, a quarter of that
// of each longer length up to eight.
std::vector<Batch> sampled_batches(std::uint64_t seed) {
  constexpr std::pair<std::size_t, int> kSampled[] = {{4, 8}, {5, 2}, {6, 2}, {7, 2}, {8, 2}};
  std::vector<Batch> batches;
  std::mt19937_64 random(seed);
  for (const auto& [length, count] : kSampled) {
    for (int n = 0; n < count; ++n) {
      batches.push_back({length, {}, std::to_string(length) + "-byte sample, seed " + std::to_string(seed)});
      batches.back().bytes.reserve(65536 * (length + 1));
      std::string piece(length, '\0');
      for (int i = 0; i < 65536; ++i) {
        for (char& b : piece) b = sampled_byte(random);
        batches.back().add(piece);
      }
    }
  }
  return batches;
}

// The length of the well-formed sequence the piece starts with, read off the
// reference's decoding of it: a U+FFFD the piece does not itself start with
// means none starts there; otherwise the first character the reference gave,
// whose bytes are its lead and the continuation bytes after it.
std::size_t reference_sequence_length(std::string_view piece, std::string_view answer) {
  if (answer.starts_with(R) && !piece.starts_with(R)) return 0;
  std::size_t length = 1;
  while (length < answer.size() && (static_cast<unsigned char>(answer[length]) & 0xC0) == 0x80) ++length;
  return length;
}

// What utf8_sequence_length gets wrong at the start of the piece, alone and
// after a byte of ASCII, given the reference's decoding of the piece.
std::string length_wrong(std::string_view piece, std::string_view answer) {
  const std::size_t expected = reference_sequence_length(piece, answer);
  const std::size_t alone = utf8_sequence_length(piece, 0);
  const std::string after_ascii = "<" + std::string(piece);
  const std::size_t offset = utf8_sequence_length(after_ascii, 1);
  if (alone == expected && offset == expected) return {};
  return "bytes " + hex(piece) + ": utf8_sequence_length says " + std::to_string(alone) + " (" +
         std::to_string(offset) + " after an ASCII byte), the reference's first character is " +
         std::to_string(expected) + " bytes";
}

// What is wrong with our decoding of one piece, given the right answer;
// empty when nothing is. i varies the ASCII neighbours it is put between.
std::string piece_wrong(std::string_view piece, const std::string& answer, std::size_t i, std::string& framed) {
  const std::string alone = decode_utf8_lossy(piece);
  const bool valid = is_valid_utf8(piece);
  if (alone != answer || valid != (answer == piece)) {
    return "bytes " + hex(piece) + ": decoded " + hex(alone) + ", the reference " + hex(answer) +
           "; is_valid_utf8 says " + (valid ? "valid" : "invalid");
  }
  if (std::string wrong = length_wrong(piece, answer); !wrong.empty()) return wrong;
  // Runs of ASCII of every length short of a word on either side, so that the
  // piece meets the word-at-a-time ASCII loop at every offset.
  const std::size_t before = (i ^ (i >> 8) ^ (i >> 16)) % 8;
  const std::size_t after = (i >> 3) % 8;
  framed.assign(before, '<');
  framed += piece;
  framed.append(after, '>');
  const std::string out = decode_utf8_lossy(framed);
  if (out.size() != before + alone.size() + after || out.compare(0, before, framed, 0, before) != 0 ||
      out.compare(before, alone.size(), alone) != 0 ||
      out.compare(before + alone.size(), after, framed, before + piece.size(), after) != 0) {
    return "between ASCII neighbours, " + hex(framed) + " decoded as " + hex(out) + ", alone " + hex(piece) + " as " +
           hex(alone);
  }
  return {};
}

// Where our decoding of a whole batch first parts from the right one.
std::string batch_wrong(const Batch& batch, const std::string& answer) {
  const std::string whole = decode_utf8_lossy(batch.bytes);
  if (whole == answer) return {};
  const auto differ = static_cast<std::size_t>(
      std::mismatch(whole.begin(), whole.end(), answer.begin(), answer.end()).first - whole.begin());
  const std::size_t from = differ < 12 ? 0 : differ - 12;
  return "the whole batch decoded as " + hex(std::string_view(whole).substr(from, 24)) + " … where the reference has " +
         hex(std::string_view(answer).substr(from, 24)) + " … (from byte " + std::to_string(from) + " of the decoding)";
}

constexpr int kShown = 10;

// Every sequence of one to three bytes against Python's decoder, alone and
// between ASCII neighbours; is_valid_utf8 must say valid exactly where
// decoding changes nothing. The neighbours are checked in batches of 65536
// pieces, each piece after a run of up to seven ASCII bytes and before one
// more, so that its bytes meet the word-at-a-time ASCII loop at every
// offset: one decoding of a batch checks them all, rather than one of each
// piece between neighbours of its own, which the sanitizer builds could not
// afford.
TEST(DecodeUtf8Lossy, AgreesWithAnotherDecoderOnEverySequenceOfUpToThreeBytes) {
  const std::vector<Batch> questions = ShortSequenceAnswers::questions();
  std::vector<std::string> inputs;
  for (const Batch& batch : questions) inputs.push_back(batch.bytes);
  const ShortSequenceAnswers answers(questions, test_support::reference_decode(inputs));
  ASSERT_TRUE(answers.complete());

  int shown = 0;
  std::string batch;
  std::string batch_answer;
  std::vector<std::size_t> piece_at;  // in the batch's answer, by piece
  for (std::size_t length = 1; length <= 3 && shown < kShown; ++length) {
    const std::uint32_t per_batch = length == 3 ? 65536 : 1u << (8 * length);
    for (std::uint32_t first = 0; first < (1u << (8 * length)) && shown < kShown; first += per_batch) {
      batch.clear();
      batch_answer.clear();
      piece_at.clear();
      for (std::uint32_t n = first; n < first + per_batch; ++n) {
        char bytes[3];
        for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>(n >> (8 * (length - 1 - k)));
        const std::string_view piece(bytes, length);
        const std::size_t before = (n ^ (n >> 8) ^ (n >> 16)) % 8;
        batch.append(before, '<');
        batch_answer.append(before, '<');
        piece_at.push_back(batch_answer.size());
        batch += piece;
        answers.append_answer(piece, batch_answer);
        const std::string_view answer = std::string_view(batch_answer).substr(piece_at.back());
        const std::string alone = decode_utf8_lossy(piece);
        const bool valid = is_valid_utf8(piece);
        if ((alone != answer || valid != (answer == piece)) && shown++ < kShown) {
          ADD_FAILURE() << "bytes " << hex(piece) << ": decoded " << hex(alone) << ", the reference " << hex(answer)
                        << "; is_valid_utf8 says " << (valid ? "valid" : "invalid");
        }
        if (const std::string wrong = length_wrong(piece, answer); !wrong.empty() && shown++ < kShown) {
          ADD_FAILURE() << wrong;
        }
        const char neighbour = static_cast<char>(n % 128);
        batch += neighbour;
        batch_answer += neighbour;
      }
      const std::string whole = decode_utf8_lossy(batch);
      if (whole != batch_answer && shown++ < kShown) {
        const auto differ = static_cast<std::size_t>(
            std::mismatch(whole.begin(), whole.end(), batch_answer.begin(), batch_answer.end()).first - whole.begin());
        const auto piece = std::upper_bound(piece_at.begin(), piece_at.end(), differ) - piece_at.begin();
        const std::uint32_t n = first + static_cast<std::uint32_t>(piece == 0 ? 0 : piece - 1);
        char bytes[3];
        for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>(n >> (8 * (length - 1 - k)));
        const std::size_t from = differ < 12 ? 0 : differ - 12;
        ADD_FAILURE() << "bytes " << hex(std::string_view(bytes, length)) << " between ASCII neighbours: decoded as "
                      << hex(std::string_view(whole).substr(from, 24)) << " … where the reference has "
                      << hex(std::string_view(batch_answer).substr(from, 24)) << " …";
      }
    }
  }
}

// Every four-byte sequence that can hold a four-byte character: a lead from
// F0 to F4 and any three continuation bytes, overlongs and values past
// U+10FFFF among them.
void add_four_byte_leads(std::vector<Batch>& batches) {
  for (unsigned lead = 0xF0; lead <= 0xF4; ++lead) {
    for (unsigned second = 0x80; second < 0xC0; second += 16) {
      batches.push_back({4, {}, "four-byte leads"});
      for (unsigned n = 0; n < 16 * 64 * 64; ++n) {
        const char piece[] = {static_cast<char>(lead), static_cast<char>(second + n / 4096),
                              static_cast<char>(0x80 + n / 64 % 64), static_cast<char>(0x80 + n % 64)};
        batches.back().add(std::string_view(piece, 4));
      }
    }
  }
}

// Every four-byte sequence over the bytes at both edges of each class a UTF-8
// decoder tells apart (ASCII; continuation bytes in the three ranges the
// second byte of E0, ED, F0 and F4 sequences is held to; leads that are never
// valid; two-, three- and four-byte leads, the four with a range of their
// own apart): a decoder sees a byte only through its class, so a boundary
// off by one shows in some sequence here.
void add_class_edges(std::vector<Batch>& batches) {
  constexpr unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                      0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  constexpr std::size_t k = std::size(kEdges);
  for (std::size_t n = 0; n < k * k * k * k; ++n) {
    if (n % 65536 == 0) batches.push_back({4, {}, "class edges"});
    const char piece[] = {static_cast<char>(kEdges[n / (k * k * k)]), static_cast<char>(kEdges[n / (k * k) % k]),
                          static_cast<char>(kEdges[n / k % k]), static_cast<char>(kEdges[n % k])};
    batches.back().add(std::string_view(piece, 4));
  }
}

// Each piece of the batches against the reference's decoding of its whole
// batch (decoding, validity and sequence length, alone and between ASCII
// neighbours), then each whole batch. A piece decoded otherwise than its
// batch's answer has it is asked about alone, for the message. context
// begins each message.
void expect_agreement(const std::vector<Batch>& batches, const std::string& context) {
  std::vector<std::string> inputs;
  for (const Batch& batch : batches) inputs.push_back(batch.bytes);
  const std::vector<std::string> answers = test_support::reference_decode(inputs);
  inputs = {};
  ASSERT_EQ(answers.size(), batches.size());

  std::vector<std::string> pieces;
  std::string framed;
  int shown = 0;
  for (std::size_t b = 0; b < batches.size() && static_cast<int>(pieces.size()) + shown < kShown; ++b) {
    const Batch& batch = batches[b];
    const std::string& answer = answers[b];
    std::size_t at = 0;
    bool pieces_right = true;
    for (std::size_t i = 0; i < batch.pieces() && pieces_right; ++i) {
      const std::string alone = decode_utf8_lossy(batch.piece(i));
      const std::size_t end = at + alone.size();
      if (answer.compare(at, alone.size(), alone) != 0 || end >= answer.size() || answer[end] != batch.after(i)) {
        pieces.emplace_back(batch.piece(i));
        pieces_right = false;
      } else if (const std::string wrong = piece_wrong(batch.piece(i), alone, i, framed); !wrong.empty()) {
        ADD_FAILURE() << context << batch.name << ": " << wrong;
        ++shown;
        pieces_right = false;
      }
      at = end + 1;
    }
    if (!pieces_right) continue;
    if (const std::string wrong = batch_wrong(batch, answer); !wrong.empty()) {
      ADD_FAILURE() << context << batch.name << ": " << wrong;
      ++shown;
    }
  }
  if (pieces.empty()) return;
  const std::vector<std::string> alone = test_support::reference_decode(pieces);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string wrong = piece_wrong(pieces[i], alone.at(i), 0, framed);
    ADD_FAILURE() << context
                  << (wrong.empty() ? "bytes " + hex(pieces[i]) + " decoded alone as the reference does, but not "
                                                                    "as it does among the others of its batch"
                                    : wrong);
  }
}

// The four-byte sequences above against Python's decoder.
TEST(DecodeUtf8Lossy, AgreesWithAnotherDecoderOnEveryFourByteSequenceOfEachClassEdge) {
  std::vector<Batch> batches;
  add_four_byte_leads(batches);
  add_class_edges(batches);
  expect_agreement(batches, "");
}

// A seeded sample of four to eight bytes (FDI_TEXT_SEED gives another), as
// above, the bytes drawn mostly from those that make or break a sequence.
TEST(DecodeUtf8Lossy, AgreesWithAnotherDecoderOnASampleOfLongerSequences) {
  const std::uint64_t seed = sample_seed();
  RecordProperty("seed", std::to_string(seed));
  expect_agreement(sampled_batches(seed), "seed " + std::to_string(seed) + ": ");
}

TEST(ForEachCodePoint, YieldsScalarValues) {
  std::u32string seen;
  for_each_code_point("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", [&](char32_t c) { seen += c; });
  EXPECT_EQ(seen, U"a\u00e9\u65e5\U0001F600");
}

}  // namespace
}  // namespace fdi
