#include "support/run/reproduce_script.h"

#include <algorithm>
#include <chrono>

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

  // A word for NAME=value, as word() makes the value.
  std::string assignment(const std::string& name, const std::string& value) {
    if (!inside_home(value)) return literal(name + "=" + value);
    return literal(name + "=") + word(value);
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
                             const CliInvocation& invocation) {
  Script script(home.native());
  std::string& text = script.text();
  text += "#!/bin/sh\n"
          "# Runs the CLI again as the case ran it, in a fresh home that it leaves for a look.\n"
          "set -e\n"
          "home=$(mktemp -d)\n";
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
    const std::string directory = script.word(invocation.working_directory->native());
    text += "cd " + directory + "\n";
  }
  std::string command = "env";
  for (const auto& [name, value] : invocation.environment) command += " " + script.assignment(name, value);
  // timeout takes 0 for no limit at all; the run itself stops at once, which a
  // millisecond comes nearest.
  if (const auto limit = wait_limit(invocation.time_limit)) {
    command += " timeout -s KILL " + seconds_text(std::max(*limit, std::chrono::milliseconds(1)));
  }
  command += " " + script.word(invocation.program.native());
  for (const std::string& argument : invocation.arguments) command += " " + script.word(argument);
  text += "set +e\n" + command + " < /dev/null\n";
  text += "status=$?\n"
          "echo \"the home stays at $home\" >&2\n"
          "exit \"$status\"\n";
  return std::move(text);
}

std::string environment_text(const CliInvocation& invocation) {
  std::string text;
  for (const auto& [name, value] : invocation.environment) {
    text += decode_utf8_lossy(name) + "=" + quoted_text(decode_utf8_lossy(value)) + "\n";
  }
  return text;
}

}  // namespace fdi
