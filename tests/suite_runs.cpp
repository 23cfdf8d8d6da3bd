/*
 * Runs a test suite binary as a child process in a scratch directory made for that run, then
 * gathers what it printed, traced, reported and left behind into one SuiteRun. run_suite builds
 * the invocation, wraps it in other programs when the options ask for fewer privileges or a mount
 * namespace, and reads the results before the scratch directory goes at its return. The trace is
 * text that parse_trace turns into records, which agent_of and expand then draw on. Reports go
 * through a Python reader, while failure_text_of cuts a printed failure straight out of the
 * output.
 */
#include "tests/suite_runs.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/run/cli_error.h"
#include "support/run/cli_invocation.h"
#include "support/run/output_text.h"
#include "support/run/run_cli.h"
#include "support/text/utf8.h"

namespace fdi::test_support {

namespace {

std::vector<TraceRecord> parse_trace(const std::string& text) {
  std::vector<TraceRecord> runs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line == "run") {
      runs.emplace_back();
    } else if (!runs.empty()) {
      // The first '=' separates, so "a=b=c" gives key "a" and value "b=c"; a line without one
      // becomes a key with an empty value. Lines before the first "run" are dropped, having no
      // record to go in.
      const auto eq = line.find('=');
      runs.back()[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
  }
  return runs;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" turns "ba" into "baa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The invocation run instead in a user and mount namespace of its own, where
// it is root and may mount; the mounts end with it.
void in_own_mount_namespace(CliInvocation& invocation) {
  // The program goes in front of its own arguments, then unshare's options in front of that,
  // giving options, program, arguments. This has to happen before the program is overwritten
  // below.
  invocation.arguments.insert(invocation.arguments.begin(), invocation.program.native());
  invocation.arguments.insert(invocation.arguments.begin(),
                              {"--user", "--map-root-user", "--mount", "--propagation", "private"});
  invocation.program = "/usr/bin/unshare";
}

}  // namespace

std::vector<TraceRecord> read_trace(const std::filesystem::path& trace) { return parse_trace(file_bytes(trace)); }

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SuiteRun run_suite(const std::filesystem::path& suite, const std::vector<std::string>& arguments,
                   const SuiteOptions& options) {
  const SandboxHome scratch = make_unique_directory(std::filesystem::temp_directory_path());
  std::filesystem::create_directory(scratch.path() / "tmp");
  std::filesystem::create_directory(scratch.path() / "locked");
  std::filesystem::permissions(scratch.path() / "locked", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
  write_file(scratch.path() / "file", "");
  const auto trace = scratch.path() / "trace";

  CliInvocation invocation;
  invocation.program = suite;
  invocation.arguments = arguments;
  if (options.unprivileged && ::geteuid() == 0) {
    // Root without capabilities: permission bits bind it, yet it still reaches
    // the build tree, which may sit in a directory only root can enter.
    invocation.program = "/usr/bin/setpriv";
    // noroot keeps an exec by user 0 from granting the capabilities again, and its lock keeps the
    // suite from lifting that.
    invocation.arguments = {"--bounding-set=-all", "--inh-caps=-all", "--securebits=+noroot,+noroot_locked",
                            suite.native()};
    invocation.arguments.insert(invocation.arguments.end(), arguments.begin(), arguments.end());
  }
  // Comes after the setpriv step, so that with both options unshare is the outer program and makes
  // the namespace before the capabilities are dropped.
  if (options.own_mount_namespace) in_own_mount_namespace(invocation);
  invocation.working_directory = scratch.path();
  invocation.environment["TMPDIR"] = options.tmpdir.empty() ? (scratch.path() / "tmp").native() : options.tmpdir;
  invocation.environment["FAKE_ZIB_TRACE"] = trace.native();
  invocation.environment["FAKE_ZIB_MODE"] = options.fake_mode;
  invocation.time_limit = std::chrono::seconds(90);
  // Whatever the suite leaves running goes to init, where a test sees it.
  invocation.keeping = RunKeeping::none;

  SuiteRun run;
  {
    // Joined at the end of this block, so the callback has finished before the results are read.
    // It is handed no stop token and must return by itself, or the join waits for it.
    std::jthread observer;
    if (options.while_running) observer = std::jthread([&] { options.while_running(trace); });
    try {
      run.outcome = run_cli(invocation);
    } catch (const CliError& error) {
      // Said here: GoogleTest knows nothing of the type, and would not say why.
      ADD_FAILURE() << "the suite could not be run: " << error.kind << ": " << error.message;
    }
  }
  // After a CliError the outcome is still the default one; the test has failed by then, but it
  // gets whatever the scratch directory holds.
  run.output = stdout_text(run.outcome);
  run.cli_runs = read_trace(trace);
  if (std::ifstream report(scratch.path() / "report", std::ios::binary); report) {
    run.report.assign(std::istreambuf_iterator<char>(report), {});
  }
  run.scratch_tmpdir = scratch.path() / "tmp";
  // "tmp" is what gets listed, even when the options pointed TMPDIR elsewhere.
  run.left_in_tmpdir = list_directory(run.scratch_tmpdir, SIZE_MAX).entries;
  return run;
}

bool user_and_mount_namespaces_allowed() {
  CliInvocation probe;
  probe.program = "/bin/true";
  in_own_mount_namespace(probe);
  probe.time_limit = std::chrono::seconds(20);
  try {
    // A refusal shows as unshare's non-zero exit code; a probe that cannot be run at all throws,
    // and counts as a no too.
    return run_cli(probe).exit_code == 0;
  } catch (const CliError&) {
    return false;
  }
}

SuiteRun run_suite_case(const std::filesystem::path& suite, const std::string& case_name,
                        const std::string& fake_mode) {
  SuiteOptions options;
  options.fake_mode = fake_mode;
  return run_suite(suite, {"--gtest_filter=file_drop_integration." + case_name}, options);
}

std::map<std::string, ReportedTest> parse_report(const std::string& report) {
  const SandboxHome scratch = make_unique_directory(std::filesystem::temp_directory_path());
  const auto file = scratch.path() / "report";
  write_file(file, report);
  CliInvocation python;
  python.program = FDI_PYTHON;
  python.arguments = {FDI_READ_REPORT, file.native()};
  python.time_limit = std::chrono::seconds(60);
  const CliOutcome outcome = run_cli(python);
  EXPECT_EQ(outcome.exit_code, 0) << stderr_text(outcome);

  std::vector<std::string> fields;
  const std::string_view out = outcome.stdout_bytes;
  // Each field ends in a NUL, so failure texts may hold newlines: "test\0a\0" gives "test" and
  // "a". Bytes after the last NUL are ignored.
  for (std::size_t start = 0, end; (end = out.find('\0', start)) != std::string_view::npos; start = end + 1) {
    fields.emplace_back(out.substr(start, end - start));
  }
  std::map<std::string, ReportedTest> tests;
  // Points into the map, which is sound because std::map does not move its elements when others
  // are added.
  ReportedTest* current = nullptr;
  for (std::size_t i = 0; i + 1 < fields.size();) {
    // A "test" or "failure" takes two fields and a "property" three: for test, a, property, k, v
    // the index goes 0, 2, 5. A failure or property before the first test ends the reading as
    // unreadable.
    if (fields[i] == "test") {
      current = &tests[fields[i + 1]];
      i += 2;
    } else if (fields[i] == "failure" && current != nullptr) {
      current->failures.push_back(fields[i + 1]);
      i += 2;
    } else if (fields[i] == "property" && current != nullptr && i + 2 < fields.size()) {
      current->properties[fields[i + 1]] = fields[i + 2];
      i += 3;
    } else {
      ADD_FAILURE() << "unreadable output of read_report.py at field " << i;
      break;
    }
  }
  return tests;
}

std::optional<std::string> failure_text_of(const std::string& output, const std::string& case_name) {
  // The " (" before the running time keeps a case whose name merely begins with this one from
  // matching.
  const std::string failed = "\n[  FAILED  ] file_drop_integration." + case_name + " (";
  const auto end = output.find(failed);
  if (end == std::string::npos) return std::nullopt;
  const std::string marker = ": Failure\n";
  // Searches backwards from the result line, so of several failures in the case the last one is
  // returned.
  const auto start = output.rfind(marker, end);
  if (start == std::string::npos) return std::nullopt;
  return output.substr(start + marker.size(), end - start - marker.size());
}

std::string agent_of(const TraceRecord& run) {
  std::vector<std::string> args;
  std::istringstream split(run.at("args"));
  for (std::string arg; std::getline(split, arg, '\x1f');) args.push_back(arg);
  // "poll A listen ..." or "live <command> A ..."
  if (!args.empty() && args[0] == "poll") return args.at(1);
  // at() throws std::out_of_range when the run had too few arguments.
  return args.at(2);
}

std::string expand(std::string text, const TraceRecord& run) {
  replace_all(text, "{H}", run.at("HOME"));
  const std::string agent = agent_of(run);
  replace_all(text, "{A-}", agent.substr(0, agent.empty() ? 0 : agent.size() - 1));
  replace_all(text, "{A}", agent);
  return text;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Through unsigned char, since a negative char would shift to a negative index; byte 0xE9
    // gives "e9".
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

}  // namespace fdi::test_support
