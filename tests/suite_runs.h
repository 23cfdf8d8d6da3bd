#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/run/cli_outcome.h"

namespace fdi::test_support {

// How the fake CLI saw one of its runs (see fake_zib.cpp), key by key.
using TraceRecord = std::map<std::string, std::string>;

struct SuiteRun {
  CliOutcome outcome;
  std::string output;                // the suite's standard output, decoded
  std::vector<TraceRecord> cli_runs;  // one record per run of the fake CLI
  std::filesystem::path scratch_tmpdir;                 // the suite's TMPDIR, absolute (gone by now)
  std::vector<std::filesystem::path> left_in_tmpdir;  // what the suite left behind there
  std::string report;  // the file "report" in its working directory, if it wrote one
};

struct SuiteOptions {
  std::string fake_mode;
  // TMPDIR as the suite is given it, against its working directory, a private
  // scratch directory in which the directory "tmp", the directory "locked"
  // (mode 0500) and the regular file "file" exist. Empty: the absolute path of
  // "tmp".
  std::string tmpdir;
  // Run the suite with permission bits in force: when this process is root,
  // as root without capabilities; otherwise as this user.
  bool unprivileged = false;
  // Run the suite in a user and mount namespace of its own (unshare -Urm),
  // where the fake CLI may mount; the mounts end with the suite.
  bool own_mount_namespace = false;
  // Runs on a thread of its own while the suite runs, given the path of the
  // fake CLI's trace.
  std::function<void(const std::filesystem::path& trace)> while_running;
};

// Runs a suite binary with the arguments, the fake CLI's mode, and TMPDIR set
// to a private scratch directory, so that every home the suite makes, and
// whatever of it survives, can be seen afterwards.
SuiteRun run_suite(const std::filesystem::path& suite, const std::vector<std::string>& arguments,
                   const SuiteOptions& options = {});

// Whether this machine gives an ordinary process a user and mount namespace
// of its own, as own_mount_namespace asks (a container's seccomp profile,
// AppArmor or a sysctl may not).
bool user_and_mount_namespaces_allowed();

// The same for one case of the suite.
SuiteRun run_suite_case(const std::filesystem::path& suite, const std::string& case_name,
                        const std::string& fake_mode = "");

// The fake CLI's runs so far, from its trace file.
std::vector<TraceRecord> read_trace(const std::filesystem::path& trace);

// A file's bytes as they are (none when it cannot be read).
std::string file_bytes(const std::filesystem::path& file);

// One test as a GoogleTest report gives it.
struct ReportedTest {
  std::vector<std::string> failures;  // each "<file>:<line>\n<text>" (JSON) or its summary (XML)
  std::map<std::string, std::string> properties;
};

// The tests of a GoogleTest report, JSON or XML, by name, as Python's strict
// standard parsers read it (tests/read_report.py); a report they refuse
// fails the calling test.
std::map<std::string, ReportedTest> parse_report(const std::string& report);

// The text GoogleTest printed for the case's failure, from after "Failure\n" up
// to the case's "[  FAILED  ]" line; none when the case did not fail.
std::optional<std::string> failure_text_of(const std::string& output, const std::string& case_name);

// The agent id a traced run was given.
std::string agent_of(const TraceRecord& run);

// template with every {H} replaced by the run's home, {A} by its agent id and
// {A-} by the agent id without its last letter.
std::string expand(std::string text, const TraceRecord& run);

// Bytes in lower-case hex, two digits a byte: as the fake zib's trace gives
// them and as its stdout_bytes= and stderr_bytes= take them.
std::string hex_of(std::string_view bytes);

}  // namespace fdi::test_support
