/*
 * Checks how a suite's XML report is turned into a passed, skipped or failed verdict for the one
 * case a filter names. Two small builders nest testcase elements inside a report skeleton, and a
 * table pairs each resulting text with the state it must yield. One parameterized test feeds those
 * texts to verdict_of_text directly, with no file involved. A separate test goes through
 * report_verdict with paths, for input that fails before any case can be found.
 */
#include "support/entry/report_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace fdi::entry {
namespace {

// Suite and case joined by a dot; the part after the dot must stay equal to kOurs, or the rows
// expecting passed or skipped would fail.
const std::string kFilter = "file_drop_integration.scan_emits_file_drop_event";

// Values go in unescaped, so a caller passing markup characters in an attribute or in inside must
// write them as XML already.
std::string testcase(const std::string& name, const std::string& status, const std::string& result,
                     const std::string& inside = "", const std::string& classname = "file_drop_integration") {
  // With nothing inside, the element closes itself; otherwise inside must end in a newline to keep
  // the closing tag on its own line. Both shapes occur in the table.
  return "    <testcase name=\"" + name + "\" file=\"x.cpp\" line=\"3\" status=\"" + status + "\" result=\"" + result +
         "\" time=\"0.1\" timestamp=\"2026-12-18T00:00:00.000\" classname=\"" + classname + "\"" +
         (inside.empty() ? " />\n" : ">\n" + inside + "    </testcase>\n");
}

// The tests="1" counts are fixed whatever cases holds, so NoCase and TwoCases can fail only if the
// elements themselves are counted.
std::string report(const std::string& cases) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"1\" name=\"AllTests\">\n"
         "  <testsuite name=\"file_drop_integration\" tests=\"1\">\n" +
         cases + "  </testsuite>\n</testsuites>\n";
}

struct Row {
  const char* name;
  std::string xml;
  State state;

  // Makes a failing row print as its name instead of its whole XML.
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

class ReportVerdict : public ::testing::TestWithParam<Row> {};

// A suite that exited 0 passed its one case, or skipped it, only when its
// report shows exactly that case run; anything else fails the entry.
TEST_P(ReportVerdict, IsTheOneCasesOwn) {
  const Verdict verdict = verdict_of_text(GetParam().xml, kFilter);
  EXPECT_EQ(verdict.state, GetParam().state) << verdict.problem;
  // A problem text must accompany failed and no other state.
  EXPECT_EQ(verdict.problem.empty(), GetParam().state != State::failed) << verdict.problem;
}

const std::string kSkip = "      <skipped message=\"why\"><![CDATA[why]]></skipped>\n";
const std::string kOther = "psyche_download_appends_pending_commune";
const std::string kOurs = "scan_emits_file_drop_event";

// CutShort keeps 150 bytes: 131 of header lines, then 19 of the testcase line, which ends right
// after name= inside the open tag.
INSTANTIATE_TEST_SUITE_P(
    , ReportVerdict,
    ::testing::Values(
        Row{"Passed", report(testcase(kOurs, "run", "completed")), State::passed},
        Row{"Skipped", report(testcase(kOurs, "run", "skipped", kSkip)), State::skipped},
        Row{"WithProperties",
            report(testcase(kOurs, "run", "completed",
                            "      <properties>\n        <property name=\"cli_arguments\" value=\"[&quot;&lt;testcase "
                            "result=&apos;skipped&apos;&quot;]\"/>\n      </properties>\n")),
            State::passed},
        Row{"NoCase", report(""), State::failed},
        Row{"NotRun", report(testcase(kOurs, "notrun", "suppressed")), State::failed},
        Row{"AnotherCase", report(testcase(kOther, "run", "completed")), State::failed},
        Row{"ANameThatOnlyStartsAsOurs", report(testcase(kOurs + "_too", "run", "completed")), State::failed},
        Row{"AnotherSuite", report(testcase(kOurs, "run", "completed", "", "other_suite")), State::failed},
        Row{"TwoCases", report(testcase(kOurs, "run", "completed") + testcase(kOther, "run", "skipped", kSkip)),
            State::failed},
        Row{"RunTwice", report(testcase(kOurs, "run", "completed") + testcase(kOurs, "run", "completed")),
            State::failed},
        Row{"AFailure",
            report(testcase(kOurs, "run", "completed",
                            "      <failure message=\"got\" type=\"\"><![CDATA[got]]></failure>\n")),
            State::failed},
        // Text that looks like a tag is not one: inside CDATA, a comment or
        // a quoted value.
        Row{"ASkipInsideCdata",
            report(testcase(kOurs, "run", "completed",
                            "      <system-out><![CDATA[<testcase result=\"skipped\"><failure>]]></system-out>\n")),
            State::passed},
        Row{"ACaseInsideAComment", report("<!-- <testcase name=\"x\"> -->\n" + testcase(kOurs, "run", "skipped", kSkip)),
            State::skipped},
        Row{"CutShort", report(testcase(kOurs, "run", "completed")).substr(0, 150), State::failed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportVerdictFile, AMissingReportOrOneThatIsNoFileFails) {
  EXPECT_EQ(report_verdict("/nonexistent/report.xml", kFilter).state, State::failed);
  // Unlike the missing path, this one opens, but reads as empty.
  EXPECT_EQ(report_verdict("/dev/null", kFilter).state, State::failed);
  // A directory exists too, but has no bytes to read as a report.
  EXPECT_EQ(report_verdict("/", kFilter).state, State::failed);
}

}  // namespace
}  // namespace fdi::entry
