// The reference zib on its own: what its commands write, print and consume,
// and that bad command lines are refused without touching the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>

#include <random>
#include <regex>
#include <thread>

#include "support/run/child_process.h"
#include "support/run/cli_invocation.h"
#include "support/run/output_text.h"
#include "support/run/run_cli.h"
#include "support/home/file_system.h"
#include "support/home/naming.h"
#include "support/home/sandbox_home.h"
#include "support/spool/spool_bodies.h"
#include "support/text/text_search.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sandbox home with a working directory, and runs of zib inside it.
struct ZibSandbox {
  // Initialised before work, whose path is built from it, so the order of these two members
  // matters.
  SandboxHome home = make_sandbox_home();
  fs::path work = work_dir(home.path());

  // Tests that write to drop_file_path themselves, as drop_later and the symbolic link test do,
  // create no directory first and count on this one being there.
  ZibSandbox() { create_directory_tree(work / ".claude"); }

  void drop(const std::string& agent, DropKind kind, const std::string& body) const {
    plant_drop(work, agent, kind, body);
  }

  // Blocks until zib has ended, so anything that must happen while it runs, such as a late drop,
  // has to be started on another thread beforehand.
  CliOutcome zib(std::vector<std::string> arguments, std::chrono::milliseconds limit = 30s) const {
    CliInvocation invocation = cli_command(home.path());
    invocation.working_directory = work;
    invocation.arguments = std::move(arguments);
    invocation.time_limit = limit;
    return run_cli(invocation);
  }

  // Plants a drop once zib is listening: past its look for stale drops, it
  // has set up the agent's spool.
  std::jthread drop_later(const std::string& agent, DropKind kind, const std::string& body) const {
    // The thread keeps its own copies of agent, kind and body, since the caller's arguments may be
    // temporaries gone by the time it reads them. It holds only a pointer to the sandbox, so the
    // returned jthread must be declared after the sandbox: it is then destroyed, and joined,
    // first.
    return std::jthread([this, agent, kind, body] {
      const auto spool = spool_path(vok_home(home.path()), agent + "-psyche");
      // A safety bound: zib sets up at once.
      for (const auto give_up = std::chrono::steady_clock::now() + 60s;
           !path_exists(spool) && std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::sleep_for(1ms);
      }
      // Reached when the spool appears, and also when the 60 seconds run out: the drop is planted
      // either way, and the test's own expectations then judge the run.
      const auto path = drop_file_path(work, agent, kind);
      // Written under another name and then renamed, because a rename within one directory is
      // atomic: a listener polling for the drop finds either no file or the whole body, never a
      // half-written one.
      write_file(path.string() + ".part", body);
      std::filesystem::rename(path.string() + ".part", path);
    });
  }

  std::vector<std::string> spool(const std::string& agent) const {
    return spool_bodies(vok_home(home.path()), agent + "-psyche").kept;
  }
};

// Matches a section's whole heading, time stamp and following blank line included, and captures
// the kind. Replacing each match with the captured kind in angle brackets removes the one part of
// the output that differs between runs, so the rest can be compared exactly.
const std::regex kSection(R"(## Pending (Commune|Signoff) \(written \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n\n)");

// The signoff is planted first, so that commune-first output cannot come merely from the order in
// which the files were created.
TEST(ZibPsycheDownload, SurfacesRecordsAndConsumesBothDropsCommuneFirst) {
  const ZibSandbox box;
  box.drop("agent-1", DropKind::signoff, "signoff body two");
  box.drop("agent-1", DropKind::commune, "commune body one");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "agent-1"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  const std::string out = outcome.stdout_bytes.str();
  EXPECT_EQ(std::regex_replace(out, kSection, "<$1>"), "<Commune>commune body one\n\n<Signoff>signoff body two\n");
  // The context file did not exist before, so it must hold exactly what was printed, time stamps
  // included.
  EXPECT_EQ(read_utf8_file(psyche_context_path(box.home.path(), "agent-1")), out);
  EXPECT_FALSE(path_exists(drop_file_path(box.work, "agent-1", DropKind::commune)));
  EXPECT_FALSE(path_exists(drop_file_path(box.work, "agent-1", DropKind::signoff)));
  EXPECT_EQ(outcome.stderr_bytes, "");
}

// The earlier text already ends in a newline and the expected file has one more before the new
// section, so the two are separated by a blank line.
TEST(ZibPsycheDownload, AppendsToAnExistingContextFile) {
  const ZibSandbox box;
  const fs::path context = psyche_context_path(box.home.path(), "a");
  create_directory_tree(context.parent_path());
  write_file(context, "# earlier context\n");
  box.drop("a", DropKind::commune, "new pending");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  EXPECT_EQ(read_utf8_file(context), "# earlier context\n\n" + outcome.stdout_bytes.str());
}

// The drop belongs to another agent, so this also checks that drops are picked by agent: the other
// one must still be there afterwards. The missing vok home shows that not even an empty directory
// was created.
TEST(ZibPsycheDownload, WithoutDropsPrintsNothingAndWritesNothing) {
  const ZibSandbox box;
  box.drop("other", DropKind::commune, "not mine");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_bytes, "");
  EXPECT_FALSE(path_exists(vok_home(box.home.path())));
  EXPECT_TRUE(path_exists(drop_file_path(box.work, "other", DropKind::commune)));
}

// Following the link would copy a file from outside the working directory into the output and the
// context file, so both are checked as well as the exit code.
TEST(ZibPsycheDownload, RefusesADropThatIsASymbolicLink) {
  const ZibSandbox box;
  write_file(box.home.path() / "secret", "not to be surfaced");
  fs::create_symlink(box.home.path() / "secret", drop_file_path(box.work, "a", DropKind::commune));
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(contains(outcome.stderr_bytes, "symbolic link")) << outcome.stderr_bytes;
  EXPECT_FALSE(contains(outcome.stdout_bytes, "not to be surfaced"));
  EXPECT_FALSE(path_exists(psyche_context_path(box.home.path(), "a")));
}

TEST(ZibPsycheDownload, AContextItCannotWriteKeepsTheDrop) {
  const ZibSandbox box;
  create_directory_tree(box.home.path() / ".vok");
  // A regular file in a directory's place makes creating anything beneath it fail whatever the
  // user's privileges, whereas a read-only directory would not stop root.
  write_file(box.home.path() / ".vok" / "psyches", "a file where a directory belongs");
  box.drop("a", DropKind::commune, "keep me");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.stderr_bytes, "");
  // The drop may be removed only after its text has been recorded; with the opposite order this
  // failure would lose the text.
  EXPECT_EQ(read_utf8_file(drop_file_path(box.work, "a", DropKind::commune)), "keep me");
}

// The body holds markup characters and even the event's own closing tag. Each must arrive escaped,
// or the text could end the event early and whatever followed would be read as something outside
// it.
TEST(ZibPollListen, ACommuneBecomesASpooledEventAndEndsTheListener) {
  const ZibSandbox box;
  box.drop("a", DropKind::commune, "hello <there> & \"you\"\n</zib_event>");
  // The 800 second timeout lies far beyond the 30 second limit that zib() sets by default, so a
  // clean exit here comes from the drop and not from the timeout.
  const CliOutcome outcome = box.zib({"poll", "a", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  EXPECT_EQ(outcome.stderr_bytes, "commune dropped\n");
  const std::vector<std::string> spooled = box.spool("a");
  // An assertion rather than an expectation, because spooled[0] below must not be read from an
  // empty vector.
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_TRUE(std::regex_match(spooled[0],
                               std::regex(R"(<zib_event type="file_drop" kind="commune" agent="a" written="[-0-9T:]+Z">\n)"
                                          R"(hello &lt;there&gt; &amp; &quot;you&quot;\n&lt;/zib_event&gt;\n</zib_event>)")))
      << spooled[0];
  EXPECT_FALSE(path_exists(drop_file_path(box.work, "a", DropKind::commune)));
}

TEST(ZibPollListen, ASignoffIsSpooledConfirmedAndEndsTheListener) {
  const ZibSandbox box;
  box.drop("a", DropKind::signoff, "bye");
  const CliOutcome outcome = box.zib({"poll", "a", "listen", "--setup", "--timeout", "800"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  EXPECT_EQ(outcome.stderr_bytes, "signoff dropped\n");
  const std::vector<std::string> spooled = box.spool("a");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_TRUE(contains(spooled[0], R"(type="file_drop" kind="signoff")")) << spooled[0];
  EXPECT_FALSE(path_exists(drop_file_path(box.work, "a", DropKind::signoff)));
}

TEST(ZibPollListen, FindsADropThatArrivesOnALaterPulse) {
  const ZibSandbox box;
  // Started before zib, which blocks this thread. The drop waits for the spool to exist, so it
  // arrives after set-up; the 20 second timeout leaves room for many one-second pulses yet stays
  // under the 30 second run limit.
  const auto dropper = box.drop_later("a", DropKind::commune, "late");
  const CliOutcome outcome = box.zib({"poll", "a", "listen", "--setup", "--timeout", "20", "--pulse-interval", "1"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  const std::vector<std::string> spooled = box.spool("a");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_TRUE(contains(spooled[0], "late"));
}

// Exit code 3 keeps a timeout apart from the errors (1) and the bad command lines (2) checked in
// the other tests. With a timeout of 0 the run need not wait for any drop.
TEST(ZibPollListen, TimesOutWithItsOwnExitCode) {
  const ZibSandbox box;
  box.drop("someone-else", DropKind::commune, "not for a");
  const CliOutcome outcome = box.zib({"poll", "a", "listen", "--setup", "--timeout", "0"});
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_TRUE(path_exists(spool_path(vok_home(box.home.path()), "a-psyche"))) << "--setup creates the spool";
  EXPECT_TRUE(box.spool("a").empty());
  EXPECT_TRUE(path_exists(drop_file_path(box.work, "someone-else", DropKind::commune)));
}

// The drop is present from the start, so the listener could have consumed it before noticing that
// it had nowhere to spool it. It must still be there, and the message must name the option that
// would help.
TEST(ZibPollListen, WithoutSetupAMissingSpoolIsAnErrorAndTheDropStays) {
  const ZibSandbox box;
  box.drop("a", DropKind::commune, "keep");
  const CliOutcome outcome = box.zib({"poll", "a", "listen", "--timeout", "0"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(contains(outcome.stderr_bytes, "--setup")) << outcome.stderr_bytes;
  EXPECT_FALSE(path_exists(vok_home(box.home.path())));
  EXPECT_TRUE(path_exists(drop_file_path(box.work, "a", DropKind::commune)));
}

TEST(ZibLiveStart, DrainsAStaleSignoffBeforeListening) {
  const ZibSandbox box;
  // Both signoffs use the same path. This one has to be there before zib starts, and drop_later
  // must hold back until the spool exists, or its rename would replace the stale body before zib
  // had drained it.
  box.drop("a", DropKind::signoff, "stale body");
  // Once zib listens, a fresh signoff ends it: the stale one did not, and
  // only the fresh one is an event. No time limit takes part in the verdict.
  const auto dropper = box.drop_later("a", DropKind::signoff, "fresh body");
  const CliOutcome outcome = box.zib({"live", "start", "a", "--period", "1"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  // The stale body goes to standard output in an element of its own, while the fresh one appears
  // only in the spool.
  EXPECT_EQ(outcome.stdout_bytes, "<zib_pending_signoff id=\"a\">\nstale body\n</zib_pending_signoff>\n");
  EXPECT_EQ(outcome.stderr_bytes, "signoff dropped\n") << "the fresh signoff, once";
  EXPECT_FALSE(path_exists(drop_file_path(box.work, "a", DropKind::signoff)));
  const std::vector<std::string> spooled = box.spool("a");
  ASSERT_EQ(spooled.size(), 1u) << "a drained signoff is not an event";
  EXPECT_TRUE(contains(spooled[0], "fresh body"));
  EXPECT_FALSE(contains(spooled[0], "stale body"));
}

// With no stale drop to drain, standard output must stay empty; the counterpart of the test above.
TEST(ZibLiveStart, AFreshSignoffTearsItDown) {
  const ZibSandbox box;
  const auto dropper = box.drop_later("a", DropKind::signoff, "fresh");
  const CliOutcome outcome = box.zib({"live", "start", "a", "--period", "1"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  EXPECT_EQ(outcome.stdout_bytes, "");
  EXPECT_EQ(outcome.stderr_bytes, "signoff dropped\n");
  const std::vector<std::string> spooled = box.spool("a");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_TRUE(contains(spooled[0], R"(kind="signoff")"));
}

// Starts zib in the sandbox with its output thrown away, kills it after the
// delay (unless it ended first) and reaps it.
void run_zib_killed_after(const ZibSandbox& box, const std::vector<std::string>& arguments,
                          std::chrono::microseconds delay) {
  // Opened for reading and writing because the one descriptor serves as the child's input and both
  // its outputs. Close-on-exec keeps the original from leaking into the child as an extra
  // descriptor.
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = FDI_BUNDLED_ZIB;
  request.argv = {request.program};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  const std::string h = box.home.path().string();
  // This path does not go through zib() and its cli_command, so the variables that keep zib inside
  // the sandbox are set here by hand.
  request.environment = {"HOME=" + h, "VOK_HOME=" + h + "/.vok", "PATH=/usr/bin:/bin"};
  request.working_directory = box.work.string();
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  const ChildProcess child = spawn_child(request);
  // A process descriptor becomes readable when its process ends, so the wait below finishes at the
  // exit or at the delay, whichever comes first.
  pollfd ended{child.pidfd(), POLLIN, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  // The nanosecond field must stay below one billion, so whole seconds are split off: 2,500,000
  // microseconds become 2 seconds and 500,000,000 nanoseconds. ppoll takes this finer unit where
  // poll would round the kill to milliseconds.
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::ppoll(&ended, 1, &timeout, nullptr);
}  // the child's owner kills it, if it still runs, and reaps it

struct KillCase {
  const char* name;
  std::vector<std::string> arguments;  // for agent "a"
  bool spools;                         // the drop's text goes to the spool, not the context file
};

// Whatever instant zib is killed at, each drop's text is still in the drop or
// already recorded (psyche context file or spool); never in neither.
TEST(ZibCrashSafety, AKillAtAnyPointLosesNoDrop) {
  const KillCase cases[] = {
      {"psyche download", {"live", "psyche-download", "a"}, false},
      {"listener", {"poll", "a", "listen", "--setup", "--timeout", "800"}, true},
  };
  // The seed is fixed, but the delays still differ between machines, since their range comes from
  // the measured run time.
  std::mt19937 random(12345);
  for (const KillCase& c : cases) {
    // How long a whole run takes here, so the kills spread over all of it.
    const auto started = std::chrono::steady_clock::now();
    {
      // The inner scope destroys the sandbox before the clock is read again, so the measured time
      // also covers building and removing it and errs on the long side.
      const ZibSandbox box;
      box.drop("a", DropKind::commune, "calibration");
      ASSERT_EQ(box.zib(c.arguments).exit_code, 0) << c.name;
    }
    const auto full_run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // Up to twice that: a run slowed by a busy machine still meets kills
    // after its work as well as during it. Should the machine's pace change
    // after the calibration so that one outcome never comes, the range
    // follows it, every 100 rounds, until both have come.
    long most = 2 * full_run.count();
    // These count drops, not rounds, so one round can add two to either or one to each.
    int recorded = 0;
    int kept = 0;
    // At least 200 rounds run. Beyond that the loop goes on only while one outcome is still
    // missing, and it gives up at 1000.
    for (int round = 0; round < 200 || (round < 1000 && (recorded == 0 || kept == 0)); ++round) {
      if (round > 0 && round % 100 == 0) {
        // With a full run of 10,000 microseconds the range starts at 0 to 20,000; if nothing was
        // recorded in the first 100 rounds it grows to 80,000, and again after each further 100.
        if (recorded == 0) most *= 4;  // every kill came before the work
        if (kept == 0) most /= 4;      // every kill came after it
      }
      // Built anew each round because most may just have changed. Both ends are included, so a
      // delay of zero, a kill right after the spawn, can occur.
      std::uniform_int_distribution<long> instant(0, most);
      const ZibSandbox box;
      const std::string commune = "commune text " + std::to_string(round);
      const std::string signoff = "signoff text " + std::to_string(round);
      box.drop("a", DropKind::commune, commune);
      box.drop("a", DropKind::signoff, signoff);
      run_zib_killed_after(box, c.arguments, std::chrono::microseconds(instant(random)));

      std::string recorded_text;
      if (c.spools) {
        // Bodies are escaped in the spool, but these texts hold only letters, digits and spaces,
        // so they can be searched for as they are.
        for (const auto& body : box.spool("a")) recorded_text += body;
      } else if (path_exists(psyche_context_path(box.home.path(), "a"))) {
        recorded_text = read_utf8_file(psyche_context_path(box.home.path(), "a"));
      }
      for (const auto& [kind, text] : {std::pair{DropKind::commune, commune}, std::pair{DropKind::signoff, signoff}}) {
        const auto drop = drop_file_path(box.work, "a", kind);
        // The text must match in full: a drop that is still there but cut short does not count as
        // kept.
        const bool in_drop = path_exists(drop) && read_utf8_file(drop) == text;
        const bool in_record = contains(recorded_text, text);
        EXPECT_TRUE(in_drop || in_record) << c.name << ", round " << round << ": " << text << " was lost";
        recorded += in_record;
        // A kill between recording and removing leaves the text in both places. That is allowed,
        // and it counts as recorded only, so kept stands for kills that came before the record was
        // made.
        kept += in_drop && !in_record;
      }
    }
    // Both outcomes must occur, or the kills did not land inside the run.
    EXPECT_GT(recorded, 0) << c.name;
    EXPECT_GT(kept, 0) << c.name;
  }
}

struct UsageCase {
  std::vector<std::string> arguments;
  const char* message_part;
};

TEST(ZibUsage, BadCommandLinesExitTwoAndTouchNothing) {
  const UsageCase cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"live"}, "missing live command"},
      {{"live", "teleport", "a"}, "unknown live command 'teleport'"},
      {{"live", "psyche-download"}, "missing AGENT"},
      {{"live", "psyche-download", "a", "extra"}, "unexpected argument 'extra'"},
      {{"live", "psyche-download", ""}, "invalid agent id ''"},
      {{"live", "psyche-download", "."}, "invalid agent id '.'"},
      {{"live", "psyche-download", ".."}, "invalid agent id '..'"},
      {{"live", "psyche-download", "../escape"}, "invalid agent id '../escape'"},
      {{"poll"}, "poll: missing AGENT"},
      {{"poll", ".."}, "invalid agent id '..'"},
      {{"poll", "a"}, "poll: missing command"},
      {{"poll", "a", "shout"}, "unknown poll command 'shout'"},
      {{"poll", "a", "listen", "--loud"}, "unknown option '--loud'"},
      {{"poll", "a", "listen", "--timeout"}, "--timeout needs a number of seconds"},
      {{"poll", "a", "listen", "--timeout", "-1"}, "'-1' is not a whole number of seconds"},
      {{"poll", "a", "listen", "--pulse-interval", "3s"}, "'3s' is not a whole number of seconds"},
      {{"poll", "a", "listen", "--pulse-interval", "0"}, "--pulse-interval must be at least 1"},
      {{"live", "start"}, "live start: missing AGENT"},
      {{"live", "start", "a/b", "--period", "60"}, "invalid agent id 'a/b'"},
      {{"live", "start", "a", "--period"}, "--period needs a number of seconds"},
      {{"live", "start", "a", "--period", "x"}, "'x' is not a whole number of seconds"},
  };
  for (const auto& c : cases) {
    // A new sandbox for each case, so that a directory left behind by one command line cannot make
    // the later cases fail.
    const ZibSandbox box;
    // Gives the cases that name the agent ".." a real drop to find: were that id accepted, the
    // file would be consumed and the last check would notice.
    box.drop("..", DropKind::commune, "dots");
    const CliOutcome outcome = box.zib(c.arguments);
    EXPECT_EQ(outcome.exit_code, 2) << c.message_part;
    // Only a part of the message is compared, so the wording around it may change without breaking
    // the test.
    EXPECT_TRUE(contains(outcome.stderr_bytes, c.message_part)) << outcome.stderr_bytes;
    EXPECT_FALSE(path_exists(vok_home(box.home.path()))) << c.message_part;
    EXPECT_TRUE(path_exists(drop_file_path(box.work, "..", DropKind::commune)));
  }
}

// Help that was asked for is a success: it exits 0 and goes to standard output, unlike the usage
// errors above, which exit 2 and write to standard error.
TEST(ZibUsage, HelpDocumentsEveryCommand) {
  const ZibSandbox box;
  const CliOutcome outcome = box.zib({"--help"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(contains(outcome.stdout_bytes, "zib live psyche-download AGENT"));
  EXPECT_TRUE(contains(outcome.stdout_bytes, "zib poll AGENT listen [--setup] [--timeout SECS] [--pulse-interval SECS]"));
  EXPECT_TRUE(contains(outcome.stdout_bytes, "zib live start AGENT [--period SECS]"));
}

}  // namespace
}  // namespace fdi
