/*
 * Pins the exact text of agent ids and of the paths built around them: fixed inputs are compared
 * whole, while an id made from the live pid and clock is taken apart and checked.
 */
#include "support/home/naming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>

namespace fdi {
namespace {

TEST(AgentIdText, JoinsPrefixPidAndFullNanosecondCount) {
  EXPECT_EQ(agent_id_text("scan1", 4242, 1'700'000'000'123'456'789), "scan1-4242-1700000000123456789");
  EXPECT_EQ(agent_id_text("psdl", 1, 0), "psdl-1-0");
  // The cast must come before the shift, as shifting a plain int by 100 is undefined. Cut to 64
  // bits, 2^100 would print as 0.
  const Nanoseconds128 beyond_64_bits = static_cast<Nanoseconds128>(1) << 100;
  EXPECT_EQ(agent_id_text("x", 7, beyond_64_bits), "x-7-1267650600228229401496703205376");
  EXPECT_EQ(agent_id_text("x", 7, ~Nanoseconds128{0}), "x-7-340282366920938463463374607431768211455");
}

TEST(UniqueAgentId, UsesThisProcessAndTheSystemClock) {
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  const std::string id = unique_agent_id("sgnf");
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  std::smatch parts;
  // A failed match must end the test here: stoll below throws on an empty group.
  ASSERT_TRUE(std::regex_match(id, parts, std::regex("sgnf-([0-9]+)-([0-9]+)"))) << id;
  EXPECT_EQ(parts[1].str(), std::to_string(::getpid()));
  const long long ns = std::stoll(parts[2].str());
  // Readings taken on either side bound the id's time; equal ones pass, since the clock may not
  // have advanced between them.
  EXPECT_GE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
  EXPECT_LE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
}

TEST(Paths, FollowTheNamingRules) {
  EXPECT_EQ(drop_file_path("/h/work", "a-1-2", DropKind::signoff), "/h/work/.claude/a-1-2-signoff.md");
  EXPECT_EQ(drop_file_path("/h/work", "a-1-2", DropKind::commune), "/h/work/.claude/a-1-2-commune.md");
  EXPECT_EQ(work_dir("/h"), "/h/work");
  EXPECT_EQ(vok_home("/h"), "/h/.vok");
  EXPECT_EQ(psyche_name("scan1-1-2"), "scan1-1-2-psyche");
  EXPECT_EQ(psyche_context_path("/h", "psdl-1-2"), "/h/.vok/psyches/tracked/psdl-1-2.md");
}

}  // namespace
}  // namespace fdi
