#include "support/spool/body_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "support/text/text_search.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

constexpr std::string_view kMarkers[] = {R"(type="file_drop")", R"(kind="commune")"};

// The answers for a body held whole: the suite's UTF-8 check (itself checked
// against Python's decoder) and a plain search.
struct Answer {
  bool valid;
  bool holds_every_marker;
  bool operator==(const Answer&) const = default;
};

Answer whole_answer(std::string_view body, std::span<const std::string_view> markers) {
  bool every = true;
  for (const std::string_view marker : markers) every = every && contains(body, marker);
  return {is_valid_utf8(body), every};
}

Answer scanned(std::span<const std::string_view> pieces, std::span<const std::string_view> markers) {
  BodyScan scan(markers);
  for (const std::string_view piece : pieces) scan.add(piece);
  return {scan.valid_utf8(), scan.holds_every_marker()};
}

// Bodies where a seam can fall inside a sequence or a marker, good and bad.
const std::string kBodies[] = {
    "",
    R"(type="file_drop" kind="commune")",
    R"(kind="commune"type="file_drop")",
    R"(type="file_drop" kind="commun")",
    "\xC3\xA9 type=\"file_drop\" \xE2\x82\xAC kind=\"commune\" \xF0\x9F\x98\x80",
    "\xF0\x9F\x98\x80\xF0\x9F\x98",            // cut at the end
    "\xE2\x82\xAC\x82\xAC",                    // a stray continuation
    "a\xC0\xAF" R"(type="file_drop" kind="commune")",  // overlong
    "\xED\xA0\x80 kind=\"commune\"",            // a surrogate
    "\xF4\x90\x80\x80",                         // past U+10FFFF
    "\xFF type=\"file_drop\" kind=\"commune\"",
    std::string("type=\"file_drop\"\0kind=\"commune\"", 32),
    R"(type="file_dtype="file_drop" kind="comkind="commune")",
};

// Every way to cut each body in two and in three gives the whole body's
// answers.
TEST(BodyScan, AgreesWithTheWholeBodyWhereverItIsCut) {
  for (const std::string& body : kBodies) {
    const Answer expected = whole_answer(body, kMarkers);
    for (std::size_t first = 0; first <= body.size(); ++first) {
      for (std::size_t second = first; second <= body.size(); ++second) {
        const std::string_view text(body);
        const std::string_view pieces[] = {text.substr(0, first), text.substr(first, second - first),
                                           text.substr(second)};
        ASSERT_EQ(scanned(pieces, kMarkers), expected) << testing::PrintToString(body) << " cut at " << first << ", "
                                                       << second;
      }
    }
  }
}

// Random bodies of marker fragments and sequences, cut into random pieces
// down to single bytes.
TEST(BodyScan, AgreesWithTheWholeBodyOnRandomBodiesAndCuts) {
  const std::string_view parts[] = {R"(type="file_drop")", R"(kind="commune")", R"(type=")", R"(file_drop")", R"(kind=")", R"(commune")", " ", "\xC3", "\xA9",
                                    "\xE2\x82", "\xAC", "\xF0\x9F\x98\x80", "\xFF", "k", "e\""};
  std::mt19937 random(20261216);
  int holding = 0, valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) body += parts[random() % std::size(parts)];
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t length = std::min<std::size_t>(1 + random() % 8, body.size() - at);
      pieces.push_back(std::string_view(body).substr(at, length));
      at += length;
    }
    const Answer expected = whole_answer(body, kMarkers);
    holding += expected.holds_every_marker;
    valid += expected.valid;
    ASSERT_EQ(scanned(pieces, kMarkers), expected) << testing::PrintToString(body);
  }
  // The sample holds both answers of each question.
  EXPECT_GT(holding, 100);
  EXPECT_GT(valid, 1000);
  EXPECT_LT(valid, 19000);
}

TEST(BodyScan, NoMarkersAreHeldByEveryBody) {
  BodyScan scan({});
  scan.add("anything");
  EXPECT_TRUE(scan.holds_every_marker());
}

}  // namespace
}  // namespace fdi
