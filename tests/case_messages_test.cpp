// Each live case, run against a fake CLI bent in one way, must fail with its
// exact message (or pass when nothing the case checks is bent), and leave no
// home behind. Also: what every run of the CLI is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/home/file_system.h"
#include "support/spool/spool_bodies.h"
#include "tests/process_table.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

struct MessageCase {
  const char* name;  // of the test
  const char* case_name;
  const char* fake_mode;
  // The whole failure text with {H} for the home and {A} for the agent id; null
  // when the case must pass.
  const char* expected_failure;

  friend void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }
};

std::string test_name(const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; }

class CaseMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CaseMessages, ReportsExactlyWhatTheCliGotWrong) {
  const MessageCase& param = GetParam();
  SuiteOptions options;
  options.fake_mode = param.fake_mode;
  const SuiteRun run = run_suite(FDI_FAKE_SUITE,
                                 {"--gtest_filter=file_drop_integration." + std::string(param.case_name),
                                  "--gtest_output=json:report"},
                                 options);
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  // Whatever the CLI left behind, nothing after its run waits on it: the case
  // ends within the run's limit and a margin a loaded machine cannot use up,
  // well short of the 60 s a bent fake sleeps or the 120 s its helpers do.
  const std::map<std::string, ReportedTest> reported = parse_report(run.report);
  const auto tested = reported.find(param.case_name);
  ASSERT_NE(tested, reported.end()) << run.report;
  const std::chrono::milliseconds limit(std::stoll(tested->second.properties.at("time_limit_ms")));
  EXPECT_LT(run.outcome.duration, limit + std::chrono::seconds(30)) << "the case waited on what the CLI left";
  const TraceRecord& cli = run.cli_runs.front();
  const std::optional<std::string> failure = failure_text_of(run.output, param.case_name);
  if (param.expected_failure == nullptr) {
    EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
    EXPECT_FALSE(failure) << *failure;
  } else {
    EXPECT_EQ(run.outcome.exit_code, 1) << run.output;
    ASSERT_TRUE(failure) << run.output;
    EXPECT_EQ(*failure, expand(param.expected_failure, cli));
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << "left behind: " << run.left_in_tmpdir.front();
  EXPECT_FALSE(path_exists(cli.at("HOME")));
}

// Every check of every live case has a row below whose fake CLI breaks that
// check and nothing else the case looks at, so that a check that stops
// working, or turns into another, shows as that row's message going missing
// or changing. The checks are listed with each case's table, in the order
// the case makes them, each with the rows that break it alone; one whose
// failure is not the CLI's output (its start) is proved in MissingCli below.

// psyche_download_appends_pending_commune:
//   1. the CLI starts ........................ MissingCli/PsycheDownload
//   2. exit code 0 ........................... ExitCode, KilledBySignal
//   3. the header on stdout .................. ShortHeader (its message: InvalidUtf8OnStdout, NulOnStdout),
//                                              and the near miss HeaderWithoutItsSpace
//   4. the body on stdout .................... NoBodyOnStdout, and the near miss BodyOneByteShort
//   5. the drop deleted ...................... DropKept, and the near miss PassesWithAFileOneNameOffLeft
//   6. the context file there ................ NoContextFile, NoContextFileWithVokEntries, and the near
//                                              miss ContextOneNameOff
//   7. the context file readable ............. ContextIsAFifo, ContextLinksToDevZero, ContextOfTenGibibytes
//   8. the header in the context ............. ContextWithoutHeader
//   9. the body in the context ............... ContextWithoutBody, and the near miss ContextBodyOneByteShort
#define PSDL "psyche_download_appends_pending_commune"
#define PSDL_STDOUT "## Pending Commune (written 2026-01-01T00:00:00Z)\ndelta content for SC6\n"

INSTANTIATE_TEST_SUITE_P(
    PsycheDownloadPendingCommune, CaseMessages,
    ::testing::Values(
        MessageCase{"Passes", PSDL, "", nullptr},
        MessageCase{"ExitCode", PSDL, "exit=1,complain",
                    "psyche-download MUST exit 0 (Pending append makes payload Some); got code=Some(1) stdout=" PSDL_STDOUT
                    " stderr=something went wrong\n\n  observed: Some(1)\n  expected: Some(0)"},
        MessageCase{"KilledBySignal", PSDL, "kill",
                    "psyche-download MUST exit 0 (Pending append makes payload Some); got code=None stdout=" PSDL_STDOUT
                    " stderr=\n  observed: None\n  expected: Some(0)"},
        MessageCase{"ShortHeader", PSDL, "header=short",
                    "expected mtime-shaped Pending Commune header on stdout; got: ## Pending Commune\ndelta content for "
                    "SC6\n"},
        MessageCase{"InvalidUtf8OnStdout", PSDL, "header=short,stdout_bytes=e282",
                    "expected mtime-shaped Pending Commune header on stdout; got: ## Pending Commune\ndelta content for "
                    "SC6\n\xEF\xBF\xBD"},
        MessageCase{"NulOnStdout", PSDL, "header=short,stdout_bytes=00",
                    // No report can carry a NUL: it reaches them as \u{0}.
                    "expected mtime-shaped Pending Commune header on stdout; got: ## Pending Commune\ndelta content for "
                    "SC6\n\\u{0}"},
        MessageCase{"NoBodyOnStdout", PSDL, "body=omit",
                    "expected commune body on stdout; got: ## Pending Commune (written 2026-01-01T00:00:00Z)\n"},
        MessageCase{"HeaderWithoutItsSpace", PSDL, "header=nospace",
                    "expected mtime-shaped Pending Commune header on stdout; got: ## Pending Commune "
                    "(written2026-01-01T00:00:00Z)\ndelta content for SC6\n"},
        MessageCase{"BodyOneByteShort", PSDL, "body=short",
                    "expected commune body on stdout; got: ## Pending Commune (written 2026-01-01T00:00:00Z)\ndelta "
                    "content for SC\n"},
        MessageCase{"ContextBodyOneByteShort", PSDL, "context=short_body",
                    "on-disk context missing body; got: \"## Pending Commune (written 2026-01-01T00:00:00Z)\\ndelta "
                    "content for SC\\n\""},
        MessageCase{"DropKept", PSDL, "keep=commune",
                    "drop file must be deleted post-consume; still at {H}/work/.claude/{A}-commune.md"},
        MessageCase{"PassesWithAFileOneNameOffLeft", PSDL, "neighbour", nullptr},
        MessageCase{"ContextOneNameOff", PSDL, "context=misnamed",
                    "on-disk context file must be created at {H}/.vok/psyches/tracked/{A}.md; VOK_HOME contents under "
                    "{H}/.vok = [\"{H}/.vok/psyches\"]"},
        MessageCase{"NoContextFile", PSDL, "context=none",
                    "on-disk context file must be created at {H}/.vok/psyches/tracked/{A}.md; VOK_HOME contents under "
                    "{H}/.vok = []"},
        MessageCase{"NoContextFileWithVokEntries", PSDL, "context=none,vok_entry",
                    "on-disk context file must be created at {H}/.vok/psyches/tracked/{A}.md; VOK_HOME contents under "
                    "{H}/.vok = [\"{H}/.vok/psyches\"]"},
        MessageCase{"ContextWithoutHeader", PSDL, "context=body",
                    "on-disk context missing header; got: \"delta content for SC6\\n\""},
        MessageCase{"ContextWithoutBody", PSDL, "context=headers",
                    "on-disk context missing body; got: \"## Pending Commune (written 2026-01-01T00:00:00Z)\\n\""},
        MessageCase{"ContextIsAFifo", PSDL, "context=fifo",
                    "cannot read {H}/.vok/psyches/tracked/{A}.md: not a regular file (a FIFO)"},
        MessageCase{"ContextLinksToDevZero", PSDL, "context=dev_zero",
                    "cannot read {H}/.vok/psyches/tracked/{A}.md: not a regular file (a character device)"},
        MessageCase{"ContextOfTenGibibytes", PSDL, "context=hole",
                    "cannot read {H}/.vok/psyches/tracked/{A}.md: larger than 64 MiB (10737418240 bytes)"}),
    test_name);

// psyche_download_appends_both_pending_when_both_exist (a missing header also
// leaves the order of the two unknown, and the order check fires on it if the
// check for the header itself is gone):
//   1. the CLI starts ........................ MissingCli/PsycheDownloadBoth
//   2. exit code 0 ........................... ExitCode
//   3. the commune header on stdout .......... CommuneHeaderShort, and the near miss CommuneHeaderWithoutItsSpace
//   4. the signoff header on stdout .......... SignoffHeaderShort, and the near miss SignoffHeaderWithoutItsSpace
//   5. commune before signoff on stdout ...... SignoffPrintedFirst
//   6. the commune body on stdout ............ NoCommuneBodyOnStdout, and the near miss CommuneBodyOneByteShort
//   7. the signoff body on stdout ............ NoSignoffBodyOnStdout, and the near miss SignoffBodyOneByteShort
//   8. the commune drop deleted .............. CommuneKept, and the near miss PassesWithFilesOneNameOffLeft
//   9. the signoff drop deleted .............. SignoffKept
//  10. the context file there ................ NoContextFile, and the near miss ContextOneNameOff
//  11. the context file readable ............. ContextIsAFifo
//  12. the commune header in the context ..... ContextWithoutCommuneHeader
//  13. the signoff header in the context ..... ContextWithoutSignoffHeader
//  14. commune before signoff in the context . ContextSignoffFirst
//  15. the commune body in the context ....... ContextWithoutCommuneBody, and the near miss
//                                              ContextCommuneBodyOneByteShort
//  16. the signoff body in the context ....... ContextWithoutSignoffBody, and the near miss
//                                              ContextSignoffBodyOneByteShort
// (ShortHeader, NoBodiesOnStdout, ContextWithoutHeaders and
// ContextWithoutBodies bend both parts at once.)
#define PSDL2 "psyche_download_appends_both_pending_when_both_exist"
#define PSDL2_STDOUT                                                                                        \
  "## Pending Commune (written 2026-01-01T00:00:00Z)\ncommune body one\n## Pending Signoff (written 2026-01-01T00:00:00Z)\n" \
  "signoff body two\n"

INSTANTIATE_TEST_SUITE_P(
    PsycheDownloadBothPending, CaseMessages,
    ::testing::Values(
        MessageCase{"Passes", PSDL2, "", nullptr},
        MessageCase{"ExitCode", PSDL2, "exit=1",
                    "psyche-download exit 0; stdout=" PSDL2_STDOUT "\n  observed: Some(1)\n  expected: Some(0)"},
        MessageCase{"ShortHeader", PSDL2, "header=short", "missing Pending Commune mtime header"},
        MessageCase{"SignoffPrintedFirst", PSDL2, "order=reversed",
                    "commune must precede signoff in append order (D11); commune@67 signoff@0 stdout=## Pending Signoff "
                    "(written 2026-01-01T00:00:00Z)\nsignoff body two\n## Pending Commune (written "
                    "2026-01-01T00:00:00Z)\ncommune body one\n"},
        MessageCase{"NoBodiesOnStdout", PSDL2, "body=omit", "assertion failed: stdout.contains(\"commune body one\")"},
        MessageCase{"CommuneKept", PSDL2, "keep=commune",
                    "commune drop must be deleted: {H}/work/.claude/{A}-commune.md"},
        MessageCase{"SignoffKept", PSDL2, "keep=signoff",
                    "signoff drop must be deleted: {H}/work/.claude/{A}-signoff.md"},
        MessageCase{"NoContextFile", PSDL2, "context=none",
                    "on-disk context file must be created: {H}/.vok/psyches/tracked/{A}.md"},
        MessageCase{"ContextOneNameOff", PSDL2, "context=misnamed",
                    "on-disk context file must be created: {H}/.vok/psyches/tracked/{A}.md"},
        MessageCase{"PassesWithFilesOneNameOffLeft", PSDL2, "neighbour", nullptr},
        MessageCase{"ContextWithoutHeaders", PSDL2, "context=body", "on-disk context missing commune header"},
        MessageCase{"ContextSignoffFirst", PSDL2, "context=reversed",
                    "on-disk commune must precede signoff: \"## Pending Signoff (written 2026-01-01T00:00:00Z)\\nsignoff "
                    "body two\\n## Pending Commune (written 2026-01-01T00:00:00Z)\\ncommune body one\\n\""},
        MessageCase{"ContextWithoutBodies", PSDL2, "context=headers",
                    "assertion failed: ctx_body.contains(\"commune body one\")"},
        // One part bent: the other part's checks pass, this one's must still
        // fire.
        MessageCase{"CommuneHeaderShort", PSDL2, "header=short,part=commune", "missing Pending Commune mtime header"},
        MessageCase{"NoCommuneBodyOnStdout", PSDL2, "body=omit,part=commune",
                    "assertion failed: stdout.contains(\"commune body one\")"},
        MessageCase{"ContextWithoutCommuneHeader", PSDL2, "context=body,part=commune",
                    "on-disk context missing commune header"},
        MessageCase{"ContextWithoutCommuneBody", PSDL2, "context=headers,part=commune",
                    "assertion failed: ctx_body.contains(\"commune body one\")"},
        MessageCase{"SignoffHeaderShort", PSDL2, "header=short,part=signoff", "missing Pending Signoff mtime header"},
        MessageCase{"NoSignoffBodyOnStdout", PSDL2, "body=omit,part=signoff",
                    "assertion failed: stdout.contains(\"signoff body two\")"},
        MessageCase{"ContextWithoutSignoffHeader", PSDL2, "context=body,part=signoff",
                    "on-disk context missing signoff header"},
        MessageCase{"ContextWithoutSignoffBody", PSDL2, "context=headers,part=signoff",
                    "assertion failed: ctx_body.contains(\"signoff body two\")"},
        // Near misses, one part at a time.
        MessageCase{"CommuneHeaderWithoutItsSpace", PSDL2, "header=nospace,part=commune",
                    "missing Pending Commune mtime header"},
        MessageCase{"SignoffHeaderWithoutItsSpace", PSDL2, "header=nospace,part=signoff",
                    "missing Pending Signoff mtime header"},
        MessageCase{"CommuneBodyOneByteShort", PSDL2, "body=short,part=commune",
                    "assertion failed: stdout.contains(\"commune body one\")"},
        MessageCase{"SignoffBodyOneByteShort", PSDL2, "body=short,part=signoff",
                    "assertion failed: stdout.contains(\"signoff body two\")"},
        MessageCase{"ContextCommuneBodyOneByteShort", PSDL2, "context=short_body,part=commune",
                    "assertion failed: ctx_body.contains(\"commune body one\")"},
        MessageCase{"ContextSignoffBodyOneByteShort", PSDL2, "context=short_body,part=signoff",
                    "assertion failed: ctx_body.contains(\"signoff body two\")"},
        MessageCase{"ContextIsAFifo", PSDL2, "context=fifo",
                    "cannot read {H}/.vok/psyches/tracked/{A}.md: not a regular file (a FIFO)"}),
    test_name);

// scan_emits_file_drop_event:
//   1. the CLI starts ........................ MissingCli/Scan
//   2. exit code 0 ........................... ExitCode, StillRunningAtTheLimit
//   3. an undelivered body holding both markers, type="file_drop" and
//      kind="commune" ........................ NoSpool, EventWithoutType, EventWithoutKind, EventOfTheOtherKind,
//                                              EventSplitOverTwoRows, EventAlreadyDelivered, and the near
//                                              misses KindOneLetterLonger, TypeOneLetterLonger,
//                                              KindOneLetterShorter, TypeOneLetterShorter
#define SCAN "scan_emits_file_drop_event"
#define SCAN_EVENT "<e type=\\\"file_drop\\\" kind=\\\"commune\\\">phase 30 scan-emit test body</e>"

INSTANTIATE_TEST_SUITE_P(
    ScanEmitsFileDropEvent, CaseMessages,
    ::testing::Values(
        MessageCase{"Passes", SCAN, "", nullptr},
        MessageCase{"PassesAmongOtherRows", SCAN, "spool=extra_rows", nullptr},
        MessageCase{"ExitCode", SCAN, "exit=1,complain",
                    "listener should exit 0 (PULSE_TRIGGER or signoff); got code=Some(1) stderr=something went wrong\n\n"
                    "  observed: Some(1)\n  expected: Some(0)"},
        MessageCase{"StillRunningAtTheLimit", SCAN, "hang",
                    "listener should exit 0 (PULSE_TRIGGER or signoff); got code=None stderr=\n  observed: None\n"
                    "  expected: Some(0)"},
        MessageCase{"NoSpool", SCAN, "spool=none",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 0 bodies: []"},
        MessageCase{"EventWithoutType", SCAN, "spool=no_type",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: [\"<e "
                    "kind=\\\"commune\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"EventWithoutKind", SCAN, "spool=no_kind",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: [\"<e "
                    "type=\\\"file_drop\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"EventOfTheOtherKind", SCAN, "spool=wrong_kind",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: [\"<e "
                    "type=\\\"file_drop\\\" kind=\\\"signoff\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"EventSplitOverTwoRows", SCAN, "spool=split",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 2 bodies: [\"<e "
                    "type=\\\"file_drop\\\">\", \"<e kind=\\\"commune\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"EventAlreadyDelivered", SCAN, "spool=delivered",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 0 bodies: []"},
        MessageCase{"KindOneLetterLonger", SCAN, "spool=kind_plus",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: [\"<e "
                    "type=\\\"file_drop\\\" kind=\\\"communes\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"TypeOneLetterLonger", SCAN, "spool=type_plus",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: [\"<e "
                    "type=\\\"file_drops\\\" kind=\\\"commune\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"KindOneLetterShorter", SCAN, "spool=kind_minus",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: [\"<e "
                    "type=\\\"file_drop\\\" kind=\\\"commun\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"TypeOneLetterShorter", SCAN, "spool=type_minus",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: [\"<e "
                    "type=\\\"file_dro\\\" kind=\\\"commune\\\">phase 30 scan-emit test body</e>\"]"},
        MessageCase{"BodiesListedInIdOrder", SCAN, "spool=extra_rows,spool=no_type",
                    "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 3 bodies: [\"early\", \"late "
                    "\\\"row\\\"\\n\", \"<e kind=\\\"commune\\\">phase 30 scan-emit test body</e>\"]"}),
    test_name);

// signoff_listener_exits_zero:
//   1. the CLI starts ........................ MissingCli/Signoff
//   2. exit code 0 ........................... ExitCode
//   3. "signoff dropped" on stderr ........... NoConfirmation, and the near misses ConfirmationOnStdout,
//                                              ConfirmationOneLetterShort
//   4. an undelivered body holding both markers, type="file_drop" and
//      kind="signoff" ........................ NoSpool, EventWithoutType, EventWithoutKind, CommuneEventOnly,
//                                              EventSplitOverTwoRows, EventAlreadyDelivered, and the near
//                                              misses KindOneLetterLonger, TypeOneLetterLonger,
//                                              KindOneLetterShorter, TypeOneLetterShorter
#define SGNF "signoff_listener_exits_zero"

INSTANTIATE_TEST_SUITE_P(
    SignoffListenerExitsZero, CaseMessages,
    ::testing::Values(
        MessageCase{"Passes", SGNF, "", nullptr},
        MessageCase{"ExitCode", SGNF, "exit=2",
                    "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=Some(2) stderr=signoff dropped\n\n"
                    "  observed: Some(2)\n  expected: Some(0)"},
        MessageCase{"NoConfirmation", SGNF, "confirm=none", "expected 'signoff dropped' confirmation on stderr; got: "},
        MessageCase{"ConfirmationOnStdout", SGNF, "confirm=stdout",
                    "expected 'signoff dropped' confirmation on stderr; got: "},
        MessageCase{"ConfirmationOneLetterShort", SGNF, "confirm=short",
                    "expected 'signoff dropped' confirmation on stderr; got: signoff droppe\n"},
        MessageCase{"CommuneEventOnly", SGNF, "spool=wrong_kind",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e type=\\\"file_drop\\\" "
                    "kind=\\\"commune\\\">phase 30 e2e signoff body</e>\"]"},
        MessageCase{"NoSpool", SGNF, "spool=none", "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[]"},
        MessageCase{"EventWithoutType", SGNF, "spool=no_type",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
                    "kind=\\\"signoff\\\">phase 30 e2e signoff body</e>\"]"},
        MessageCase{"EventWithoutKind", SGNF, "spool=no_kind",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
                    "type=\\\"file_drop\\\">phase 30 e2e signoff body</e>\"]"},
        MessageCase{"EventSplitOverTwoRows", SGNF, "spool=split",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
                    "type=\\\"file_drop\\\">\", \"<e kind=\\\"signoff\\\">phase 30 e2e signoff body</e>\"]"},
        MessageCase{"EventAlreadyDelivered", SGNF, "spool=delivered",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[]"},
        MessageCase{"KindOneLetterLonger", SGNF, "spool=kind_plus",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
                    "type=\\\"file_drop\\\" kind=\\\"signoffs\\\">phase 30 e2e signoff body</e>\"]"},
        MessageCase{"TypeOneLetterLonger", SGNF, "spool=type_plus",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
                    "type=\\\"file_drops\\\" kind=\\\"signoff\\\">phase 30 e2e signoff body</e>\"]"},
        MessageCase{"KindOneLetterShorter", SGNF, "spool=kind_minus",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
                    "type=\\\"file_drop\\\" kind=\\\"signof\\\">phase 30 e2e signoff body</e>\"]"},
        MessageCase{"TypeOneLetterShorter", SGNF, "spool=type_minus",
                    "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
                    "type=\\\"file_dro\\\" kind=\\\"signoff\\\">phase 30 e2e signoff body</e>\"]"}),
    test_name);

// A listener that runs away floods its spool: the message shows the bodies
// that fit in the bound, in id order, counts every one, and says how many it
// left out. The flood's bodies are 1 KiB each.
struct FloodCase {
  const char* name;
  const char* case_name;
  const char* fake_mode;
  const char* message_start;  // {A} for the agent id
  int bodies;                 // that the message counts
};

class FloodedSpool : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodedSpool, ShowsTheBodiesThatFitAndCountsTheRest) {
  const FloodCase& param = GetParam();
  const SuiteRun run = run_suite_case(FDI_FAKE_SUITE, param.case_name, param.fake_mode);
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  const std::optional<std::string> failure = failure_text_of(run.output, param.case_name);
  ASSERT_TRUE(failure) << run.output.substr(0, 4096);
  std::string expected = expand(param.message_start, run.cli_runs.front()) + "[";
  constexpr int kKept = static_cast<int>(kKeptBodyBytes / (1024 + kKeptBodyOverhead));
  for (int i = 1; i <= kKept; ++i) {
    char number[12];
    std::snprintf(number, sizeof number, "%06d", i);
    expected += (i > 1 ? ", \"flood " : "\"flood ") + std::string(number) + " " + std::string(1011, '0') + "\"";
  }
  expected += "][\u2026 " + std::to_string(param.bodies - kKept) + " more bodies not kept]";
  EXPECT_EQ(failure->size(), expected.size());
  EXPECT_TRUE(*failure == expected) << "first difference at byte "
                                    << std::mismatch(failure->begin(), failure->end(), expected.begin(), expected.end())
                                               .first -
                                           failure->begin();
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

INSTANTIATE_TEST_SUITE_P(
    ListenerCases, FloodedSpool,
    ::testing::Values(FloodCase{"Scan", SCAN, "flood=1500,spool=no_type",
                                "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1501 bodies: ", 1501},
                      FloodCase{"Signoff", SGNF, "flood=1030,spool=wrong_kind",
                                "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=", 1031}),
    [](const auto& info) { return std::string(info.param.name); });

// stale_signoff_md_does_not_kill_fresh_live_start (its exit code is not
// judged: PassesWhateverTheExitCode, PassesWhenKilledAtTheLimit):
//   1. the CLI starts ........................ MissingCli/LiveStart
//   2. the drop deleted ...................... DropKept, and the near miss PassesWithAFileOneNameOffLeft
//   3. the opening marker naming the agent ... MarkerWithAnotherId, MarkerWithoutQuote, and the near misses
//                                              MarkerWithIdOneLetterShort, MarkerWithTagOneLetterShort
//   4. the drop's body on stdout ............. SentinelCutShort, and the near miss SentinelOneByteShort
//   5. the closing marker .................... NoClosingMarker, HeldOutputJudgedOnWhatWasRead, and the near
//                                              miss ClosingMarkerWithoutItsBracket
//   6. no "signoff dropped" on stderr ........ ListenerTeardown, and the near misses that pass,
//                                              PassesWithTheTeardownTextOnStdout,
//                                              PassesWithTheTeardownTextOneLetterShort
#define STALE "stale_signoff_md_does_not_kill_fresh_live_start"
#define STALE_BLOCK "<zib_pending_signoff id=\"{A}\">\ngen42-stale-signoff-body-marker-XYZ\n</zib_pending_signoff>\n"

INSTANTIATE_TEST_SUITE_P(
    StaleSignoffDrained, CaseMessages,
    ::testing::Values(
        MessageCase{"Passes", STALE, "", nullptr},
        MessageCase{"PassesWhateverTheExitCode", STALE, "exit=1", nullptr},
        MessageCase{"PassesWhenKilledAtTheLimit", STALE, "linger", nullptr},
        MessageCase{"DropKept", STALE, "keep=signoff",
                    "stale .claude/{A}-signoff.md still on disk post-startup; stdout=" STALE_BLOCK " stderr="},
        MessageCase{"MarkerWithAnotherId", STALE, "marker=wrong_id",
                    "stdout missing `<zib_pending_signoff id=\"{A}\"`; without this marker gen43 has no awareness of "
                    "gen42's pending signoff. stdout=<zib_pending_signoff id=\"{A}-other\">\n"
                    "gen42-stale-signoff-body-marker-XYZ\n</zib_pending_signoff>\n stderr="},
        MessageCase{"MarkerWithoutQuote", STALE, "marker=no_quote",
                    "stdout missing `<zib_pending_signoff id=\"{A}\"`; without this marker gen43 has no awareness of "
                    "gen42's pending signoff. stdout=<zib_pending_signoff id=\"{A}>\n"
                    "gen42-stale-signoff-body-marker-XYZ\n</zib_pending_signoff>\n stderr="},
        MessageCase{"SentinelCutShort", STALE, "body=truncate",
                    "stdout missing sentinel body `gen42-stale-signoff-body-marker-XYZ`; surface-the-body contract "
                    "broken. stdout=<zib_pending_signoff id=\"{A}\">\ngen42-stale-signoff-body-marker\n"
                    "</zib_pending_signoff>\n stderr="},
        MessageCase{"NoClosingMarker", STALE, "close=omit",
                    "stdout missing closing `</zib_pending_signoff>` marker; stdout=<zib_pending_signoff "
                    "id=\"{A}\">\ngen42-stale-signoff-body-marker-XYZ\n"},
        MessageCase{"HeldOutputJudgedOnWhatWasRead", STALE, "holder,close=omit",
                    "stdout missing closing `</zib_pending_signoff>` marker; stdout=<zib_pending_signoff "
                    "id=\"{A}\">\ngen42-stale-signoff-body-marker-XYZ\n"},
        MessageCase{"ListenerTeardown", STALE, "teardown",
                    "listener exited via scan_drop_files signoff teardown \u2014 fix did NOT drain the stale file before "
                    "poll::run. stderr=signoff dropped\n"},
        MessageCase{"PassesWithAFileOneNameOffLeft", STALE, "neighbour", nullptr},
        MessageCase{"MarkerWithIdOneLetterShort", STALE, "marker=short_id",
                    "stdout missing `<zib_pending_signoff id=\"{A}\"`; without this marker gen43 has no awareness of "
                    "gen42's pending signoff. stdout=<zib_pending_signoff id=\"{A-}\">\n"
                    "gen42-stale-signoff-body-marker-XYZ\n</zib_pending_signoff>\n stderr="},
        MessageCase{"MarkerWithTagOneLetterShort", STALE, "marker=short_tag",
                    "stdout missing `<zib_pending_signoff id=\"{A}\"`; without this marker gen43 has no awareness of "
                    "gen42's pending signoff. stdout=<zib_pending_signof id=\"{A}\">\n"
                    "gen42-stale-signoff-body-marker-XYZ\n</zib_pending_signoff>\n stderr="},
        MessageCase{"SentinelOneByteShort", STALE, "body=one_short",
                    "stdout missing sentinel body `gen42-stale-signoff-body-marker-XYZ`; surface-the-body contract "
                    "broken. stdout=<zib_pending_signoff id=\"{A}\">\ngen42-stale-signoff-body-marker-XY\n"
                    "</zib_pending_signoff>\n stderr="},
        MessageCase{"ClosingMarkerWithoutItsBracket", STALE, "close=no_gt",
                    "stdout missing closing `</zib_pending_signoff>` marker; stdout=<zib_pending_signoff "
                    "id=\"{A}\">\ngen42-stale-signoff-body-marker-XYZ\n</zib_pending_signoff\n"},
        MessageCase{"PassesWithTheTeardownTextOnStdout", STALE, "teardown=stdout", nullptr},
        MessageCase{"PassesWithTheTeardownTextOneLetterShort", STALE, "teardown=short", nullptr}),
    test_name);

// A CLI that exits but leaves a background process holding its output (for
// 120 s, past the 90 s the suite is given here): the case still ends by its
// 3 s limit, passes on what was read, and the holder does not outlive it.
TEST(HeldOutput, TheCaseEndsByItsLimitAndTheHolderIsKilled) {
  const SuiteRun run = run_suite_case(FDI_FAKE_SUITE, STALE, "holder");
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  EXPECT_EQ(run.outcome.end, RunEnd::ended);
  EXPECT_LT(run.outcome.duration, std::chrono::seconds(30));
  const pid_t holder = std::stoi(run.cli_runs.front().at("holder"));
  EXPECT_FALSE(still_running(holder));
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

struct SpawnCase {
  const char* name;
  const char* case_name;
  const char* spawn_text;
};

class MissingCli : public ::testing::TestWithParam<SpawnCase> {};

TEST_P(MissingCli, FailsWithTheCasesSpawnText) {
  const SuiteRun run = run_suite_case(FDI_MISSING_CLI_SUITE, GetParam().case_name);
  const auto failure = failure_text_of(run.output, GetParam().case_name);
  ASSERT_TRUE(failure) << run.output;
  EXPECT_EQ(*failure, std::string(GetParam().spawn_text) +
                          ": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryLiveCase, MissingCli,
                         ::testing::Values(SpawnCase{"PsycheDownload", PSDL, "psyche-download failed to spawn"},
                                           SpawnCase{"PsycheDownloadBoth", PSDL2, "psyche-download failed to spawn"},
                                           SpawnCase{"Scan", SCAN, "listener failed to spawn"},
                                           SpawnCase{"Signoff", SGNF, "listener failed to spawn"},
                                           SpawnCase{"LiveStart", STALE, "live start failed to spawn"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ContractCase {
  const char* name;  // of the test
  const char* case_name;
  const char* arguments;  // separated by \x1f, {A} for the agent id
  const char* time_limit_ms;
  // The drops zib finds in work/.claude as it starts: name ({A} for the agent
  // id) and body, byte for byte.
  std::vector<std::pair<std::string, std::string>> drops;
};

class CliContract : public ::testing::TestWithParam<ContractCase> {};

// What every run of the CLI is given: its arguments, the sandbox environment,
// the working directory, an empty standard input, no stray descriptors and
// the case's own time limit.
TEST_P(CliContract, RunsTheCliInsideTheSandbox) {
  const SuiteRun run = run_suite(FDI_FAKE_SUITE,
                                 {"--gtest_filter=file_drop_integration." + std::string(GetParam().case_name),
                                  "--gtest_output=json:report"});
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  const std::map<std::string, ReportedTest> reported = parse_report(run.report);
  ASSERT_EQ(reported.count(GetParam().case_name), 1u) << run.report;
  EXPECT_EQ(reported.at(GetParam().case_name).properties.at("time_limit_ms"), GetParam().time_limit_ms);
  const TraceRecord& cli = run.cli_runs.front();
  const std::string home = cli.at("HOME");
  EXPECT_EQ(cli.at("argv0"), FDI_FAKE_ZIB);
  EXPECT_EQ(cli.at("args"), expand(GetParam().arguments, cli));
  EXPECT_EQ(cli.at("cwd"), home + "/work");
  EXPECT_EQ(cli.at("USERPROFILE"), home);
  EXPECT_EQ(cli.at("VOK_HOME"), home + "/.vok");
  EXPECT_EQ(cli.at("VOK_TRAMPOLINE_GUARD"), "1");
  EXPECT_EQ(cli.at("stdin_read"), "0");
  EXPECT_EQ(cli.at("fds"), "0 1 2 ");
  EXPECT_EQ(std::filesystem::path(home).parent_path(), run.scratch_tmpdir);
  std::vector<std::string> drops;
  for (const auto& [name, body] : GetParam().drops) drops.push_back(hex_of(expand(name, cli)) + ":" + hex_of(body) + " ");
  std::sort(drops.begin(), drops.end());
  std::string expected_drops;
  for (const std::string& drop : drops) expected_drops += drop;
  EXPECT_EQ(cli.at("drops"), expected_drops);
}

INSTANTIATE_TEST_SUITE_P(
    EveryLiveCase, CliContract,
    ::testing::Values(ContractCase{"PsycheDownload", PSDL, "live\x1fpsyche-download\x1f{A}", "10000",
                                   {{"{A}-commune.md", "delta content for SC6"}}},
                      ContractCase{"PsycheDownloadBoth", PSDL2, "live\x1fpsyche-download\x1f{A}", "10000",
                                   {{"{A}-commune.md", "commune body one"}, {"{A}-signoff.md", "signoff body two"}}},
                      ContractCase{"Scan", SCAN,
                                   "poll\x1f{A}\x1flisten\x1f--setup\x1f--timeout\x1f" "800\x1f--pulse-interval\x1f" "3",
                                   "15000", {{"{A}-commune.md", "phase 30 scan-emit test body"}}},
                      ContractCase{"Signoff", SGNF, "poll\x1f{A}\x1flisten\x1f--setup\x1f--timeout\x1f" "800", "15000",
                                   {{"{A}-signoff.md", "phase 30 e2e signoff body"}}},
                      ContractCase{"LiveStart", STALE, "live\x1fstart\x1f{A}\x1f--period\x1f" "60", "3000",
                                   {{"{A}-signoff.md", "gen42-stale-signoff-body-marker-XYZ"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fdi::test_support
