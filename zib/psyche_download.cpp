/*
 * Gathers an agent's pending drops into Markdown sections, appends them to that agent's context
 * file, prints the same text and then consumes the drops. One list, read at the start, feeds all
 * the steps, so a drop that arrives meanwhile is not deleted unprinted.
 */
#include "zib/psyche_download.h"

#include <cstdio>
#include <string>

#include "zib/drops.h"
#include "zib/durable_file.h"
#include "zib/zib_error.h"

namespace zib {
namespace {

// Ends the section with a newline, adding one only where the body lacks it: "hi" becomes "hi\n",
// while "hi\n" is unchanged.
std::string pending_section(const Drop& drop) {
  std::string section = drop.kind == DropKind::commune ? "## Pending Commune (written " : "## Pending Signoff (written ";
  section += written_time(drop);
  section += ")\n\n";
  section += drop.body;
  if (drop.body.empty() || drop.body.back() != '\n') section += '\n';
  return section;
}

}  // namespace

int psyche_download(std::string_view agent) {
  const std::vector<Drop> drops = pending_drops(agent);
  if (drops.empty()) return 0;

  std::string sections;
  for (const Drop& drop : drops) {
    if (!sections.empty()) sections += '\n';
    sections += pending_section(drop);
  }

  // Recorded durably before anything is deleted: a crash at any point leaves
  // each drop's text in the drop, in the context file, or in both.
  const std::filesystem::path tracked = vok_home_dir() / "psyches" / "tracked";
  create_private_directories(tracked);
  const std::filesystem::path context_file = tracked / (std::string(agent) + ".md");
  std::string context = read_file_if_exists(context_file).value_or("");
  // Leaves one blank line between old text and new; an empty or absent file gets no leading gap.
  if (!context.empty()) context += context.back() == '\n' ? "\n" : "\n\n";
  context += sections;
  replace_file_durably(context_file, context);

  // Flushing exposes write errors still hidden by buffering, and throwing here comes before any
  // drop is consumed.
  if (std::fwrite(sections.data(), 1, sections.size(), stdout) != sections.size() || std::fflush(stdout) != 0) {
    throw ZibError(kExitFailure, "cannot write to standard output");
  }
  for (const Drop& drop : drops) consume_drop(drop);
  return 0;
}

}  // namespace zib
