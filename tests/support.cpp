/*
 * Runs programs for the tests and collects their output and exit status. One route runs a program
 * to its end, feeding it and draining it through pipes; the other starts it in a process group of
 * its own with its output in files, so that a test can watch, signal and feed it before waiting
 * for the result. Both first pass the options through the object that picks working file names,
 * which must outlive the run because its destructor removes those files. A third route forks and
 * runs a function in the child. The remaining helpers build paths, environments and expected
 * texts, and look into /proc for open files, locks and live processes.
 */
#include "tests/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace {

RunResult run_as_given(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace

// morvane leaves its working formula in /tmp whichever way a run ends, and a
// result file when it is stopped during an exact count. A test that did not
// choose the names itself gets them chosen here, from the clock as morvane
// would choose them, so that the files can be removed once the run is over;
// only the first clock reading is fixed, so the run sees the real clock after.
ChosenWorkingFiles::ChosenWorkingFiles(const std::vector<std::string>& argv, RunOptions& options) {
  const std::string morvane = build_path("morvane");
  bool runs_morvane = false;
  for (const auto& a : argv) runs_morvane = runs_morvane || a == morvane;
  // A caller that sets either variable has taken over the clock. Adding a second seed would
  // override it, since the child applies the list in order with overwriting, and cleanup would
  // then aim at the wrong names.
  for (const auto& kv : options.env)
    if (kv.first == "FIXED_CLOCK_SEED" || kv.first == "LD_PRELOAD") return;
  if (!runs_morvane) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Seconds within a 128-second cycle, then microseconds: 300 s and 42 us give 44 * 1000000 + 42 =
  // 44000042. The largest value is 127999999, which fits in 32 bits.
  seed_ = static_cast<unsigned>(tv.tv_sec % 128) * 1000000u + static_cast<unsigned>(tv.tv_usec);
  chosen_ = true;
  for (auto& kv : fixed_clock_env(seed_)) options.env.push_back(kv);
  options.env.emplace_back("FIXED_CLOCK_ONCE", "1");
}

// Removes only names chosen by this object, so files of a test that fixed its own seed are left to
// that test. A run seldom leaves the whole set behind; unlink on a missing name simply fails and
// is ignored.
ChosenWorkingFiles::~ChosenWorkingFiles() {
  if (!chosen_) return;
  const std::string n = std::to_string(seed_);
  for (const std::string& path :
       {"/tmp/currentfile1.cnf_" + n, "/tmp/tempfile1.cnf_" + n, "/tmp/tempfile1.cnf_" + n + "_02",
        "/tmp/tempfile1.cnf_" + n + "_2", "/tmp/tempfile1.cnf_" + n + "_3"})
    unlink(path.c_str());
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  // The caller's options are const and may be reused for another run, so the seed goes into a
  // copy.
  RunOptions chosen = options;
  ChosenWorkingFiles names(argv, chosen);
  return run_as_given(argv, chosen);
}

namespace {

// Input, output and errors are served from one poll loop. Writing all the input before reading
// would deadlock once the child fills an output pipe and stops reading its input.
RunResult run_as_given(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its copy of the input pipe's write end, or it would never see end of
    // file on its own standard input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    // 126 means that the child could not be set up, 127 below that the program could not be
    // executed. _exit keeps the forked copy from running the test program's exit handlers or
    // flushing its buffers.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A test harness may ignore SIGINT; the child gets the default.
    signal(SIGINT, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent holds the write ends of the output pipes, reading them can never report end
  // of file and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Poll reports room for some bytes, not for the whole input; a blocking write of the rest could
  // stall while the child waits for its output to be read.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  // A child may exit without reading its input. The write must then fail with EPIPE, handled
  // below, instead of killing the test program.
  signal(SIGPIPE, SIG_IGN);

  RunResult r{"", "", -1};
  size_t written = 0;
  bool in_open = true, out_open = true, err_open = true;
  if (options.input.empty()) {
    close(in_pipe[1]);
    in_open = false;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool killed = false;
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    // Closed streams are left out of the array, so positions shift: once the input is closed,
    // output is at 0 and errors at 1. An index of -1 marks a stream that is not polled in this
    // round.
    int io = -1, oo = -1, eo = -1;
    if (in_open) {
      fds[n] = {in_pipe[1], POLLOUT, 0};
      io = n++;
    }
    if (out_open) {
      fds[n] = {out_pipe[0], POLLIN, 0};
      oo = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      eo = n++;
    }
    // The 200 ms limit brings control back to the deadline check even when the child is silent.
    int rc = poll(fds, n, 200);
    if (rc < 0 && errno != EINTR) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared, so a timeout of 10 takes effect when the difference reaches 11.
    // After the kill the loop goes on, collecting what is still in the pipes until both reach end
    // of file.
    if (!killed && now.tv_sec - start.tv_sec > options.timeout_seconds) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (rc <= 0) continue;
    char buf[65536];
    if (io >= 0 && (fds[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_pipe[1], options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // An error other than a full pipe counts as all input written, which closes the pipe and
      // stops further attempts.
      if (w < 0 && errno != EAGAIN) written = options.input.size();
      if (written == options.input.size()) {
        close(in_pipe[1]);
        in_open = false;
      }
    }
    // Takes at most one buffer per round. A hang-up also leads to a read, because data may still
    // be queued after the writer has gone; only a read of zero bytes or a real error closes the
    // stream.
    auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
      if (idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0)
          dst.append(buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR) {
          close(fd);
          open = false;
        }
      }
    };
    drain(oo, out_pipe[0], r.out, out_open);
    drain(eo, err_pipe[0], r.err, err_open);
  }
  if (in_open) close(in_pipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as a shell would: SIGKILL, signal 9, gives 137.
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  return r;
}

}  // namespace

std::string build_path(const std::string& name) {
  return std::string(MORVANE_BUILD_DIR) + "/" + name;
}
std::string fixture_path(const std::string& name) {
  return std::string(MORVANE_FIXTURES) + "/" + name;
}

// Options already in the environment are kept in front, joined by a colon: "a=1" becomes
// "a=1:verify_asan_link_order=0". With none, no stray colon is added.
std::vector<std::pair<std::string, std::string>> fixed_clock_env(unsigned start_seed) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : std::string();
  return {{"LD_PRELOAD", build_path("libfixed_clock.so")},
          {"FIXED_CLOCK_SEED", std::to_string(start_seed)},
          // The shim is not instrumented; the sanitizer runtime need not come
          // first. The options that the test run was given stay in force.
          {"ASAN_OPTIONS", asan_options + "verify_asan_link_order=0"}};
}

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty has to ask file_exists as well.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target does
// not.
bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/morvane_test_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// Replaces the number in the first echoed seed line: "\n-seed 815\n" becomes "\n-seed N\n". The
// leading newline in the pattern keeps a -seed option in the command line banner from matching;
// the pattern is 7 characters long, hence the offset. The number must be followed by a newline.
std::string mask_seed(const std::string& log) {
  std::string out = log;
  size_t p = out.find("\n-seed ");
  if (p == std::string::npos) return out;
  size_t b = p + 7, e = out.find('\n', b);
  return out.substr(0, b) + "N" + out.substr(e);
}

// ---------------------------------------------------------------------------
// run_in_child

RunResult run_in_child(const std::function<void()>& body) {
  TempDir dir;
  const std::string out_path = dir.file("stdout"), err_path = dir.file("stderr");
  // Anything still buffered would be written by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    body();
    // _exit does not flush stdio, so this is done by hand. Leaving through _exit also keeps the
    // child from destroying its copy of dir, which would delete the output before the parent reads
    // it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult r{read_file(out_path), read_file(err_path), -1};
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  return r;
}

std::string expected_banner(const std::vector<std::string>& args) {
  std::string s = "morvane version 1.0\ncommand line:  " + build_path("morvane");
  for (const std::string& a : args) s += " " + a;
  return s + "\n\n";
}

// Ends without a newline, because the program's next output follows the underscores on the same
// line.
std::string expected_echo(const std::string& seed, const std::vector<std::string>& lines) {
  std::string s = "-seed " + seed + "\n";
  for (const std::string& l : lines) s += l + "\n";
  return s + "__________________________________________________";
}

const std::vector<std::string> kDefaultEcho = {"with unit propogation",
                                               "-cutoff 10000",
                                               "-tries 1000",
                                               "-samples 1000",
                                               "-sa 50 10",
                                               "-noise 50 100",
                                               "-dont_care_fract 0",
                                               "-exact_count 50",
                                               "-exact_time_limit 100",
                                               "no verify ",
                                               "no inclnonsoln ",
                                               "no doublecheck ",
                                               "no early sa",
                                               "-pickuneven"};

// ---------------------------------------------------------------------------
// Started

Started::Started(const std::vector<std::string>& argv, const RunOptions& given)
    : options_(given), names_(argv, options_) {
  // names_ has by now appended its clock settings to options_, which therefore has to be
  // initialised before it. The child must use this copy, not the options given.
  const RunOptions& options = options_;
  int in_pipe[2];
  if (pipe(in_pipe)) throw std::runtime_error("pipe");
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string out_path = dir_.file("stdout"), err_path = dir_.file("stderr");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    setpgid(0, 0);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(in_pipe[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : {in_pipe[0], in_pipe[1], out, err}) close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::signal(SIGINT, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
  }
  // Parent and child both set the group, since either may run first. Whichever comes second
  // changes nothing, and a kill of the group works as soon as the constructor returns.
  setpgid(pid_, pid_);
  close(in_pipe[0]);
  input_ = in_pipe[1];
  ::signal(SIGPIPE, SIG_IGN);
}

Started::~Started() {
  // The negative pid reaches the whole group, so processes that the program started and left in it
  // end too. After a completed wait the pid may belong to another process, so nothing is sent
  // then.
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) close(input_);
}

// Blocks while the pipe is full. An error such as EPIPE, when the program has closed its input,
// ends the writing without a report.
void Started::write_input(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(input_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

void Started::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// Reaches the program alone, not its group, unlike the kills on timeout and destruction.
void Started::signal(int sig) { kill(pid_, sig); }

namespace {

double seconds_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// Compares the link targets of descriptors 0 to 63 with the path, so it has to be absolute and
// free of symbolic links, as the kernel reports it.
bool Started::wait_until_open(const std::string& path, double seconds) {
  const double end = seconds_now() + seconds;
  const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd/";
  while (seconds_now() < end) {
    for (int fd = 0; fd < 64; ++fd) {
      char target[4096];
      ssize_t n = readlink((fd_dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    usleep(2000);
  }
  return false;
}

std::size_t Started::output_count(const std::string& text) {
  const std::string out = read_file(dir_.file("stdout"));
  std::size_t count = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
    ++count;
  return count;
}

bool Started::wait_for_output(const std::string& text, double seconds, std::size_t times) {
  const double end = seconds_now() + seconds;
  while (seconds_now() < end) {
    if (output_count(text) >= times) return true;
    usleep(5000);
  }
  return false;
}

bool Started::wait_until_locked(const std::string& path, double seconds) {
  struct stat st;
  const double end = seconds_now() + seconds;
  while (seconds_now() < end) {
    // Looked up afresh in each round, since the file may not exist yet or may be replaced while
    // waiting.
    if (stat(path.c_str(), &st) == 0) {
      // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF"
      std::istringstream locks(read_file("/proc/locks"));
      std::string line;
      while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        fields >> number >> kind >> mode >> access >> pid >> device;
        const std::size_t colon = device.rfind(':');
        // The inode follows the last colon of the device field, 1234567 in the line above. A
        // process still waiting for a lock is listed with "->" in the place of the kind, so only a
        // lock actually held matches.
        if (kind == "FLOCK" && pid == std::to_string(pid_) && colon != std::string::npos &&
            device.substr(colon + 1) == std::to_string(st.st_ino))
          return true;
      }
    }
    usleep(2000);
  }
  return false;
}

// Closing the input first lets a program that reads to end of file finish. The result is stored,
// so a second call returns it at once, whatever its timeout.
RunResult Started::wait(int timeout_seconds) {
  if (reaped_) return result_;
  close_input();
  const double end = seconds_now() + timeout_seconds;
  int status = 0;
  for (;;) {
    // Polling without blocking is what allows a deadline; the blocking waitpid after the kill only
    // collects the status.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (seconds_now() > end) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(2000);
  }
  reaped_ = true;
  result_.out = read_file(dir_.file("stdout"));
  result_.err = read_file(dir_.file("stderr"));
  if (WIFEXITED(status))
    result_.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result_.status = 128 + WTERMSIG(status);
  return result_;
}

bool group_alive(int pgid) {
  // A zombie that nobody reaps yet (an orphan in a container without an
  // init that reaps) runs nothing: only live members count.
  DIR* proc = opendir("/proc");
  // Without /proc, signal 0 tests whether the group exists, which counts zombies as well.
  if (!proc) return kill(-pgid, 0) == 0;
  bool alive = false;
  while (struct dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    const size_t close_paren = stat.rfind(')');
    // A process that ends between the directory listing and this read gives an empty text, and is
    // skipped here.
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // From "4242 (a) b) S 1 4240", searching for the last parenthesis leaves " S 1 4240": state S,
    // parent 1, group 4240.
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  closedir(proc);
  return alive;
}
