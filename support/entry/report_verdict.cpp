/*
 * Scans a GoogleTest XML report for its start tags, without building a document tree, and settles
 * on one verdict. report_verdict loads the file and hands its text to verdict_of_text, which pulls
 * tags from a StartTags scanner and gathers flags from the test cases and failures it meets. The
 * flags are weighed only once the scan ends, and a mismatch in count, name or status ends as
 * failed with a reason.
 */
#include "support/entry/report_verdict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace fdi::entry {
namespace {

// A report is GoogleTest's own, small unless a failure's text is long; a
// passing or skipped case's report is far below this.
constexpr std::size_t kMostRead = 64 << 20;

// Both views point into the scanned text, which must outlive the tag.
struct Tag {
  std::string_view name;
  std::string_view attributes;  // the raw text after the name, up to '>'
};

// The start tags of an XML text, in order. Character data, CDATA sections,
// comments and processing instructions are passed over whole, so nothing in
// a value or a failure's text can pass for a tag; quoted attribute values
// are passed over the same way.
class StartTags {
 public:
  explicit StartTags(std::string_view text) : text_(text) {}

  // The next start tag, or nothing at the end (or at text that is not XML).
  std::optional<Tag> next() {
    for (;;) {
      const std::size_t open = text_.find('<', at_);
      if (open == std::string_view::npos) return std::nullopt;
      const std::string_view rest = text_.substr(open);
      // The longer openings come before the plain "<!": a CDATA section or comment may hold a '>',
      // which would end the skip early and expose its content as tags.
      if (rest.starts_with("<![CDATA[")) {
        if (!skip_past(open, "]]>")) return std::nullopt;
      } else if (rest.starts_with("<!--")) {
        if (!skip_past(open, "-->")) return std::nullopt;
      } else if (rest.starts_with("<?")) {
        if (!skip_past(open, "?>")) return std::nullopt;
      } else if (rest.starts_with("<!") || rest.starts_with("</")) {
        if (!skip_past(open, ">")) return std::nullopt;
      } else {
        return start_tag(open + 1);
      }
    }
  }

 private:
  // On failure at_ stays put, so a later next() meets the same unfinished construct and again
  // returns nothing.
  bool skip_past(std::size_t from, std::string_view end) {
    const std::size_t found = text_.find(end, from);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }

  std::optional<Tag> start_tag(std::size_t from) {
    std::size_t i = from;
    while (i < text_.size() && text_[i] != '>' && text_[i] != '/' && text_[i] != ' ' && text_[i] != '\t' &&
           text_[i] != '\n' && text_[i] != '\r') {
      ++i;
    }
    const std::size_t name_end = i;
    // A '>' ends the tag only outside quotes: in name="a>b"> the first one belongs to the value.
    // Only the character that opened a value closes it, so an apostrophe within double quotes
    // changes nothing.
    for (char quote = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        at_ = i + 1;
        return Tag{text_.substr(from, name_end - from), text_.substr(name_end, i - name_end)};
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// An attribute's raw value in a tag's attribute text.
std::optional<std::string_view> attribute(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  for (;;) {
    // A self-closing tag's slash is still in the attribute text, so it is skipped along with the
    // blanks.
    while (i < attributes.size() && (attributes[i] == ' ' || attributes[i] == '\t' || attributes[i] == '\n' ||
                                     attributes[i] == '\r' || attributes[i] == '/')) {
      ++i;
    }
    const std::size_t equals = attributes.find('=', i);
    if (equals == std::string_view::npos || equals + 1 >= attributes.size()) return std::nullopt;
    const char quote = attributes[equals + 1];
    if (quote != '"' && quote != '\'') return std::nullopt;
    const std::size_t close = attributes.find(quote, equals + 2);
    if (close == std::string_view::npos) return std::nullopt;
    // With one leading blank before name="x", i is 1, equals 5 and close 8: one character from
    // index 7 is returned. Entities stay as written.
    if (attributes.substr(i, equals - i) == name) return attributes.substr(equals + 2, close - equals - 2);
    i = close + 1;
  }
}

Verdict failed(std::string problem) { return Verdict{State::failed, std::move(problem)}; }

}  // namespace

Verdict verdict_of_text(std::string_view xml, std::string_view filter) {
  const std::size_t dot = filter.find('.');
  const std::string_view suite = filter.substr(0, dot);
  const std::string_view name = dot == std::string_view::npos ? std::string_view() : filter.substr(dot + 1);
  StartTags tags(xml);
  int cases = 0;
  bool ran = false;
  bool skipped = false;
  bool failure = false;
  bool ours = false;
  while (const std::optional<Tag> tag = tags.next()) {
    if (tag->name == "testcase") {
      // Each test case overwrites ours, ran and skipped, which is enough because the count must be
      // 1 below; failure, once set, stays. A missing attribute compares unequal to every string,
      // even an empty one.
      ++cases;
      ours = attribute(tag->attributes, "name") == name && attribute(tag->attributes, "classname") == suite;
      ran = attribute(tag->attributes, "status") == "run";
      skipped = attribute(tag->attributes, "result") == "skipped";
    } else if (tag->name == "failure" || tag->name == "error") {
      failure = true;
    }
  }
  const std::string wanted(filter);
  if (cases != 1 || !ours || !ran) {
    return failed("the suite exited 0, but its report does not show " + wanted + " run, and it alone (" +
                  std::to_string(cases) + (cases == 1 ? " test case" : " test cases") + " in it)");
  }
  // Tested before skipped, so a case showing both counts as failed.
  if (failure) return failed("the suite exited 0, but its report shows " + wanted + " failed");
  return Verdict{skipped ? State::skipped : State::passed, {}};
}

Verdict report_verdict(const std::string& report, std::string_view filter) {
  // O_NONBLOCK keeps a FIFO from blocking the open, leaving fstat to refuse it; with O_NOFOLLOW a
  // report that is itself a symbolic link fails here.
  const int fd = ::open(report.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return failed("the suite exited 0, but wrote no report " + report);
  struct stat status {};
  std::string text;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) <= kMostRead) {
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      // Whatever was read so far is kept; if that is nothing, the text holds 0 test cases and the
      // verdict is failed.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  } else {
    ::close(fd);
    return failed("the suite exited 0, but its report " + report + " is not a regular file of at most 64 MiB");
  }
  ::close(fd);
  return verdict_of_text(text, filter);
}

std::string_view state_text(State state) {
  switch (state) {
    case State::passed: return "passed";
    case State::skipped: return "skipped";
    case State::failed: return "failed";
  }
  return "failed";
}

}  // namespace fdi::entry
