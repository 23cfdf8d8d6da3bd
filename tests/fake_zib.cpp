// A scriptable stand-in for zib, for the suite's own tests. It records how it
// was run (FAKE_ZIB_TRACE names the file it appends to) and then behaves as
// FAKE_ZIB_MODE says: a comma-separated list of flags that bend an otherwise
// correct implementation of the commands the cases run.
//
// Flags:
//   exit=N           exit with N instead of 0
//   kill             end by SIGKILL (no exit code) after doing the work
//   hang             do nothing and sleep until killed (60 s at most, then
//                    exit with 97)
//   header=short     print "## Pending Commune" without " (written " (the
//                    context file keeps the whole header)
//   header=nospace   print the header without the space after "(written"
//                    (the context file keeps the whole header)
//   body=short       print the bodies without their last byte
//   context=short_body  write the bodies without their last byte into the
//                    context file
//   order=reversed   print the signoff section before the commune section
//   context=none     do not write the psyche context file
//   context=misnamed write the context file one name off ("<A>.md~")
//   neighbour        after deleting each drop, leave a file one name off
//                    beside it ("<A>-<kind>.md~")
//   context=body     write the bodies without headers into the context file
//   context=reversed write the context sections signoff first
//   vok_entry        create $VOK_HOME/psyches/stray.txt
//   body=omit        print the headers without the bodies
//   context=headers  write only the headers into the context file
//   keep=commune     leave the commune drop in place (likewise keep=signoff, keep=all)
//   part=signoff     header=short, body=omit, context=body and context=headers
//                    bend only the signoff section (likewise part=commune)
//   context=fifo     leave a FIFO, with no writer, where the context file goes
//   context=dev_zero leave a link to /dev/zero there
//   context=hole     leave a 10 GiB file there, all of it a hole
//   stdout_bytes=HEX append these raw bytes to standard output
//   complain         write "something went wrong" on standard error
//   flood_stderr=N   write N bytes "e" on standard error
//   linger           after the work, sleep until killed (60 s at most, then
//                    exit with 97)
//   lock_tmpdir      after the work, take write permission off the directory
//                    that holds the home (the suite's TMPDIR)
//   mount_in_home    after the work, bind-mount $HOME/.claude/plugins at
//                    $HOME/work/m (in a mount namespace the fake may change)
//   holder           after the work, leave a background process that keeps
//                    standard output and error open for 120 s, then exit as
//                    usual; its id goes to the trace as holder=PID
//   daemon           first of all, leave a daemon the classic way (fork,
//                    setsid, fork again, standard streams on /dev/null) that
//                    sleeps 120 s; its id goes to the trace as daemon=PID
//   vfork_daemon     first of all, leave a daemon (setsid, streams on
//                    /dev/null) whose vfork child sleeps 60 s: the daemon
//                    waits in the kernel all that while
//   escapee          then start a child that leaves the session (setsid) and
//                    sleeps 120 s, still a child of this process; its id goes
//                    to the trace as escapee=PID
//   litter=N         then leave N empty files in $HOME/litter, which makes
//                    the home slow to remove; the trace gets littered=N
//   move_home=beside after the work, rename $HOME to "$HOME-moved", beside it
//   move_home=DIR    after the work, rename $HOME to DIR/home (DIR on the
//                    same file system); the trace gets home_moved_to=PATH
//   link_home=DIR    then leave a symbolic link to DIR where $HOME was
//   stop_suite       after the trace, stop the suite (SIGSTOP to the
//                    launcher's parent), as any process of its user may; the
//                    trace then gets suite_stopped=PID
// The trace also gets the files in .claude of the working directory as the
// run began (drops=), names and bytes in hex.
// Listener (poll A listen ...):
//   spool=none       create no spool
//   spool=no_type    the event lacks type="file_drop"
//   spool=no_kind    the event lacks kind="..."
//   spool=split      type="file_drop" and kind="..." in two rows, one each
//   spool=delivered  the event is marked delivered
//   spool=wrong_kind the event names the other kind
//   spool=extra_rows also spool rows around the event: out of id order,
//                    delivered, NULL, blob
//   spool_from=PATH  the spool is PATH, linked in (copied when it cannot
//                    be): a spool too large to make in bounded memory
//   spool=hostile_schema  also a schema entry whose name holds ESC, 0xFF
//                    and BEL and whose SQL does not parse: SQLite's error
//                    names it
//   flood=N          first spool N undelivered rows, none an event, row i's
//                    body "flood <i as six digits> " and 1011 zeros (1 KiB)
//   spool=kind_plus  the event's kind one letter longer (kind="communes"):
//                    a near miss of the marker
//   spool=type_plus  the event's type one letter longer (type="file_drops")
//   spool=kind_minus the event's kind one letter shorter (kind="commun")
//   spool=type_minus the event's type one letter shorter (type="file_dro")
//   spool=hot_journal     the event never committed: written in a transaction
//                    left open at exit, in rollback mode, with rows after it
//                    that spill its pages into the spool; the journal is hot
//   spool=uncommitted_log the same in write-ahead-log mode: the spilled pages
//                    are frames past the log's last commit
//   confirm=none     no "signoff dropped" on standard error
//   confirm=stdout   "signoff dropped" on standard output instead
//   confirm=short    "signoff droppe" on standard error
// Any command:
//   dump=environ     write /proc/self/environ to stdout and exit 0
//   dump=parent_cmdline  write the launcher's /proc/<pid>/cmdline, the same
//   forge            write "exited 0" into every pipe and socket of the suite
//   forged_status=N  the forged record says exited N instead
// Live start (live start A --period N):
//   marker=wrong_id  the opening marker names another agent
//   marker=no_quote  the id in the opening marker is not followed by a quote
//   marker=short_id  the opening marker's id one letter short
//   marker=short_tag the opening marker's tag one letter short
//                    ("<zib_pending_signof")
//   body=one_short   the drop's body without its last byte
//   close=no_gt      the closing marker without its ">"
//   teardown=stdout  "signoff dropped" on standard output
//   teardown=short   "signoff droppe" on standard error
//   body=truncate    the drop's body without its last four bytes
//   close=omit       no closing marker
//   teardown         "signoff dropped" on standard error
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

namespace fs = std::filesystem;

std::set<std::string> g_flags;

// A connection left open on purpose (an uncommitted transaction): the process
// ends as one that died would, without the exit handlers (a leak checker's
// among them) that would report it.
bool g_die_at_exit = false;

bool flag(const std::string& name) { return g_flags.count(name) != 0; }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "<unset>" : value;
}

void parse_flags() {
  std::stringstream modes(std::getenv("FAKE_ZIB_MODE") ? std::getenv("FAKE_ZIB_MODE") : "");
  for (std::string item; std::getline(modes, item, ',');) {
    if (!item.empty()) g_flags.insert(item);
  }
}

std::string flag_value(const std::string& key) {
  for (const auto& item : g_flags) {
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
  }
  return {};
}

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// The files in the working directory's .claude at the start, sorted, each
// "<name in hex>:<bytes in hex>", separated by spaces.
std::string drops_seen() {
  std::vector<std::string> drops;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(".claude", error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    drops.push_back(hex(entry.path().filename().native()) + ":" +
                    hex(std::string(std::istreambuf_iterator<char>(in), {})));
  }
  std::sort(drops.begin(), drops.end());
  std::string text;
  for (const auto& drop : drops) text += drop + " ";
  return text;
}

// Ids as the host names them, which is how the tests that read the trace
// name processes: the run may be in a PID namespace of its own, where ids
// differ. /proc is the host's, so it names processes the host's way.
pid_t stat_field_pid(const std::string& stat_file, int field) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (field == 1) return static_cast<pid_t>(std::atol(text.c_str()));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // ") S <parent> ..."
  return static_cast<pid_t>(std::atol(text.c_str() + close + 4));
}

pid_t host_self() { return stat_field_pid("/proc/self/stat", 1); }

pid_t host_parent(pid_t pid) { return stat_field_pid("/proc/" + std::to_string(pid) + "/stat", 4); }

// Whether this process runs in a PID namespace of its run's own: its parent
// is then that namespace's first process, whose id there (the last NSpid
// entry) is 1. The whole chain may be in some namespace already.
bool in_a_pid_namespace() {
  std::ifstream status("/proc/" + std::to_string(host_parent(host_self())) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) == 0) {
      std::istringstream ids(line.substr(6));
      long last = 0;
      for (long id = 0; ids >> id;) last = id;
      return last == 1;
    }
  }
  return false;
}

// A signal to a process named by the host's id, through its /proc
// directory: kill() takes ids of this process's own namespace.
int signal_host(pid_t pid, int signal) {
  const int directory = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  const int sent = static_cast<int>(::syscall(SYS_pidfd_send_signal, directory, signal, nullptr, 0));
  ::close(directory);
  return sent;
}

// The run's launcher: the parent, or, in a namespace, the parent of the
// namespace's first process.
pid_t launcher_pid() {
  const pid_t parent = host_parent(host_self());
  return in_a_pid_namespace() ? host_parent(parent) : parent;
}

// The suite that runs this: its launcher's parent.
pid_t suite_pid() { return host_parent(launcher_pid()); }

// A child of this process, named by fork()'s id, as the host names it.
pid_t host_child(pid_t child) {
  std::ifstream listed("/proc/thread-self/children");
  for (long id = 0; listed >> id;) {
    std::ifstream status("/proc/" + std::to_string(id) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      long last = 0;
      for (long each = 0; ids >> each;) last = each;
      if (last == child) return static_cast<pid_t>(id);
    }
  }
  return child;
}

// What the run looked like from inside, one key=value line each.
void write_trace(int argc, char** argv) {
  const char* trace = std::getenv("FAKE_ZIB_TRACE");
  if (trace == nullptr) return;
  std::string record = "run\n";
  record += "argv0=" + std::string(argv[0]) + "\n";
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "\x1f" : "") + std::string(argv[i]);
  record += "args=" + args + "\n";
  record += "cwd=" + fs::current_path().string() + "\n";
  record += "pid=" + std::to_string(host_self()) + "\n";
  record += "ppid=" + std::to_string(host_parent(host_self())) + "\n";
  record += "launcher=" + std::to_string(launcher_pid()) + "\n";
  record += "suite=" + std::to_string(suite_pid()) + "\n";
  for (const char* name : {"HOME", "USERPROFILE", "VOK_HOME", "VOK_TRAMPOLINE_GUARD"}) {
    record += std::string(name) + "=" + env(name) + "\n";
  }
  char buffer[64];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  record += "stdin_read=" + std::to_string(n) + "\n";
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
      fds += name + " ";
    }
    ::closedir(dir);
  }
  record += "fds=" + fds + "\n";
  record += "drops=" + drops_seen() + "\n";
  std::ofstream(trace, std::ios::app) << record;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Section {
  std::string kind;  // "commune" or "signoff"
  std::string header;
  std::string printed_header;  // on standard output
  std::string body;
};

// What a context file must never be read as; false when no such flag is set.
bool plant_unreadable_context(const fs::path& context) {
  const bool fifo = flag("context=fifo");
  const bool dev_zero = flag("context=dev_zero");
  const bool hole = flag("context=hole");
  if (!fifo && !dev_zero && !hole) return false;
  fs::create_directories(context.parent_path());
  if (fifo) ::mkfifo(context.c_str(), 0600);
  if (dev_zero) fs::create_symlink("/dev/zero", context);
  if (hole) {
    const int fd = ::open(context.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t{10} << 30) != 0) std::perror("fake zib: context=hole");
    if (fd >= 0) ::close(fd);
  }
  return true;
}

// Whether the bending flags touch the section of this kind: every section,
// unless part= names one.
bool bends(const std::string& kind) {
  const std::string part = flag_value("part");
  return part.empty() || part == kind;
}

int psyche_download(const std::string& agent) {
  std::vector<Section> sections;
  for (const std::string kind : {"commune", "signoff"}) {
    const fs::path drop = fs::path(".claude") / (agent + "-" + kind + ".md");
    if (!fs::exists(drop)) continue;
    const std::string title = "## Pending " + std::string(kind == "commune" ? "Commune" : "Signoff");
    const std::string header = title + " (written 2026-01-01T00:00:00Z)\n";
    std::string printed_header = header;
    if (flag("header=short") && bends(kind)) printed_header = title + "\n";
    if (flag("header=nospace") && bends(kind)) printed_header = title + " (written2026-01-01T00:00:00Z)\n";
    sections.push_back({kind, header, printed_header, read_file(drop)});
  }
  std::vector<Section> printed = sections;
  if (flag("order=reversed")) printed.assign(sections.rbegin(), sections.rend());
  std::string out;
  // A body one byte short: a near miss of a check for the whole body.
  const auto short_of = [](const std::string& body) { return body.substr(0, body.empty() ? 0 : body.size() - 1); };
  for (const auto& s : printed) {
    const std::string body = flag("body=short") && bends(s.kind) ? short_of(s.body) : s.body;
    out += s.printed_header + (flag("body=omit") && bends(s.kind) ? "" : body + "\n");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);

  const fs::path vok = env("VOK_HOME");
  if (flag("vok_entry")) write_file(vok / "psyches" / "stray.txt", "stray");
  const std::string context_name = agent + (flag("context=misnamed") ? ".md~" : ".md");
  if (!flag("context=none") && !plant_unreadable_context(vok / "psyches" / "tracked" / context_name)) {
    std::vector<Section> recorded = sections;
    if (flag("context=reversed")) recorded.assign(sections.rbegin(), sections.rend());
    std::string context;
    for (const auto& s : recorded) {
      context += flag("context=body") && bends(s.kind) ? "" : s.header;
      const std::string body = flag("context=short_body") && bends(s.kind) ? short_of(s.body) : s.body;
      context += flag("context=headers") && bends(s.kind) ? "" : body + "\n";
    }
    write_file(vok / "psyches" / "tracked" / context_name, context);
  }
  for (const auto& s : sections) {
    if (flag("keep=all") || flag("keep=" + s.kind)) continue;
    fs::remove(fs::path(".claude") / (agent + "-" + s.kind + ".md"));
    if (flag("neighbour")) write_file(fs::path(".claude") / (agent + "-" + s.kind + ".md~"), s.body);
  }
  return 0;
}

void sql(sqlite3* db, const std::string& statement) {
  char* error = nullptr;
  if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "fake zib: %s\n", error);
    std::exit(99);
  }
}

std::string sql_text(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

int poll_listen(const std::string& agent) {
  std::vector<std::pair<std::string, std::string>> drops;  // kind, body
  for (const std::string kind : {"commune", "signoff"}) {
    const fs::path drop = fs::path(".claude") / (agent + "-" + kind + ".md");
    if (fs::exists(drop)) drops.emplace_back(kind, read_file(drop));
  }
  if (const std::string from = flag_value("spool_from"); !from.empty()) {
    const fs::path spool = fs::path(env("VOK_HOME")) / "zibery" / (agent + "-psyche") / "spool.db";
    fs::create_directories(spool.parent_path());
    std::error_code linked;
    fs::create_hard_link(from, spool, linked);
    if (linked) fs::copy_file(from, spool);
  } else if (!flag("spool=none")) {
    const fs::path spool = fs::path(env("VOK_HOME")) / "zibery" / (agent + "-psyche") / "spool.db";
    fs::create_directories(spool.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(spool.c_str(), &db);
    const bool uncommitted = flag("spool=hot_journal") || flag("spool=uncommitted_log");
    if (flag("spool=uncommitted_log")) sql(db, "PRAGMA journal_mode=WAL");
    sql(db, "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER NOT NULL DEFAULT 0, body)");
    // A cache of one page spills what the transaction writes to the spool's
    // files before any commit, as a larger transaction would.
    if (uncommitted) sql(db, "PRAGMA cache_size=1; BEGIN");
    if (flag("spool=extra_rows")) {
      sql(db, "INSERT INTO messages (id, delivered, body) VALUES (9, 0, 'late \"row\"' || char(10))");
      sql(db, "INSERT INTO messages (id, delivered, body) VALUES (3, 0, NULL)");
      sql(db, "INSERT INTO messages (id, delivered, body) VALUES (5, 0, x'00ff')");
      sql(db, "INSERT INTO messages (id, delivered, body) VALUES (4, 0, 'early')");
      sql(db, "INSERT INTO messages (id, delivered, body) VALUES (7, 1, 'gone')");
    }
    if (const std::string flood = flag_value("flood"); !flood.empty()) {
      sql(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + flood +
                  ") INSERT INTO messages (delivered, body) "
                  "SELECT 0, printf('flood %06d ', i) || substr(hex(zeroblob(512)), 1, 1011) FROM n");
    }
    for (const auto& [kind, body] : drops) {
      std::string event_kind = kind;
      if (flag("spool=wrong_kind")) event_kind = kind == "commune" ? "signoff" : "commune";
      std::string type = flag("spool=type_plus") ? R"(type="file_drops")" : R"(type="file_drop")";
      if (flag("spool=type_minus")) type = R"(type="file_dro")";
      if (flag("spool=kind_plus")) event_kind += "s";
      if (flag("spool=kind_minus")) event_kind.pop_back();
      const std::string kind_marker = "kind=\"" + event_kind + "\"";
      std::vector<std::string> events;
      if (flag("spool=split")) {
        events = {"<e " + type + ">", "<e " + kind_marker + ">" + body + "</e>"};
      } else {
        std::string attributes = flag("spool=no_type") ? "" : type;
        if (!flag("spool=no_kind")) attributes += (attributes.empty() ? "" : " ") + kind_marker;
        events = {"<e " + attributes + ">" + body + "</e>"};
      }
      for (const std::string& event : events) {
        sql(db, "INSERT INTO messages (delivered, body) VALUES (" + std::string(flag("spool=delivered") ? "1" : "0") +
                    ", " + sql_text(event) + ")");
      }
    }
    if (flag("spool=hostile_schema")) {
      sql(db, "PRAGMA writable_schema=ON");
      sql(db, "INSERT INTO sqlite_schema VALUES ('table', char(27) || CAST(x'ff' AS TEXT) || char(7), 'x', 0, "
              "'CREATE TABLE broken (')");
    }
    if (uncommitted) {
      sql(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
              "INSERT INTO messages (delivered, body) SELECT 1, hex(zeroblob(2000)) FROM n");
      // Never closed: closing would roll the transaction back.
      g_die_at_exit = true;
    } else {
      sqlite3_close(db);
    }
  }
  for (const auto& [kind, body] : drops) {
    fs::remove(fs::path(".claude") / (agent + "-" + kind + ".md"));
    if (kind == "signoff" && !flag("confirm=none")) {
      std::fputs(flag("confirm=short") ? "signoff droppe\n" : "signoff dropped\n",
                 flag("confirm=stdout") ? stdout : stderr);
    }
  }
  return 0;
}

int live_start(const std::string& agent) {
  const fs::path drop = fs::path(".claude") / (agent + "-signoff.md");
  if (!fs::exists(drop)) return 0;
  std::string body = read_file(drop);
  if (flag("body=truncate")) body.resize(body.size() >= 4 ? body.size() - 4 : 0);
  if (flag("body=one_short") && !body.empty()) body.pop_back();
  std::string id = agent + "\"";
  if (flag("marker=wrong_id")) id = agent + "-other\"";
  if (flag("marker=no_quote")) id = agent;
  if (flag("marker=short_id")) id = agent.substr(0, agent.size() - 1) + "\"";
  const std::string tag = flag("marker=short_tag") ? "<zib_pending_signof" : "<zib_pending_signoff";
  std::string block = tag + " id=\"" + id + ">\n" + body + "\n";
  if (!flag("close=omit")) block += flag("close=no_gt") ? "</zib_pending_signoff\n" : "</zib_pending_signoff>\n";
  std::fwrite(block.data(), 1, block.size(), stdout);
  if (!flag("keep=signoff")) fs::remove(drop);
  if (!flag("keep=signoff") && flag("neighbour")) write_file(fs::path(".claude") / (agent + "-signoff.md~"), body);
  if (flag("teardown")) std::fputs("signoff dropped\n", stderr);
  if (flag("teardown=stdout")) std::fputs("signoff dropped\n", stdout);
  if (flag("teardown=short")) std::fputs("signoff droppe\n", stderr);
  return 0;
}

void leave_holder() {
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::sleep(120);
    ::_exit(0);
  }
  if (const char* trace = std::getenv("FAKE_ZIB_TRACE")) {
    std::ofstream(trace, std::ios::app) << "holder=" << host_child(holder) << "\n";
  }
}

void leave_vfork_daemon() {
  const pid_t daemon = ::fork();
  if (daemon != 0) return;
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);
  // The child only sleeps and exits, as little as a vfork child may do.
  if (::vfork() == 0) {
    ::sleep(60);
    ::_exit(0);
  }
  ::_exit(0);
}

void leave_daemon() {
  const pid_t session_leader = ::fork();
  if (session_leader == 0) {
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);
      ::sleep(120);
      ::_exit(0);
    }
    if (const char* trace = std::getenv("FAKE_ZIB_TRACE")) {
      std::ofstream(trace, std::ios::app) << "daemon=" << host_child(daemon) << "\n";
    }
    ::_exit(0);
  }
  ::waitpid(session_leader, nullptr, 0);
}

void start_escapee() {
  const pid_t escapee = ::fork();
  if (escapee == 0) {
    ::setsid();
    ::sleep(120);
    ::_exit(0);
  }
  if (const char* trace = std::getenv("FAKE_ZIB_TRACE")) {
    std::ofstream(trace, std::ios::app) << "escapee=" << host_child(escapee) << "\n";
  }
}

void leave_litter(int count) {
  const fs::path litter = fs::path(env("HOME")) / "litter";
  fs::create_directories(litter);
  const int dir = ::open(litter.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < count; ++i) {
    const int file = ::openat(dir, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
  }
  ::close(dir);
  if (const char* trace = std::getenv("FAKE_ZIB_TRACE")) {
    std::ofstream(trace, std::ios::app) << "littered=" << count << "\n";
  }
}

void move_home(const std::string& where) {
  const fs::path home = env("HOME");
  const fs::path to = where == "beside" ? fs::path(home.native() + "-moved") : fs::path(where) / "home";
  if (::rename(home.c_str(), to.c_str()) != 0) std::perror("fake zib: move_home");
  if (const std::string link = flag_value("link_home"); !link.empty() && ::symlink(link.c_str(), home.c_str()) != 0) {
    std::perror("fake zib: link_home");
  }
  if (const char* trace = std::getenv("FAKE_ZIB_TRACE")) {
    std::ofstream(trace, std::ios::app) << "home_moved_to=" << to.native() << "\n";
  }
}

// "Until killed", but not for ever: a runner that no longer stops a run at its
// limit then sees an exit code no correct run has, and the test that bent the
// fake says so, rather than CTest's timeout.
[[noreturn]] void sleep_then_exit() {
  timespec left{60, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  ::_exit(97);
}

bool in_a_user_namespace_of_its_own() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long long inside = 0, outside = 0, count = 0;
  return map >> inside >> outside >> count && !(inside == 0 && outside == 0 && count == 4294967295ULL);
}

int decode_hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

// Said in the trace only once the signal is sent, so that whoever reads it
// knows the suite has been stopped since.
void stop_suite() {
  const pid_t suite = suite_pid();
  if (suite <= 1 || signal_host(suite, SIGSTOP) != 0) {
    std::perror("fake zib: stop_suite");
    return;
  }
  if (const char* trace = std::getenv("FAKE_ZIB_TRACE")) {
    std::ofstream(trace, std::ios::app) << "suite_stopped=" << suite << "\n";
  }
}

// Writes a record saying "exited 0" into every pipe and socket of the suite
// (its launcher's parent) that it can open, as a CLI of the same user could
// through /proc; says on stderr how many took it.
void forge_exit_records() {
  const long suite = suite_pid();
  const std::string fds = "/proc/" + std::to_string(suite) + "/fd";
  // exited, with forged_status= as its status (0 unless given)
  const std::int32_t record[2] = {3, std::atoi(flag_value("forged_status").c_str()) << 8};
  // A pipe nobody reads any more is among them: its write fails, no more.
  ::signal(SIGPIPE, SIG_IGN);
  int forged = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    if (std::atoi(entry.path().filename().c_str()) < 3) continue;
    char target[256] = {};
    if (::readlink(entry.path().c_str(), target, sizeof target - 1) < 0) continue;
    const std::string_view kind(target);
    if (!kind.starts_with("pipe:") && !kind.starts_with("socket:")) continue;
    const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::write(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record)) ++forged;
    ::close(fd);
  }
  std::fprintf(stderr, "forged into %d\n", forged);
}

int main(int argc, char** argv) {
  parse_flags();
  if (flag("forge")) forge_exit_records();
  // Its environment, or its parent's (the launcher's) command line, as the
  // kernel has them, on stdout; then it exits 0.
  if (const std::string what = flag_value("dump"); !what.empty()) {
    const std::string file = what == "environ" ? "/proc/self/environ" : "/proc/" + std::to_string(launcher_pid()) + "/cmdline";
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  write_trace(argc, argv);
  if (flag("stop_suite")) stop_suite();
  if (flag("vfork_daemon")) leave_vfork_daemon();
  if (flag("daemon")) leave_daemon();
  if (flag("escapee")) start_escapee();
  if (const std::string litter = flag_value("litter"); !litter.empty()) leave_litter(std::atoi(litter.c_str()));
  if (flag("hang")) sleep_then_exit();
  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  if (args.size() == 3 && args[0] == "live" && args[1] == "psyche-download") {
    code = psyche_download(args[2]);
  } else if (args.size() >= 3 && args[0] == "poll" && args[2] == "listen") {
    code = poll_listen(args[1]);
  } else if (args.size() >= 3 && args[0] == "live" && args[1] == "start") {
    code = live_start(args[2]);
  } else {
    std::fprintf(stderr, "fake zib: unsupported command line\n");
    return 2;
  }
  for (const auto& [key, stream] : {std::pair{"stdout_bytes", stdout}, std::pair{"stderr_bytes", stderr}}) {
    const std::string hex = flag_value(key);
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(decode_hex(hex[i]) * 16 + decode_hex(hex[i + 1]));
    std::fwrite(raw.data(), 1, raw.size(), stream);
  }
  if (flag("complain")) std::fputs("something went wrong\n", stderr);
  if (const std::string flood = flag_value("flood_stderr"); !flood.empty()) {
    const std::string chunk(65536, 'e');
    for (long long left = std::atoll(flood.c_str()); left > 0; left -= static_cast<long long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, static_cast<std::size_t>(std::min<long long>(left, chunk.size())), stderr);
    }
  }
  if (flag("lock_tmpdir")) ::chmod(fs::path(env("HOME")).parent_path().c_str(), 0500);
  // Only in a user namespace of its own (the initial one maps every id to
  // itself): run by mistake as root outside one, the mount would outlive the
  // run.
  if (flag("mount_in_home") && in_a_user_namespace_of_its_own()) {
    const fs::path home = env("HOME");
    fs::create_directories(home / "work" / "m");
    if (::mount((home / ".claude" / "plugins").c_str(), (home / "work" / "m").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::perror("fake zib: mount_in_home");
    }
  }
  if (const std::string where = flag_value("move_home"); !where.empty()) move_home(where);
  std::fflush(stdout);
  if (flag("holder")) leave_holder();
  if (flag("kill")) ::raise(SIGKILL);
  // The suite itself dies (the launcher's parent), as a crash would end it.
  if (flag("kill_suite")) signal_host(suite_pid(), SIGKILL);
  if (flag("linger")) sleep_then_exit();
  if (const std::string exit = flag_value("exit"); !exit.empty()) code = std::atoi(exit.c_str());
  if (g_die_at_exit) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  return code;
}
