// Shared helpers for the tests: child processes, temporary folders, files.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct RunResult {
  std::string out;  // everything written on standard output
  std::string err;  // everything written on standard error
  int status;       // exit status, or 128 + signal number
};

struct RunOptions {
  std::string input;                                     // standard input
  std::string cwd;                                       // empty: inherited
  std::vector<std::pair<std::string, std::string>> env;  // added variables
  int timeout_seconds = 300;                             // the child is killed after this long
};

// For a run of morvane whose test did not fix the clock: names its working
// files through the fixed-clock shim and removes them when it goes.
class ChosenWorkingFiles {
 public:
  ChosenWorkingFiles(const std::vector<std::string>& argv, RunOptions& options);
  ~ChosenWorkingFiles();
  ChosenWorkingFiles(const ChosenWorkingFiles&) = delete;
  ChosenWorkingFiles& operator=(const ChosenWorkingFiles&) = delete;

 private:
  unsigned seed_ = 0;
  bool chosen_ = false;
};

// Runs argv[0] (a path) with the arguments and collects its output.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Paths of the built programs and of the test fixtures.
std::string build_path(const std::string& name);    // e.g. build_path("morvane")
std::string fixture_path(const std::string& name);  // tests/fixtures/<name>

// The start-up seed that the fixed-clock shim gives a run, and the shim's
// environment: a run of morvane under it names its working files after
// `start_seed` (below 128000000).
std::vector<std::pair<std::string, std::string>> fixed_clock_env(unsigned start_seed);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The build under ThreadSanitizer (.ci/run, -DMORVANE_TSAN=ON), whose
// programs run many times slower, reserve most of the address space for
// the sanitizer's shadow memory, and run a signal's handler only when the
// program next calls into the C library. A test that cannot hold under it
// skips itself there with the reason, as GTEST_SKIP() << reason.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// A time limit, in seconds, that a count must beat rather than run into:
// five times as long under ThreadSanitizer, whose programs run some ten
// times slower, so that a loaded machine does not end them first.
inline std::string limit_to_beat(int seconds) {
  return std::to_string(kThreadSanitizer ? 5 * seconds : seconds);
}

// The reason of the tests that time a signal's effect: relsat's alarm, or
// an interrupt that a sampling step's tries must see at once.
inline constexpr const char* kLateAlarm =
    "under ThreadSanitizer a signal's handler waits for the program's next call into the C "
    "library, which a counting or sampling loop may not make for seconds";

// Replaces the number on the settings echo's "-seed" line by "N".
std::string mask_seed(const std::string& log);

// ---------------------------------------------------------------------------
// In-process calls that may end the process.

#include <functional>

// Runs `body` in a forked child with standard output and standard error
// captured; the status is the child's exit status (0 when `body` returns).
RunResult run_in_child(const std::function<void()>& body);

// The banner and command-line echo that morvane prints when started as
// build_path("morvane") with `args`.
std::string expected_banner(const std::vector<std::string>& args);
// The settings echo: the "-seed" line with `seed`, then `lines`, then the
// 50 underscores without a line break.
std::string expected_echo(const std::string& seed, const std::vector<std::string>& lines);
// The lines of the default settings echo after the "-seed" line.
extern const std::vector<std::string> kDefaultEcho;

// ---------------------------------------------------------------------------
// A program started and left running, for tests that act on it while it
// runs: hold its input open, send it signals, look at its files.

class Started {
 public:
  // Starts argv[0] with the options' folder and environment; standard input
  // is a pipe that stays open until close_input(), standard output and
  // standard error go to files. The child leads a process group of its own.
  Started(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Started();  // kills the child's group if it still runs
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  int pid() const { return pid_; }
  void write_input(const std::string& text);
  void close_input();
  void signal(int sig);
  // True once the child holds `path` open (seen in /proc), within `seconds`.
  bool wait_until_open(const std::string& path, double seconds = 10);
  // True once `text` appears on the child's standard output, within `seconds`;
  // with `times`, once it appears that many times.
  bool wait_for_output(const std::string& text, double seconds = 30, std::size_t times = 1);
  // How often `text` stands on the child's standard output so far.
  std::size_t output_count(const std::string& text);
  // True once the child holds the flock of `path` (seen in /proc/locks),
  // within `seconds`.
  bool wait_until_locked(const std::string& path, double seconds = 60);
  // Waits for the end (killing the group after `timeout_seconds`) and
  // returns what the child wrote and its status.
  RunResult wait(int timeout_seconds = 300);

 private:
  TempDir dir_;
  RunOptions options_;
  ChosenWorkingFiles names_;  // after the destructor's body has ended the child
  int pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
  RunResult result_{"", "", -1};
};

// True when some process of the process group `pgid` is still alive.
bool group_alive(int pgid);
