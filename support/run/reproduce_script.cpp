#include "support/run/reproduce_script.h"

#include <algorithm>
#include <chrono>

#include "support/run/launcher_image.h"
#include "support/run/run_cli.h"
#include "support/text/quoted.h"
#include "support/text/shell_words.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

// Builds the script; values that single quotes cannot carry through a report
// are made into variables first, by printf (a command substitution drops
// trailing newlines, hence the x it strips again). Every printf is given
// "--": a format that starts with "-" would otherwise be read as an option.
class Script {
 public:
  explicit Script(std::string home) : home_(std::move(home)) {}

  // A word for NAME=value, as word() makes the value: an assignment the
  // shell makes before the command where NAME is a name it takes unquoted,
  // else an argument for env.
  std::string assignment(const std::string& name, const std::string& value) {
    if (shell_name(name)) return name + "=" + word(value);
    return literal(name + "=") + word(value);
  }

  static bool shell_name(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    return !name.empty() && letter(name[0]) &&
           std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
  }

  // A word for the value, with the home's path replaced by "$home".
  std::string word(std::string_view value) {
    if (value == home_) return "\"$home\"";
    if (value.size() > home_.size() && value.starts_with(home_) && value[home_.size()] == '/') {
      return "\"$home\"" + literal(value.substr(home_.size()));
    }
    return literal(value);
  }

  std::string literal(std::string_view value) {
    if (fits_single_quotes(value)) return single_quoted(value);
    const std::string name = "v" + std::to_string(++variables_);
    text_ += name + "=$(printf -- " + printf_format(std::string(value) + "x") + ")\n";
    text_ += name + "=${" + name + "%x}\n";
    return "\"$" + name + "\"";
  }

  bool inside_home(const std::filesystem::path& path) const {
    const std::string& text = path.native();
    return text == home_ || (text.size() > home_.size() && text.starts_with(home_) && text[home_.size()] == '/');
  }

  std::string& text() { return text_; }

 private:
  std::string home_;
  std::string text_;
  int variables_ = 0;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return std::to_string(count / 1000);
  std::string fraction = std::to_string(count % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(count / 1000) + "." + fraction;
}

}  // namespace

PlantedEntry planted_directory(const std::filesystem::path& path) { return PlantedEntry{path, true, {}, 0}; }

PlantedEntry planted_file(const std::filesystem::path& path, std::string_view bytes) {
  return PlantedEntry{path, false, std::string(bytes.substr(0, kReproducedBodyBytes)), bytes.size()};
}

std::string reproduce_script(const std::filesystem::path& home, const std::vector<PlantedEntry>& planted,
                             const CliInvocation& invocation, const std::filesystem::path& launcher) {
  Script script(home.native());
  std::string& text = script.text();
  text += "#!/bin/sh\n"
          "# Runs zib again as the case ran it, in a fresh home, its standard output and\n"
          "# error into files beside the home; the home and the files stay for a look.\n"
          "set -e\n"
          "home=$(mktemp -d)\n"
          // A relative TMPDIR gives a relative home, which the cd below
          // would lose; the case's homes are absolute.
          "case $home in /*) ;; *) home=$PWD/$home ;; esac\n";
  for (const PlantedEntry& entry : planted) {
    if (!script.inside_home(entry.path)) {
      text += "# not made again, being outside the home: " + quoted_text(decode_utf8_lossy(entry.path.native())) + "\n";
      continue;
    }
    const std::string path = script.word(entry.path.native());
    if (entry.directory) {
      text += "mkdir -p " + path + "\n";
      continue;
    }
    if (entry.size > entry.bytes.size()) {
      text += "# " + std::to_string(entry.size) + " bytes, cut to their first " + std::to_string(entry.bytes.size()) +
              " here\n";
    }
    text += "printf -- " + printf_format(entry.bytes) + " > " + path + "\n";
  }
  if (invocation.working_directory) {
    std::string directory = script.word(invocation.working_directory->native());
    // A relative directory that starts as an option would, or that CDPATH
    // would look for elsewhere, is taken as a path.
    if (!directory.starts_with("\"$home\"") && !invocation.working_directory->is_absolute()) {
      directory = "./" + directory;
    }
    text += "cd " + directory + "\n";
  }
  // Assignments the shell makes for the one command; a name it cannot take
  // goes through env.
  std::string assignments;
  std::string env_arguments;
  for (const auto& [name, value] : invocation.environment) {
    (Script::shell_name(name) ? assignments : env_arguments) += script.assignment(name, value) + " ";
  }
  // env runs a shell that runs the command: env would take a program path
  // holding "=" for one more assignment.
  if (!env_arguments.empty()) assignments += "env " + env_arguments + "sh -c 'exec \"$0\" \"$@\"' ";
  const std::string program = script.word(invocation.program.native());
  std::string cli_words = program;
  for (const std::string& argument : invocation.arguments) cli_words += " " + script.word(argument);
  const std::string count = std::to_string(invocation.arguments.size() + 1);
  const std::string streams = " < /dev/null > \"$home.stdout\" 2> \"$home.stderr\"";
  // The launcher's own lines go where the script's errors go: taken before
  // the CLI's standard error is pointed at its file.
  const std::string notes = " 3>&2";
  const auto limit = wait_limit(invocation.time_limit);

  text += "launcher=" + script.literal(launcher.native()) + "\n";
  // An interrupt (Control-C) ends the run through the launcher, which says
  // so; the script goes on to show what zib wrote.
  text += "set +e\n"
          "trap : INT TERM\n"
          "if [ -f \"$launcher\" ] && [ -x \"$launcher\" ]; then\n"
          "  # The suite's own launcher runs it as the case did: when zib exits or its\n"
          "  # limit passes, every process the run started is ended, daemons that left\n"
          "  # its process group or session too. It says so when the limit stopped zib.\n";
  text += "  " + assignments + "\"$launcher\" alone " + (limit ? std::to_string(limit->count()) : "none") + " " +
          program + " " + count + " " + cli_words + notes + streams + "\n";
  text += "  status=$?\n"
          "else\n"
          "  # No launcher here: the best a shell can do. timeout stops zib at its\n"
          "  # limit, but what zib started outside its process group outlives the run.\n";
  // timeout takes 0 for no limit at all; the run itself stops at once, which a
  // millisecond comes nearest.
  const std::string timeout =
      limit ? "timeout -s KILL " + seconds_text(std::max(*limit, std::chrono::milliseconds(1))) + " " : "";
  text += "  " + assignments + timeout + cli_words + streams + "\n";
  text += "  status=$?\n";
  if (limit) {
    text += "  if [ \"$status\" -eq 137 ]; then\n"
            "    echo \"zib was killed by SIGKILL: by its time limit of " +
            std::to_string(limit->count()) +
            " ms, or otherwise\" >&2\n"
            "  fi\n";
  }
  text += "fi\n"
          "# Each line as sed shows it: control characters and bytes outside ASCII as\n"
          "# octal escapes, a backslash doubled, a $ at the line's end.\n"
          "printf '%s\\n' \"zib's standard output ($home.stdout):\"\n"
          "LC_ALL=C sed -n l \"$home.stdout\"\n"
          "printf '%s\\n' \"zib's standard error ($home.stderr):\"\n"
          "LC_ALL=C sed -n l \"$home.stderr\"\n"
          "printf '%s\\n' \"zib's status: $status; the home stays at $home\" >&2\n"
          "exit \"$status\"\n";
  return std::move(text);
}

std::string reproduce_script(const std::filesystem::path& home, const std::vector<PlantedEntry>& planted,
                             const CliInvocation& invocation) {
  return reproduce_script(home, planted, invocation, launcher_file());
}

std::string environment_text(const CliInvocation& invocation) {
  std::string text;
  for (const auto& [name, value] : invocation.environment) {
    text += decode_utf8_lossy(name) + "=" + quoted_text(decode_utf8_lossy(value)) + "\n";
  }
  return text;
}

}  // namespace fdi
