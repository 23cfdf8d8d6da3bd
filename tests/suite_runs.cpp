#include "tests/suite_runs.h"

#include <sstream>

#include "support/file_system.h"
#include "support/sandbox_home.h"
#include "support/utf8.h"

namespace fdi::test_support {

namespace {

std::vector<TraceRecord> parse_trace(const std::string& text) {
  std::vector<TraceRecord> runs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line == "run") {
      runs.emplace_back();
    } else if (!runs.empty()) {
      const auto eq = line.find('=');
      runs.back()[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
  }
  return runs;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

SuiteRun run_suite(const std::filesystem::path& suite, const std::vector<std::string>& arguments,
                   const std::string& fake_mode) {
  const SandboxHome scratch = make_unique_directory(std::filesystem::temp_directory_path());
  const auto tmpdir = scratch.path() / "tmp";
  std::filesystem::create_directory(tmpdir);
  const auto trace = scratch.path() / "trace";

  CliInvocation invocation;
  invocation.program = suite;
  invocation.arguments = arguments;
  invocation.environment["TMPDIR"] = tmpdir.native();
  invocation.environment["FAKE_ZIB_TRACE"] = trace.native();
  invocation.environment["FAKE_ZIB_MODE"] = fake_mode;
  invocation.time_limit = std::chrono::seconds(90);

  SuiteRun run;
  run.outcome = run_cli(invocation);
  run.output = stdout_text(run.outcome);
  if (path_exists(trace)) run.cli_runs = parse_trace(read_utf8_file(trace));
  run.scratch_tmpdir = tmpdir;
  run.left_in_tmpdir = list_directory(tmpdir);
  return run;
}

SuiteRun run_suite_case(const std::filesystem::path& suite, const std::string& case_name,
                        const std::string& fake_mode) {
  return run_suite(suite, {"--gtest_filter=file_drop_integration." + case_name}, fake_mode);
}

std::optional<std::string> failure_text_of(const std::string& output, const std::string& case_name) {
  const std::string failed = "\n[  FAILED  ] file_drop_integration." + case_name + " (";
  const auto end = output.find(failed);
  if (end == std::string::npos) return std::nullopt;
  const std::string marker = ": Failure\n";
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
  return args.at(2);
}

std::string expand(std::string text, const TraceRecord& run) {
  replace_all(text, "{H}", run.at("HOME"));
  replace_all(text, "{A}", agent_of(run));
  return text;
}

}  // namespace fdi::test_support
